// Marks the macroblocks that are unchanged background. A first verdict comes from a macroblock's
// own statistics; its four neighbours and its chroma edges then confirm or overturn it.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "h264/preprocess/strategy.h"
#include "h264/preprocess/vaa_info.h"

namespace h264 {
namespace {

// Up to this SAD a macroblock is still, whatever surrounds it.
constexpr int32_t kStillSad = 128;
constexpr int32_t kSmallSad = 511;
constexpr int32_t kLargestSad = 1023;
constexpr int32_t kLargestDifference = 63;
// How far the sums of differences of the four quarters may lie apart.
constexpr int32_t kEvenSpread = 128;
constexpr int32_t kStrongEdgeSum = 32;

struct SVpBackgroundOU {
  void Measure(const SVpVaaInfo& info, int mb) {
    const int32_t* sums = &info.pSumOfDiff8x8[4 * mb];
    const uint8_t* mads = &info.pMad8x8[4 * mb];
    const auto least = [](const auto* v) {
      return std::min<int32_t>(std::min(v[0], v[1]), std::min(v[2], v[3]));
    };
    const auto most = [](const auto* v) {
      return std::max<int32_t>(std::max(v[0], v[1]), std::max(v[2], v[3]));
    };
    sad = info.MbSad(mb);
    sd = std::abs(sums[0] + sums[1] + sums[2] + sums[3]);
    mad = most(mads);
    minSubMad = least(mads);
    maxDiffSubSd = most(sums) - least(sums);
    backgroundFlag = LooksLikeNoise();
  }

  // Noise is small, evenly spread, and cancels out in the signed sum. Written without branches,
  // because real pictures make them unpredictable.
  bool LooksLikeNoise() const {
    const bool small =
        (mad <= kLargestDifference) & (sad <= kLargestSad) & (maxDiffSubSd <= kEvenSpread);
    const bool cancels = (2 * sd < sad) | ((sad <= kSmallSad) & (sd < 3 * sad >> 2));
    return small & ((sad <= kStillSad) | cancels);
  }

  bool backgroundFlag;
  int32_t sad;
  int32_t sd;            // The magnitude of the sum of the differences.
  int32_t mad;           // The largest absolute difference.
  int32_t minSubMad;     // The smallest of the four quarters' largest differences.
  int32_t maxDiffSubSd;  // The largest minus the smallest of the quarters' sums of differences.
};

enum Side { kLeft, kRight, kTop, kBottom, kSideCount };

struct Neighbourhood {
  explicit Neighbourhood(const std::array<const SVpBackgroundOU*, kSideCount>& units) {
    for (int side = 0; side < kSideCount; ++side) {
      const SVpBackgroundOU& unit = *units[side];
      background[side] = unit.backgroundFlag;
      background_count += unit.backgroundFlag;
      background_sad += unit.backgroundFlag * unit.sad;
      background_mad = std::max(background_mad, unit.backgroundFlag * unit.mad);
      foreground_mad = std::max(foreground_mad, !unit.backgroundFlag * unit.mad);
    }
  }

  // Whether the macroblock's largest differences are unlike those of the foreground next to it.
  bool SetsApartFromForeground(const SVpBackgroundOU& unit) const {
    if (unit.mad <= 2 * unit.minSubMad) return true;
    if (foreground_mad > 4 * unit.minSubMad) return false;
    return unit.mad <= 2 * background_mad || unit.mad > 3 * foreground_mad >> 1;
  }

  bool Absorbs(const SVpBackgroundOU& unit) const {
    if (background_count < 2 || unit.sad * background_count > 3 * background_sad >> 1) return false;
    const bool enclosed =
        (background[kLeft] && background[kRight]) || (background[kTop] && background[kBottom]);
    return background_count == kSideCount || (enclosed && SetsApartFromForeground(unit));
  }

  std::array<bool, kSideCount> background;
  int background_count = 0;
  int32_t background_sad = 0;
  int32_t background_mad = 0;
  int32_t foreground_mad = 0;
};

// A moving object can reach into a macroblock that shows it only in the chroma along that side.
bool HasStrongChromaEdge(const SVpPicture& current, const SVpPicture& reference, int column,
                         int row, Side side) {
  const int left = 8 * column + (side == kRight ? 7 : 0);
  const int top = 8 * row + (side == kBottom ? 7 : 0);
  const bool upright = side == kLeft || side == kRight;
  for (const int plane : {1, 2}) {
    int32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
      const int x = left + (upright ? 0 : i);
      const int y = top + (upright ? i : 0);
      sum += *SampleAt(current, x, y, plane) - *SampleAt(reference, x, y, plane);
    }
    if (std::abs(sum) > kStrongEdgeSum) return true;
  }
  return false;
}

class CBackgroundDetection final : public RecordStrategy<SVpBgdParam> {
 public:
  VpResult Get(void*) override { return kVpOk; }

  VpResult Process(const SVpPicture& current, const SVpPicture& reference) override {
    if (!CanCompare(current, reference) || !HasAllPlanes(current) || !HasAllPlanes(reference)) {
      return kVpInvalidParameter;
    }
    columns_ = MbColumns(current);
    rows_ = MbRows(current);
    const size_t mb_count = columns_ * rows_;
    if (!record_.backgroundMbFlag || !record_.vaaResult ||
        !record_.vaaResult->Covers(mb_count, true) ||
        (units_.size() < mb_count && !units_.Allocate(allocator_, mb_count))) {
      return kVpInvalidParameter;
    }
    for (size_t mb = 0; mb < mb_count; ++mb) units_[mb].Measure(*record_.vaaResult, mb);
    Refine(current, reference);
    WriteFlags((current.rect.width + kVpMbSize - 1) / kVpMbSize);
    return kVpOk;
  }

 private:
  SVpBackgroundOU& UnitAt(int column, int row) const { return units_[row * columns_ + column]; }

  // At the picture's border a macroblock stands in for its missing neighbour.
  Neighbourhood Around(int column, int row) const {
    return Neighbourhood(
        {&UnitAt(std::max(column - 1, 0), row), &UnitAt(std::min(column + 1, columns_ - 1), row),
         &UnitAt(column, std::max(row - 1, 0)), &UnitAt(column, std::min(row + 1, rows_ - 1))});
  }

  // In place: later macroblocks see the refined verdicts of earlier ones.
  void Refine(const SVpPicture& current, const SVpPicture& reference) {
    for (int row = 0; row < rows_; ++row) {
      for (int column = 0; column < columns_; ++column) {
        SVpBackgroundOU& unit = UnitAt(column, row);
        unit.backgroundFlag = unit.backgroundFlag ? StaysBackground(current, reference, column, row)
                                                  : unit.maxDiffSubSd <= kEvenSpread &&
                                                        Around(column, row).Absorbs(unit);
        if (row >= 2 && column > 0 && column < columns_ - 1) DropIfIsolated(column, row - 1);
      }
    }
  }

  bool StaysBackground(const SVpPicture& current, const SVpPicture& reference, int column,
                       int row) const {
    const SVpBackgroundOU& unit = UnitAt(column, row);
    if (unit.sad <= kStillSad) return true;
    const Neighbourhood around = Around(column, row);
    if (around.background_count == kSideCount) return true;
    if (around.background_count <= 1 || !around.SetsApartFromForeground(unit)) return false;
    return std::ranges::none_of(std::array{kLeft, kRight, kTop, kBottom}, [&](Side side) {
      return !around.background[side] && HasStrongChromaEdge(current, reference, column, row, side);
    });
  }

  void DropIfIsolated(int column, int row) {
    SVpBackgroundOU& unit = UnitAt(column, row);
    if (unit.backgroundFlag && unit.sad > kStillSad && Around(column, row).background_count <= 1) {
      unit.backgroundFlag = false;
    }
  }

  void WriteFlags(int pitch) const {
    for (int row = 0; row < rows_; ++row) {
      for (int column = 0; column < columns_; ++column) {
        record_.backgroundMbFlag[row * pitch + column] = UnitAt(column, row).backgroundFlag;
      }
    }
  }

  CMemoryAlign allocator_{16};
  AlignedArray<SVpBackgroundOU> units_;  // Only grows.
  int columns_ = 0;
  int rows_ = 0;
};

}  // namespace

std::unique_ptr<IStrategy> CreateBackgroundDetection() {
  return std::make_unique<CBackgroundDetection>();
}

}  // namespace h264
