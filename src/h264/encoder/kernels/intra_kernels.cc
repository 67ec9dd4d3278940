// The portable intra predictors (ITU-T H.264 clauses 8.3.1.2, 8.3.3 and 8.3.4).
#include <algorithm>
#include <cstring>

#include "h264/common/intra_directions.h"
#include "h264/common/intra_prediction.h"
#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

// One bit for each side, so that `sides & kTop` tests a single side and kBoth passes both tests.
enum Neighbours { kNone = 0, kTop = 1, kLeft = 2, kBoth = kTop | kLeft };

// The rounded mean of `kCount` samples on each of the given sides; mid-grey without any.
template <int kCount>
uint8_t DcValue(const uint8_t* top, const uint8_t* left, int stride, Neighbours sides) {
  // Has to come first: with no side the sum stays 0, and the division below would give black
  // instead of mid-grey.
  if (sides == kNone) return 128;
  unsigned sum = 0;
  for (int i = 0; i < kCount; ++i) {
    if (sides & kTop) sum += top[i];
    if (sides & kLeft) sum += left[i * stride];
  }
  const unsigned count = sides == kBoth ? 2 * kCount : kCount;
  // Half the count is added before the division, so the mean rounds to nearest: eight samples that
  // sum to 804 give (804 + 4) / 8 = 101.
  return static_cast<uint8_t>((sum + count / 2) / count);
}

template <int kSize, Neighbours kSides>
void PredLumaDc(uint8_t* pred, const uint8_t* recon, int stride) {
  // `recon` points at the block's own first sample, so its neighbours lie one row above and one
  // column to the left. `pred` is packed without gaps between rows, which lets one memset fill the
  // block.
  std::memset(pred, DcValue<kSize>(recon - stride, recon - 1, stride, kSides), kSize * kSize);
}

// Each quarter has a value of its own. Those off the diagonal prefer the side that they touch.
template <Neighbours kSides>
void PredChromaDc(uint8_t* pred, const uint8_t* recon, int stride) {
  for (int y = 0; y < 8; y += 4) {
    for (int x = 0; x < 8; x += 4) {
      // With both sides present, the quarters at (0, 0) and (4, 4) average both, the one at x = 4,
      // y = 0 takes the top and the one at x = 0, y = 4 the left. With fewer sides each quarter
      // uses what there is.
      const Neighbours sides = kSides != kBoth || x == y ? kSides : x > y ? kTop : kLeft;
      const uint8_t dc = DcValue<4>(recon - stride + x, recon + y * stride - 1, stride, sides);
      for (int row = y; row < y + 4; ++row) std::memset(pred + 8 * row + x, dc, 4);
    }
  }
}

// Treats the neighbours as one line: edge(0) is the corner, 1 and up run right along the top row,
// -1 to -4 run down the left column. DirectionalTap then names where on that line each sample's
// filter starts.
template <Intra4x4Mode kMode>
void PredI4Directional(uint8_t* pred, const uint8_t* recon, int stride) {
  constexpr int kTopCount = TopSamplesOf(kMode);
  const auto edge = [=](int i) -> int {
    // Past the last top sample that the mode may read, that sample is repeated.
    if (i > 0) return recon[std::min(i, kTopCount) - 1 - stride];
    return recon[(std::min(-i, 4) - 1) * stride - 1];
  };
  uint8_t block[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const auto [three_taps, first] = DirectionalTap(kMode, i & 3, i >> 2);
    // The three taps weigh 1, 2, 1 and round: 10, 20 and 30 give (10 + 40 + 30 + 2) >> 2 = 20.
    block[i] = three_taps ? (edge(first) + 2 * edge(first + 1) + edge(first + 2) + 2) >> 2
                          : AverageSamples(edge(first), edge(first + 1));
  }
  std::memcpy(pred, block, sizeof block);
}

}  // namespace

// The DC variants differ in the sides they read. A caller has to pick the one that matches the
// neighbours present, as the predictors make no check themselves.
void InitIntraKernels(SZuziFuncPtrList& table) {
  table.pfPredI16[kI16Vertical] = IntraPredVertical<16>;
  table.pfPredI16[kI16Horizontal] = IntraPredHorizontal<16>;
  table.pfPredI16[kI16Dc] = PredLumaDc<16, kBoth>;
  table.pfPredI16[kI16Plane] = IntraPredPlane<16>;
  table.pfPredI16[kI16DcLeft] = PredLumaDc<16, kLeft>;
  table.pfPredI16[kI16DcTop] = PredLumaDc<16, kTop>;
  table.pfPredI16[kI16Dc128] = PredLumaDc<16, kNone>;

  table.pfPredI4[kI4Vertical] = IntraPredVertical<4>;
  table.pfPredI4[kI4Horizontal] = IntraPredHorizontal<4>;
  table.pfPredI4[kI4Dc] = PredLumaDc<4, kBoth>;
  table.pfPredI4[kI4DcLeft] = PredLumaDc<4, kLeft>;
  table.pfPredI4[kI4DcTop] = PredLumaDc<4, kTop>;
  table.pfPredI4[kI4Dc128] = PredLumaDc<4, kNone>;
  ForEachDirectionalMode(
      [&]<Intra4x4Mode kMode>() { table.pfPredI4[kMode] = PredI4Directional<kMode>; });

  table.pfPredChroma[kChromaDc] = PredChromaDc<kBoth>;
  table.pfPredChroma[kChromaHorizontal] = IntraPredHorizontal<8>;
  table.pfPredChroma[kChromaVertical] = IntraPredVertical<8>;
  table.pfPredChroma[kChromaPlane] = IntraPredPlane<8>;
  table.pfPredChroma[kChromaDcLeft] = PredChromaDc<kLeft>;
  table.pfPredChroma[kChromaDcTop] = PredChromaDc<kTop>;
  table.pfPredChroma[kChromaDc128] = PredChromaDc<kNone>;
}

}  // namespace h264
