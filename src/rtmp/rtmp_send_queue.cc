// RtmpPusherPlugin: a packet's way from its arrival to the network, or to being dropped.

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/logging.h"
#include "core/event_codes.h"
#include "os/clock.h"
#include "rtmp/rtmp_pusher_plugin.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RtmpPusherPlugin";
// With more data tasks waiting than this, packets are only queued, so that the backlog gathers
// where stale video can be dropped.
constexpr int kMaxWaitingTasksToSendAtOnce = 5;

void SetIfUnset(int64_t& time, int64_t value) {
  if (time == kUnsetTimestamp) time = value;
}

}  // namespace

int RtmpPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo> /*link*/) {
  if (!data) return kErrInvalidParam;
  switch (data->type()) {
    case PluginDataType::kAudioPacket:
      AddAudioPacket(std::static_pointer_cast<Packet>(std::move(data)));
      return kOk;
    case PluginDataType::kVideoPacket:
      AddVideoPacket(std::static_pointer_cast<Packet>(std::move(data)));
      return kOk;
    default:
      TrackConsumption(data->type()).Report();
      return kErrInvalidParam;
  }
}

void RtmpPusherPlugin::AddAudioPacket(std::shared_ptr<Packet> packet) {
  ConsumeStateNotifier notifier = TrackConsumption(packet->type());
  if (IsConfiguration(packet->kind)) {
    // The queue may be emptied before this is sent, and it will not come again.
    pusher_.CacheAudioConfig(packet->data);
    notifier.HandOver();
    const std::lock_guard lock(mutex_);
    audio_.queue.push_back(std::move(packet));
    return;
  }
  if (status_ != Status::kStarted) {
    NEXO_LOGF(LS_ERROR, kTag, "OnService::AddAudioPacketReq, type = %d, status = %d",
              static_cast<int>(packet->kind), static_cast<int>(status_.load()));
    return;
  }
  // The stream begins with its first key frame, whose time is the base of every later one: a sound
  // dropped before it sets no base, or that picture, taken before the sound went out, and those
  // after it until they caught up, would all be stamped 0 and 1 ms apart.
  if (waiting_for_key_frame_ && !settings_.audio_only) return CountDrop(audio_);
  // Such packets would all be stamped 0.
  const bool precedes_stream = packet->timestamp < base_time_us_;
  Rebase(audio_, *packet);
  if (precedes_stream) return CountDrop(audio_);
  notifier.HandOver();
  Enqueue(audio_, std::move(packet));
}

void RtmpPusherPlugin::AddVideoPacket(std::shared_ptr<Packet> packet) {
  ConsumeStateNotifier notifier = TrackConsumption(packet->type());
  if (status_ != Status::kStarted) {
    NEXO_LOGF(LS_ERROR, kTag, "OnService::AddVideoPacketReq, type = %d, status = %d",
              static_cast<int>(packet->kind), static_cast<int>(status_.load()));
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    counters_.video.push.last_source_time_us = packet->timestamp;
  }
  if (settings_.audio_only) return notifier.MarkConsumed();
  if (!IsConfiguration(packet->kind)) {
    Rebase(video_, *packet);
    if (IsKey(packet->kind)) waiting_for_key_frame_ = false;
    if (waiting_for_key_frame_) return CountDrop(video_);
  }
  notifier.HandOver();
  Enqueue(video_, std::move(packet));
}

// Turns wall-clock microseconds into milliseconds since the stream's first packet.
void RtmpPusherPlugin::Rebase(Track& track, Packet& packet) {
  const int64_t source_time_us = packet.timestamp;
  SetIfUnset(base_time_us_, source_time_us);
  SetIfUnset(track.first_source_time_us, source_time_us);
  packet.timestamp = std::max<int64_t>((source_time_us - base_time_us_) / 1000, 0);
  // A decoder refuses two pictures of one stream at the same time or out of order. Such come from
  // frames less than a millisecond apart, from an application's own stamps, and from pictures
  // stamped before the stream began; each goes a millisecond after the one before it.
  if (track.traffic == TrafficClass::kVideo && track.last_rebased_ms != kUnsetTimestamp &&
      packet.timestamp <= track.last_rebased_ms) {
    packet.timestamp = track.last_rebased_ms + 1;
  }
  track.last_rebased_ms = packet.timestamp;

  const std::lock_guard lock(mutex_);
  track.counters.push.last_source_time_us = source_time_us;
  track.counters.push.capture_delay_us = os::WallMicros() - source_time_us;
  track.counters.push.last_rebased_ms = packet.timestamp;
}

void RtmpPusherPlugin::Enqueue(Track& track, std::shared_ptr<Packet> packet) {
  {
    const std::lock_guard lock(mutex_);
    RecordQueued(track, *track.queue.emplace_back(std::move(packet)));
  }
  if (GetTaskQueue()->DataTaskCount() <= kMaxWaitingTasksToSendAtOnce) OnIdle();
}

void RtmpPusherPlugin::OnLooper() {
  NoteServerProgress();
  const auto may_send = [this] {
    return !(audio_.queue.empty() && video_.queue.empty()) &&
           GetTaskQueue()->CommandTaskCount() == 0 && GetTaskQueue()->DataTaskCount() == 0;
  };
  while (may_send() && OnIdle()) {
  }
}

// Sends at most one packet, and returns whether it did.
bool RtmpPusherPlugin::OnIdle() {
  if (timeout_count_ >= settings_.send_timeout_limit ||
      std::ssize(video_.queue) > settings_.send_queue_limit) {
    DropStalePackets();
  }
  if (status_ != Status::kStarted || (audio_.queue.empty() && video_.queue.empty())) return false;
  if (pusher_.IsConnected()) return SendFront(NextTrack());
  // A stop closed it in order, and the push is ending: nothing was lost.
  if (pusher_.ClosedByStop()) return false;
  RecoverConnection();
  return false;
}

// Sound goes first, until it is too far ahead of the picture.
RtmpPusherPlugin::Track& RtmpPusherPlugin::NextTrack() {
  if (video_.queue.empty()) return audio_;
  if (audio_.queue.empty()) return video_;
  return audio_.last_sent_ms - video_.last_sent_ms < settings_.pts_max_diff_ms ? audio_ : video_;
}

// A packet that fails stays at the front for the next step.
bool RtmpPusherPlugin::SendFront(Track& track) {
  Packet& packet = *track.queue.front();
  if (IsVideo(packet.kind) && IsKey(packet.kind) && parameter_sets_unsent_) {
    packet.parameter_sets_changed = true;
  }
  if (!IsAudio(packet.kind) && !IsVideo(packet.kind)) {
    PopFront(track, ConsumeState::kDropped);
    return false;
  }
  RecordAttempt(track, packet);
  const int64_t send_start_us = os::MonotonicMicros();
  // What it sends waits from now, as long as a send held up by the network is.
  if (unanswered_since_ms_ < 0) unanswered_since_ms_ = send_start_us / 1000;
  if (!SendPacket(packet)) {
    NEXO_LOGF(LS_ERROR, kTag, "send packet failed");
    const std::lock_guard lock(mutex_);
    ++track.counters.push.send_failures;
    return false;
  }

  if (IsVideo(packet.kind) && IsKey(packet.kind)) parameter_sets_unsent_ = false;
  RecordSent(track, packet, send_start_us);
  if (!IsConfiguration(packet.kind)) {
    unreceived_.push_back({pusher_.BytesWritten(), &track});
    const std::lock_guard lock(mutex_);
    ++track.counters.push.unacknowledged;
  }
  ForgetReceived();
  NoteServerProgress();
  monitor().CountOutput(track.traffic);
  if (!track.first_sent && track.first_source_time_us != kUnsetTimestamp) {
    track.first_sent = true;
    track.first_send_time_us = os::WallMicros();
  }
  ReportFirstPackets();
  timeout_count_ = 0;
  if (!IsConfiguration(packet.kind)) track.last_sent_ms = packet.timestamp;
  PopFront(track, ConsumeState::kConsumed);
  return true;
}

bool RtmpPusherPlugin::SendPacket(const Packet& packet) {
  const int kind = static_cast<int>(packet.kind);
  if (IsAudio(packet.kind)) {
    const bool sent = pusher_.SendAudio(packet);
    NEXO_LOGF(LS_DEBUG, kTag, "rtmp send audio type %d size %d pts %" PRId64 " sendsuc %d", kind,
              packet.size(), packet.timestamp, sent);
    return sent;
  }
  const bool sent = settings_.h265 ? pusher_.SendH265(packet) : pusher_.SendH264(packet);
  NEXO_LOGF(LS_DEBUG, kTag,
            "rtmp send video type %d size %d pts %" PRId64 " cts %" PRId64
            " sendSuc %d  spschang %d",
            kind, packet.size(), packet.timestamp, packet.composition_offset_ms, sent,
            packet.parameter_sets_changed);
  return sent;
}

void RtmpPusherPlugin::ForgetReceived() {
  const uint64_t received = pusher_.BytesReceived();
  if (unreceived_.empty() || unreceived_.front().end > received) return;
  const std::lock_guard lock(mutex_);
  while (!unreceived_.empty() && unreceived_.front().end <= received) {
    --unreceived_.front().track->counters.push.unacknowledged;
    unreceived_.pop_front();
  }
}

// A server that no longer takes what is sent shows as the time since its side was last seen to take
// some of what waits: after each send and each turn of the looper, and not within a send, which a
// link slower than the stream may hold up for a moment.
void RtmpPusherPlugin::NoteServerProgress() {
  if (!pusher_.IsConnected()) {
    unanswered_since_ms_ = -1;
    bytes_reached_ = 0;
    return;
  }
  const uint64_t reached = pusher_.BytesReached();
  if (reached >= pusher_.BytesWritten()) {
    unanswered_since_ms_ = -1;
  } else if (reached > bytes_reached_ || unanswered_since_ms_ < 0) {
    unanswered_since_ms_ = os::MonotonicMillis();
  }
  bytes_reached_ = reached;
}

void RtmpPusherPlugin::ForgetUnreceived() {
  const std::lock_guard lock(mutex_);
  unreceived_.clear();
  audio_.counters.push.unacknowledged = 0;
  video_.counters.push.unacknowledged = 0;
}

// What the socket took on a connection that was then lost is not what the server got: the packets
// that it did not acknowledge count among the lost and not among the sent. The stream of the next
// connection starts afresh, at a key frame, so they are not sent again.
void RtmpPusherPlugin::CountUnreceivedLost() {
  ForgetReceived();
  if (unreceived_.empty()) return;
  int64_t lost[2] = {0, 0};
  {
    const std::lock_guard lock(mutex_);
    for (const Unreceived& packet : unreceived_) {
      RtmpTrackCounters& counters = packet.track->counters;
      if (counters.push.sends == 0) continue;
      --counters.push.sends;
      --counters.push.unacknowledged;
      ++counters.drops;
      ++lost[packet.track == &video_];
    }
  }
  ForgetUnreceived();
  NEXO_LOGF(LS_WARNING, kTag,
            "the server did not receive %" PRId64 " pictures and %" PRId64
            " sound frames of the lost connection: they count lost",
            lost[1], lost[0]);
}

// A push of one kind of media needs only that kind's first packet.
void RtmpPusherPlugin::ReportFirstPackets() {
  if (!first_packets_pending_) return;
  if (!audio_.first_sent && !settings_.video_only) return;
  if (!video_.first_sent && !settings_.audio_only) return;
  first_packets_pending_ = false;
  const auto delay_ms = [](const Track& track) {
    return static_cast<int32_t>((track.first_send_time_us - track.first_source_time_us) / 1000);
  };
  SendNotification(kEventFirstFrameSent, delay_ms(audio_), delay_ms(video_));
}

// Parameter sets and the sound's configuration are neither pictures nor sound: as they do not
// count among the frames sent, they do not count among those dropped.
void RtmpPusherPlugin::PopFront(Track& track, ConsumeState state) {
  monitor().CountConsumed(track.traffic, state);
  const std::lock_guard lock(mutex_);
  const Packet& front = *track.queue.front();
  const bool media = !IsConfiguration(front.kind);
  if (state == ConsumeState::kDropped && IsKey(front.kind) && front.parameter_sets_changed) {
    parameter_sets_unsent_ = true;
  }
  track.queue.pop_front();
  if (state == ConsumeState::kDropped && media) ++track.counters.drops;
}

void RtmpPusherPlugin::CountDrop(Track& track) {
  const std::lock_guard lock(mutex_);
  ++track.counters.drops;
}

// Skips ahead to a late key frame, and drops the sound that went with the pictures skipped.
void RtmpPusherPlugin::DropStalePackets() {
  LivePusherCallbackData lengths = {.param1 = GetVideoQueueLength(),
                                    .param3 = GetAudioQueueLength()};
  const auto at_late_key_frame = [this] {
    return IsKey(video_.queue.front()->kind) &&
           std::ssize(video_.queue) <= settings_.send_queue_keep_count;
  };
  int64_t last_dropped_ms = 0;
  while (!video_.queue.empty() && !at_late_key_frame()) {
    const Packet& front = *video_.queue.front();
    if (!IsConfiguration(front.kind)) last_dropped_ms = front.timestamp;
    PopFront(video_, ConsumeState::kDropped);
  }
  if (video_.queue.empty()) waiting_for_key_frame_ = true;
  while (last_dropped_ms > 0 && !audio_.queue.empty() &&
         (waiting_for_key_frame_ || audio_.queue.front()->timestamp < last_dropped_ms)) {
    PopFront(audio_, ConsumeState::kDropped);
  }

  lengths.param2 = GetVideoQueueLength();
  lengths.param4 = GetAudioQueueLength();
  if (pusher_.IsConnected()) SendEvent(kEventFramesDropped, lengths);
  timeout_count_ = 0;
  const std::lock_guard lock(mutex_);
  ++counters_.drop_events;
}

void RtmpPusherPlugin::ResetQueues() {
  for (Track* track : {&audio_, &video_}) {
    while (!track->queue.empty()) PopFront(*track, ConsumeState::kDropped);
    track->last_sent_ms = kUnsetTimestamp;
    track->last_rebased_ms = kUnsetTimestamp;
    track->first_source_time_us = kUnsetTimestamp;
    track->first_send_time_us = kUnsetTimestamp;
  }
  base_time_us_ = kUnsetTimestamp;
  waiting_for_key_frame_ = true;
  // Each connection's stream begins with the sequence header of its first key frame.
  parameter_sets_unsent_ = false;
}

}  // namespace avcore
