/*
 * Turns reports about encoded and dropped frames into requests to step the video quality down or
 * up. The reports feed moving averages, and two self-renewing timed checks read them: CheckQP
 * weighs drops and average QP, CheckBandwidth weighs the encoded bitrate against the target. Both
 * share the drop and QP samples, and a step asked for by either clears these, so the next verdict
 * from either waits for fresh frames.
 */
#include "realtime/qos/control/quality_scaler.h"

#include <algorithm>

#include "base/task_queue.h"
#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"

namespace rtqos {
namespace {

constexpr int64_t kCheckPeriodMs = 2'000;
constexpr int64_t kSlowQpCheckPeriodMs = 5'000;

constexpr int32_t kComfortableQp = 26;
constexpr int32_t kStrainedQp = 32;
constexpr int32_t kShortTermDropQp = 60;
constexpr int32_t kLongTermDropQp = 35;
constexpr int32_t kHighDropPercent = 20;

}  // namespace

// The QP scales of the codecs differ; that of H.264 serves HEVC too.
QualityScaler::QpThresholds QualityScaler::ThresholdsFor(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::kVp8:
      return {.low = 29, .high = 95};
    case VideoCodecType::kVp9:
      return {.low = 96, .high = 185};
    case VideoCodecType::kH264:
    case VideoCodecType::kHevc:
      return {.low = 24, .high = 37};
    case VideoCodecType::kGeneric:
      break;
  }
  return {};
}

QualityScaler::QualityScaler(AdaptationObserverInterface& observer, VideoCodecType codec)
    : observer_(observer), thresholds_(ThresholdsFor(codec)) {
  VDC_LOG(LS_INFO) << "QP low: " << thresholds_.low << ", high: " << thresholds_.high << " object "
                   << this;
  VDC_LOG(LS_INFO) << "CheckQPTask. " << this;
  // Schedule posts to the current task queue, so the constructor must run on one.
  Schedule(&QualityScaler::CheckQP, kCheckPeriodMs);
  // The switch is read here once to start the check. If it is turned on later, this scaler gets no
  // bandwidth check; if it is turned off, the check keeps its timer but judges nothing.
  if (Gray().adapt_resolution_framerate) {
    VDC_LOG(LS_INFO) << "CheckBandwidthTask. " << this;
    Schedule(&QualityScaler::CheckBandwidth, kCheckPeriodMs);
  }
}

// The pending checks find the scaler gone and end.
QualityScaler::~QualityScaler() {
  VDC_LOG(LS_INFO) << "Stopping QPTask. " << this;
  VDC_LOG(LS_INFO) << "~QualityScaler object " << this;
}

void QualityScaler::SetCurrentBitrate(uint32_t bps) {
  current_bitrate_bps_ = bps;
  VDC_LOG(LS_VERBOSE) << "  current_bitrate_bps_ =" << bps;
}

void QualityScaler::ReportFPS(int32_t fps) {
  cur_fps_ = fps;
  VDC_LOG(LS_VERBOSE) << "  ReportFPS:: cur_fps_= " << fps;
}

void QualityScaler::Schedule(Check check, int64_t delay_ms) {
  rtc::TaskQueue::Current()->PostDelayedTask(
      [weak_self = std::weak_ptr(self_), check] {
        // The check runs first, as an argument, and its result is the delay to the next run. The
        // lock keeps only the pointer alive, not the scaler, so the observer must not destroy the
        // scaler from within AdaptUp or AdaptDown.
        if (const auto self = weak_self.lock()) (*self)->Schedule(check, ((*self)->*check)());
      },
      delay_ms);
}

void QualityScaler::ReportQP(int32_t qp) {
  // Samples of 0 and 100 make the average the percentage of drops: 12 drops among 60 samples give
  // 20.
  drop_percent_.AddSample(0);
  average_qp_.AddSample(qp);
  short_qp_.AddSample(qp);
  long_qp_.AddSample(qp);
  VDC_LOG(LS_VERBOSE) << "  ReportQP:: qp= " << qp;
}

void QualityScaler::ReportFrameDrop() {
  drop_percent_.AddSample(100);
  // The higher value goes into the shorter window, so a run of drops lifts the short average above
  // the long one, which IsOvershooting reads as a rising QP. Five drops after ten frames of QP 30
  // give 60 against about 31.
  short_qp_.AddSample(kShortTermDropQp);
  long_qp_.AddSample(kLongTermDropQp);
}

void QualityScaler::ReportEncodedBitrate(uint64_t bits, int64_t now_ms) {
  encoded_kbps_.Update(bits, now_ms);
  VDC_LOG(LS_VERBOSE) << "  ReportEncodedBitrate:: count= " << bits;
}

bool QualityScaler::HasEnoughFrames(const char* name) const {
  // About three seconds of frames, within 5 to 30: 8 fps asks for 24, while 0 fps, as before the
  // first report, asks for 5.
  const auto min_frames_to_scale = static_cast<size_t>(std::clamp(3 * cur_fps_, 5, 30));
  if (drop_percent_.Size() >= min_frames_to_scale) return true;
  VDC_LOG(LS_VERBOSE) << "  " << name << ":: cur_fps_= " << cur_fps_ << " min_frames_to_scale "
                      << min_frames_to_scale;
  return false;
}

int64_t QualityScaler::CheckQP() {
  if (HasEnoughFrames("CheckQP")) JudgeQP();
  // Read after the judgement, so the first step down already lengthens the wait that follows it.
  return fast_rampup_ ? kCheckPeriodMs : kSlowQpCheckPeriodMs;
}

int64_t QualityScaler::CheckBandwidth() {
  if (Gray().adapt_resolution_framerate && HasEnoughFrames("CheckBandwidth")) JudgeBandwidth();
  return kCheckPeriodMs;
}

void QualityScaler::JudgeQP() {
  // Drops are judged before QP, since dropped frames add nothing to average_qp_, which can look
  // good while many frames are lost.
  if (const int32_t percent = drop_percent_.GetAverage().value_or(0); percent >= kHighDropPercent) {
    VDC_LOG(LS_VERBOSE) << "Frame drop rate is too high " << percent;
    AdaptDown(AdaptReason::kQuality);
    return;
  }
  const std::optional<int32_t> qp = average_qp_.GetAverage();
  if (!qp) return;
  const auto [low, high] = thresholds_;
  VDC_LOG(LS_VERBOSE) << "CheckQP::  avg_qp=" << *qp << " ,high=" << high << " ,low=" << low;
  // Between the thresholds nothing happens: H.264 steps down from 38, up at 24 or less, and holds
  // from 25 to 37.
  if (*qp > high) {
    VDC_LOG(LS_VERBOSE) << "Checking average QP ReportQPHigh \t" << *qp
                        << "\t threshold high qp \t " << high;
    AdaptDown(AdaptReason::kQuality);
  } else if (*qp <= low) {
    VDC_LOG(LS_VERBOSE) << "Checking average QP ReportQPLow \t" << *qp << "\t threshold low qp \t "
                        << low;
    AdaptUp(AdaptReason::kQuality);
  }
}

void QualityScaler::JudgeBandwidth() {
  const std::optional<uint32_t> kbps = encoded_kbps_.Rate(rtc::NowMillis());
  const uint32_t encoded_bps = kbps.value_or(0) * 1000;
  const int32_t long_qp = long_qp_.GetAverage().value_or(0);
  // A target that has not fallen since the stored one is enough for a step up, whatever the
  // encoder produces. On the first check the stored value is 0, so this test cannot pass yet.
  const bool target_held = last_bitrate_bps_ != 0 && last_bitrate_bps_ <= current_bitrate_bps_;
  const bool up =
      target_held || (kbps && encoded_bps <= current_bitrate_bps_ && long_qp <= kComfortableQp);
  // Example: the target fell from 800 to 400 kbps. An output of 300 kbps with a long QP of 25
  // still steps up; 500 kbps, above the 480 of the 1.2 limit, steps down if the QP is rising and
  // averages 32 or more.
  const bool down = !up && kbps && IsOvershooting(encoded_bps);

  if (up || down) {
    VDC_LOG(LS_VERBOSE) << (up ? " adaptup" : " adaptdown") << " current encoded bw " << encoded_bps
                        << "  current_qp_long  " << long_qp << " current_bitrate_bps_ "
                        << current_bitrate_bps_ << " last_bitrate_bps_ " << last_bitrate_bps_;
    up ? AdaptUp(AdaptReason::kBandwidth) : AdaptDown(AdaptReason::kBandwidth);
    adapted_to_bandwidth_ = true;
  }
  // Until the first bandwidth step the stored target follows each judgement; after it, it moves
  // only with a step, so that slow changes add up.
  if (up || down || !adapted_to_bandwidth_) last_bitrate_bps_ = current_bitrate_bps_;
}

// The encoder is well above its target although its QP is rising.
bool QualityScaler::IsOvershooting(uint32_t encoded_bps) const {
  const std::optional<int32_t> qp = average_qp_.GetAverage();
  // Beyond four times the target the average QP no longer matters, but the short average must
  // still exceed the long one.
  return qp && encoded_bps >= 1.2 * current_bitrate_bps_ &&
         short_qp_.GetAverage() > long_qp_.GetAverage() &&
         (encoded_bps > 4.0 * current_bitrate_bps_ || *qp >= kStrainedQp);
}

void QualityScaler::AdaptUp(AdaptReason reason) {
  // Cleared before the observer is told, so frames from before the step cannot justify another.
  // The short and long averages live on, as they show a trend.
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
