/*
 * Keeps running counters for one real-time push and hands out copies of them. Packet events update
 * the per-track figures as packets arrive, are dropped or are sent, while the network report
 * overwrites loss, bitrate and delay. The video frame rate from that report enters the history
 * when the next video packet is sent. One mutex covers the public methods, and TrackOf relies on
 * its caller to hold it.
 */
#include "realtime/plugin/vrtc_statistics.h"

#include "base/logging.h"
#include "os/clock.h"
#include "realtime/net/media_event.h"

namespace avcore {
namespace {

// The proxy asks the SDK for a report this often.
constexpr int kReportIntervalSeconds = 4;

// Writes without locking, so the caller must hold the mutex. Loss is a truncated percentage: 3
// lost of 200 gives 300 / 200 = 1. The product is widened to 64 bits before the division, and a
// count of zero yields 0.
void CopyNetworkFigures(const rtqos::rqse_stream_status_s& stream, VrtcTrackCounters& track) {
  track.loss_percent =
      stream.rtp_ct == 0 ? 0 : static_cast<int>(int64_t{stream.rtp_ls} * 100 / stream.rtp_ct);
  track.bitrate_bps = static_cast<int>(stream.src_bw);
  track.resend_bitrate_bps = static_cast<int>(stream.retr_bw);
}

}  // namespace

VrtcTrackCounters& VrtcStatistics::TrackOf(const Packet& packet) {
  return IsVideo(packet.kind) ? counters_.video : counters_.audio;
}

void VrtcStatistics::OnInput(const Packet& packet) {
  const std::lock_guard lock(mutex_);
  VrtcTrackCounters& track = TrackOf(packet);
  track.last_input_us = packet.timestamp;
  // Configuration packets leave the previous delay standing. The subtraction needs packet
  // timestamps on the wall clock, while OnSendResult measures on the monotonic one.
  if (!IsConfiguration(packet.kind)) track.capture_to_send_us = os::WallMicros() - packet.timestamp;
}

void VrtcStatistics::OnDropped(const Packet& packet) {
  const std::lock_guard lock(mutex_);
  ++TrackOf(packet).dropped;
}

void VrtcStatistics::OnSendResult(const Packet& packet, int64_t time_ms, bool sent) {
  const int64_t now_us = os::MonotonicMicros();
  const std::lock_guard lock(mutex_);
  // Sampled ahead of the early return, so failed video sends also feed the history.
  if (IsVideo(packet.kind)) fps_history_.Sample(counters_.video_upload_fps, now_us / 1000);
  VrtcTrackCounters& track = TrackOf(packet);
  if (!sent) {
    ++track.send_failures;
    return;
  }
  ++track.sent;
  track.last_sent_ms = time_ms;
  // Waits until both tracks have sent, or the idle track's 0 would count as a real time. Video at
  // 1040 and audio at 1000 give 40.
  if (counters_.audio.sent > 0 && counters_.video.sent > 0) {
    counters_.av_pts_diff_ms = counters_.video.last_sent_ms - counters_.audio.last_sent_ms;
  }
  counters_.sent_bytes += packet.size();
  if (!first_send_us_) first_send_us_ = now_us;
  counters_.upload_duration_us = now_us - *first_send_us_;
  if (IsAudio(packet.kind)) audio_rate_.Add(now_us);
}

void VrtcStatistics::OnGetNetworkStats(const zorvnet::NetStats& stats, int capture_delay_ms) {
  const std::lock_guard lock(mutex_);
  counters_.rtt_ms = stats.qos.rtt;
  counters_.sending_bitrate_kbps = static_cast<int>(stats.qos.twcc_bwe / 1000);
  // Without a matching stream in the report, the track keeps its earlier figures.
  if (const auto* audio = stats.FirstStream(true)) CopyNetworkFigures(*audio, counters_.audio);

  PushDelayStats& delay = counters_.delay;
  const auto* video = stats.FirstStream(false);
  if (video != nullptr) {
    CopyNetworkFigures(*video, counters_.video);
    // Integer division: an o_f of 100 gives 25, and 99 gives 24.
    counters_.video_upload_fps = video->o_f / kReportIntervalSeconds;
    delay.pre_encode_ms = capture_delay_ms;
    delay.encode_ms = static_cast<int>(video->enc_ms);
    delay.post_encode_ms = static_cast<int>(stats.qos.vb_ms);
    delay.total_ms = delay.pre_encode_ms + delay.encode_ms + delay.post_encode_ms;
  }
  NEXO_LOGF(LS_DEBUG, "VrtcPusher",
            "OnGetNetworkStats, captureDelay:%d, encoderDelay:%d, senderDelay:%d fps:%d",
            delay.pre_encode_ms, delay.encode_ms, delay.post_encode_ms, video ? video->o_f : 0);
}

void VrtcStatistics::ResetAllStatisticsInfo() {
  const std::lock_guard lock(mutex_);
  for (VrtcTrackCounters* track : {&counters_.audio, &counters_.video}) {
    track->last_input_us = track->capture_to_send_us = track->last_sent_ms = 0;
    // Zeroing the sent counts also holds back av_pts_diff_ms until both tracks have sent again.
    track->sent = track->send_failures = 0;
  }
  counters_.av_pts_diff_ms = 0;
  first_send_us_.reset();
  audio_rate_.Reset();
}

VrtcCounters VrtcStatistics::GetCounters() const {
  const std::lock_guard lock(mutex_);
  VrtcCounters counters = counters_;
  // Worked out at read time and put only in the copy.
  counters.audio_upload_fps = static_cast<int>(audio_rate_.Rate());
  return counters;
}

std::string VrtcStatistics::GetHistoryString() const {
  const std::lock_guard lock(mutex_);
  return fps_history_.ToString();
}

}  // namespace avcore
