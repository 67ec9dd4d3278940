// The sixteen-lane AVX-512 members of the kernels whose lanes never meet: the element-wise and
// activation kernels (the exponential among them), the per-channel kernels of C4 planes, max and
// average pooling and the global average, the planar and C4 layout moves and the rows of a
// deconvolution, tiling or not (wide_kernels.h), sixteen floats a register and a masked last one,
// each lane rounded as the four-lane twin's; and the depthwise line (depthwise_line.h), four
// neighbouring pixels a register, or at stride two four windows two input pixels apart, with fused
// multiply-add. Compiled with AVX-512 F, BW, DQ and VL enabled; called only on a processor and an
// operating system that run them. Only templates over this file's own lane type are instantiated
// here.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "inference/tavro/compute/levels/depthwise_line.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/wide_kernels.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro::levels {
namespace {

struct LanesTag {};
using Lanes = Lanes16<LanesTag>;

// Each product and sum rounded once.
struct Fused {
  static __m512 madd(__m512 acc, __m512 a, __m512 b) { return _mm512_fmadd_ps(a, b, acc); }
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
};

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx512Lanes(CoreFunctions& table,
                                                       VectorKernels& vectors) {
  table.convDepthwiseLine = &depthwise::convDepthwiseLine<Fused, Lanes>;
  table.convDepthwisePlanes = &depthwise::convDepthwisePlanes<Fused, Lanes>;
  table.convDepthwiseBlocks = &depthwise::convDepthwiseBlocks<Fused, Lanes>;
  table.depthwiseBlocks = Lanes::kPixels;
  table.depthwiseBlockRows = depthwise::kBlockRows;
  // Wider planes in strips: the band of rows that a strip's taps are made once for beats the
  // line over a copy of the plane with its border (and the 3 x 3 window's F(2, 3) rows).
  table.depthwisePlaneWidth = depthwise::kAnyPlaneWidth;
  table.depthwiseFiveRowPairsWidth = depthwise::kFiveRowPairsWidth<Lanes>;
  table.addBiasClamp = &wide::addBiasClamp<Lanes>;
  table.scaleAndBiasC4 = &wide::scaleAndBiasC4<Lanes>;
  table.preluC4 = &wide::preluC4<Lanes>;
  table.maxPoolC4 = &wide::maxPoolC4<Lanes>;
  table.averagePoolC4 = &wide::averagePoolC4<Lanes>;
  table.packC4 = &wide::packC4<Lanes>;
  table.unpackC4 = &wide::unpackC4<Lanes>;
  vectors.bilinearColumnsC4 = &wide::bilinearColumnsC4<Lanes>;
  vectors.bilinearRows = &wide::bilinearRows<Lanes>;
  vectors.deconvolutionTileRow = &wide::deconvolutionTileRow<Lanes>;
  vectors.deconvolutionScatterRow = &wide::deconvolutionScatterRow<Lanes>;
  vectors.globalAverageC4 = &wide::globalAverageC4<Lanes>;
  vectors.hardSwish = &wide::hardSwish<Lanes>;
  vectors.logisticOfExp = &wide::logisticOfExp<Lanes>;
  vectors.tanhOfExp = &wide::tanhOfExp<Lanes>;
  vectors.expWithOffsetBlocks8 = &wide::expBlocks8<Lanes>;
  vectors.fusedSum = &wide::fusedSum<Lanes>;
  vectors.chooseBinaryLanes = &wide::chooseBinaryLanes<Lanes>;
}

}  // namespace Tavro::levels
