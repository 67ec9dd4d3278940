// RtmpPusherPlugin: keeping and reading the statistics.

#include <algorithm>

#include "base/logging.h"
#include "os/clock.h"
#include "rtmp/rtmp_pusher_plugin.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RtmpPusherPlugin";
// Below this, GetLatestVideoBitRate logs an error but still returns the figure unchanged.
constexpr int kAlarmingVideoBitrate = 100'000;

// The packet just queued is about to be sent, so it is not part of the backlog.
int Backlog(const RtmpTrackCounters& counters) {
  // A queue length of 3 gives 2. RecordQueued samples both tracks whichever one got the packet, so
  // the other may have length 0; the clamp makes that 0 instead of -1.
  return static_cast<int>(std::max<int64_t>(counters.push.queue_length - 1, 0));
}

}  // namespace

// The caller holds `mutex_`.
void RtmpPusherPlugin::RecordQueued(Track& track, const Packet& packet) {
  // Expects the packet to be in `track.queue` already, since the length stored below counts it and
  // Backlog takes it off again.
  counters_.bytes_received += packet.size();
  track.counters.push.last_queued_ms = packet.timestamp;
  track.counters.push.queue_length = std::ssize(track.queue);

  const int64_t now_ms = os::MonotonicMillis();
  // The rate comes from the times that RecordSent adds, so this history shows frames sent, sampled
  // as video is queued. The two queue histories are sampled for packets of either track with the
  // same time, which keeps them in step.
  if (&track == &video_) fps_history_.Sample(static_cast<int>(video_.frame_rate.Rate()), now_ms);
  video_.queue_history.Sample(Backlog(counters_.video), now_ms);
  audio_.queue_history.Sample(Backlog(counters_.audio), now_ms);
}

// Takes the lock itself, unlike RecordQueued, whose caller holds it.
void RtmpPusherPlugin::RecordAttempt(Track& track, const Packet& packet) {
  const std::lock_guard lock(mutex_);
  // Positive when video is ahead: last sent times of 5000 for video and 4960 for audio give 40.
  counters_.av_gap_ms = video_.last_sent_ms - audio_.last_sent_ms;
  counters_.last_packet_size = packet.size();
  track.counters.push.last_attempted_ms = packet.timestamp;
  if (packet.kind == FrameKind::kVideoKey) counters_.last_key_frame_ms = packet.timestamp;
}

// `send_start_us` must come from os::MonotonicMicros, because it is subtracted from that clock's
// present value.
void RtmpPusherPlugin::RecordSent(Track& track, const Packet& packet, int64_t send_start_us) {
  const int64_t now_us = os::MonotonicMicros();
  track.frame_rate.Add(now_us);

  const std::lock_guard lock(mutex_);
  counters_.bytes_sent += packet.size();
  // Configuration packets count towards the frame rate and the total bytes above, but not towards
  // the span, the delay or the track's own figures.
  if (IsConfiguration(packet.kind)) return;
  if (counters_.first_sent_ms == kUnsetTimestamp) counters_.first_sent_ms = packet.timestamp;
  // The maximum keeps the span from shrinking when the tracks interleave: after a first stamp of
  // 1000, a packet at 5000 gives 4000 and one at 4980 leaves it there.
  counters_.longest_span_sent_ms =
      std::max(counters_.longest_span_sent_ms, packet.timestamp - counters_.first_sent_ms);
  if (&track == &video_) {
    // The cast relies on the video track carrying VideoPacket objects.
    counters_.delay = PushDelayStats::Of(static_cast<const VideoPacket&>(packet), os::WallMillis());
  }

  track.counters.bytes_sent += packet.size();
  track.counters.send_time_us += now_us - send_start_us;
  track.counters.push.largest_packet = std::max(track.counters.push.largest_packet, packet.size());
  ++track.counters.push.sends;
  track.bitrate.Add(packet.size(), now_us);
}

void RtmpPusherPlugin::ResetStatisticsInfo() {
  NEXO_LOGF(LS_DEBUG, kTag, "ResetStatisticsInfo");
  const std::lock_guard lock(mutex_);
  audio_.bitrate.ClearHistory();
  video_.bitrate.ClearHistory();
}

// Goes further than ResetStatisticsInfo, which clears just the bitrate histories. Totals outside
// `push`, such as the bytes sent and the send time, carry on, and so does the first sent time
// stamp.
void RtmpPusherPlugin::ResetAllStatisticsInfo() {
  NEXO_LOGF(LS_DEBUG, kTag, "ResetAllStatisticsInfo");
  const std::lock_guard lock(mutex_);
  for (Track* track : {&audio_, &video_}) {
    track->bitrate = {};
    track->counters.push = {};
  }
  counters_.last_key_frame_ms = 0;
  counters_.last_packet_size = 0;
  counters_.av_gap_ms = 0;
}

RtmpCounters RtmpPusherPlugin::GetCounters() const {
  RtmpCounters counters;
  {
    const std::lock_guard lock(mutex_);
    counters = counters_;
  }
  const int64_t since_ms = unanswered_since_ms_;
  // A negative start means that nothing is unanswered. It is read once above, so the test and the
  // subtraction use the same value: a start of 1000 at time 1750 gives 750.
  counters.unanswered_ms =
      since_ms < 0 ? 0 : std::max<int64_t>(os::MonotonicMillis() - since_ms, 0);
  return counters;
}

int RtmpPusherPlugin::GetVideoQueueLength() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(video_.queue.size());
}

int RtmpPusherPlugin::GetAudioQueueLength() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(audio_.queue.size());
}

int64_t RtmpPusherPlugin::GetVideoPacketsWaiting() {
  return std::max<int64_t>(monitor().PendingCount(TrafficClass::kVideo) - 1, 0);
}

int64_t RtmpPusherPlugin::GetAudioPacketsWaiting() {
  return std::max<int64_t>(monitor().PendingCount(TrafficClass::kAudio) - 1, 0);
}

// Goes through GetCounters, which takes `mutex_`, so the caller must not hold it. Gives 0 unless
// the status is kStarted.
int64_t RtmpPusherPlugin::GetAudioCaptureDelay() const {
  return status_ == Status::kStarted ? GetCounters().audio.push.capture_delay_us : 0;
}

int64_t RtmpPusherPlugin::GetVideoCaptureDelay() const {
  return status_ == Status::kStarted ? GetCounters().video.push.capture_delay_us : 0;
}

// The rate and the sample count are read under one lock so that they belong together; the lock is
// released before logging. A negative rate goes back to the caller without a log line.
int RtmpPusherPlugin::GetLatestVideoBitRate(int64_t window_us) const {
  std::unique_lock lock(mutex_);
  size_t first_sample = 0;
  const int bitrate = video_.bitrate.LatestRate(window_us, &first_sample);
  const size_t samples = video_.bitrate.samples();
  lock.unlock();
  if (bitrate < 0) return bitrate;
  NEXO_LOGF(LS_DEBUG, kTag, "rtmp GetLatestVideoBitRate index %zu, size %zu", first_sample,
            samples);
  if (bitrate < kAlarmingVideoBitrate) {
    NEXO_LOGF(LS_ERROR, kTag, "bitrate %d", bitrate);
  }
  return bitrate;
}

int RtmpPusherPlugin::GetLatestAudioBitRate(int64_t window_us) const {
  const std::lock_guard lock(mutex_);
  return audio_.bitrate.LatestRate(window_us);
}

int RtmpPusherPlugin::GetVideoSendRate() const {
  const std::lock_guard lock(mutex_);
  // Uses the microsecond clock with which RecordSent stamps the samples; another clock would make
  // their ages meaningless.
  return video_.bitrate.CurrentRate(os::MonotonicMicros());
}

int RtmpPusherPlugin::GetAudioSendRate() const {
  const std::lock_guard lock(mutex_);
  return audio_.bitrate.CurrentRate(os::MonotonicMicros());
}

std::string RtmpPusherPlugin::GetFpsHistory() const {
  const std::lock_guard lock(mutex_);
  return fps_history_.ToString();
}

std::string RtmpPusherPlugin::GetVideoQueueHistory() const {
  const std::lock_guard lock(mutex_);
  return video_.queue_history.ToString();
}

std::string RtmpPusherPlugin::GetAudioQueueHistory() const {
  const std::lock_guard lock(mutex_);
  return audio_.queue_history.ToString();
}

}  // namespace avcore
