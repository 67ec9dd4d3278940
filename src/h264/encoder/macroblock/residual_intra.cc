/*
 * Codes the luma residual of intra macroblocks and rebuilds the picture from the levels that
 * remain. A 16x16 macroblock is transformed whole and its DC values are coded apart from the AC
 * ones; which of the two survive quantisation decides how it is reconstructed. A 4x4 block goes
 * through alone and must be reconstructed before a later block is predicted from it. Coefficients
 * and level lists are in coding order, nonzero counts in raster order.
 */
#include <cstring>

#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/macroblock/quantiser.h"
#include "h264/encoder/macroblock/residual.h"
#include "h264/encoder/macroblock/transform_skip.h"

namespace h264 {
namespace {

// Below this QP the scaling of the luma DC values has to round.
constexpr int kExactDcScalingQp = 12;

// Leaves the reconstructed DC values in `dc`, in picture order. False when all are zero.
bool CodeLumaDc(SMbDecision& md, const Quantiser& quantiser, int qp, int16_t* dc) {
  const SZuziFuncPtrList& kernels = md.kernels;
  kernels.pfLumaDcTransform(dc, md.cache.pCoeffLevel);
  kernels.pfQuantDc4x4(dc, quantiser.DcRounding(), quantiser.DcMultiplier());
  kernels.pfScanZigzag4x4(md.cache.pDct.luma_dc, dc);
  // `dc` then holds nothing but zeros and needs no scaling, so the caller can still place it among
  // the AC coefficients.
  if (kernels.pfCountNonZero16(md.cache.pDct.luma_dc) == 0) return false;
  if (qp >= kExactDcScalingQp) {
    // The scale carries a factor of 2^(QP/6). At QP 12 that is 4, so the shift by 2 drops nothing;
    // at QP 11 it is only 2.
    kernels.pfLumaDcInverseTransform(dc, quantiser.scale[0] >> 2);
  } else {
    Hadamard4x4(dc);
    DequantLumaDcLowQp(dc, qp);
  }
  return true;
}

bool QuantizeLumaAc(SMbDecision& md, SMacroblock& mb, const Quantiser& quantiser) {
  const SZuziFuncPtrList& kernels = md.kernels;
  int16_t* coef = md.cache.pCoeffLevel;
  // The DC values are coded separately and must not show up in the maxima or counts.
  for (int block = 0; block < 16; ++block) coef[16 * block] = 0;
  std::memset(mb.pNzCounts, 0, 16);
  bool any = false;
  for (int first = 0; first < 16; first += 4) {
    int16_t largest[4];
    kernels.pfQuant4x4QuadMax(coef + 16 * first, quantiser.rounding, quantiser.multiplier, largest);
    for (int block = first; block < first + 4; ++block) {
      // The count stays 0 and the list is not written, so a list is valid only where its count is
      // nonzero.
      if (largest[block - first] == 0) continue;
      int16_t* list = md.cache.pDct.luma + 16 * block;
      kernels.pfScanZigzag4x4Ac(list, coef + 16 * block);
      mb.pNzCounts[kBlockRaster[block]] = kernels.pfCountNonZero16(list);
      any = true;
    }
  }
  return any;
}

// Expects the prediction in `pBestBlk4`, packed with a stride of 4. Without levels that prediction
// becomes the reconstruction unchanged.
template <bool kBypass>
void CodeBlock4x4(SMbDecision& md, SMacroblock& mb, int block) {
  const SZuziFuncPtrList& k = md.kernels;
  SMacroblockCache& cache = md.cache;
  const Quantiser quantiser(mb.uiQpY, true);
  const uint8_t* source = cache.pSource[0] + BlockOffset(block, md.iSrcStride);
  uint8_t* recon = cache.pRecon[0] + BlockOffset(block, md.iRecStride);
  int16_t* coef = cache.pCoeffLevel + 16 * block;

  (kBypass ? k.pfResidualNoTransform : k.pfForwardDct4x4)(coef, source, md.iSrcStride,
                                                          cache.pBestBlk4, 4);
  (kBypass ? k.pfQuantFlat4x4 : k.pfQuant4x4)(coef, quantiser.rounding, quantiser.multiplier);
  const int count = k.pfCountNonZero16(coef);
  mb.pNzCounts[kBlockRaster[block]] = static_cast<uint8_t>(count);
  mb.bBypass[block] = kBypass;
  if (count == 0) return k.pfCopyBlock4x4(recon, md.iRecStride, cache.pBestBlk4, 4);

  (kBypass ? k.pfScanLossless4x4 : k.pfScanZigzag4x4)(cache.pDct.luma + 16 * block, coef);
  (kBypass ? k.pfDequantFlat4x4 : k.pfDequant4x4)(coef, quantiser.scale);
  (kBypass ? k.pfReconNoTransform : k.pfIdctResAddPred)(recon, md.iRecStride, cache.pBestBlk4, 4,
                                                        coef);
}

void CodeBlockEitherWay(SMbDecision& md, SMacroblock& mb, int block) {
  const auto distortion = [&] {
    return md.kernels.pfSsd4x4(
        md.cache.pSource[0] + BlockOffset(block, md.iSrcStride), md.iSrcStride,
        md.cache.pRecon[0] + BlockOffset(block, md.iRecStride), md.iRecStride);
  };
  // Both trials write to the same reconstruction, levels, count and bypass flag, so each must be
  // considered before the next starts.
  BlockTrials trials;
  CodeBlock4x4<false>(md, mb, block);
  trials.Consider(md, mb, block, distortion());
  CodeBlock4x4<true>(md, mb, block);
  trials.Consider(md, mb, block, distortion());
  trials.Restore(md, mb, block);
  if (trials.HasLevels()) trials.Count(md);
}

}  // namespace

void EncodeIntra16x16Luma(SMbDecision& md, SMacroblock& mb) {
  const SZuziFuncPtrList& kernels = md.kernels;
  SMacroblockCache& cache = md.cache;
  const Quantiser quantiser(mb.uiQpY, true);
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    kernels.pfForwardDct4x4Quad(cache.pCoeffLevel + 64 * quadrant,
                                cache.pSource[0] + QuadrantOffset(quadrant, md.iSrcStride),
                                md.iSrcStride, cache.pPredLuma + QuadrantOffset(quadrant, kMbSize),
                                kMbSize);
  }
  alignas(32) int16_t dc[16];
  // Has to come before `QuantizeLumaAc`, which clears the DC positions.
  const bool has_dc = CodeLumaDc(md, quantiser, mb.uiQpY, dc);
  const bool has_ac = QuantizeLumaAc(md, mb, quantiser);
  // Assigned, not merged, so chroma bits have to be added later. DC levels alone leave it at 0.
  mb.uiCodedPattern = has_ac ? kPatternLuma : 0;
  std::memset(mb.bBypass, 0, sizeof mb.bBypass);

  if (has_ac) {
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
      kernels.pfDequant4x4Quad(cache.pCoeffLevel + 64 * quadrant, quantiser.scale);
    }
    // The DC values are already scaled, so they go in after the AC dequantisation. They move from
    // raster to coding order: block 2 takes `dc[4]`.
    for (int block = 0; block < 16; ++block)
      cache.pCoeffLevel[16 * block] = dc[kBlockRaster[block]];
    ApplyToFour8x8(cache.pRecon[0], md.iRecStride, cache.pPredLuma, kMbSize, cache.pCoeffLevel,
                   kernels.pfIdctFourResAddPred);
  } else if (has_dc) {
    kernels.pfReconDcOnly16x16(cache.pRecon[0], md.iRecStride, cache.pPredLuma, kMbSize, dc);
  } else {
    kernels.pfCopyBlock16x16Aligned(cache.pRecon[0], md.iRecStride, cache.pPredLuma, kMbSize);
  }
}

void EncodeIntra4x4Block(SMbDecision& md, SMacroblock& mb, int block) {
  if (md.bScreenToolsOn) {
    CodeBlockEitherWay(md, mb, block);
  } else {
    CodeBlock4x4<false>(md, mb, block);
  }
  // One bit covers four blocks: block 6 sets bit 1. Bits are only added, so the pattern must be
  // clear before the first block.
  mb.uiCodedPattern |= (mb.pNzCounts[kBlockRaster[block]] != 0) << (block >> 2);
}

}  // namespace h264
