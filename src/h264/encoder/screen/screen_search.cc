#include "h264/encoder/screen/screen_search.h"

#include <algorithm>

#include "h264/encoder/screen/block_features.h"

namespace h264 {
namespace {

constexpr int kPositionsPerStep = 8;
// A row of a transposed column: the longest line and a block.
constexpr int kStripStride = 1024 + kMbSize;

// Positions `from` to `to`, exclusive, along one axis; `fixed` is the other component.
struct Line {
  bool vertical;
  int fixed;
  int from;
  int to;

  MotionVector At(int position) const {
    return vertical ? MakeMv(fixed, position) : MakeMv(position, fixed);
  }
};

// `reference` shows the line's first position, with the others to its right.
void SearchEightAtATime(LineSadFunc line_sad, SMotionSearch& search, const Line& line,
                        const uint8_t* source, int source_stride, const uint8_t* reference,
                        int reference_stride) {
  for (int first = line.from; first < line.to; first += kPositionsPerStep) {
    uint16_t costs[kPositionsPerStep];
    for (int i = 0; i < kPositionsPerStep; ++i) {
      const MotionVector mv = line.At(first + i);
      costs[i] = static_cast<uint16_t>(search.MvCost(mv.x, mv.y));
    }
    int32_t index;
    const int32_t cost = line_sad(source, source_stride, reference + (first - line.from),
                                  reference_stride, costs, &index);
    const MotionVector mv = line.At(first + index);
    search.Consider(mv.x, mv.y, cost);
  }
}

// Searches as much of the line as the vector kernels can, and returns where they stopped.
int SearchLineInSteps(const SZuziFuncPtrList& kernels, SMotionSearch& search, Line line) {
  const bool wide = search.uiBlockType == kBlock16x16;
  const LineSadFunc line_sad = wide ? kernels.pfLineSad16Wide : kernels.pfLineSad8Wide;
  line.to -= (line.to - line.from) % kPositionsPerStep;
  if (line_sad == nullptr || !(wide || search.uiBlockType == kBlock8x8) || line.to <= line.from) {
    return line.from;
  }

  const MotionVector start = line.At(line.from);
  const uint8_t* reference = search.RefAt(start.x, start.y);
  if (line.vertical) {
    const TransposeStripFunc transpose =
        wide ? kernels.pfTransposeStrip16 : kernels.pfTransposeStrip8;
    const int side = kBlockWidth[search.uiBlockType];
    alignas(32) uint8_t block[kLumaMbSamples];
    alignas(32) uint8_t strip[kMbSize * kStripStride];
    transpose(block, kMbSize, search.pSrc, search.iSrcStride, 1);
    transpose(strip, kStripStride, reference, search.iRefStride,
              (line.to - line.from + side - 1) / side + 1);
    SearchEightAtATime(line_sad, search, line, block, kMbSize, strip, kStripStride);
  } else {
    SearchEightAtATime(line_sad, search, line, search.pSrc, search.iSrcStride, reference,
                       search.iRefStride);
  }
  return line.to;
}

void LineSearch(const SZuziFuncPtrList& kernels, SMotionSearch& search, const Line& line) {
  for (int position = SearchLineInSteps(kernels, search, line); position < line.to; ++position) {
    const auto [x, y] = line.At(position);
    if (search.MvCost(x, y) < search.uiSearchCost)
      search.Consider(x, y, search.Cost(kernels, x, y));
  }
}

Line LineOfSearch(const SSliceCoding& coding, const SMotionSearch& search, bool vertical) {
  const MotionWindow& window = search.sWindow;
  Line line = {vertical, 0, vertical ? window.iMvMinY : window.iMvMinX,
               vertical ? window.iMvMaxY : window.iMvMaxX};
  if (search.bRefIsCurrent) line.to = std::min(line.to, -kMbSize);
  if (search.uiBlockType <= kBlock8x8 || !search.bRefineAroundBest) return line;

  line.fixed = vertical ? search.sBestMv.x : search.sBestMv.y;
  if (coding.bSliceIbc) {
    const int best = vertical ? search.sBestMv.y : search.sBestMv.x;
    const int reach = (line.to - line.from) >> 2;
    line.from = std::max(best - reach, line.from);
    line.to = std::min(best + reach, line.to);
  }
  return line;
}

bool IsGoodEnough(const SMotionSearch& search) {
  return search.uiSearchCost < search.pFeatureStore->uiStopCost[search.uiBlockType];
}

void SearchCrossLines(const SSliceCoding& coding, SMotionSearch& search) {
  const int32_t before = search.uiSearchCost;
  for (const bool vertical : {true, false}) {
    if (IsGoodEnough(search)) break;
    LineSearch(coding.kernels, search, LineOfSearch(coding, search, vertical));
  }
  if (coding.bSliceIbc && before != kNoCost) {
    coding.cache.iCrossGain[search.bRefIsCurrent][search.uiBlockType] +=
        before - search.uiSearchCost;
  }
}

void SearchEqualFeatures(const SSliceCoding& coding, SMotionSearch& search) {
  if (coding.bSliceIbc || IsGoodEnough(search)) return;
  const SZuziFuncPtrList& kernels = coding.kernels;
  const SBlockFeatureStore& store = *search.pFeatureStore;
  const int sum =
      (store.bSixteenBlocks ? kernels.pfFeatureSum16x16Block : kernels.pfFeatureSum8x8Block)(
          search.pSrc, search.iSrcStride);
  const MotionWindow& window = search.sWindow;
  const int32_t before = search.uiSearchCost;
  const uint16_t* position = store.pLocationOfFeature[sum];
  for (uint32_t left = store.pTimesOfFeatureValue[sum]; left > 0; --left, position += 2) {
    const int x = position[0] / 4 - search.iBlockX;
    const int y = position[1] / 4 - search.iBlockY;
    if (y > window.iMvMaxY) break;  // The list is in raster order.
    // The line searches have covered the block's own row and column.
    if (x == 0 || y == 0 || x < window.iMvMinX || x > window.iMvMaxX || y < window.iMvMinY ||
        search.MvCost(x, y) >= search.uiSearchCost) {
      continue;
    }
    search.Consider(x, y, search.Cost(kernels, x, y));
    if (IsGoodEnough(search)) break;
  }
  coding.cache.iFeatureGain += before - search.uiSearchCost;
}

}  // namespace

void SearchDiamondThenCross(const SSliceCoding& coding, SMotionSearch& search) {
  RefineDiamond(coding, search);
  SearchCrossLines(coding, search);
}

void SearchHexagonThenCross(const SSliceCoding& coding, SMotionSearch& search) {
  RefineHexagon(coding, search);
  SearchCrossLines(coding, search);
}

void SearchDiamondCrossFeature(const SSliceCoding& coding, SMotionSearch& search) {
  SearchDiamondThenCross(coding, search);
  SearchEqualFeatures(coding, search);
}

void SearchHexagonCrossFeature(const SSliceCoding& coding, SMotionSearch& search) {
  SearchHexagonThenCross(coding, search);
  SearchEqualFeatures(coding, search);
}

}  // namespace h264
