// The AVX2 members with fused multiply-add: the packed product, the few-channel convolution and the
// depthwise line over the AVX level's bodies, each product and sum rounded once. Compiled with AVX2
// and FMA enabled; called only on a processor that has both.
#include <immintrin.h>

#include "inference/tavro/compute/levels/depthwise_line.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/packed_product.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro::levels {
namespace {

struct Fused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
  using Panel = product::PanelLanes8<Fused>;
};

// The eight-lane type of the depthwise line, this file's own.
struct LanesTag {};
using Lanes = Lanes8<LanesTag>;

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx2Fma(CoreFunctions& table, VectorKernels& vectors) {
  product::install<Fused>(table, vectors);
  table.convDepthwiseLine = &depthwise::convDepthwiseLine<Fused, Lanes>;
  table.convDepthwisePlanes = &depthwise::convDepthwisePlanes<Fused, Lanes>;
  table.depthwisePlaneWidth = depthwise::kPlaneMostWidth<Lanes>;
}

}  // namespace Tavro::levels
