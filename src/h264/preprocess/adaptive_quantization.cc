// Turns the VAA statistics into QP offsets: up for busy macroblocks, whose texture hides errors,
// and, with the macroblock tree, down for those that later pictures are likely to be predicted
// from. The order and the precision of the sums are fixed, because the stream depends on them.
#include <algorithm>
#include <cmath>

#include "h264/preprocess/strategy.h"
#include "h264/preprocess/vaa_info.h"

namespace h264 {
namespace {

// The activity of a flat macroblock: (0.03 * 255)^2, as in the structural similarity index.
constexpr float kFlatActivity = 58.5225f;
constexpr float kLeastFactor = 0.3f;
constexpr float kGreatestFactor = 3.0f;

// Between -strength (perfectly predicted) and 0 (no better than intra).
float MbTreeOffset(int32_t intra_sad, int32_t inter_sad, float strength) {
  if (intra_sad <= 0 || inter_sad >= intra_sad) return 0;
  const auto intra = static_cast<float>(intra_sad);
  const float ratio = (intra - static_cast<float>(inter_sad) + intra) / intra;
  return static_cast<float>(0 - std::log2(double{ratio}) * strength);
}

float MbTreeOffset(const SVpVaaInfo& info, int mb) {
  if (info.iMbtreeBlockSize == kVpMbSize) {
    return MbTreeOffset(info.intrasad8x8[mb], info.MbSad(mb), info.fMbtreeStrength);
  }
  float sum = 0;
  for (int i = 4 * mb; i < 4 * mb + 4; ++i) {
    sum += MbTreeOffset(info.pIntraSad8x8[i], info.sad8x8[i], info.fMbtreeStrength);
  }
  return sum * 0.25f;
}

// The mean is taken before the offsets are smoothed over squares of four macroblocks.
void ComputeMbTree(SVpVaaInfo& info, int columns, int rows) {
  float sum = 0;
  for (int mb = 0; mb < columns * rows; ++mb) sum += info.pMbtreeQp[mb] = MbTreeOffset(info, mb);
  info.fMbtreeQpMean = sum / static_cast<float>(columns * rows);
  for (int row = 0; row + 1 < rows; row += 2) {
    float* upper = &info.pMbtreeQp[row * columns];
    float* lower = upper + columns;
    for (int x = 0; x + 1 < columns; x += 2) {
      upper[x] = upper[x + 1] = lower[x] = lower[x + 1] =
          (upper[x] + upper[x + 1] + lower[x] + lower[x + 1]) * 0.25f;
    }
  }
}

class CAdaptiveQuantization final : public RecordStrategy<AdaptiveQuantParam> {
 public:
  VpResult Get(void* param) override {
    static_cast<AdaptiveQuantParam*>(param)->fAverageDeltaQp = record_.fAverageDeltaQp;
    return kVpOk;
  }

  VpResult Process(const SVpPicture& current, const SVpPicture&) override {
    const int mb_count = MbColumns(current) * MbRows(current);
    SVpVaaInfo* info = record_.pVaaRecord;
    if (!IsPresent(current) || !info || !info->Covers(mb_count) || !record_.pMotionTextureUnit) {
      return kVpInvalidParameter;
    }
    record_.fAverageDeltaQp = 0;
    if (mb_count == 0) return kVpOk;
    const float mean_activity = MeasureActivity(*info, mb_count);
    record_.fAverageDeltaQp = DeriveOffsets(*info, mb_count, mean_activity);
    if (info->iMbtreeEnabled) ComputeMbTree(*info, MbColumns(current), MbRows(current));
    return kVpOk;
  }

 private:
  // Leaves the activities in pLambdaFactor and returns their geometric mean.
  float MeasureActivity(SVpVaaInfo& info, int mb_count) const {
    float log_sum = 0;
    for (int mb = 0; mb < mb_count; ++mb) {
      const int64_t sum = info.pSum16x16[mb];
      const auto texture = static_cast<uint32_t>(info.pSumOfSquare16x16[mb] - (sum * sum >> 8));
      record_.pMotionTextureUnit[mb].uiTextureVariance = texture;
      const float activity = static_cast<float>(2 * (texture >> 8)) + kFlatActivity;
      info.pLambdaFactor[mb] = activity;
      log_sum = static_cast<float>(log_sum + std::log(double{activity}));
    }
    return static_cast<float>(std::exp(double{log_sum / static_cast<float>(mb_count)}));
  }

  // Returns the mean offset.
  static float DeriveOffsets(SVpVaaInfo& info, int mb_count, float mean_activity) {
    float sum = 0;
    for (int mb = 0; mb < mb_count; ++mb) {
      float& factor = info.pLambdaFactor[mb];
      factor = std::clamp(factor / mean_activity, kLeastFactor, kGreatestFactor);
      sum += info.pDeltaQp[mb] = factor * 0.5f;
    }
    return sum / static_cast<float>(mb_count);
  }
};

}  // namespace

std::unique_ptr<IStrategy> CreateAdaptiveQuantization() {
  return std::make_unique<CAdaptiveQuantization>();
}

}  // namespace h264
