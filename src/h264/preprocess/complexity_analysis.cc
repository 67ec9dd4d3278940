// How hard a picture is to code, per group of macroblocks and as a whole, for the rate control.
#include <algorithm>
#include <limits>
#include <utility>

#include "h264/preprocess/strategy.h"
#include "h264/preprocess/vaa_info.h"

namespace h264 {
namespace {

// Camera content: sums up the statistics that the VAA method has stored.
class CComplexityAnalysis final : public RecordStrategy<SVpComplexityParam> {
 public:
  // Hands back the picture total alone, unlike the base class, which would overwrite the caller's
  // whole record.
  VpResult Get(void* param) override {
    static_cast<SVpComplexityParam*>(param)->frameComplexity = record_.frameComplexity;
    return kVpOk;
  }

  // No samples are read here: the picture gives only its size, and every number comes from
  // `vaaResult`. The VAA strategy must therefore have filled that result for this same picture
  // before the call.
  VpResult Process(const SVpPicture& current, const SVpPicture&) override {
    const int columns = MbColumns(current);
    const int mb_count = columns * MbRows(current);
    const int mode = record_.analysisMode;
    if (!IsPresent(current) || !record_.vaaResult || !record_.vaaResult->Covers(mb_count)) {
      return kVpInvalidParameter;
    }
    // With no background to leave out, the stored total is already the answer. This path comes
    // before the check of `mbNumInGom`, so it works without a group size, and it writes no
    // per-group values.
    if (mode == kComplexityFrameSad && !record_.calcBackground) {
      record_.frameComplexity = record_.vaaResult->iPictureSadTotal;
      return kVpOk;
    }
    // The range test relies on the order of the mode constants, with the variance mode lowest and
    // the frame mode highest. A group size of zero would keep the loop below from ever advancing.
    if (mode > kComplexityFrameSad || mode < kComplexityGomVariance || record_.mbNumInGom <= 0) {
      return kVpInvalidParameter;
    }
    uint32_t total = 0;
    for (int first = 0, group = 0; first < mb_count; first += record_.mbNumInGom, ++group) {
      // The last group takes what is left. With 99 macroblocks in groups of 22, the groups start
      // at 0, 22, 44, 66 and 88, and the last one ends at 99 with 11 macroblocks.
      const int end = first + std::min(record_.mbNumInGom, mb_count - first);
      const uint32_t complexity = mode == kComplexityGomVariance ? Variance(first, end, columns)
                                                                 : ForegroundSad(first, end, group);
      if (mode != kComplexityFrameSad)
        record_.gomComplexity[group] = static_cast<int32_t>(complexity);
      total += complexity;
    }
    record_.frameComplexity = total;
    return kVpOk;
  }

 private:
  // A flagged macroblock still counts as foreground when any of the three lowest bits of its
  // `refMbType` is set: 0x4 makes it foreground, 0x8 does not. Without a `refMbType` array the
  // flag alone decides, and with `calcBackground` off neither array is read.
  bool IsBackground(int mb) const {
    constexpr uint32_t kIntraKinds = 0x7;
    return record_.calcBackground && record_.backgroundMbFlag[mb] &&
           !(record_.refMbType && (record_.refMbType[mb] & kIntraKinds));
  }

  uint32_t ForegroundSad(int first, int end, int group) const {
    uint32_t sad = 0;
    for (int mb = first; mb < end; ++mb) {
      if (IsBackground(mb)) continue;
      // Adds to the count that the record already holds, and does so in the whole-frame mode too,
      // so this array needs an entry for each group even when `gomComplexity` is not written.
      ++record_.gomForegroundBlockNum[group];
      sad += record_.vaaResult->MbSad(mb);
    }
    return sad;
  }

  // The rate control is tuned to this measure as it is: it wraps in 32 bits, and divides by the
  // samples of the group's first row of macroblocks only.
  uint32_t Variance(int first, int end, int columns) const {
    uint32_t sum = 0;
    uint32_t squares = 0;
    for (int mb = first; mb < end; ++mb) {
      sum += record_.vaaResult->pSum16x16[mb];
      squares += record_.vaaResult->pSumOfSquare16x16[mb];
    }
    // A group that starts inside a row counts only the macroblocks up to the row's end: with 11
    // columns and a start at column 5, at most 6 of them, or 1536 samples. The divisor is at least
    // 256, as a group is never empty.
    const uint32_t samples =
        std::min(end - first, columns - first % columns) * kVpMbSize * kVpMbSize;
    // The sum of squared deviations, not an average. One macroblock with all samples at 10 gives a
    // sum of 2560 and squares of 25600, and 2560 * 2560 / 256 is 25600 again, so the result is 0.
    return squares - sum * sum / samples;
  }
};

// Screen content: the cheapest of two intra predictions and the reference, scrolled or not.
class CComplexityAnalysisScreen final : public RecordStrategy<SVpScreenComplexityParam> {
 public:
  explicit CComplexityAnalysisScreen(const SVpKernels& kernels) : kernels_(kernels) {}

  VpResult Process(const SVpPicture& current, const SVpPicture& reference) override {
    // An IDR picture is measured by intra prediction alone, so its reference may be absent.
    const bool has_pictures = record_.idrFlag ? IsPresent(current) : CanCompare(current, reference);
    if (!has_pictures || record_.mbRowsPerGom <= 0) return kVpInvalidParameter;
    record_.frameComplexity = 0;
    record_.gomCount = 0;
    // A picture narrower than one macroblock gets no rows, so that it records no groups instead of
    // a list of zeros.
    const int rows = MbColumns(current) > 0 ? MbRows(current) : 0;
    int32_t group_cost = 0;
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < MbColumns(current); ++column) {
        group_cost += MbCost(current, reference, kVpMbSize * column, kVpMbSize * row);
      }
      // A group closes after `mbRowsPerGom` rows or at the last row. Nine rows with two per group
      // close after rows 1, 3, 5, 7 and 8, which makes five groups.
      if (row + 1 < rows && (row + 1) % record_.mbRowsPerGom != 0) continue;
      record_.gomComplexity[record_.gomCount++] = group_cost;
      record_.frameComplexity += std::exchange(group_cost, 0);
    }
    return kVpOk;
  }

 private:
  int32_t MbCost(const SVpPicture& current, const SVpPicture& reference, int x, int y) const {
    // The first macroblock of an IDR picture has no neighbour to predict from. Without this exit
    // the starting maximum would be returned as its cost; all later ones have a neighbour above or
    // to the left that replaces it.
    if (record_.idrFlag && x == 0 && y == 0) return 0;
    int32_t cost =
        record_.idrFlag ? std::numeric_limits<int32_t>::max() : InterSad(current, reference, x, y);
    const auto try_intra = [&](IntraPredFunc predict) {
      // A cost of zero cannot be beaten, so the prediction is skipped.
      if (cost > 0) cost = std::min(cost, IntraSad(kernels_, predict, kVpMbSize, current, x, y));
    };
    if (y > 0) try_intra(kernels_.vertical16x16);
    if (x > 0) try_intra(kernels_.horizontal16x16);
    return cost;
  }

  int32_t InterSad(const SVpPicture& current, const SVpPicture& reference, int x, int y) const {
    constexpr int kSamplesInside = 8;
    const auto sad_at = [&](int ref_x, int ref_y) {
      return kernels_.sad16x16(SampleAt(current, x, y), current.strides[0],
                               SampleAt(reference, ref_x, ref_y), reference.strides[0]);
    };
    const int32_t sad = sad_at(x, y);
    const int scrolled_x = x + record_.scroll.scrollMvX;
    const int scrolled_y = y + record_.scroll.scrollMvY;
    // The scrolled block may start up to 8 samples before the right or bottom edge, so part of it
    // can lie beyond the picture: at a width of 1280 the last start is 1272. An exact match in
    // place needs no second try.
    const bool try_scroll = sad != 0 && record_.scroll.scrollDetected && scrolled_x >= 0 &&
                            scrolled_x <= current.rect.width - kSamplesInside && scrolled_y >= 0 &&
                            scrolled_y <= current.rect.height - kSamplesInside;
    return try_scroll ? std::min(sad, sad_at(scrolled_x, scrolled_y)) : sad;
  }

  const SVpKernels& kernels_;
};

}  // namespace

std::unique_ptr<IStrategy> CreateComplexityAnalysis() {
  return std::make_unique<CComplexityAnalysis>();
}

std::unique_ptr<IStrategy> CreateComplexityAnalysisScreen(const SVpKernels& kernels) {
  return std::make_unique<CComplexityAnalysisScreen>(kernels);
}

}  // namespace h264
