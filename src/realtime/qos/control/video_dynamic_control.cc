/*
 * Steers one video encoder from two inputs, the bitrate allotted to it and the frames it has
 * produced. Both arrive as tasks on one queue, where a pending reconfiguration is applied first,
 * then the input, then the status update. Encoded frames feed the drop decision and the quality
 * scaler, whose timed checks call back into AdaptUp and AdaptDown; these move resolution and frame
 * rate through source_. State belongs to the queue, and what GetStats and IsStopped read from it
 * is shared under stats_lock_.
 */
#include "realtime/qos/control/video_dynamic_control.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"

namespace rtqos {
namespace {

using Step = VideoSourceProxy::Step;

constexpr uint32_t kMinScreenBitrateBps = 50'000;
constexpr int32_t kMinScreenFps = 5;
constexpr int64_t kNoticeableChangeBps = 25'000;
constexpr int64_t kNoticeableChangePercent = 11;
constexpr uint16_t kMaxCountedDropsInARow = 45;

// Filters out small changes of the allocation. From 100 kbps, 111 kbps passes as 11% while 110
// does not; from 1 Mbps, 1.02 fails both tests and 1.025 passes on the absolute one. From 0 only
// the absolute test applies, which avoids the division. The subtraction is done in 64 bits, so a
// fall does not wrap around.
bool IsWorthApplying(uint32_t new_bps, uint32_t current_bps) {
  const int64_t change_bps = std::abs(int64_t{new_bps} - current_bps);
  return change_bps >= kNoticeableChangeBps ||
         (current_bps != 0 && change_bps * 100 / current_bps >= kNoticeableChangePercent);
}

float FrameRatioOfPreset(uint32_t index) { return index == 1 ? 0.85f : index == 2 ? 0.75f : 1; }

}  // namespace

VideoDynamicControl::VideoDynamicControl(EncoderConfig config, EngineSharedState& state)
    : config_(std::move(config)), state_(state) {
  VDC_LOG(LS_INFO) << "VideoDynamicControl: " << this;
  LogConfiguration();
}

// The queue, destroyed first of the members, runs what was posted before.
VideoDynamicControl::~VideoDynamicControl() {
  VDC_LOG(LS_INFO) << "~VideoDynamicControl::start: " << this;
  // The scaler's checks run on this queue, so it is destroyed there too and cannot vanish in the
  // middle of one.
  queue_.PostTask([this] { quality_scaler_.reset(); });
  VDC_LOG(LS_INFO) << "~VideoDynamicControl::end: " << this;
}

void VideoDynamicControl::RegistVideoDynamicObserver(VideoDynamicObserver* observer) {
  // Tasks posted earlier still see the previous observer, so the change has not necessarily taken
  // effect when this returns.
  queue_.PostTask([this, observer] { observer_ = observer; });
}

void VideoDynamicControl::ConfigureEncoder(EncoderConfig config) {
  queue_.PostTask([this, config = std::move(config)] {
    config_ = config;
    // Only noted here; the work waits for the next bitrate or frame. Several calls before that
    // lead to one reconfiguration, with the last config. Code that reads config_ directly, such as
    // TakeStep, sees the new values at once.
    needs_reconfiguration_ = true;
    LogConfiguration();
  });
}

void VideoDynamicControl::UpdateVidoDynamicInfo(const VideoBitrateInfo& info) {
  queue_.PostTask([this, info] {
    // Must come before the bitrate is handled, which needs the new limits and, for a camera
    // stream, the quality scaler that this creates.
    const bool reconfigured = ReconfigureEncoderIfDue();
    OnBitrateUpdated(info);
    UpdateStatusAndEvent(reconfigured);
  });
}

void VideoDynamicControl::UpdateVidoDynamicInfo(const VideoFrameInfo& info) {
  queue_.PostTask([this, info] {
    const bool reconfigured = ReconfigureEncoderIfDue();
    OnFrame(info);
    // An encoder that goes on while it is suspended is told again.
    UpdateStatusAndEvent(reconfigured || current_bitrate_bps_ == 0);
  });
}

VideoDynamicControl::Stats VideoDynamicControl::GetStats() {
  // Reading encode_ms_ clears it, so a second call with no frame in between reports 0. The drop
  // count below is cleared in the same way, and goes only into the log.
  Stats stats{.input_framerate = static_cast<uint16_t>(media_optimization_.InputFrameRate()),
              .sent_framerate = static_cast<uint16_t>(media_optimization_.SentFrameRate()),
              .encode_ms = encode_ms_.exchange(0)};
  const uint32_t drops = drop_frame_count_.exchange(0);

  const std::scoped_lock lock(stats_lock_);
  stats.bitrate_bps = last_status_.br;
  stats.width = last_status_.w;
  stats.height = last_status_.h;
  stats.fps = last_status_.fps;
  // After a reconfiguration there is no frame size until the next frame arrives, and a default
  // PictureSize stands in.
  stats.actual_width = last_frame_size_.value_or(PictureSize{}).width;
  stats.actual_height = last_frame_size_.value_or(PictureSize{}).height;
  // The log uses stats_label_, a copy kept under the lock, because config_ may be changing on the
  // queue at this moment.
  VDC_LOG(LS_VERBOSE) << " GetStats: stream_label:" << stats_label_
                      << " input framerate:" << stats.input_framerate
                      << ", sent framerate:" << stats.sent_framerate
                      << ", sent bitrate:" << media_optimization_.SentBitrate()
                      << ", drop_frame_count_:" << drops << ", bitrate_bps:" << stats.bitrate_bps
                      << ", width:" << stats.width << ", height:" << stats.height
                      << ", actual_width:" << stats.actual_width
                      << ", actual_height:" << stats.actual_height << ", fps:" << stats.fps;
  return stats;
}

bool VideoDynamicControl::IsStopped() const {
  const std::scoped_lock lock(stats_lock_);
  // Looks at the last status and not at current_bitrate_bps_, which belongs to the queue, so the
  // answer can trail a bitrate that is still being handled.
  return last_status_.br == 0;
}

void VideoDynamicControl::LogConfiguration() const {
  VDC_LOG(LS_INFO) << " ConfigureEncoder_w ssrc=" << config_.ssrc
                   << ", strm_label=" << config_.stream_label
                   << ", is_screen=" << config_.is_screen()
                   << ", codec=" << (config_.codec == VideoCodecType::kHevc ? "HEVC" : "H264")
                   << ", max_br=" << config_.max_br << ", min_br=" << config_.min_br
                   << ", max_fps=" << config_.max_fps << ", max_w=" << config_.max_w
                   << ", max_h=" << config_.max_h;
}

// Applies a config noted by ConfigureEncoder, once, and returns whether it did. The caller passes
// the result on to UpdateStatusAndEvent.
bool VideoDynamicControl::ReconfigureEncoderIfDue() {
  if (!std::exchange(needs_reconfiguration_, false)) return false;
  active_ssrc_ = config_.ssrc;
  VDC_LOG(LS_INFO) << " ReconfigureEncoder ssrc " << active_ssrc_;

  media_optimization_.SetEncodingParameters(config_.max_br, config_.min_br, config_.max_fps);
  media_optimization_.SetTargetBitrate(config_.max_br);
  // An allocation that has not changed would not bring the bitrate within the new limits.
  if (current_bitrate_bps_ != 0) {
    // A bitrate of 0 means suspended and must stay 0, hence the check above. With limits of 200
    // kbps and 1 Mbps, 1.5 Mbps becomes 1 Mbps and 100 kbps becomes 200. If the limits cross, the
    // maximum wins, where std::clamp would be undefined.
    current_bitrate_bps_ = std::min(config_.max_br, std::max(current_bitrate_bps_, config_.min_br));
  }
  source_.Reset();
  // The reset comes first, so that source_ starts afresh from the bitrate just brought within the
  // limits.
  source_.SetTargetBitrate(current_bitrate_bps_);
  // No running stream has a bitrate of 0, so TakeStep will not turn away the first step after
  // this.
  bitrate_at_last_step_bps_ = 0;
  overuse_detector_.OnTargetFramerateUpdated(source_.TargetFramerate());
  if (config_.is_screen()) {
    // A screen stream has no scaler, and the rest of the class tests for that before reporting to
    // it. A scaler that already exists is kept, with its averages.
    quality_scaler_.reset();
  } else if (!quality_scaler_) {
    quality_scaler_.emplace(static_cast<AdaptationObserverInterface&>(*this), config_.codec);
  }
  // Forced, because the limits in config_ can change while the switches, and so the stored
  // parameter, stay the same.
  UpdateAdaptiveResolutionParam(true);

  const std::scoped_lock lock(stats_lock_);
  stats_label_ = config_.stream_label;
  // Makes the next frame count as a change of size even if its size is the old one, so
  // NoteFrameSize passes it on to source_ again.
  last_frame_size_.reset();
  return true;
}

void VideoDynamicControl::UpdateAdaptiveResolutionParam(bool force) {
  const GraySwitches& gray = Gray();
  const int32_t mode = gray.video_quality_mode;
  // Packs the switches into one number, so that one comparison per frame finds a change. The mode
  // takes the two lowest bits: mode 1 with adaptation and the minimum resolution on gives 1 + 4 +
  // 16 = 21.
  const int32_t param = mode + 4 * gray.adapt_resolution_framerate +
                        8 * gray.enable_video_320_240_low_resolution +
                        16 * gray.enable_video_min_resolution;
  if (std::exchange(cur_video_quality_param_, param) == param && !force) return;
  VDC_LOG(LS_INFO) << " UpdateAdaptiveResolutionParam enable_video_quality_mode " << mode
                   << " enable_adapt_bitrate_framerate_resolution "
                   << gray.adapt_resolution_framerate << " enable_video_320_240_low_resolution "
                   << gray.enable_video_320_240_low_resolution << " enable_video_min_resolution "
                   << gray.enable_video_min_resolution << " cur_video_quality_param_ " << param
                   << " max_framerate " << config_.max_fps << " max_width " << config_.max_w
                   << " max_height " << config_.max_h << " steam_label " << config_.stream_label;
  // With adaptation off, or a mode above the known ones, the thresholds keep their earlier values.
  if (!gray.adapt_resolution_framerate || mode > kKeepResolution) return;

  const bool balanced = mode == kBalanced;
  // The stream's own maximum caps both rates. In balanced mode, a maximum of 30 fps gives 15 up
  // and 10 down, and one of 12 gives 12 and 10; the other modes start from 10 and 5.
  resolutions_.SetNormalUpFrameRate(std::min<int32_t>(config_.max_fps, balanced ? 15 : 10));
  resolutions_.SetNormalDownFrameRate(std::min<int32_t>(config_.max_fps, balanced ? 10 : 5));
  resolutions_.SetLowestResolution(LowestResolution());
}

void VideoDynamicControl::OnBitrateUpdated(const VideoBitrateInfo& info) {
  uint32_t bps = info.video_avaliable_bandwidth;
  // Taken before the floor for screens is applied, which would otherwise turn an allocation of 0
  // into a running stream.
  const bool suspended = bps == 0;
  if (config_.is_screen() && !suspended) bps = std::max(bps, kMinScreenBitrateBps);
  // A small change ends here, so neither source_ nor the scaler hears of it. This also stops a
  // repeated 0, which would otherwise overwrite the bitrate saved for the resumption with 0.
  if (!IsWorthApplying(bps, current_bitrate_bps_)) return;
  VDC_LOG(LS_VERBOSE) << " up_bitrate::ssrc=" << active_ssrc_
                      << " ,stream_label:" << config_.stream_label
                      << " ,current_bitrate_bps:" << current_bitrate_bps_
                      << " ,video_avaliable_bandwidth:" << info.video_avaliable_bandwidth
                      << " ,twcc_lossrate:" << info.twcc_lossrate << " ,twcc_rtt:" << info.twcc_rtt
                      << " ,twcc_bandwidth:" << info.twcc_bandwidth
                      << " ,background_lossrate:" << int{info.background_lossrate};

  if (config_.is_screen() && std::exchange(frame_dropper_enabled_, false)) {
    media_optimization_.EnableFrameDropper(false);
    VDC_LOG(LS_INFO) << " frame_dropper_enabled chane::0 stream_label_ " << config_.stream_label;
  }
  if (suspended) {
    bitrate_before_suspension_bps_ = current_bitrate_bps_;
    VDC_LOG(LS_INFO) << " Bitrate_bps_before_video_close_  " << current_bitrate_bps_
                     << " stream_label " << config_.stream_label;
  } else if (current_bitrate_bps_ == 0) {
    // A stream resumes at no less than it had before: after 600 kbps, an allocation of 100 kbps
    // starts it at 600, still subject to the maximum below.
    bps = std::max(bps, bitrate_before_suspension_bps_);
    VDC_LOG(LS_VERBOSE) << "ViEEncoder_BW_CHG: bitrate_bps  " << bps << " stream_label "
                        << config_.stream_label;
  }
  // When suspended, the value bypasses the limits, as min_br would lift it above 0.
  const uint32_t previous_bps =
      std::exchange(current_bitrate_bps_,
                    suspended ? 0 : std::min(config_.max_br, std::max(bps, config_.min_br)));
  media_optimization_.SetTargetBitrate(bps);
  if (current_bitrate_bps_ != previous_bps) source_.SetTargetBitrate(current_bitrate_bps_);
  VDC_LOG(LS_VERBOSE) << "   BDA current_bitrate_bps_  " << current_bitrate_bps_
                      << ", stream_label_=" << config_.stream_label;
  VDC_LOG(LS_VERBOSE) << "OnBitrateUpdated, bitrate " << bps << " ,congestion loss "
                      << static_cast<int>(info.twcc_lossrate) << " ,background loss "
                      << int{info.background_lossrate} << " ,rtt " << info.twcc_rtt;

  // The last status still holds the state before this update, while current_bitrate_bps_ is
  // already replaced. It is read before AdaptDown, which can itself lead to UpdateStatusAndEvent.
  const bool was_suspended = last_status_.br <= 0;
  // Resuming starts with a request to step down, which TakeStep may still turn away.
  if (was_suspended && !suspended) AdaptDown(AdaptReason::kBandwidth);
  if (config_.is_screen() || config_.framerate_floor_enabled) {
    // A configured maximum of 3 fps becomes 5 here, while 15 stays 15.
    source_.SetMaxFramerate(std::max<int32_t>(config_.max_fps, kMinScreenFps));
  }
  if (suspended != was_suspended) {
    VDC_LOG(LS_INFO) << " stream_label:" << config_.stream_label
                     << " ,Video suspend state changed to: "
                     << (suspended ? "suspended" : "not suspended");
  }
  if (quality_scaler_) {
    quality_scaler_->SetCurrentBitrate(bps);
    quality_scaler_->ReportFPS(last_status_.fps);
  }
}

void VideoDynamicControl::OnFrame(const VideoFrameInfo& frame) {
  VDC_LOG(LS_VERBOSE) << " up_frame_info::ssrc=" << active_ssrc_
                      << " ,stream_label:" << config_.stream_label
                      << " ,frame_width:" << frame.width << " ,frame_height:" << frame.height
                      << " ,frame_qp:" << frame.qp << " ,frame_data_length:" << frame.data_length
                      << " ,frame_timestamp:" << frame.timestamp
                      << " ,frame_encode_cost_ms:" << frame.encode_cost_ms
                      << " ,codec_preset_index:" << frame.codec_preset_index;
  const PictureSize size{frame.width, frame.height};
  // An empty last size differs from any size, so the first frame is noted too. The queue is the
  // one that writes this value, so it may read it without the lock; GetStats may not.
  if (last_frame_size_ != size) NoteFrameSize(size);
  qp_policy_.UpdateQpLimits(size.pixels(), current_bitrate_bps_);
  encode_ms_ = frame.encode_cost_ms;

  // The capture is not seen here, and these stand-ins for its time and stamp match no frame. So the
  // detector measures nothing, and `encode_ms_` stays the host's figure.
  overuse_detector_.FrameCaptured(size.pixels(), static_cast<uint32_t>(rtc::UtcMicros()) / 1000,
                                  rtc::NowMillis());
  overuse_detector_.FrameSent(frame.timestamp, rtc::NowMicros(), frame.encode_cost_ms);

  // Must run before the preset index is stored, because ReportToScaler compares the frame's index
  // with the previous one to find a change.
  if (quality_scaler_) ReportToScaler(frame);
  codec_preset_index_ = frame.codec_preset_index;
  DecideOnDrop(frame);
}

void VideoDynamicControl::NoteFrameSize(PictureSize size) {
  // The lock further down covers just the value shared with GetStats; source_ is used on the
  // queue.
  if (Gray().adapt_resolution_framerate) source_.SetLastResolution(size.pixels());
  if (size.pixels() > largest_frame_size_.pixels()) largest_frame_size_ = size;
  VDC_LOG(LS_INFO) << " frame param change: w*h=" << size.width << "*" << size.height
                   << ", high_w= " << largest_frame_size_.width
                   << ", high_h=" << largest_frame_size_.height << ", img_on=0, img_valid= 0"
                   << ", ssrc=" << active_ssrc_;
  const std::scoped_lock lock(stats_lock_);
  last_frame_size_ = size;
}

void VideoDynamicControl::ReportToScaler(const VideoFrameInfo& frame) {
  // The length is in bytes and the scaler counts bits. Widening before the multiplication keeps a
  // large length from overflowing.
  quality_scaler_->ReportEncodedBitrate(uint64_t{frame.data_length} * 8, rtc::NowMillis());
  if (config_.codec == VideoCodecType::kH264 && frame.codec_preset_index != codec_preset_index_) {
    resolutions_.SetFrameRatio(FrameRatioOfPreset(frame.codec_preset_index));
  }
  // Run for each frame reported to the scaler, so a switch changed at run time takes effect
  // without a reconfiguration.
  UpdateAdaptiveResolutionParam(false);
  quality_scaler_->ReportQP(frame.qp);
}

// Decides, from the frame just encoded, whether the next is to be dropped, and counts that drop.
void VideoDynamicControl::DecideOnDrop(const VideoFrameInfo& frame) {
  media_optimization_.OnEncodedFrame(frame.timestamp, frame.data_length, /*key_frame=*/false);
  // DropFrame is asked even when the bypass is on, since it stands first; the bypass only
  // overrules its answer.
  drop_next_frame_ = media_optimization_.DropFrame() && !state_.bypass_bitrate_control;
  // After 45 counted drops in a row, the next one is neither counted nor reported to the scaler,
  // and the run starts again from 0. drop_next_frame_ is already set by then, so that frame is
  // still marked to be dropped.
  if (!drop_next_frame_ || continue_drop_cnt_ >= kMaxCountedDropsInARow) {
    continue_drop_cnt_ = 0;
    return;
  }
  ++drop_frame_count_;
  ++total_drop_cnt_;
  ++continue_drop_cnt_;
  if (quality_scaler_) quality_scaler_->ReportFrameDrop();
  VDC_LOG(LS_VERBOSE) << " Drop Frame:: , max_bitrate_bps: " << config_.max_br
                      << ", min_bitrate_bps: " << config_.min_br
                      << ", current_bitrate_bps: " << current_bitrate_bps_
                      << ", old_bitrte_bps:" << last_status_.br
                      << ", input framerate:" << media_optimization_.InputFrameRate()
                      << ", sent framerate:" << media_optimization_.SentFrameRate()
                      << ", sent bitrate:" << media_optimization_.SentBitrate()
                      << ", encoded_image._length:" << frame.data_length
                      << ", drop_frame_count_: " << drop_frame_count_
                      << ", continue_drop_cnt_:" << continue_drop_cnt_
                      << ", total_drop_cnt_: " << total_drop_cnt_
                      << ", stream_label:" << config_.stream_label;
}

// The usage percentage is ignored, and AdaptDown and AdaptUp return on kCpu, so processor load
// leads to no step.
void VideoDynamicControl::OnEncodeMetrics(int32_t encode_ms, int32_t) { encode_ms_ = encode_ms; }

void VideoDynamicControl::AdaptDown(AdaptReason reason) {
  VDC_LOG(LS_VERBOSE) << "AdaptDown::" << static_cast<int>(reason)
                      << " ,stream_label_=" << config_.stream_label;
  if (reason == AdaptReason::kCpu) return;
  // A stream whose configured maximum size exceeds the limit is not stepped down; AdaptUp has no
  // such test.
  if (config_.max_pix() <= AdaptiveResolutionAndFramerate::kMaxPixels) TakeStep(Step::kDown);
}

void VideoDynamicControl::AdaptUp(AdaptReason reason) {
  VDC_LOG(LS_VERBOSE) << "AdaptUp::" << static_cast<int>(reason)
                      << " ,stream_label_=" << config_.stream_label;
  if (reason == AdaptReason::kCpu) return;
  TakeStep(reason == AdaptReason::kQuality ? Step::kUpForQuality : Step::kUpForBandwidth);
}

// One step for each bitrate at most.
void VideoDynamicControl::TakeStep(Step step) {
  // Checked before the bitrate is stored below, so a request refused here does not use up the step
  // for this bitrate.
  if (config_.is_screen() || !Gray().adapt_resolution_framerate) return;
  // The bitrate is stored even if source_ then declines the step. After a request at 500 kbps,
  // further ones in either direction are ignored until the bitrate differs, say at 600.
  if (std::exchange(bitrate_at_last_step_bps_, current_bitrate_bps_) == current_bitrate_bps_)
    return;
  if (!source_.AdaptResolutionAndFramerate(step, current_bitrate_bps_)) return;
  // Runs once source_ has accepted the step, so the status reflects the new settings without
  // waiting for the next bitrate or frame.
  UpdateStatusAndEvent(false);
  const bool for_quality = step == Step::kUpForQuality;
  if (for_quality) VDC_LOG(LS_VERBOSE) << " adaptUp rease 4";
  if (const auto fps = source_.FramerateAfterAnother(step, current_bitrate_bps_)) {
    if (for_quality) {
      VDC_LOG(LS_VERBOSE) << " adaptUp rease requested_framerate \t" << *fps
                          << "\t current_bitrate_bps_ \t " << current_bitrate_bps_;
    }
    // Changes the cap on the frame interval that the detector divides by; without a value from
    // source_, the earlier cap stays.
    overuse_detector_.OnTargetFramerateUpdated(*fps);
  }
}

}  // namespace rtqos
