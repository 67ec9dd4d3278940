/*
 * Codes the luma residual of an inter macroblock and judges whether a skip would do.
 * CodeInterLumaResidual transforms, quantises and reconstructs, working in place on `pCoeffLevel`
 * and scanning levels into `pDct.luma`. What is not worth its bits is dropped twice: by the cost
 * of its levels before reconstruction, and by its error against the source afterwards. With the
 * screen tools on, blocks are also tried without transform. The pattern bits and counts say which
 * levels are valid; lists they do not cover may hold old data.
 */
#include <algorithm>
#include <cstring>

#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/kernels/trellis.h"
#include "h264/encoder/macroblock/quantiser.h"
#include "h264/encoder/macroblock/residual.h"
#include "h264/encoder/macroblock/transform_skip.h"

namespace h264 {
namespace {

// Levels worth less than this are dropped: those of the whole macroblock, and of one quadrant.
constexpr int kMinMbCost = 6;
constexpr int kMinQuadrantCost = 4;

// The last value stands for coding the residual samples themselves.
enum class Transform { k4x4, k8x8, kNone };

// A quantised quadrant: a bit for each 4x4 block with levels, and what the levels are worth.
struct QuadrantLevels {
  unsigned coded_blocks = 0;
  int cost = 0;
};

void ForwardDctQuadrant(SMbDecision& md, int quadrant, const uint8_t* prediction) {
  md.kernels.pfForwardDct4x4Quad(md.cache.pCoeffLevel + 64 * quadrant,
                                 md.cache.pSource[0] + QuadrantOffset(quadrant, md.iSrcStride),
                                 md.iSrcStride, prediction + QuadrantOffset(quadrant, kMbSize),
                                 kMbSize);
}

void ForwardDctLuma4x4(SMbDecision& md) {
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    ForwardDctQuadrant(md, quadrant, md.cache.pPredLuma);
  }
}

void ForwardDctLuma8x8(SMbDecision& md, const uint8_t* prediction) {
  // The 8x8 kernel takes no strides, so source and prediction are first copied to the fixed ones
  // it expects.
  alignas(32) uint8_t source[kPackedSourceStride * kMbSize];
  alignas(32) uint8_t wide_prediction[kTransform8x8Stride * kMbSize];
  md.kernels.pfCopyBlock16x16(source, kPackedSourceStride, md.cache.pSource[0], md.iSrcStride);
  md.kernels.pfCopyBlock16x16Aligned(wide_prediction, kTransform8x8Stride, prediction, kMbSize);
  md.kernels.pfForwardDct8x8Quad(md.cache.pCoeffLevel, source, wide_prediction);
}

// Scans the blocks of a quantised quadrant that have levels, given their largest magnitudes.
QuadrantLevels ScanQuadrant(SMbDecision& md, int quadrant, const int16_t (&largest)[4],
                            ScanFunc scan) {
  QuadrantLevels levels;
  for (int i = 0; i < 4; ++i) {
    // The list is left as it was; without its bit in `coded_blocks` it is not counted.
    if (largest[i] == 0) continue;
    const int offset = 64 * quadrant + 16 * i;
    int16_t* list = md.cache.pDct.luma + offset;
    scan(list, md.cache.pCoeffLevel + offset);
    levels.coded_blocks |= 1u << i;
    // The sum may stop short of the true cost. Reaching kMinMbCost settles both thresholds, so
    // weighing further blocks would change nothing.
    if (levels.cost >= kMinMbCost) continue;
    levels.cost += largest[i] > 1 ? kLargeLevelCost : md.kernels.pfCoefficientCost4x4(list);
  }
  return levels;
}

QuadrantLevels QuantizeQuadrant4x4(SMbDecision& md, int quadrant, const Quantiser& quantiser) {
  int16_t largest[4];
  md.kernels.pfQuant4x4QuadMax(md.cache.pCoeffLevel + 64 * quadrant, quantiser.rounding,
                               quantiser.multiplier, largest);
  return ScanQuadrant(md, quadrant, largest, md.kernels.pfScanZigzag4x4);
}

QuadrantLevels TrellisQuadrant4x4(SMbDecision& md, int quadrant, int qp) {
  int16_t largest[4];
  for (int i = 0; i < 4; ++i) {
    int16_t* coef = md.cache.pCoeffLevel + 64 * quadrant + 16 * i;
    // The real magnitude is not needed. A 2 makes ScanQuadrant charge the large-level cost without
    // weighing the list, and QuantizeInterLuma keeps trellis levels whatever they cost.
    largest[i] = TrellisQuantize(md.kernels, md.slice.sCabac.uiContexts, qp, false, coef) ? 2 : 0;
  }
  return ScanQuadrant(md, quadrant, largest, md.kernels.pfScanZigzag4x4);
}

QuadrantLevels QuantizeQuadrant8x8(SMbDecision& md, int quadrant, int qp, bool trellis) {
  const SZuziFuncPtrList& kernels = md.kernels;
  int16_t* coef = md.cache.pCoeffLevel + 64 * quadrant;
  const bool any = trellis ? TrellisQuantize(kernels, md.slice.sCabac.uiContexts, qp, true, coef)
                           : kernels.pfQuant8x8(coef, kQuantMultiplier8x8[qp].data(),
                                                kQuantRounding8x8[qp].data()) != 0;
  if (!any) return {};
  int16_t* list = md.cache.pDct.luma + 64 * quadrant;
  kernels.pfScanZigzag8x8(list, coef);
  // An 8x8 transform has one set of 64 levels, so all four 4x4 blocks are marked. CountLevels then
  // counts each run of 16 and adds them up.
  return {0xF, kernels.pfCoefficientCost8x8(list)};
}

QuadrantLevels QuantizeQuadrantUntransformed(SMbDecision& md, int quadrant,
                                             const Quantiser& quantiser) {
  SMacroblockCache& cache = md.cache;
  int16_t largest[4];
  for (int i = 0; i < 4; ++i) {
    const int block = 4 * quadrant + i;
    int16_t* coef = cache.pCoeffLevel + 16 * block;
    md.kernels.pfResidualNoTransform(coef, cache.pSource[0] + BlockOffset(block, md.iSrcStride),
                                     md.iSrcStride, cache.pPredLuma + BlockOffset(block, kMbSize),
                                     kMbSize);
    // Quantised one block at a time, with the same table rows as the 4x4 transform.
    QuantFlat4x4Max(coef, quantiser.rounding, quantiser.multiplier, &largest[i]);
  }
  return ScanQuadrant(md, quadrant, largest, md.kernels.pfScanLossless4x4);
}

void CountLevels(SMbDecision& md, SMacroblock& mb, int quadrant, unsigned coded_blocks) {
  int total = 0;
  // Ends with the highest bit set, so a quadrant without levels does no work.
  for (int block = 4 * quadrant; coded_blocks != 0; ++block, coded_blocks >>= 1) {
    if ((coded_blocks & 1) == 0) continue;
    const int count = md.kernels.pfCountNonZero16(md.cache.pDct.luma + 16 * block);
    mb.pNzCounts[kBlockRaster[block]] = static_cast<uint8_t>(count);
    total += count;
  }
  if (!mb.bUse8x8) return;
  // With the 8x8 transform each block carries the count of the whole quadrant: 5, 2, 0 and 1
  // become 8 in all four. The sum is at most 64 and fits a byte.
  for (int i = 0; i < 4; ++i) mb.pNzCounts[kBlockRaster[4 * quadrant + i]] = total;
}

// Sets the luma counts and the pattern. Without transform, only the quadrants that the pattern
// already holds are tried.
void QuantizeInterLuma(SMbDecision& md, SMacroblock& mb, Transform transform) {
  const Quantiser quantiser(mb.uiQpY, mb.bSccOn && md.bScreenToolsOn);
  const bool trellis = md.param.bTrellis;
  QuadrantLevels quadrants[4];
  int cost = 0;
  for (int q = 0; q < 4; ++q) {
    if (transform == Transform::k4x4) {
      quadrants[q] =
          trellis ? TrellisQuadrant4x4(md, q, mb.uiQpY) : QuantizeQuadrant4x4(md, q, quantiser);
    } else if (transform == Transform::k8x8) {
      quadrants[q] = QuantizeQuadrant8x8(md, q, mb.uiQpY, trellis);
    } else if (mb.uiCodedPattern >> q & 1) {
      quadrants[q] = QuantizeQuadrantUntransformed(md, q, quantiser);
    }
    cost += quadrants[q].cost;
  }

  mb.uiCodedPattern = 0;
  std::memset(mb.pNzCounts, 0, 16);
  // In these cases a quadrant stays if it has any level at all, and the cost thresholds do not
  // apply.
  const bool keep_sparse = trellis || (md.param.bPresetSwitchC && !md.param.IsScreenContent());
  if (!keep_sparse && cost < kMinMbCost) return;
  for (int q = 0; q < 4; ++q) {
    // Both thresholds must be met. Costs of 3, 3, 0, 0 reach 6 for the macroblock, yet no quadrant
    // reaches 4 and nothing is coded; 4, 2, 0, 0 keeps only the first.
    if (keep_sparse ? quadrants[q].coded_blocks == 0 : quadrants[q].cost < kMinQuadrantCost)
      continue;
    mb.uiCodedPattern |= 1 << q;
    CountLevels(md, mb, q, quadrants[q].coded_blocks);
  }
}

void ReconstructInterLuma(SMbDecision& md, const SMacroblock& mb, Transform transform) {
  const SZuziFuncPtrList& kernels = md.kernels;
  SMacroblockCache& cache = md.cache;
  const uint16_t* scale = kDequantScale4x4[mb.uiQpY].data();
  // Finishes the quadrants without levels; the others are overwritten below.
  kernels.pfCopyBlock16x16Aligned(cache.pRecon[0], md.iRecStride, cache.pPredLuma, kMbSize);
  for (int q = 0; q < 4; ++q) {
    if ((mb.uiCodedPattern >> q & 1) == 0) continue;
    int16_t* coef = cache.pCoeffLevel + 64 * q;
    uint8_t* recon = cache.pRecon[0] + QuadrantOffset(q, md.iRecStride);
    const uint8_t* prediction = cache.pPredLuma + QuadrantOffset(q, kMbSize);
    if (transform == Transform::k4x4) {
      kernels.pfDequant4x4Quad(coef, scale);
      kernels.pfIdctFourResAddPred(recon, md.iRecStride, prediction, kMbSize, coef);
    } else if (transform == Transform::k8x8) {
      kernels.pfDequant8x8(coef, mb.uiQpY);
      ReconThroughScratch8x8(recon, md.iRecStride, prediction, kMbSize, coef,
                             kernels.pfIdct8x8ResAddPred, kernels.pfCopyBlock8x8);
    } else {
      // The first four blocks in coding order form one quadrant, so their offsets serve inside any
      // quadrant: block 3 lies 4 rows down and 4 samples across.
      for (int i = 0; i < 4; ++i, coef += 16) {
        kernels.pfDequantFlat4x4(coef, scale);
        kernels.pfReconNoTransform(recon + BlockOffset(i, md.iRecStride), md.iRecStride,
                                   prediction + BlockOffset(i, kMbSize), kMbSize, coef);
      }
    }
  }
}

// Leaves a block with its prediction.
void DropBlock(SMbDecision& md, SMacroblock& mb, int block) {
  // The levels stay in their list, and the count of 0 takes them out of use. The pattern is left
  // to the caller, since other blocks of the quadrant may remain.
  mb.pNzCounts[kBlockRaster[block]] = 0;
  md.kernels.pfCopyBlock4x4(md.cache.pRecon[0] + BlockOffset(block, md.iRecStride), md.iRecStride,
                            md.cache.pPredLuma + BlockOffset(block, kMbSize), kMbSize);
}

// Drops the 4x4 blocks whose levels bring them no closer to the source.
void DropUselessBlocks(SMbDecision& md, SMacroblock& mb) {
  const SMacroblockCache& cache = md.cache;
  for (int q = 0; q < 4; ++q) {
    if ((mb.uiCodedPattern >> q & 1) == 0) continue;
    const uint8_t* source = cache.pSource[0] + QuadrantOffset(q, md.iSrcStride);
    int32_t coded_error[4], predicted_error[4];
    md.kernels.pfSsd8x8By4x4(source, md.iSrcStride,
                             cache.pRecon[0] + QuadrantOffset(q, md.iRecStride), md.iRecStride,
                             coded_error);
    md.kernels.pfSsd8x8By4x4(source, md.iSrcStride, cache.pPredLuma + QuadrantOffset(q, kMbSize),
                             kMbSize, predicted_error);
    bool any_kept = false;
    for (int i = 0; i < 4; ++i) {
      // A block without levels equals its prediction, so its errors are equal and it does not keep
      // the quadrant alive.
      if (coded_error[i] < predicted_error[i]) {
        any_kept = true;
      } else if (mb.pNzCounts[kBlockRaster[4 * q + i]] != 0) {
        DropBlock(md, mb, 4 * q + i);
      }
    }
    // A quadrant whose blocks have all been dropped must not stay in the pattern, or empty blocks
    // would be written.
    if (!any_kept) mb.uiCodedPattern &= ~(1 << q);
  }
}

// Follows the coding with transform: codes the blocks again without, and keeps the better of each.
void ChooseTransformSkip(SMbDecision& md, SMacroblock& mb) {
  const SMacroblockCache& cache = md.cache;
  // Indexed in coding order, like the trials and DropBlock.
  int32_t predicted_error[16];
  md.kernels.pfSsd16x16By4x4(cache.pSource[0], md.iSrcStride, cache.pPredLuma, kMbSize,
                             predicted_error);
  BlockTrials trials[16];
  const auto weigh_blocks = [&](bool bypass) {
    int32_t error[16];
    md.kernels.pfSsd16x16By4x4(cache.pSource[0], md.iSrcStride, cache.pRecon[0], md.iRecStride,
                               error);
    for (int block = 0; block < 16; ++block) {
      // The second round offers an alternative only to blocks that kept levels in the first.
      if (bypass && !trials[block].HasLevels()) continue;
      // A dropped block is weighed as uncoded. Its error is then that of the prediction, which is
      // what the minimum below yields.
      if (error[block] >= predicted_error[block]) DropBlock(md, mb, block);
      mb.bBypass[block] = bypass;
      trials[block].Consider(md, mb, block, std::min(error[block], predicted_error[block]));
    }
  };

  // Has to finish before the second pass, which overwrites the levels, counts and reconstruction
  // that this one weighs.
  weigh_blocks(false);
  QuantizeInterLuma(md, mb, Transform::kNone);
  ReconstructInterLuma(md, mb, Transform::kNone);
  weigh_blocks(true);

  // Blocks of one quadrant may come from different rounds, so the pattern is built anew from the
  // winners: levels in block 6 set bit 1.
  mb.uiCodedPattern = 0;
  for (int block = 0; block < 16; ++block) {
    trials[block].Restore(md, mb, block);
    trials[block].Count(md);
    mb.uiCodedPattern |= trials[block].HasLevels() << (block >> 2);
  }
}

}  // namespace

void CodeInterLumaResidual(SMbDecision& md, SMacroblock& mb) {
  const Transform transform = mb.bUse8x8 ? Transform::k8x8 : Transform::k4x4;
  mb.bUse8x8 ? ForwardDctLuma8x8(md, md.cache.pPredLuma) : ForwardDctLuma4x4(md);
  // Clears flags that an earlier macroblock or attempt may have left; only ChooseTransformSkip
  // sets them.
  std::memset(mb.bBypass, 0, sizeof mb.bBypass);
  QuantizeInterLuma(md, mb, transform);
  ReconstructInterLuma(md, mb, transform);

  if (mb.uiCodedPattern == 0) {
    mb.bUse8x8 = false;  // It is not written, and decoders take it as 0.
    // All sixteen 4x4 blocks count as coded without transform skip.
    md.iTransformSkipOffCount += 16;
  } else if (md.bScreenToolsOn) {
    ChooseTransformSkip(md, mb);
  } else if (!md.bMayUse8x8) {
    // Dropping single 4x4 blocks would break up the shared levels of an 8x8 transform, so this
    // runs only where that transform is ruled out.
    DropUselessBlocks(md, mb);
  }
}

void ReconstructSkip(SMbDecision& md) {
  const SMacroblockCache& cache = md.cache;
  // The skip prediction is packed: 256 luma samples, then 64 for each chroma plane.
  const uint8_t* chroma = cache.pSkipMb + kLumaMbSamples;
  md.kernels.pfCopyBlock16x16Aligned(cache.pRecon[0], md.iRecStride, cache.pSkipMb, kMbSize);
  md.kernels.pfCopyBlock8x8(cache.pRecon[1], md.iRecChromaStride, chroma, kChromaMbSize);
  md.kernels.pfCopyBlock8x8(cache.pRecon[2], md.iRecChromaStride, chroma + kChromaMbSamples,
                            kChromaMbSize);
}

// Overwrites `pCoeffLevel` and the luma lists, so it has to precede the coding whose levels are to
// be kept.
bool LumaResidualNegligible(SMbDecision& md, const SMacroblock& mb) {
  const bool transform8x8 = md.bMayUse8x8 && !md.param.IsScreenContent();
  const Quantiser quantiser(mb.uiQpY, false);
  // The 8x8 kernel transforms the whole macroblock in one call. The 4x4 transform is done by
  // quadrant inside the loop, so an early end saves the rest.
  if (transform8x8) ForwardDctLuma8x8(md, md.cache.pSkipMb);
  int cost = 0;
  // Quadrant costs of 2 and 4 reach the limit of 6 and end the loop after two quadrants, with the
  // answer no.
  for (int q = 0; q < 4 && cost < kMinMbCost; ++q) {
    if (transform8x8) {
      cost += QuantizeQuadrant8x8(md, q, mb.uiQpY, false).cost;
    } else {
      ForwardDctQuadrant(md, q, md.cache.pSkipMb);
      cost += QuantizeQuadrant4x4(md, q, quantiser).cost;
    }
  }
  return cost < kMinMbCost;
}

}  // namespace h264
