/*
 * Codes the two chroma planes of a macroblock, and tests whether a skip would lose anything in
 * them. For each plane the residual is transformed, the DC coefficients are split off and
 * quantised apart from the AC ones, and the result is reconstructed and compared with the bare
 * prediction. A plane that gains nothing is left with its prediction and no levels. Both paths use
 * the plane's part of `pCoeffLevel` as working space, so the skip test has to come before the
 * coding whose coefficients are to be kept.
 */
#include <algorithm>
#include <cstring>
#include <numeric>

#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/macroblock/quantiser.h"
#include "h264/encoder/macroblock/residual.h"

namespace h264 {
namespace {

// The AC levels of an inter plane are dropped unless they are worth more.
constexpr int kSparseChromaCost = 6;

// Quantises the AC coefficients of a plane into `lists`. Returns a bit for each block with levels,
// or none when they are too sparse to keep.
unsigned QuantizeChromaAc(const SZuziFuncPtrList& kernels, const Quantiser& quantiser,
                          int16_t* coef, int16_t (&lists)[4][16], bool keep_sparse) {
  int16_t largest[4];
  kernels.pfQuant4x4QuadMax(coef, quantiser.rounding, quantiser.multiplier, largest);
  unsigned coded = 0;
  // Starting at kLargeLevelCost puts the sum past the threshold from the outset, so nothing is
  // dropped and no block is weighed.
  int cost = keep_sparse ? kLargeLevelCost : 0;
  for (int block = 0; block < 4; ++block) {
    // The list of such a block is not written and may hold old levels; only the returned bits tell
    // which lists count.
    if (largest[block] == 0) continue;
    coded |= 1u << block;
    kernels.pfScanZigzag4x4Ac(lists[block], coef + 16 * block);
    if (cost > kSparseChromaCost) continue;
    cost += largest[block] > 1 ? kLargeLevelCost : kernels.pfCoefficientCost4x4(lists[block]);
  }
  // A sum of 6 is dropped and 7 is kept.
  return cost > kSparseChromaCost ? coded : 0;
}

int32_t PlaneError(const SMbDecision& md, int plane, const uint8_t* samples, int stride) {
  int32_t errors[4];
  md.kernels.pfSsd8x8By4x4(md.cache.pSource[plane], md.iSrcChromaStride, samples, stride, errors);
  return std::accumulate(errors, errors + 4, 0);
}

// Returns the pattern that the plane needs. Unless that is 0, the plane has been reconstructed.
int EncodeChromaPlane(SMbDecision& md, SMacroblock& mb, int plane, const uint8_t* prediction) {
  const SZuziFuncPtrList& kernels = md.kernels;
  SMacroblockCache& cache = md.cache;
  const bool intra = IsIntra(mb.uiKind);
  const Quantiser quantiser(mb.uiQpC, intra);
  // The coefficients follow the 256 of luma: plane 1 starts at 256, plane 2 at 320.
  int16_t* coef = cache.pCoeffLevel + kLumaMbSamples + (plane - 1) * kChromaMbSamples;
  auto& dc_list = cache.pDct.chroma_dc[plane - 1];
  auto& ac_lists = cache.pDct.chroma_ac[plane - 1];

  kernels.pfForwardDct4x4Quad(coef, cache.pSource[plane], md.iSrcChromaStride, prediction,
                              kChromaMbSize);
  int16_t dc[4];
  // Comes before the AC step, which quantises the same coefficients in place.
  const bool has_dc = kernels.pfChromaDcTransformQuant(coef, quantiser.DcRounding(),
                                                       quantiser.DcMultiplier(), dc, dc_list) != 0;
  const unsigned ac_blocks = QuantizeChromaAc(kernels, quantiser, coef, ac_lists, intra);
  if (!has_dc && ac_blocks == 0) return 0;

  if (ac_blocks != 0) {
    kernels.pfDequant4x4Quad(coef, quantiser.scale);
  } else {
    // Dropped AC levels still lie in `coef` and would otherwise be added to the picture.
    kernels.pfZeroFill64(coef, kChromaMbSamples * sizeof *coef);
  }
  if (has_dc) {
    ChromaDcInverseDequant(dc, quantiser.scale[0]);
    // Written after the AC coefficients are scaled, since the DC values have had their own scaling
    // and must not get a second.
    for (int block = 0; block < 4; ++block) coef[16 * block] = dc[block];
  }
  kernels.pfIdctFourResAddPred(cache.pRecon[plane], md.iRecChromaStride, prediction, kChromaMbSize,
                               coef);
  // On a tie the prediction wins, because it costs no bits.
  if (PlaneError(md, plane, cache.pRecon[plane], md.iRecChromaStride) >=
      PlaneError(md, plane, prediction, kChromaMbSize)) {
    // The chroma pattern covers both planes, so this plane's DC list is still written if the other
    // needs one and must then be zero. The AC levels need no clearing, as their counts are still
    // 0.
    std::ranges::fill(dc_list, 0);
    return 0;
  }

  for (int block = 0; block < 4; ++block) {
    if ((ac_blocks >> block & 1) == 0) continue;
    mb.pNzCounts[kChromaCountIndex[plane - 1][block]] = kernels.pfCountNonZero16(ac_lists[block]);
  }
  return ac_blocks != 0 ? kPatternChromaAc : kPatternChromaDc;
}

}  // namespace

void CodeChromaResidual(SMbDecision& md, SMacroblock& mb, const uint8_t* prediction) {
  std::memset(mb.pNzCounts + 16, 0, 8);
  int pattern = 0;
  for (int plane = 1; plane <= 2; ++plane, prediction += kChromaMbSamples) {
    const int needed = EncodeChromaPlane(md, mb, plane, prediction);
    if (needed == 0) {
      md.kernels.pfCopyBlock8x8(md.cache.pRecon[plane], md.iRecChromaStride, prediction,
                                kChromaMbSize);
    }
    // One pattern serves both planes, so the more demanding one decides; AC implies DC.
    pattern = std::max(pattern, needed);
  }
  // Adds to the luma bits. CodeInterLumaResidual resets the pattern, so it has to run before this.
  mb.uiCodedPattern |= pattern;
}

bool ChromaResidualNegligible(SMbDecision& md, const SMacroblock& mb, int plane) {
  SMacroblockCache& cache = md.cache;
  const Quantiser quantiser(mb.uiQpC, false);
  const int offset = kLumaMbSamples + (plane - 1) * kChromaMbSamples;
  int16_t* coef = cache.pCoeffLevel + offset;
  md.kernels.pfForwardDct4x4Quad(coef, cache.pSource[plane], md.iSrcChromaStride,
                                 cache.pSkipMb + offset, kChromaMbSize);
  // The cheap DC test goes first, and the AC levels are quantised only if it finds nothing.
  return !md.kernels.pfChromaDcSkipTest(coef, quantiser.DcRounding(), quantiser.DcMultiplier()) &&
         QuantizeChromaAc(md.kernels, quantiser, coef, cache.pDct.chroma_ac[plane - 1], false) == 0;
}

}  // namespace h264
