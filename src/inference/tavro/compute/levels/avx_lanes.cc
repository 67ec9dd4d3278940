// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise, activation
// and per-channel kernels, max and average pooling, the global average and the rows of a
// deconvolution, tiling or not, over eight values and a masked last register (wide_kernels.h, the
// same bodies as the sixteen-lane members'), the planar and C4 layout moves and the exponential's
// blocks of eight (wide_kernels.h too), and the depthwise line (depthwise_line.h). Without fused
// multiply-add, and every pixel summed over the window in the order of the four-lane twin, so each
// lane rounds as the twin's does. Compiled with AVX enabled; called only on a processor that has
// it. Only templates over the eight-lane type and functions of this file's own are instantiated
// here: an inline function shared with the other levels, compiled here, could stand in for theirs.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "inference/tavro/compute/levels/depthwise_line.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/levels/wide_kernels.h"
#include "inference/tavro/compute/levels/wide_lanes.h"
#include "inference/tavro/compute/vec8_avx.h"

namespace Tavro::levels {
namespace {

using simd::AvxVec8;

// The eight-lane type of the wide kernels, this file's own.
struct LanesTag {};
using Lanes = Lanes8<LanesTag>;

// A multiply and then an add, each rounded, as the four-lane members do.
struct Unfused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
};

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

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvxLanes(CoreFunctions& table, VectorKernels& vectors) {
  table.convDepthwiseLine = &depthwise::convDepthwiseLine<Unfused, Lanes>;
  table.convDepthwisePlanes = &depthwise::convDepthwisePlanes<Unfused, Lanes>;
  table.depthwisePlaneWidth = depthwise::kPlaneMostWidth<Lanes>;
  table.addBiasClamp = &wide::addBiasClamp<Lanes>;
  table.scaleAndBiasC4 = &wide::scaleAndBiasC4<Lanes>;
  table.preluC4 = &wide::preluC4<Lanes>;
  table.packC4 = &wide::packC4<Lanes>;
  table.unpackC4 = &wide::unpackC4<Lanes>;
  table.maxPoolC4 = &wide::maxPoolC4<Lanes>;
  table.averagePoolC4 = &wide::averagePoolC4<Lanes>;
  vectors.bilinearColumnsC4 = &wide::bilinearColumnsC4<Lanes>;
  vectors.bilinearRows = &wide::bilinearRows<Lanes>;
  vectors.deconvolutionTileRow = &wide::deconvolutionTileRow<Lanes>;
  vectors.deconvolutionScatterRow = &wide::deconvolutionScatterRow<Lanes>;
  vectors.globalAverageC4 = &wide::globalAverageC4<Lanes>;
  vectors.expWithOffsetBlocks8 = &wide::expBlocks8<Lanes>;
  vectors.hardSwish = &wide::hardSwish<Lanes>;
  vectors.logisticOfExp = &wide::logisticOfExp<Lanes>;
  vectors.tanhOfExp = &wide::tanhOfExp<Lanes>;
  vectors.fusedSum = &wide::fusedSum<Lanes>;
  vectors.chooseBinaryLanes = &wide::chooseBinaryLanes<Lanes>;
  vectors.chooseWinogradSourcePair = &WinogradPairChoosers<WinogradHalves>::source;
  vectors.chooseWinogradDestPair = &WinogradPairChoosers<WinogradHalves>::dest;
}

}  // namespace Tavro::levels
