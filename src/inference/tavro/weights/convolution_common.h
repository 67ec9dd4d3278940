#pragma once

// What every convolution-like operator takes from its model parameters before it can run: the
// weights (float lists, or compressed: a value table with bit-packed dense or sparse indexes,
// binary16, plain int8), the int8 weights, bias and scales of an int8 convolution, and the pads
// that the pad mode derives from the input and output extents.
//
// The tables come from a downloaded model: every length, index and position in them is checked
// here, and a buffer that does not hold what it declares fails the load. Any thread; no state.

#include <memory>
#include <utility>

#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

class Tensor;

class ConvolutionCommon {
 public:
  // Decoded weights; the storages are empty when not produced.
  struct DecodedWeights {
    AlignedStorage<int8_t> weight;           // int8 weights (int8 and table encodings)
    AlignedStorage<float> alpha;             // copy of the table's alpha list
    AlignedStorage<float> weightFloat;       // float weights
    const QuantizedWeights* quan = nullptr;  // the table, for the int8 and table encodings
  };

  // Decodes the table. forceInt8 (or keepInt8 without forceFloat) keeps int8 weights and alpha;
  // otherwise the weights are dequantised into weightFloat. Null, after a message, on failure.
  static std::shared_ptr<DecodedWeights> load(const QuantizedWeights* table, bool forceFloat,
                                              bool forceInt8);

  // The float weights of a convolution: decoded from its quantizedWeights when they decode to
  // floats, else its weight list. *weights is null and *count 0 when it has neither.
  static void getConvParameters(std::shared_ptr<DecodedWeights>* holder, const Convolution2D* conv,
                                const float** weights, int* count);

  // The int8 weights, per-channel scales and int32 biases of an int8 convolution. scale and bias
  // must hold outputCount entries each. False, after a message, when the model does not hold
  // them for every output channel.
  static bool getConvInt8Parameters(const Convolution2D* conv,
                                    std::shared_ptr<DecodedWeights>* holder, const int8_t** weights,
                                    int* count, float* scale, int32_t* bias, float inputScale,
                                    float outputScale, int inputZeroPoint, int outputZeroPoint);

  // (padX, padY) of a convolution from input to output.
  static std::pair<int, int> convolutionPad(const Tensor* input, const Tensor* output,
                                            const Convolution2DCommon* common);
  // ((padX, padY), (padRight, padBottom)).
  static std::pair<std::pair<int, int>, std::pair<int, int>> convolutionPadFull(
      const Tensor* input, const Tensor* output, const Convolution2DCommon* common);
  // (padX, padY) of a transposed convolution from input to output.
  static std::pair<int, int> convolutionTransposePad(const Tensor* input, const Tensor* output,
                                                     const Convolution2DCommon* common);
};

}  // namespace Tavro
