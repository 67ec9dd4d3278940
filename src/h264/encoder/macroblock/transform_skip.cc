/*
 * Weighs each coding of a 4x4 luma block by its CABAC bits times half the squared lambda plus its
 * distortion, and snapshots the cheapest so that `Restore`, which needs a `Consider` before it,
 * can put it back.
 */
#include "h264/encoder/macroblock/transform_skip.h"

#include <cstring>

#include "h264/encoder/entropy/cabac_residual.h"
#include "h264/encoder/macroblock/neighbours.h"
#include "h264/encoder/macroblock/quantiser.h"

namespace h264 {

void BlockTrials::Consider(SMbDecision& md, SMacroblock& mb, int block, int32_t distortion) {
  SaveNonZeroCounts(mb, md.cache);
  const int64_t bit_cost = md.iLambda * md.iLambda / 2;
  const int64_t cost = bit_cost * CabacMeasureLumaBlock(md, mb, block) + distortion;
  // A tie keeps the earlier trial. The first trial is accepted because `cost_` starts at the
  // largest int64_t.
  if (cost >= cost_) return;
  cost_ = cost;
  count_ = mb.pNzCounts[kBlockRaster[block]];
  bypass_ = mb.bBypass[block];
  std::memcpy(levels_, md.cache.pDct.luma + 16 * block, sizeof levels_);
  md.kernels.pfCopyBlock4x4(samples_, 4, md.cache.pRecon[0] + BlockOffset(block, md.iRecStride),
                            md.iRecStride);
}

void BlockTrials::Restore(SMbDecision& md, SMacroblock& mb, int block) const {
  mb.pNzCounts[kBlockRaster[block]] = count_;
  // An empty block does not write its flag, so nothing else may come to depend on it.
  mb.bBypass[block] = bypass_ && HasLevels();
  std::memcpy(md.cache.pDct.luma + 16 * block, levels_, sizeof levels_);
  md.kernels.pfCopyBlock4x4(md.cache.pRecon[0] + BlockOffset(block, md.iRecStride), md.iRecStride,
                            samples_, 4);
}

}  // namespace h264
