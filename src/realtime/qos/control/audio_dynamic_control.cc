/*
 * Decides the audio encoder's bitrate and how many redundant copies go into each packet. Each
 * network report updates the smoothed losses, the round trip times and the bandwidths, and from
 * these the target is recomputed at most every 500 ms. Redundancy is chosen first from loss and
 * round trip time, the bitrate is what then fits the bandwidth, and leftover room may go to
 * further copies. The caller receives a result only when the bitrate or the redundancy differs
 * from the last one delivered. The time of the current report serves as the clock for these steps.
 */
#include "realtime/qos/control/audio_dynamic_control.h"

#include <algorithm>
#include <initializer_list>

#include "realtime/common/rqse_log.h"

#define ADC_LOG(severity) RQSE_LOG(severity) << "[CC][ADC]"

namespace rtqos {
namespace {

// Engine modes. The last four encode at 48 kHz, each at a higher bitrate.
constexpr int32_t kDefaultMode = 1;
constexpr int32_t kHighQuality = 16;
constexpr int32_t kHigherQuality = 17;
constexpr int32_t kStereoQuality = 18;
constexpr int32_t kBestQuality = 19;

// At 50 packets a second, each byte of a packet costs 400 bit/s.
constexpr int32_t kBpsPerByte = 400;
// Sent once per packet, whereas the copy header below is paid for the original and again for every
// redundant copy.
constexpr int32_t kPacketHeaderBytes = 16;
constexpr int32_t kCopyHeaderBytes = 5;

constexpr int32_t kNormalMaxBps = 114'400;
constexpr int32_t kMinBandwidthBps = 30'000;
// Used with kFixedRed when bandwidth is not followed: 61 + 5 bytes, four times, plus 16 make 280
// bytes, or 112,000 bit/s.
constexpr int32_t kFixedBitrateBps = 24'576;
constexpr int32_t kFixedRed = 3;
constexpr int32_t kMaxRed = 7;
constexpr double kNoticeableLoss = 0.05;

constexpr int64_t kStaleAfterMs = 5'000;
constexpr int64_t kTargetIntervalMs = 500;
constexpr int64_t kRttSampleIntervalMs = 100;
constexpr int64_t kQuietLogIntervalMs = 10'000;
constexpr size_t kRemoteLossHistory = 4;

// Bits of the switch enable_bw_alloc_adjust.
constexpr int32_t kOverUseBelow300Ms = 0x10;
constexpr int32_t kOverUseBelow400Ms = 0x20;
constexpr int32_t kOverUseBelow500Ms = 0x40;
constexpr int32_t kExtraRedOnLongRtt = 0x80;

// Values outside 0 to 19 become the default mode. Those from 2 to 15 are kept and fall to the
// default branches of the switches below.
int32_t SettleEngineMode(int32_t configured) {
  return configured >= 0 && configured <= kBestQuality ? configured : kDefaultMode;
}

// The weight is the share of the new sample.
float Blend(float previous, float sample, double weight) {
  return static_cast<float>(weight * sample + (1 - weight) * previous);
}

// Falls slowly. Rises at once up to two plateaus, and slowly beyond each.
float SmoothLossrate(float previous, float loss) {
  float smoothed = loss;
  // A negative previous value means that nothing has been smoothed yet, so the sample is taken as
  // it is.
  if (previous < 0) {
    smoothed = loss;
  } else if (loss <= previous) {
    smoothed = Blend(previous, loss, 0.01);
  } else if (loss > 0.42f) {
    // From 0.1, a loss of 0.5 jumps to 0.42, as the blend of 0.112 lies below the plateau; a
    // second 0.5 gives only about 0.422.
    smoothed = std::max(0.42f, Blend(previous, loss, 0.03));
  } else if (loss > 0.28f) {
    smoothed = std::max(0.28f, Blend(previous, loss, 0.1));
  }
  ADC_LOG(LS_VERBOSE) << "SmoothLossrate cur_loss " << loss << " smoothed_loss " << smoothed;
  return smoothed;
}

// A loss of 0.25 gives level 3. Above 0.5 the level goes from 5 straight to 7.
int32_t RedLevelForLoss(float loss) {
  int32_t level = 1;
  for (const double limit : {0.1, 0.2, 0.3, 0.4, 0.5}) {
    if (loss <= limit) return level;
    ++level;
  }
  return kMaxRed;
}

// Counts the steps that are not above the value, so reaching a step exactly counts. The steps must
// ascend: 200 against 80, 150, 230, 300 gives 2.
int32_t CountReached(int32_t value, std::initializer_list<int32_t> steps) {
  return static_cast<int32_t>(std::ranges::upper_bound(steps, value) - steps.begin());
}

// 0 if redundancy may never exceed the audio's share.
int32_t OverUseRttLimitMs() {
  const int32_t bits = Gray().enable_bw_alloc_adjust;
  if (!Gray().enable_audio_bw_adpt) return 0;
  // If several bits are set, the lowest limit wins.
  if (bits & kOverUseBelow300Ms) return 300;
  if (bits & kOverUseBelow400Ms) return 400;
  return bits & kOverUseBelow500Ms ? 500 : 0;
}

int32_t PayloadBytes(int32_t bandwidth_bps) {
  // Negative below 6,400 bit/s; the callers clamp what they derive from it.
  return bandwidth_bps / kBpsPerByte - kPacketHeaderBytes;
}

int32_t CopyBytes(int32_t bitrate_bps) { return bitrate_bps / kBpsPerByte + kCopyHeaderBytes; }

int Percent(float loss) { return static_cast<int>(loss * 100); }

}  // namespace

// ClampBitrate() reads eng_mode_, so the mode has to be initialised before target_bps_. Clamping 0
// starts the high quality modes at the lowest bitrate of their range.
AudioDynamicControl::AudioDynamicControl(const CodecConfig& config, const EngineSharedState& state)
    : config_(config),
      state_(state),
      eng_mode_(SettleEngineMode(config.cfg_eng_mode)),
      audio_bps_(kNormalMaxBps),
      target_bps_(ClampBitrate(0)) {
  ADC_LOG(LS_INFO) << " AudioDynamicControl:object= " << this;
  ADC_LOG(LS_INFO) << " GetEngineMode:: eng_mode=" << eng_mode_
                   << ", chnl_cnt=" << int{config.chnl_cnt} << ", smpl_rt=" << config.smpl_rt
                   << ", def_brt=" << config.def_brt << ", cfg_eng_mode=" << config.cfg_eng_mode;
}

AudioDynamicControl::~AudioDynamicControl() {
  ADC_LOG(LS_INFO) << " ~AudioDynamicControl:object= " << this;
}

std::optional<AudioDynamicControl::UpdateResult> AudioDynamicControl::UpdateAudioDynamicInfo(
    const AudioDynamicInfo& info) {
  // Set first because the setters below use it as the current time, and because it keeps
  // CheckStale() from clearing the losses during this report.
  last_report_ms_ = rtc::NowMillis();
  // Runs before SetRemoteLoss(), so the combined loss uses the downlink loss known from earlier
  // reports.
  SetUplinkLoss(info.loss);
  SetRtt(info.rtt);
  SetRemoteLoss(info.r_loss);
  // The tracked peak is used if there is one, otherwise the latest value.
  downlink_rtt_ms_ = downlink_rtt_peak_.Update(info.drtt, last_report_ms_).value_or(info.drtt);
  downlink_kbps_ = info.dbw;
  total_bps_ = static_cast<int32_t>(info.bw);
  video_bps_ = static_cast<int32_t>(info.v_av_bw);
  SetAudioAvailableBandwidth(static_cast<int32_t>(info.a_av_bw));
  UpdateTarget();

  const UpdateResult result = GetCurrentResult();
  // tar_red_br needs no comparison, since it is computed from the other two.
  if (result.tar_br == delivered_.tar_br && result.tar_red == delivered_.tar_red) {
    return std::nullopt;
  }
  delivered_ = result;
  // GetCurrentResult() does not set the SSRC, so it is filled in here.
  delivered_.ssrc = info.ssrc;
  LogReport(info);
  return delivered_;
}

AudioDynamicControl::UpdateResult AudioDynamicControl::GetCurrentResult() const {
  return {.tar_br = static_cast<uint32_t>(target_bps_),
          .tar_red = target_red_,
          .tar_red_br = static_cast<uint32_t>(target_with_red_bps_)};
}

void AudioDynamicControl::SetUplinkLoss(float loss) {
  if (Gray().enable_red_loss_use_short_peroid) {
    const float latest = state_.feedback_loss_fraction;
    // Rises at once and loses a tenth of the gap per report: after 0.2, a report of 0 leaves 0.18.
    short_period_loss_ =
        latest > short_period_loss_ ? latest : Blend(short_period_loss_, latest, 0.1);
    loss = std::max(loss, short_period_loss_);
  }
  if (CombinesLosses()) {
    uplink_loss_ = loss;
    // The chance of being lost on either leg: 0.1 up and 0.2 down give 1 - 0.9 * 0.8 = 0.28. The
    // uplink loss itself stays unsmoothed in this branch.
    combined_loss_ = SmoothLossrate(combined_loss_, 1 - (1 - loss) * (1 - downlink_loss_));
  } else {
    uplink_loss_ = SmoothLossrate(uplink_loss_, loss);
  }
  loss_20s_.Update(loss, last_report_ms_);
  if (const auto peak = loss_peak_.Update(loss, last_report_ms_)) {
    // A peak can only raise the uplink loss. The combined loss was computed before this and is not
    // touched by it.
    uplink_loss_ = std::max(uplink_loss_, *peak);
  }
}

void AudioDynamicControl::SetRtt(int32_t rtt_ms) {
  // Reports closer together than 100 ms leave the round trip time unchanged.
  if (last_report_ms_ - last_rtt_sample_ms_ < kRttSampleIntervalMs) return;
  last_rtt_sample_ms_ = last_report_ms_;
  rtt_ms_ = rtt_peak_.Update(rtt_ms, last_report_ms_).value_or(rtt_ms);
}

void AudioDynamicControl::SetRemoteLoss(float loss) {
  remote_losses_.push_back(loss);
  if (remote_losses_.size() > kRemoteLossHistory) remote_losses_.pop_front();
  // The worst of the last four reports. The new one is already in the list, so the list is never
  // empty here.
  downlink_loss_ = std::ranges::max(remote_losses_);
  if (const auto peak = remote_loss_peak_.Update(loss, last_report_ms_)) {
    downlink_loss_ = std::max(SmoothLossrate(downlink_loss_, loss), *peak);
  }
}

void AudioDynamicControl::SetAudioAvailableBandwidth(int32_t bps) {
  // Without a positive share, the previous bandwidth and the previous choice of whether to adapt
  // both stand.
  if (bps <= 0) return;
  // Must precede GetMaxBitrate(), which reaches RedLevelFor() and so depends on this flag.
  adapts_to_bandwidth_ = Gray().enable_audio_bw_adpt != 0;
  const int32_t max_bps = GetMaxBitrate();
  audio_bps_ = adapts_to_bandwidth_ ? std::clamp(bps, kMinBandwidthBps, max_bps) : max_bps;
}

// Example in the default mode with 114,400 bit/s and redundancy 3: 270 payload bytes over four
// copies leave 62 bytes each, or 24,800 bit/s, clamped to 24,576. A copy then takes 66 bytes, four
// fit, and so full use is again a redundancy of 3.
void AudioDynamicControl::UpdateTarget() {
  if (last_report_ms_ - last_target_update_ms_ < kTargetIntervalMs) return;
  last_target_update_ms_ = last_report_ms_;

  const int32_t old_bitrate = target_bps_;
  target_red_ = RedLevelFor(rtt_ms_, LossInUse());
  target_bps_ = kFixedBitrateBps;
  if (adapts_to_bandwidth_) {
    target_bps_ = BitrateWithin(audio_bps_, target_red_);
    if (IsDownlinkLimited()) {
      const int32_t downlink_red = RedLevelFor(downlink_rtt_ms_, downlink_loss_);
      // The receiver's downlink can only lower the bitrate. It is divided by the redundancy that
      // its own loss and round trip time call for.
      target_bps_ = std::min(target_bps_, BitrateWithin(downlink_kbps_ * 1000, downlink_red));
    }
    const int32_t copies = PayloadBytes(audio_bps_) / CopyBytes(target_bps_);
    // One of the copies that fit is the original, hence the subtraction.
    target_red_ = AllowOverUseRed(target_red_, copies - 1);
  }
  // The bypass comes after the adaptation and replaces both results, but before the total below,
  // which therefore matches what is returned.
  if (state_.bypass_bitrate_control) {
    target_bps_ = config_.def_brt > 8'000 ? static_cast<int32_t>(config_.def_brt) : 48'000;
    target_red_ = state_.fix_audio_red;
  }
  target_with_red_bps_ =
      (kPacketHeaderBytes + CopyBytes(target_bps_) * (target_red_ + 1)) * kBpsPerByte;
  LogChange(old_bitrate);
}

int32_t AudioDynamicControl::AllowOverUseRed(int32_t wanted_red, int32_t full_use_red) {
  const float peak_loss = loss_20s_.GetBest();
  const int32_t peak_rtt_ms = rtt_peak_.ShortTerm();
  const bool long_rtt = peak_rtt_ms >= 500 && (Gray().enable_bw_alloc_adjust & kExtraRedOnLongRtt);
  // The condition adds one extra copy to the wanted redundancy when recent loss is noticeable or
  // the round trip is long.
  const int32_t limit_red = wanted_red + (peak_loss >= kNoticeableLoss || long_rtt);
  // Audio alone spends all its bandwidth on copies.
  int32_t red = video_bps_ != 0 ? std::min(limit_red, full_use_red) : full_use_red;

  if (const int32_t rtt_limit_ms = OverUseRttLimitMs();
      rtt_limit_ms > 0 && total_bps_ > 0 && rtt_ms_ > 0) {
    const int32_t all_limit_bps = video_bps_ + kNormalMaxBps;
    // With 400,000 bit/s of video, the total must exceed half of 514,400, that is 257,200. Without
    // video it must exceed 114,400.
    const bool plenty = total_bps_ > (video_bps_ != 0 ? all_limit_bps / 2 : kNormalMaxBps);
    const bool lossy =
        peak_loss > kNoticeableLoss && peak_rtt_ms < rtt_limit_ms && full_use_red < 2;
    // Here the redundancy may go past the audio share, up to limit_red; a share that holds more
    // copies than that is used in full.
    if (lossy || plenty) red = std::max(limit_red, full_use_red);
    if (lossy && last_report_ms_ - last_overuse_log_ms_ > kQuietLogIntervalMs) {
      last_overuse_log_ms_ = last_report_ms_;
      ADC_LOG(LS_INFO) << "AllowOverUseRed: maxlimit_red=" << limit_red
                       << ", fullUse_red=" << full_use_red << ", loss=" << peak_loss
                       << ", rtt=" << peak_rtt_ms << ", allLimit=" << all_limit_bps
                       << ", allAvlb=" << total_bps_;
    }
  }

  const bool needless =
      IsHighQuality() && !Gray().enable_min_red_for_high_quality && LossInUse() < kNoticeableLoss;
  // full_use_red is -1 when not even one copy fits, as at 30,000 bit/s in the best mode, where 59
  // payload bytes face a copy of 165. The result is then raised to 0.
  return needless ? 0 : std::max(red, 0);
}

bool AudioDynamicControl::IsHighQuality() const { return eng_mode_ >= kHighQuality; }

bool AudioDynamicControl::CombinesLosses() const {
  return IsHighQuality() && !Gray().disable_red_effect_from_downlink;
}

float AudioDynamicControl::LossInUse() {
  // Once the downlink limits the stream it gets a calculation of its own in UpdateTarget(), so its
  // loss is left out here.
  return CombinesLosses() && !IsDownlinkLimited() ? combined_loss_ : uplink_loss_;
}

// Goes by the uplink loss, since the loss in use depends on this answer.
bool AudioDynamicControl::IsDownlinkLimited() {
  // The margin is 5 kbit/s: with a maximum of 114,400 bit/s the downlink counts as limiting below
  // 109. A round trip of -1 rules it out.
  return Gray().enable_use_down_info && downlink_kbps_ > 0 && downlink_rtt_ms_ != -1 &&
         downlink_kbps_ < MaxBitrateAt(uplink_loss_) / 1000 - 5;
}

// Not a plain query: after five seconds without a report it also forgets the losses. The -1 makes
// SmoothLossrate() take the next combined loss unsmoothed. RedLevelFor() calls this, so the
// maximum bitrate methods can trigger it too.
bool AudioDynamicControl::CheckStale() {
  if (rtc::NowMillis() - last_report_ms_ <= kStaleAfterMs) return false;
  uplink_loss_ = downlink_loss_ = 0;
  combined_loss_ = -1;
  remote_losses_.clear();
  return true;
}

int32_t AudioDynamicControl::RedLevelFor(int32_t rtt_ms, float loss) {
  // CheckStale() stands first so that it runs even when bandwidth is not followed.
  if (CheckStale() || !adapts_to_bandwidth_) return kFixedRed;
  const int32_t level = RedLevelForLoss(loss);
  // Loss 0.25 and 200 ms give 3 here, but 3 + 2 = 5 with the finer steps below. Only the finer
  // variant is capped at 7; this one can reach 9.
  if (!Gray().enable_red_rtt_adjust_opt) return level + CountReached(rtt_ms, {500, 1'000});
  return std::min(level + CountReached(rtt_ms, {80, 150, 230, 300}), kMaxRed);
}

int32_t AudioDynamicControl::GetMaxBitrate() { return MaxBitrateAt(LossInUse()); }

int32_t AudioDynamicControl::MaxBitrateAt(float loss) {
  // A redundancy above 5 raises the ceiling in modes 0, 1 and 16, leaving room for the additional
  // copies.
  const bool heavy_red = RedLevelFor(rtt_ms_, loss) > 5;
  switch (eng_mode_) {
    case 0:
    case kDefaultMode:
      return heavy_red ? 165'400 : kNormalMaxBps;
    case kHighQuality:
      return heavy_red ? 212'400 : 148'400;
    case kHigherQuality:
    case kStereoQuality:
      return 212'400;
    case kBestQuality:
      return 286'400;
    default:
      return kNormalMaxBps;
  }
}

int32_t AudioDynamicControl::ClampBitrate(int32_t bps) const {
  // Allows from the floor to twice the floor, so 32,000 means 32,000 to 64,000.
  const auto within_octave_of = [bps](int32_t floor) { return std::clamp(bps, floor, 2 * floor); };
  switch (eng_mode_) {
    case kHighQuality:
      if (!Gray().enable_48khz_32kps_support) return within_octave_of(32'000);
      return within_octave_of(Gray().enable_48khz_can_low_bitrate ? 16'000 : 24'000);
    case kHigherQuality:
      return within_octave_of(40'000);
    case kStereoQuality:
      return within_octave_of(48'000);
    case kBestQuality:
      return within_octave_of(64'000);
    default:
      // Without bandwidth to follow, the input is ignored and the bitrate is fixed.
      return adapts_to_bandwidth_ ? std::clamp(bps, 16'000, kFixedBitrateBps) : kFixedBitrateBps;
  }
}

int32_t AudioDynamicControl::BitrateWithin(int32_t bandwidth_bps, int32_t red) const {
  // The inverse of the total in UpdateTarget(). In mode 17, 212,400 bit/s with redundancy 2 leaves
  // 515 / 3 - 5 = 166 bytes, or 66,400 bit/s. Too little bandwidth gives a small or negative
  // number, which the clamp lifts to the mode's floor.
  return ClampBitrate((PayloadBytes(bandwidth_bps) / (red + 1) - kCopyHeaderBytes) * kBpsPerByte);
}

void AudioDynamicControl::LogChange(int32_t old_bitrate) {
  const std::pair current(target_with_red_bps_, target_red_);
  // A change that falls within the ten seconds is not lost: logged_ keeps the old pair, so a later
  // update reports it if it still differs.
  if (last_report_ms_ - last_change_log_ms_ < kQuietLogIntervalMs || current == logged_) return;
  last_change_log_ms_ = last_report_ms_;
  logged_ = current;
  ADC_LOG(LS_INFO) << " AudioBitrateCHG: " << old_bitrate << "->" << target_bps_
                   << ",red=" << target_red_ << ",bw=" << audio_bps_
                   << ",fbw=" << target_with_red_bps_ << ",rtt=" << rtt_ms_
                   << ",dl=" << Percent(downlink_loss_) << ",drtt=" << downlink_rtt_ms_
                   << ",dbw=" << downlink_kbps_ << ",ul=" << Percent(uplink_loss_)
                   << ",cl=" << Percent(std::max(combined_loss_, 0.f));
}

void AudioDynamicControl::LogReport(const AudioDynamicInfo& info) {
  const int64_t elapsed_ms = last_report_ms_ - last_report_log_ms_;
  // Logs more often while either direction of the network is in trouble: after one second instead
  // of three.
  if (elapsed_ms <= (state_.is_network_ok && state_.downlink_ok ? 3'000 : 1'000)) return;
  last_report_log_ms_ = last_report_ms_;
  ADC_LOG(LS_INFO) << " UpdateAudioDynamicInfo:: ssrc=" << info.ssrc << ", tar_br=" << target_bps_
                   << ", tar_red=" << target_red_ << ", tar_red_br=" << target_with_red_bps_
                   << ", loss=" << info.loss << ", rtt=" << info.rtt << ", bw=" << info.bw
                   << ", r_loss=" << info.r_loss << ", a_av_bw=" << info.a_av_bw
                   << ", v_av_bw=" << info.v_av_bw << ", intvl=" << elapsed_ms << " ms ";
}

}  // namespace rtqos
