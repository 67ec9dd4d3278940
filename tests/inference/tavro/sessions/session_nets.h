#pragma once

// The nets that the session tests run whole, each with a naive double-precision reference written
// from the operators' definitions.

#include <cstdint>
#include <vector>

#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {

// x [N, 4, 3, 2] and ids [N, 2] (int32, 0 to 6), both NCHW with an open batch:
//   fc  = InnerProduct(x, 12)                          [N, 12]
//   bm  = BatchMatMul(Reshape(fc, [-1, 2, 2, 3]), B)   [N, 2, 2, 5], B a constant [2, 3, 5]
//   out = bm + Gather(table, ids)                      [N, 2, 2, 5], table a constant [7, 2, 5]
// fc and out are outputs. At batch 1 the product's operands have equal matrix counts; from batch 2
// on B's two matrices are broadcast through offset tables.
struct ProductNet {
  static constexpr int kChannels = 4, kHeight = 3, kWidth = 2;
  static constexpr int kFeatures = kChannels * kHeight * kWidth;
  static constexpr int kUnits = 12;
  static constexpr int kTableRows = 7;
  static constexpr int kIdsPerImage = 2;

  std::vector<uint8_t> model;
  std::vector<float> weight, bias, matrices, table;

  static ProductNet make();
  // Inputs of one batch, the same for the same seed.
  static std::vector<float> images(int batch, uint32_t seed);
  static std::vector<int32_t> ids(int batch, uint32_t seed);
  // fc and out for those inputs, planar.
  std::vector<double> fullyConnected(const std::vector<float>& x, int batch) const;
  std::vector<double> output(const std::vector<float>& x, const std::vector<int32_t>& ids,
                             int batch) const;
};

// A small encoder-decoder over an RGB picture "image" [1, 3, H, W] (H and W multiples of 8):
//   e1 = conv 3 -> 8, 3 x 3, stride 2, ReLU              H/2
//   e2 = conv 8 -> 16, 3 x 3, stride 2, ReLU             H/4
//   e3 = conv 16 -> 16, 3 x 3, stride 2, ReLU            H/8
//   d2 = deconvolution 16 -> 8, 4 x 4, stride 2, ReLU    H/4
//   m2 = conv (d2 ++ e2) 24 -> 8, 3 x 3, ReLU            H/4
//   u1 = bilinear resize of m2 by 2, half-pixel centres  H/2
//   mask = conv (u1 ++ e1) 16 -> 2, 3 x 3                H/2, the output
// Weights are scaled by the fan-in so that every stage stays near 1. The model takes pictures of
// any size whose sides are multiples of 8.
struct EncoderDecoderNet {
  struct Layer {
    int inputs, outputs, kernel, stride, pad;
    bool relu;
    std::vector<float> weight,
        bias;  // convolution [out][in][ky][kx], deconvolution [in][out][ky][kx]
  };

  int height = 0, width = 0;
  Layer e1, e2, e3, d2, m2, mask;
  std::vector<uint8_t> model;

  static EncoderDecoderNet make(int height, int width);
  // "mask" for a planar picture, planar [2, H/2, W/2]; by default of the size the model was made
  // for.
  std::vector<double> reference(const std::vector<float>& image, int height = 0,
                                int width = 0) const;
};

}  // namespace Tavro::test
