// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise kernels over
// eight values, and the depthwise line with two neighbouring pixels of one channel block per
// register. Without fused multiply-add, and every pixel summed over the window in the order of
// the four-lane twin, so each lane rounds as the twin's does. Compiled with AVX enabled; called
// only on a processor that has it.
#include "inference/tavro/compute/float_kernel_bodies.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/vec4_sse2.h"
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
    for (; x < width; ++x) {
      bodies::convDepthwiseUnit<simd::Sse2Vec4>(out + 4 * x, row + x * srcWStep, weight, fw, fh,
                                                4 * fw, dilateXStep, dilateYStep);
    }
  }
}

}  // namespace

void installAvxLanes(CoreFunctions& table, VectorKernels& vectors) {
  table.convDepthwiseLine = &convDepthwiseLine;
  vectors.hardSwish = &bodies::hardSwish<AvxVec8>;
}

}  // namespace Tavro::levels
