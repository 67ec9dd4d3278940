// The processor levels' members of the vector kernels. Each level fills the table entries it
// gains on and the few vector kernels that are called directly rather than through the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

// Two lines of Winograd tiles in one call: the one-line transform (source or destination) from
// source0 into destination0 and from source1 into destination1, with the same strides.
using WinogradPairTransform = void (*)(const float* source0, const float* source1,
                                       float* destination0, float* destination1,
                                       size_t sourceStride, size_t destStride);

// A run of `count` output pixels of a convolution of few input values a window (one channel block
// of a first layer, a 1x1 product's short reduction), read straight from the C4 input rather than
// gathered: `src` is the window's origin
// for the first pixel, each next pixel's `stride` input pixels on, and value k of a window (tap t,
// channel c, k = t x channels + c, as the tiled convolution gathers it) lies `offsets[k]` floats
// from its origin. W holds the packed product's weights of hBlocks blocks of 4 outputs and l
// values of k two blocks side by side (interleaveBlockPairs), bias and the clamp are those of
// packedMatMul, and the output is C4, block y of pixel i at dst + y x dstBlockStride + 4 i; each
// output's bits are those of the packed product of the gathered input. False, having done
// nothing, for a stride other than 1 and 2.
using FewChannelConvolution = bool (*)(float* dst, size_t dstBlockStride, const float* src,
                                       size_t count, size_t stride, const int32_t* offsets,
                                       size_t l, const float* W, size_t hBlocks, const float* bias,
                                       const float* postParameters);

// Rows of a convolution to a single output channel at stride one without dilation, read from its
// input's channels laid out one plane each: channel c's row i at planes + c planeStep + i rowStep,
// row i of the planes the window row 0 of output row i, pixel x the window column 0 of output
// pixel x, zeros wherever the window lies outside the input. A row's reads reach
// kOneChannelReach - 1 pixels past `width` + kernelX - 1, which the caller holds (their values are
// not used). Value k of a window (tap t, channel c, k = t x channels + c, as the tiled convolution
// gathers it) has its weight at weights[k x weightStep]; each output starts from `bias` and adds
// its products in increasing k, each rounded once with its sum, then the clamp of packedMatMul:
// the bits of the packed product of the gathered input at the levels with fused multiply-add.
// The output is C4, output row r's pixel x at dst + 4 (r width + x), its other three lanes the
// clamp of zero.
using OneChannelRows = void (*)(float* dst, const float* planes, size_t planeStep, size_t rowStep,
                                size_t width, size_t rows, size_t channels, size_t kernelX,
                                size_t kernelY, const float* weights, size_t weightStep, float bias,
                                const float* postParameters);
inline constexpr size_t kOneChannelReach = 16;

// `pixels` C4 pixels from c4 on as that many floats of each of the four planes planes,
// planes + planeStep, planes + 2 planeStep and planes + 3 planeStep.
using PlanesFromC4 = void (*)(float* planes, size_t planeStep, const float* c4, size_t pixels);

// The weights of FewChannelConvolution from those of the packed product (hBlocks blocks of l x 4,
// `bBlockStride` floats apart): blocks 2g and 2g + 1 as l x 8 at 8 l g floats, the last block of
// an odd count as l x 4 after them.
void interleaveBlockPairs(float* W, const float* B, size_t l, size_t hBlocks, size_t bBlockStride);

// Logs that no fused source transform serves ePack tiles of packCUnit channels. Defined outside
// the levels' own files, so that no code of the log is compiled for a processor level.
void logMissingSourceTransformPack(int ePack, int packCUnit);

// Vector kernels outside the tables.
struct VectorKernels {
  // Null at a level without one: the convolution gathers its input instead.
  FewChannelConvolution fewChannelConvolution = nullptr;
  // Null at a level without fused multiply-add: the convolution gathers its input instead.
  OneChannelRows oneChannelRows = nullptr;
  PlanesFromC4 planesFromC4 = nullptr;
  BlockArithmetic blockProductC4 = nullptr;
  void (*expWithOffsetBlocks8)(float* dst, const float* src, const float offset[2],
                               const float constants[8], size_t blockCount) = nullptr;
  void (*hardSwish)(float* dst, const float* src, size_t count) = nullptr;
  // The steps of the logistic function and of the hyperbolic tangent after their exponential, in
  // place over `count` floats: v = 1 / (v + 1) and v = (1 - v) / (v + 1), each rounded once.
  void (*logisticOfExp)(float* v, size_t count) = nullptr;
  void (*tanhOfExp)(float* v, size_t count) = nullptr;
  // A fused residual sum (core/fused_sum.h) over `count` floats, a multiple of four; a null
  // addend adds zeros.
  void (*fusedSum)(float* c, const float* addend, size_t count, const FusedSum& sum) = nullptr;
  // The lane-wise float kernels of the binary operators: add, subtract, multiply, minimum,
  // maximum and squared difference; null for the other codes.
  BinaryKernelSelector chooseBinaryLanes = nullptr;
  // One line of C4 pixels resampled along its width: pixel j of `result` is the line's pixels
  // positions[2j] and positions[2j + 1] weighted 1 - fractions[j] and fractions[j]. The result
  // does not overlap the line.
  void (*bilinearColumnsC4)(float* result, const float* line, const int32_t* positions,
                            const float* fractions, size_t columns) = nullptr;
  // Two lines blended: result[j] = bottom[j] x f + top[j] x (1 - f) for `count` floats, a
  // multiple of four.
  void (*bilinearRows)(float* result, const float* top, const float* bottom, float f,
                       size_t count) = nullptr;
  // One output row of a deconvolution whose taps tile its output, `kernelWidth` taps across:
  // output pixel kernelWidth x + j is tap j of input pixel x (C4, at taps + j tapStep + 4 x, for
  // `width` input pixels) plus the bias block times postParameters[1], clamped to
  // postParameters[2] and [3]; each value rounds as a zero plus the tap and then addBiasClamp.
  void (*deconvolutionTileRow)(float* out, const float* taps, size_t tapStep, size_t width,
                               size_t kernelWidth, const float* bias,
                               const float* postParameters) = nullptr;
  // One kernel row of a deconvolution whose taps do not tile its output, added into one output
  // row: for kx from kernelWidth - 1 down to 0, runs[3 kx + 1] input pixels from input pixel
  // runs[3 kx] on (C4, tap kx of pixel x at taps + kx tapStep + 4 x) each added to output pixel
  // runs[3 kx + 2] + i strideX of `row`, i counting the run's pixels from 0. Taking the taps from
  // the last one down adds every output pixel's taps in the order of their input pixels.
  void (*deconvolutionScatterRow)(float* row, const float* taps, size_t tapStep,
                                  const int32_t* runs, size_t kernelWidth,
                                  size_t strideX) = nullptr;
  // The global average of `count` C4 planes of `pixels` pixels, plane k at in + k step: every lane
  // summed in pixel order from zero and scaled by the float reciprocal of the pixel count, into
  // out + k outStep.
  void (*globalAverageC4)(const float* in, size_t step, float* out, size_t outStep, size_t count,
                          size_t pixels) = nullptr;
  // For the alphas and units the tables' choosers serve; null for the others.
  WinogradPairTransform (*chooseWinogradSourcePair)(int32_t alpha) = nullptr;
  WinogradPairTransform (*chooseWinogradDestPair)(int32_t alpha, int32_t unit) = nullptr;
};

// The members of one level (portable members where the level has none).
const VectorKernels& vectorKernels(KernelLevel level);

// The members of this processor's level, for callers that do not go through a backend.
const VectorKernels& levelVectorKernels();
const CoreFunctions& levelCoreFunctions();

namespace levels {

// The install functions of every level run on every processor, whatever it runs (each level's
// table is filled, so that the level can be capped and its twins compared), so the wider levels'
// files compile them, and any template they call, for the instructions of every x86-64 processor:
// their pointer stores would otherwise be gathered into the level's own registers.
#if defined(__x86_64__)
#define TAVRO_INSTALL_ON_ANY_PROCESSOR __attribute__((target("arch=x86-64")))
#else
#define TAVRO_INSTALL_ON_ANY_PROCESSOR
#endif

// make(std::integral_constant<int, n>{}) for the count n from 1 to kMax; nothing for any other: a
// kernel's tail of fewer than kMax pixels or blocks in one pass of its own size.
template <int kMax, class Make>
void byCount(size_t n, Make make) {
  if constexpr (kMax > 0) {
    if (n == static_cast<size_t>(kMax)) return make(std::integral_constant<int, kMax>{});
    byCount<kMax - 1>(n, make);
  }
}

void installPortable(CoreFunctions& table, VectorKernels& vectors);
void installPortable(CoreInt8Functions& table);
#if defined(__x86_64__)
void installSse2(CoreFunctions& table, VectorKernels& vectors);
void installSse2(CoreInt8Functions& table);
void installAvx(CoreFunctions& table, VectorKernels& vectors);
void installAvx2Fma(CoreFunctions& table, VectorKernels& vectors);
void installAvx512(CoreFunctions& table, VectorKernels& vectors);
// The sixteen-lane members of the kernels whose lanes never meet.
void installAvx512Lanes(CoreFunctions& table, VectorKernels& vectors);
// The int8 members with VNNI, for a processor at kAvx512 that has it.
void installAvx512Vnni(CoreInt8Functions& table);
// The eight-lane members of the kernels whose lanes never meet.
void installAvxLanes(CoreFunctions& table, VectorKernels& vectors);
#endif

}  // namespace levels
}  // namespace Tavro
