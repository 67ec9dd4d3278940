// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise kernels over
// eight values, and the depthwise line with two neighbouring pixels of one channel block per
// register. Without fused multiply-add, and every pixel summed over the window in the order of
// the four-lane twin, so each lane rounds as the twin's does. Compiled with AVX enabled; called
// only on a processor that has it. Only templates over the eight-lane type are instantiated here:
// an inline function shared with the other levels, compiled here, could stand in for theirs.
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/vec8_avx.h"

namespace Tavro::levels {
namespace {

using simd::AvxVec8;

// Eight output pixels at a time, as four registers of two; the rest one pixel at a time.
void convDepthwiseLine(float* dst, const float* src, const float* weight, size_t width,
                       size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                       size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr size_t kRegisters = 4;
  constexpr size_t kPixels = 2 * kRegisters;
  for (size_t y = 0; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + kPixels <= width; x += kPixels) {
      AvxVec8 acc[kRegisters] = {AvxVec8::zero(), AvxVec8::zero(), AvxVec8::zero(),
                                 AvxVec8::zero()};
      for (size_t fy = 0; fy < fh; ++fy) {
        for (size_t fx = 0; fx < fw; ++fx) {
          const AvxVec8 w = AvxVec8::repeat4(weight + (fy * fw + fx) * 4);
          const float* s = row + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
          for (size_t j = 0; j < kRegisters; ++j) {
            const float* pair = s + 2 * j * srcWStep;
            acc[j] = acc[j] + AvxVec8::loadHalves(pair, pair + srcWStep) * w;
          }
        }
      }
      for (size_t j = 0; j < kRegisters; ++j) acc[j].store(out + 4 * (x + 2 * j));
    }
    // The last pixels one at a time, each in both halves.
    for (; x < width; ++x) {
      AvxVec8 acc = AvxVec8::zero();
      for (size_t fy = 0; fy < fh; ++fy) {
        for (size_t fx = 0; fx < fw; ++fx) {
          const float* s = row + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
          acc = acc + AvxVec8::loadHalves(s, s) * AvxVec8::repeat4(weight + (fy * fw + fx) * 4);
        }
      }
      acc.storeLow(out + 4 * x);
    }
  }
}

// Two lines of tiles per call, line 0 in the low halves and line 1 in the high halves, through the
// four-lane members' arithmetic.
struct WinogradHalves {
  template <int kAlpha>
  static void source(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    AvxVec8 x[kAlpha], out[kAlpha];
    for (int j = 0; j < kAlpha; ++j) x[j] = AvxVec8::loadHalves(s0 + j * ss, s1 + j * ss);
    bodies::Winograd<AvxVec8>::sourceOf<kAlpha>(x, out);
    for (int i = 0; i < kAlpha; ++i) out[i].storeHalves(d0 + i * ds, d1 + i * ds);
  }
  template <int kAlpha, int kUnit>
  static void dest(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    AvxVec8 x[kAlpha], out[kUnit];
    for (int j = 0; j < kAlpha; ++j) x[j] = AvxVec8::loadHalves(s0 + j * ss, s1 + j * ss);
    bodies::Winograd<AvxVec8>::destOf<kAlpha, kUnit>(x, out);
    for (int k = 0; k < kUnit; ++k) out[k].storeHalves(d0 + k * ds, d1 + k * ds);
  }
};

}  // namespace

void installAvxLanes(CoreFunctions& table, VectorKernels& vectors) {
  table.convDepthwiseLine = &convDepthwiseLine;
  vectors.hardSwish = &bodies::hardSwish<AvxVec8>;
  vectors.chooseWinogradSourcePair = &WinogradPairChoosers<WinogradHalves>::source;
  vectors.chooseWinogradDestPair = &WinogradPairChoosers<WinogradHalves>::dest;
}

}  // namespace Tavro::levels
