/*
 * Picks intra modes by predicting each candidate from reconstructed neighbours, measuring its
 * error and adding lambda times the bits of the mode. The 16x16 search comes first and its cost
 * becomes the bar for the 4x4 search, which codes blocks as it goes and gives up once it cannot
 * win. Chroma is decided last, in memory that the 16x16 search no longer needs. The functions
 * called from P slices weigh the result against md.iCostLuma, and return true once the macroblock
 * has been coded as intra.
 */
#include "h264/encoder/macroblock/intra_decision.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "h264/encoder/macroblock/intra_modes.h"
#include "h264/encoder/macroblock/quantiser.h"
#include "h264/encoder/macroblock/residual.h"

namespace h264 {
namespace {

// The gated decision leaves a macroblock alone unless its 4x4 means spread more than this.
constexpr int32_t kFlatMbVariance = 149;
// What intra 4x4 spends beyond the modes of its blocks.
constexpr int kIntra4x4OverheadBits = 24;

// The best mode so far. Its prediction lies in one buffer while the next is tried in the other.
struct BestMode {
  uint8_t* prediction;
  uint8_t* spare;
  int32_t mode = 0;
  int32_t cost = kNoCost;

  // A tie keeps the earlier mode, so the order of the candidates matters. Swapping pointers saves
  // copying the winner; the loser's buffer is overwritten by the next trial.
  void OfferSpare(int spare_mode, int32_t spare_cost) {
    if (spare_cost >= cost) return;
    mode = spare_mode;
    cost = spare_cost;
    std::swap(prediction, spare);
  }
};

// The mode search of one 4x4 block.
class BlockModeSearch {
 public:
  BlockModeSearch(SMbDecision& md, int block, int predicted_mode, BlockCostFunc error)
      : md_(md),
        source_(md.cache.pSource[0] + BlockOffset(block, md.iSrcStride)),
        recon_(md.cache.pRecon[0] + BlockOffset(block, md.iRecStride)),
        neighbours_(kBlockNeighbours[md.cache.uiIntraNeighbours][block]),
        predicted_mode_(predicted_mode),
        error_(error),
        best_{md.cache.pMemPredBlk4, md.cache.pMemPredBlk4 + 16} {}

  void TryAll() {
    const ModeList& modes = kI4Candidates[neighbours_];
    const uint8_t* mode = modes.begin();
    const IntraTrio4x4Func trio = md_.kernels.pfIntraSatdTrio4x4;
    // The combined kernel measures SATD, so it may stand in only when that is the metric in use,
    // and it needs both the left and the top samples.
    if (trio != nullptr && error_ == md_.kernels.pfBlockSatd[kBlock4x4] &&
        (neighbours_ & kIntraLeftAndTop) == kIntraLeftAndTop) {
      best_.cost =
          trio(recon_, md_.iRecStride, source_, md_.iSrcStride, best_.prediction, &best_.mode,
               ModeCost(kI4Dc), ModeCost(kI4Horizontal), ModeCost(kI4Vertical));
      // Skips the three modes the kernel has covered, which requires the candidate list to begin
      // with DC, horizontal and vertical in some order.
      mode += 3;
    }
    for (; mode != modes.end(); ++mode) Try(*mode);
  }

  // Follows the better of the two axes towards the diagonals.
  void TryLikely() {
    if ((neighbours_ & kIntraCorner) != kIntraCorner) return TryAll();
    const bool has_top_right = (neighbours_ & kIntraTopRight) != 0;
    Try(kI4Dc);
    const int32_t horizontal = Try(kI4Horizontal);
    const int32_t vertical = Try(kI4Vertical);
    // Without the top-right samples, the modes leaning that way are out of reach, so both that
    // lean towards the corner are tried instead.
    if (vertical < horizontal && !has_top_right) {
      Try(kI4DiagDownRight);
      Try(kI4VerticalRight);
      return;
    }
    const int32_t towards_corner =
        Try(vertical < horizontal ? kI4VerticalRight : kI4HorizontalDown);
    const int32_t away = Try(vertical < horizontal ? kI4VerticalLeft : kI4HorizontalUp);
    // If neither neighbouring direction beats the better axis, the diagonals beyond them are not
    // worth trying.
    if (std::min(towards_corner, away) >= std::min(horizontal, vertical)) return;
    if (towards_corner < away) {
      Try(kI4DiagDownRight);
    } else if (has_top_right) {
      Try(kI4DiagDownLeft);
    }
  }

  const BestMode& best() const { return best_; }

 private:
  int32_t ModeCost(int mode) const {
    // A mode equal to the predicted one takes a single flag bit; another takes the flag and three
    // more bits.
    return md_.iLambda * (I4ModeCode(mode) == predicted_mode_ ? 1 : 4);
  }

  int32_t Try(int mode) {
    md_.kernels.pfPredI4[mode](best_.spare, recon_, md_.iRecStride);
    const int32_t cost = error_(source_, md_.iSrcStride, best_.spare, 4) + ModeCost(mode);
    best_.OfferSpare(mode, cost);
    return cost;
  }

  const SMbDecision& md_;
  const uint8_t* const source_;
  const uint8_t* const recon_;
  const int neighbours_;
  const int predicted_mode_;
  const BlockCostFunc error_;
  BestMode best_;
};

enum class Effort { kFull, kFast };

// Stops early, with a cost that cannot win, once the blocks have cost as much as `iCostLuma`.
int32_t DecideIntra4x4(SMbDecision& md, SMacroblock& mb, Effort effort) {
  SMacroblockCache& cache = md.cache;
  const BlockCostFunc error =
      (effort == Effort::kFull ? md.kernels.pfBlockSatd : md.functions.pfMeCostSet)[kBlock4x4];
  mb.uiCodedPattern = 0;
  int32_t cost = md.iLambda * kIntra4x4OverheadBits;
  for (int block = 0; block < 16; ++block) {
    int8_t* grid = cache.iModeGrid + kBlockCountGrid[block];
    // The predicted mode is the smaller of the left and top modes. A negative entry on either side
    // makes the minimum negative and so selects DC: 1 and 5 predict 1, while -1 and 5 predict DC.
    const int lower = std::min(grid[-1], grid[-kCountGridWidth]);
    const int predicted = lower < 0 ? kI4Dc : lower;
    BlockModeSearch search(md, block, predicted, error);
    effort == Effort::kFull ? search.TryAll() : search.TryLikely();
    cost += search.best().cost;
    if (cost >= md.iCostLuma) return cost;

    const int mode = I4ModeCode(search.best().mode);
    *grid = static_cast<int8_t>(mode);
    cache.pPrevIntra4x4PredModeFlag[block] = mode == predicted;
    // The predicted mode is never sent this way, so modes above it move down by one and the rest
    // fit in three bits. With 2 predicted, mode 5 is sent as 4 and mode 1 as 1.
    cache.pRemIntra4x4PredModeFlag[block] = static_cast<int8_t>(mode - (mode > predicted));
    cache.pBestBlk4 = search.best().prediction;
    // The next blocks predict from this one's reconstruction, so it has to be coded before the
    // loop goes on.
    EncodeIntra4x4Block(md, mb, block);
  }
  // Keeps the bottom row and then the right column without the corner they share: seven modes, the
  // ones that touch the macroblocks below and to the right.
  std::memcpy(mb.pIntraModes, cache.iModeGrid + CountGridIndex(0, 3), 4);
  for (int y = 0; y < 3; ++y) mb.pIntraModes[4 + y] = cache.iModeGrid[CountGridIndex(3, y)];
  return cost;
}

void TakeIntra4x4IfCheaper(SMbDecision& md, SMacroblock& mb, Effort effort) {
  const int32_t cost = DecideIntra4x4(md, mb, effort);
  // Losing leaves the kind and the cost bar as they were, although the search has already coded
  // some blocks.
  if (cost >= md.iCostLuma) return;
  mb.uiKind = kMbIntra4x4;
  md.iCostLuma = cost;
}

void DecideIntraChroma(SMbDecision& md) {
  SMacroblockCache& cache = md.cache;
  const auto predict = [&](int mode, uint8_t* out) {
    md.kernels.pfPredChroma[mode](out, cache.pRecon[1], md.iRecChromaStride);
    md.kernels.pfPredChroma[mode](out + kChromaMbSamples, cache.pRecon[2], md.iRecChromaStride);
  };
  // Two candidates side by side, each a Cb block followed by a Cr block.
  BestMode best = {cache.pPredChroma, cache.pPredChroma + 2 * kChromaMbSamples};
  const auto try_mode = [&](int mode) {
    const BlockCostFunc error = md.functions.pfMeCostSet[kBlock8x8];
    predict(mode, best.spare);
    best.OfferSpare(mode, error(cache.pSource[1], md.iSrcChromaStride, best.spare, kChromaMbSize) +
                              error(cache.pSource[2], md.iSrcChromaStride,
                                    best.spare + kChromaMbSamples, kChromaMbSize) +
                              md.iLambda * UeCodeLength(ChromaModeCode(mode)));
  };

  const IntraTrioChromaFunc trio = md.functions.pfIntraTrioChroma;
  if (trio != nullptr && (cache.uiIntraNeighbours & kIntraCorner) == kIntraCorner) {
    best.cost = md.iLambda + trio(cache.pRecon[1], md.iRecChromaStride, cache.pSource[1],
                                  md.iSrcChromaStride, &best.mode, md.iLambda, cache.pRecon[2],
                                  cache.pSource[2]);
    try_mode(kChromaPlane);
    // The combined chroma kernel is given no output buffer, so its winner must be predicted again.
    // If the plane mode won, its samples are already in place.
    if (best.mode != kChromaPlane) predict(best.mode, best.prediction);
  } else {
    for (const int mode : kChromaCandidates[cache.uiIntraNeighbours]) try_mode(mode);
  }
  cache.pBestIntraChroma = best.prediction;
  cache.uiBestChromaMode = static_cast<uint8_t>(best.mode);
}

void StartAsIntra16x16(SMbDecision& md, SMacroblock& mb, int32_t cost) {
  mb.uiKind = kMbIntra16x16;
  md.iCostLuma = cost;
}

// Codes what is left once the kind is settled.
void CodeIntraMb(SMbDecision& md, SMacroblock& mb) {
  // The 4x4 search has coded its luma already, so only the 16x16 kind still has luma to code.
  if (mb.uiKind == kMbIntra16x16) EncodeIntra16x16Luma(md, mb);
  DecideIntraChroma(md);
  CodeChromaResidual(md, mb, md.cache.pBestIntraChroma);
  mb.uiChromaMode = static_cast<uint8_t>(ChromaModeCode(md.cache.uiBestChromaMode));
  mb.iCost = 0;
}

}  // namespace

int32_t DecideIntra16x16(SMbDecision& md) {
  SMacroblockCache& cache = md.cache;
  BestMode best = {cache.pMemPredMb, cache.pMemPredMb + kLumaMbSamples};
  const auto try_mode = [&](int mode) {
    md.kernels.pfPredI16[mode](best.spare, cache.pRecon[0], md.iRecStride);
    const int32_t error =
        md.functions.pfMeCostSet[kBlock16x16](cache.pSource[0], md.iSrcStride, best.spare, kMbSize);
    best.OfferSpare(mode, error + md.iLambda * UeCodeLength(I16ModeCode(mode)));
  };

  const IntraTrio16x16Func trio = md.functions.pfIntraTrio16x16;
  if (trio != nullptr && (cache.uiIntraNeighbours & kIntraCorner) == kIntraCorner) {
    // Unlike its chroma counterpart, this kernel receives the prediction buffer, so its winner
    // need not be predicted again.
    best.cost = md.iLambda + trio(cache.pRecon[0], md.iRecStride, cache.pSource[0], md.iSrcStride,
                                  &best.mode, md.iLambda, best.prediction);
    try_mode(kI16Plane);
  } else {
    for (const int mode : kI16Candidates[cache.uiIntraNeighbours]) try_mode(mode);
  }
  cache.pPredLuma = best.prediction;
  // Lends the losing luma buffer to chroma. Its 256 samples hold exactly the two candidates of 2 *
  // 64 that DecideIntraChroma alternates between; the winning luma prediction stays untouched.
  cache.pPredChroma = best.spare;
  cache.uiBestI16Mode = static_cast<uint8_t>(best.mode);
  return best.cost;
}

void TryIntra4x4(SMbDecision& md, SMacroblock& mb) { TakeIntra4x4IfCheaper(md, mb, Effort::kFull); }

void TryIntra4x4Gated(SMbDecision& md, SMacroblock& mb) {
  if (md.kernels.pfIntraVariance16x16(md.cache.pSource[0], md.iSrcStride) > kFlatMbVariance) {
    TakeIntra4x4IfCheaper(md, mb, Effort::kFast);
  }
}

void DecideIntraMb(SMbDecision& md, SMacroblock& mb) {
  FinishIntraMb(md, mb, DecideIntra16x16(md));
}

// DecideIntra16x16 must have run before this, because the 16x16 path codes from the prediction and
// mode it left in the cache.
void FinishIntraMb(SMbDecision& md, SMacroblock& mb, int32_t cost_16x16) {
  StartAsIntra16x16(md, mb, cost_16x16);
  md.functions.pfIntra4x4Decide(md, mb);
  CodeIntraMb(md, mb);
}

bool TryIntraInPSlice(SMbDecision& md, SMacroblock& mb) {
  const int32_t cost = DecideIntra16x16(md);
  // Halving the cost favours intra when the reference is this same picture: an intra cost of 900
  // counts as 450 and beats 500. The full cost is still what the 4x4 search has to beat.
  if ((md.cache.ReferenceIsCurrent() ? cost / 2 : cost) >= md.iCostLuma) return false;
  FinishIntraMb(md, mb, cost);
  return true;
}

bool TryIntraFirst(SMbDecision& md, SMacroblock& mb, int32_t& cost_16x16) {
  cost_16x16 = DecideIntra16x16(md);
  // Before the partitions have been searched, intra must win by more than a tenth: against 1000 it
  // has to cost less than 900.
  if (0.9 * md.iCostLuma <= cost_16x16) return false;
  StartAsIntra16x16(md, mb, cost_16x16);
  TakeIntra4x4IfCheaper(md, mb, Effort::kFast);
  CodeIntraMb(md, mb);
  return true;
}

bool TryIntraAfterInter(SMbDecision& md, SMacroblock& mb, int32_t cost_16x16) {
  const int32_t inter_cost = md.iCostLuma;
  const uint32_t inter_kind = mb.uiKind;
  // At twice the inter cost or more, 16x16 is so far behind that the 4x4 search is not tried
  // either.
  if (cost_16x16 >= 2 * inter_cost) return false;

  // Intra wins a tie, and the 4x4 search may stop as soon as it has lost to either.
  StartAsIntra16x16(md, mb, std::min(cost_16x16, inter_cost + 1));
  TakeIntra4x4IfCheaper(md, mb, Effort::kFast);
  // With inter at 1000 and 16x16 at 1200, the bar was 1001. A 4x4 cost of 1000 passes it and intra
  // stays; otherwise the bar remains at 1001 and the inter kind and cost are restored.
  if (inter_cost < md.iCostLuma) {
    mb.uiKind = inter_kind;
    md.iCostLuma = inter_cost;
    return false;
  }
  CodeIntraMb(md, mb);
  return true;
}

}  // namespace h264
