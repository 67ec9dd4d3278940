#include "realtime/qos/control/quality_scaler.h"

#include <algorithm>

#include "base/task_queue.h"
#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"

namespace rtqos {
namespace {

constexpr int64_t kCheckPeriodMs = 2'000;
constexpr int64_t kSlowQpCheckPeriodMs = 5'000;

constexpr int32_t kLowQp = 24;
constexpr int32_t kHighQp = 37;
constexpr int32_t kComfortableQp = 26;
constexpr int32_t kStrainedQp = 32;
constexpr int32_t kShortTermDropQp = 60;
constexpr int32_t kLongTermDropQp = 35;
constexpr int32_t kHighDropPercent = 20;

}  // namespace

QualityScaler::QualityScaler(AdaptationObserverInterface& observer) : observer_(observer) {
  VDC_LOG(LS_INFO) << "QP low: " << kLowQp << ", high: " << kHighQp << " object " << this;
  Schedule(&QualityScaler::CheckQP, kCheckPeriodMs);
  if (Gray().adapt_resolution_framerate) Schedule(&QualityScaler::CheckBandwidth, kCheckPeriodMs);
}

void QualityScaler::Schedule(Check check, int64_t delay_ms) {
  rtc::TaskQueue::Current()->PostDelayedTask(
      [weak_self = std::weak_ptr(self_), check] {
        if (const auto self = weak_self.lock()) (*self)->Schedule(check, ((*self)->*check)());
      },
      delay_ms);
}

void QualityScaler::ReportQP(int32_t qp) {
  drop_percent_.AddSample(0);
  average_qp_.AddSample(qp);
  short_qp_.AddSample(qp);
  long_qp_.AddSample(qp);
}

void QualityScaler::ReportFrameDrop() {
  drop_percent_.AddSample(100);
  short_qp_.AddSample(kShortTermDropQp);
  long_qp_.AddSample(kLongTermDropQp);
}

void QualityScaler::ReportEncodedBitrate(uint64_t bits, int64_t now_ms) {
  encoded_kbps_.Update(bits, now_ms);
}

bool QualityScaler::HasEnoughFrames() const {
  return drop_percent_.Size() >= static_cast<size_t>(std::clamp(3 * cur_fps_, 5, 30));
}

int64_t QualityScaler::CheckQP() {
  if (HasEnoughFrames()) JudgeQP();
  return fast_rampup_ ? kCheckPeriodMs : kSlowQpCheckPeriodMs;
}

int64_t QualityScaler::CheckBandwidth() {
  if (Gray().adapt_resolution_framerate && HasEnoughFrames()) JudgeBandwidth();
  return kCheckPeriodMs;
}

void QualityScaler::JudgeQP() {
  if (const int32_t percent = drop_percent_.GetAverage().value_or(0); percent >= kHighDropPercent) {
    VDC_LOG(LS_VERBOSE) << "Frame drop rate is too high " << percent;
    AdaptDown(AdaptReason::kQuality);
    return;
  }
  const std::optional<int32_t> qp = average_qp_.GetAverage();
  if (!qp) return;
  VDC_LOG(LS_VERBOSE) << "CheckQP::  avg_qp=" << *qp << " ,high=" << kHighQp << " ,low=" << kLowQp;
  if (*qp > kHighQp) {
    AdaptDown(AdaptReason::kQuality);
  } else if (*qp <= kLowQp) {
    AdaptUp(AdaptReason::kQuality);
  }
}

void QualityScaler::JudgeBandwidth() {
  const std::optional<uint32_t> kbps = encoded_kbps_.Rate(rtc::NowMillis());
  const uint32_t encoded_bps = kbps.value_or(0) * 1000;
  const int32_t long_qp = long_qp_.GetAverage().value_or(0);
  const bool target_held = last_bitrate_bps_ != 0 && last_bitrate_bps_ <= current_bitrate_bps_;
  const bool up =
      target_held || (kbps && encoded_bps <= current_bitrate_bps_ && long_qp <= kComfortableQp);
  const bool down = !up && kbps && IsOvershooting(encoded_bps);

  if (up || down) {
    VDC_LOG(LS_VERBOSE) << (up ? " adaptup" : " adaptdown") << " current encoded bw " << encoded_bps
                        << "  current_qp_long  " << long_qp << " current_bitrate_bps_ "
                        << current_bitrate_bps_ << " last_bitrate_bps_ " << last_bitrate_bps_;
    up ? AdaptUp(AdaptReason::kBandwidth) : AdaptDown(AdaptReason::kBandwidth);
    adapted_to_bandwidth_ = true;
  }
  if (up || down || !adapted_to_bandwidth_) last_bitrate_bps_ = current_bitrate_bps_;
}

// The encoder is well above its target although its QP is rising.
bool QualityScaler::IsOvershooting(uint32_t encoded_bps) const {
  const std::optional<int32_t> qp = average_qp_.GetAverage();
  return qp && encoded_bps >= 1.2 * current_bitrate_bps_ &&
         short_qp_.GetAverage() > long_qp_.GetAverage() &&
         (encoded_bps > 4.0 * current_bitrate_bps_ || *qp >= kStrainedQp);
}

void QualityScaler::AdaptUp(AdaptReason reason) {
  ResetSamples();
  observer_.AdaptUp(reason);
}

void QualityScaler::AdaptDown(AdaptReason reason) {
  ResetSamples();
  observer_.AdaptDown(reason);
  fast_rampup_ = false;
}

void QualityScaler::ResetSamples() {
  drop_percent_.Reset();
  average_qp_.Reset();
}

}  // namespace rtqos
