// What the video dynamic control tells its observer, and how it answers the receivers' requests.

#include <utility>

#include "base/time_utils.h"
#include "realtime/qos/control/network_verdict.h"
#include "realtime/qos/control/video_dynamic_control.h"

namespace rtqos {
namespace {

// An RPSI value from here on asks for a recovery frame; one below acknowledges a picture.
constexpr uint64_t kRecoveryRequest = uint64_t{1} << 47;

// Overrides the computed advice with the configured maxima. A bitrate that is not positive becomes
// 0, so a suspended stream stays suspended. The QP limits keep the values they came with.
void PinToConfiguration(const EncoderConfig& config, UpdateStatusResult& status) {
  status.br = status.br > 0 ? static_cast<int32_t>(config.max_br) : 0;
  status.fps = config.max_fps;
  status.w = config.max_w;
  status.h = config.max_h;
  status.svc_layers = 1;
  status.remove_ns = 0;
  status.fast_qp = false;
}

}  // namespace

void VideoDynamicControl::SetGopInfo(int64_t duration_ms, int64_t interval_ms) {
  // The arguments are captured by value, since the task may run after the caller has returned.
  queue_.PostTask([=, this] {
    VDC_LOG(LS_INFO) << " SetGopInfo.--ssrc = " << active_ssrc_
                     << " ,steam_label=" << config_.stream_label << " ,duration=" << duration_ms
                     << " ,interval=" << interval_ms;
    // last_key_ms goes back to 0, so the interval test in UpdateStatusAndEvent passes at once and
    // the first key frame does not wait. With a duration of 10000 and an interval of 2000, one is
    // asked for now, and then by the first update that comes more than 2000 ms after the previous
    // one, for 10 s.
    gop_ = {.deadline_ms = rtc::NowMillis() + duration_ms, .interval_ms = interval_ms};
    UpdateStatusAndEvent(false);
  });
}

void VideoDynamicControl::OnReceivedIntraFrameRequest(uint32_t ssrc, bool from_nack) {
  queue_.PostTask([=, this] {
    // A request that stems from a NACK gets its key frame but does not start a push.
    if (!from_nack) StartPushOnRequest(ssrc);
    // A suspended stream gets no key event. The -1 that stands for no advice yet passes this test.
    if (last_status_.br != 0) UpdateEvent({.ssrc = active_ssrc_, .key = true});
  });
}

void VideoDynamicControl::OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool) {
  queue_.PostTask([=, this] {
    // An acknowledgement does not start a push, but its value still reaches the observer through
    // the event below.
    if (picture_id >= kRecoveryRequest) StartPushOnRequest(ssrc);
    if (last_status_.br != 0) UpdateEvent({.ssrc = ssrc, .ltr = picture_id});
  });
}

void VideoDynamicControl::OnReceivedVBCM(uint32_t ssrc, uint8_t value) {
  queue_.PostTask([=, this] {
    RQSE_LOG(LS_INFO) << "OnReceivedVBCM---ssrc=" << ssrc << " ,req_stand_stream" << int{value}
                      << " ,stream_label_=" << config_.stream_label;
    if (last_status_.br < 0) {  // There is no advice to repeat yet: the first will carry it.
      const std::scoped_lock lock(stats_lock_);
      last_status_.remove_ns = value;
      return;
    }
    // The change is made on a copy, so that UpdateStatus can still compare it with the last advice
    // and store it under the lock. Force makes the observer hear of it even if the value is the
    // same as before or the stream is suspended.
    UpdateStatusResult status = last_status_;
    status.remove_ns = value;
    UpdateStatus(status, true);
  });
}

// A request shows that somebody is watching.
void VideoDynamicControl::StartPushOnRequest(uint32_t ssrc) {
  // The subscription list is asked first, so it learns of the request even when no observer is
  // registered.
  if (state_.subscription_list.StartPushByFir(config_.stream_label) && observer_) {
    observer_->OnTriggerBWStragtegy(ssrc);
  }
}

// Builds a complete new advice from the current bitrate, the source's targets and the QP policy,
// then sends the event that goes with it. Key frames on a timer are decided here too, so they come
// no more often than this is called.
void VideoDynamicControl::UpdateStatusAndEvent(bool force) {
  if (active_ssrc_ == 0) return;
  const int32_t target_pixels = source_.TargetPixels();
  // Scaling starts from the configured size each time, not from the last advice, so rounding does
  // not add up over many steps.
  const PictureSize size = ScaleToPixels({config_.max_w, config_.max_h}, target_pixels);
  if (size.width != last_status_.w || size.height != last_status_.h) {
    VDC_LOG(LS_INFO) << "convert_pixel:: in_w*h:" << config_.max_w << "*" << config_.max_h
                     << ", out_w*h:" << size.width << "*" << size.height
                     << ", old_w*h:" << last_status_.w << "*" << last_status_.h
                     << ", old_br:" << last_status_.br << ", br:" << current_bitrate_bps_
                     << ", tar_pixl:" << target_pixels << ", max_pixl:" << config_.max_pix()
                     << ", ssrc:" << active_ssrc_;
  }
  // remove_ns is carried over because it comes from a receiver's request and is not worked out
  // here; left out, it would be lost at the next update. The layer count is based on the frame
  // rate last advised.
  UpdateStatusResult status{.ssrc = active_ssrc_,
                            .br = static_cast<int32_t>(current_bitrate_bps_),
                            .fps = static_cast<uint16_t>(source_.TargetFramerate()),
                            .w = size.width,
                            .h = size.height,
                            .svc_layers = GetSvcLayerNum(config_, last_status_.fps),
                            .remove_ns = last_status_.remove_ns};
  // The QP advice has to be in place before UpdateStatus compares, stores and sends the status.
  qp_policy_.Advise(status);
  UpdateStatus(status, force);

  const int64_t now_ms = rtc::NowMillis();
  // The deadline itself still counts, while the interval must be exceeded.
  const bool key = now_ms <= gop_.deadline_ms && now_ms - gop_.last_key_ms > gop_.interval_ms;
  if (key) gop_.last_key_ms = now_ms;
  // Reading the drop flag also clears it, so one decision drops at most one frame, even if
  // UpdateEvent then holds the drop back.
  UpdateEvent({.ssrc = active_ssrc_, .drop = std::exchange(drop_next_frame_, false), .key = key});
}

// Sends the advice if it differs from the last one or if forced. A change while the bitrate stays
// at 0 is not news: it is not stored either, so it is noticed when the stream resumes. The initial
// -1 makes a first advice of 0 news.
void VideoDynamicControl::UpdateStatus(UpdateStatusResult status, bool force) {
  if (state_.bypass_bitrate_control) PinToConfiguration(config_, status);
  const UpdateStatusResult previous = last_status_;
  const bool is_news = status != previous && (status.br != 0 || previous.br != 0);
  // Without an observer nothing is stored, so the same advice still counts as news once one is
  // registered.
  if (!observer_ || !(is_news || force)) return;
  {
    // The lock is released before the observer is called; a callback that takes it would otherwise
    // deadlock.
    const std::scoped_lock lock(stats_lock_);
    last_status_ = status;
  }
  observer_->OnVideoStatusStrategy(status.ssrc, status);
  LogStatus(status, previous);
}

void VideoDynamicControl::UpdateEvent(UpdateEventResult event) {
  // Bypassing holds back only the drop; key frames and picture references still go out.
  if (state_.bypass_bitrate_control) event.drop = false;
  if (!observer_ || !(event.key || event.drop || event.ltr != 0)) return;
  // Plain acknowledgements are not logged, so they do not use up the interval that LogEvent
  // allows.
  if (event.ltr == 0 || event.ltr >= kRecoveryRequest) LogEvent(event);
  observer_->OnVideoEventStrategy(event.ssrc, event);
}

void VideoDynamicControl::LogStatus(const UpdateStatusResult& status,
                                    const UpdateStatusResult& previous) {
  VDC_LOG(LS_VERBOSE) << source_.SourceInfoString();
  const int64_t elapsed_ms = rtc::NowMillis() - last_status_log_ms_;
  // A new size or a resumed stream is logged at once. Other changes wait until more than 3 s have
  // passed since the last entry, or 1 s when the network is not in order.
  const bool notable =
      status.w != previous.w || status.h != previous.h || (previous.br == 0 && status.br != 0);
  if (!notable && elapsed_ms <= (IsNetworkOk(state_) ? 3'000 : 1'000)) return;
  // Adding the elapsed time moves the mark to the moment read above, without asking the clock
  // again.
  last_status_log_ms_ += elapsed_ms;
  VDC_LOG(LS_INFO) << "up_status ssrc:" << status.ssrc << ", br:" << status.br
                   << ", old_br:" << previous.br << ", fps:" << status.fps << ", w:" << status.w
                   << ", h:" << status.h << ", max_qp:" << int{status.max_qp}
                   << ", min_qp:" << int{status.min_qp}
                   << ", same_min_max_qp_svc:" << status.same_min_max_qp_svc
                   << ", svc_layers:" << int{status.svc_layers}
                   << " ,remove_ns:" << int{status.remove_ns} << ", fast_qp:" << status.fast_qp
                   << ", enc_param:: max_br:" << config_.max_br << ", min_br:" << config_.min_br
                   << ", max_fps:" << config_.max_fps << ", max_w:" << config_.max_w
                   << ", max_h:" << config_.max_h << ", max_pix:" << config_.max_pix()
                   << ", intv_ms:" << elapsed_ms;
}

void VideoDynamicControl::LogEvent(const UpdateEventResult& event) {
  const int64_t elapsed_ms = rtc::NowMillis() - last_event_log_ms_;
  if (elapsed_ms <= (IsNetworkOk(state_) ? 1'500 : 500)) return;
  last_event_log_ms_ += elapsed_ms;
  VDC_LOG(LS_INFO) << "up_event ssrc:" << event.ssrc << ", key:" << event.key
                   << ", ltr:" << (event.ltr / kRecoveryRequest == 1) << ", drop:" << event.drop
                   << ", max_br: " << config_.max_br << ", min_br: " << config_.min_br
                   << ", cur_br: " << current_bitrate_bps_ << ", old_br:" << last_status_.br
                   << ", in_fps:" << media_optimization_.InputFrameRate()
                   << ", snt_fps:" << media_optimization_.SentFrameRate()
                   << ", snt_br:" << media_optimization_.SentBitrate()
                   << ", drp_cnt: " << drop_frame_count_ << ", cont_drp_cnt:" << continue_drop_cnt_
                   << ", all_drp_cnt: " << total_drop_cnt_ << ", br:" << last_status_.br
                   << ", fps:" << last_status_.fps << ", w:" << last_status_.w
                   << ", h:" << last_status_.h << ", intv_ms:" << elapsed_ms;
}

}  // namespace rtqos
