#include "realtime/plugin/vrtc_pusher_plugin.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/url_mask.h"
#include "core/event_codes.h"
#include "core/micro_core.h"

namespace avcore {
namespace {

using zorvnet::NetResult;

constexpr char kTag[] = "VrtcPusher";
constexpr std::string_view kScheme = "vrtc:";
constexpr int kErrNoRealtimeUrl = -3;
constexpr int kReconnectTimeLimitMs = 10'000;
constexpr int kDefaultReconnectIntervalMs = 3000;
constexpr int kMinReconnectIntervalMs = 1000;

static_assert(static_cast<int>(NetResult::kUseFallback) == kFallbackServerAsked &&
              static_cast<int>(NetResult::kTimeout) == kFallbackNoAnswer &&
              static_cast<int>(NetResult::kDnsFailed) == kFallbackNameUnresolved);

// What a refusal means, where the protocol says.
std::string MeaningOf(NetResult result) {
  switch (result) {
    case NetResult::kForbidden:
      return "Forbidden";
    case NetResult::kNotFound:
      return "Not Found";
    case NetResult::kNoTracks:
      return "it accepted none of the tracks";
    default:
      return {};
  }
}

}  // namespace

VrtcPusherPlugin::VrtcPusherPlugin(MicroCoreHandler* handler, int id, std::string client_name)
    : PluginInterface(handler, id, kTag, "vrtc"), client_name_(std::move(client_name)) {}

int VrtcPusherPlugin::Init(const PusherInitReq& request) {
  const std::lock_guard serial(request_mutex_);
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::kNone) {
      NEXO_LOGF(LS_WARNING, kTag, "vrtc pusher do init with illegal status=%d",
                static_cast<int>(state_));
      return kOk;
    }
    settings_ = request;
    if (request.retry_interval_ms < 1) settings_.retry_interval_ms = kDefaultReconnectIntervalMs;
    state_ = State::kInitialized;
  }
  sei_.Clear();
  proxy_.Init(client_name_, request);
  NEXO_LOGF(LS_INFO, kTag, "vrtc pusher init success");
  return kOk;
}

int VrtcPusherPlugin::Start(const std::string& url) {
  const std::lock_guard serial(request_mutex_);
  bool stopped = false;
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::kNone || state_ == State::kStarted) {
      NEXO_LOGF(LS_WARNING, kTag, "vrtc pusher do start with illegal status=%d",
                static_cast<int>(state_));
      return kErrPusherWrongState;
    }
    if (!url.empty()) settings_.url = url;
    EndReconnection(Status::kIdle);
    wanted_ = true;
    first_frames_ = {};
    held_back_ = {};
    stopped = state_ == State::kStopped;
  }
  // The stream withdrawn by the stop cannot be published again: a push started after a stop
  // without winding up begins on a fresh one, as a first start does, rather than failing its
  // publish and being told lost and reconnected.
  if (stopped) proxy_.Reset();
  return Publish();
}

int VrtcPusherPlugin::Publish() {
  std::unique_lock lock(mutex_);
  const std::string url = settings_.url + (settings_.audio_only ? "&subvideo=no" : "");
  lock.unlock();
  NEXO_LOGF(LS_INFO, kTag, "===== to connect %s", rtc::MaskPushUrl(url).c_str());
  if (proxy_.Publish(url) >= 0) return kOk;
  SendNotification(kErrRealtimeWrongState);
  return kErrRealtimeWrongState;
}

int VrtcPusherPlugin::ClearFlag() {
  const std::lock_guard lock(mutex_);
  connected_ = false;
  return kOk;
}

int VrtcPusherPlugin::Stop() {
  const std::lock_guard serial(request_mutex_);
  std::unique_lock lock(mutex_);
  const bool was_wanted = std::exchange(wanted_, false);
  const bool was_started = state_ == State::kStarted;
  ++pushes_;
  if (was_started) state_ = State::kStopped;
  EndReconnection(Status::kIdle);
  DropKeptKeyFrame("the push stopped before it was connected");
  lock.unlock();

  if (was_wanted) proxy_.UnPublish();
  if (was_started) {
    // After whatever is being told of the push as it stops, and before nothing more of it.
    Tell(std::nullopt, [this] { SendNotification(kEventPushStopped); });
  } else {
    NEXO_LOGF(LS_INFO, kTag, "VrtcPusher has already stopped");
  }
  return kOk;
}

int VrtcPusherPlugin::Uninit() {
  const std::lock_guard serial(request_mutex_);
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::kNone) return kErrPusherWrongState;
    state_ = State::kNone;
    wanted_ = false;
    ++pushes_;
    EndReconnection(Status::kIdle);
    DropKeptKeyFrame("the push stopped before it was connected");
  }
  proxy_.Uninit();
  // The transport's streams end as it winds up: pictures that it counted sent may go only then.
  video_sent_at_uninit_ = std::max<int64_t>(
      statistics_.GetCounters().video.sent - proxy_.VideoFramesThrownOutByLastInit(), 0);
  statistics_.ResetAllStatisticsInfo();
  // The bitrate was asked for by the quality control of the stream just destroyed: until its
  // own asks, the next push keeps to the bitrate it was set up with, as its congestion
  // controller starts afresh.
  qos_bitrate_ = -1;
  return kOk;
}

int VrtcPusherPlugin::Reconnect(const std::string& url) {
  const std::lock_guard serial(request_mutex_);
  std::unique_lock lock(mutex_);
  if (state_ == State::kNone) return kErrPusherWrongState;
  state_ = State::kInitialized;
  if (url.starts_with(kScheme)) settings_.url = url;
  if (!settings_.url.starts_with(kScheme)) {
    lock.unlock();
    SendNotification(kErrReconnectFailed);
    return kErrNoRealtimeUrl;
  }
  CancelTry();
  BeginReconnection();
  wanted_ = true;
  const bool first_try = reconnection_.tries == 0;
  lock.unlock();

  proxy_.Reset();
  if (first_try) SendNotification(kEventReconnectStarted);
  lock.lock();
  reconnection_.try_pending = false;
  lock.unlock();
  return Publish();
}

void VrtcPusherPlugin::CancelTry() {
  ++generation_;
  try_cancelled_.NotifyAll();
}

void VrtcPusherPlugin::BeginReconnection() {
  if (!reconnection_.start_ms) reconnection_.start_ms = os::MonotonicMillis();
  reconnection_.try_pending = true;
  status_ = Status::kReconnecting;
  connected_ = false;
}

void VrtcPusherPlugin::EndReconnection(Status status) {
  CancelTry();
  reconnection_ = {};
  status_ = status;
  connected_ = status == Status::kPublishing;
}

void VrtcPusherPlugin::LoseConnection(int code, std::optional<Refusal> refusal) {
  std::unique_lock lock(mutex_);
  NEXO_LOGF(LS_INFO, kTag, "vrtc pusher LostConnection, code=%d", code);
  // One loss can be told more than once, and closing a connection fails what was open on it.
  if (!wanted_ || reconnection_.try_pending || status_ == Status::kFailed) return;

  if (reconnection_.tries >= settings_.retry_count) {
    NEXO_LOGF(LS_INFO, kTag, "Vrtc lost connection, over max try times=%d", settings_.retry_count);
    EndReconnection(Status::kFailed);
    const uint64_t push = pushes_;
    lock.unlock();
    TellOnQueue(push, [this, refusal] { ReportGivingUp(0, 0, refusal); });
    return;
  }
  const bool first_loss = reconnection_.tries == 0;
  BeginReconnection();
  const bool out_of_time = os::MonotonicMillis() > *reconnection_.start_ms + kReconnectTimeLimitMs;
  if (out_of_time) EndReconnection(Status::kFailed);
  const uint64_t generation = generation_;
  const uint64_t push = pushes_;
  lock.unlock();

  if (first_loss) TellOnQueue(push, [this] { SendNotification(kEventConnectionLost); });
  if (out_of_time) {
    NEXO_LOGF(LS_INFO, kTag, "Vrtc lost connection, over max timeout=%d", kReconnectTimeLimitMs);
    TellOnQueue(push, [this, code, refusal] { ReportGivingUp(1, code, refusal); });
  } else {
    Post(NEXO_FROM_HERE, "vrtc_innerReconnect", [this, generation] { RunQueuedTry(generation); });
  }
}

// The pause holds up the plugin's queue, but no request.
void VrtcPusherPlugin::RunQueuedTry(uint64_t generation) {
  const auto cancelled = [&] { return generation_ != generation; };
  std::unique_lock serial(request_mutex_);
  std::unique_lock lock(mutex_);
  if (cancelled()) return;
  const int tries = reconnection_.tries;
  const std::chrono::milliseconds pause(
      tries == 0 ? 0 : std::max(settings_.retry_interval_ms, kMinReconnectIntervalMs));
  lock.unlock();
  NEXO_LOGF(LS_DEBUG, kTag, "rtc reconnect time %d", tries);
  proxy_.Reset();
  if (tries == 0) SendNotification(kEventReconnectStarted);
  serial.unlock();

  lock.lock();
  try_cancelled_.WaitFor(lock, pause, cancelled);
  lock.unlock();

  serial.lock();
  lock.lock();
  if (cancelled()) return;
  // Counted first, because the answer can come before Publish() returns.
  ++reconnection_.tries;
  reconnection_.try_pending = false;
  lock.unlock();
  Publish();
}

void VrtcPusherPlugin::OnConnectSuccess(const std::string& trace_id) {
  std::unique_lock lock(mutex_);
  // With a try pending, this is the connection that is about to be closed.
  if (!wanted_ || reconnection_.try_pending) return;
  const bool reconnected = reconnection_.start_ms.has_value();
  const uint64_t push = pushes_;
  EndReconnection(Status::kPublishing);
  state_ = State::kStarted;
  if (!trace_id.empty()) trace_id_ = trace_id;
  RestartStream();
  const bool key_frame_kept = kept_key_frame_.has_value();
  lock.unlock();

  NEXO_LOGF(LS_INFO, kTag, "vrtc pusher do connect success, rtc trace_id = %s", trace_id.c_str());
  if (key_frame_kept) Post(NEXO_FROM_HERE, "vrtc_sendKeptKeyFrame", [this] { SendKeptKeyFrame(); });
  TellOnQueue(push, [this, reconnected, push] {
    SendNotification(reconnected ? kEventReconnectSucceeded : kEventPushStarted);
    std::unique_lock lock(mutex_);
    // Nothing more is told of a push that stopped while its start was told.
    if (pushes_ != push) return;
    first_frames_.start_told = true;
    const bool first_frames_due = TakeFirstFramesDue();
    lock.unlock();
    if (first_frames_due) SendNotification(kEventFirstFrameSent);
  });
  OnRequestKeyFrame();
}

void VrtcPusherPlugin::ReportGivingUp(int value, int value2,
                                      const std::optional<Refusal>& refusal) {
  if (!refusal) {
    SendNotification(kErrReconnectFailed, value, value2);
    return;
  }
  NEXO_LOGF(LS_ERROR, kTag, "the server refused the publish: %d", refusal->server_code);
  SendEvent(kErrReconnectFailed, {.param1 = value,
                                  .param2 = value2,
                                  .text1 = std::to_string(refusal->server_code),
                                  .text2 = MeaningOf(refusal->result)});
}

void VrtcPusherPlugin::OnPublishFailed(NetResult code, int server_code) {
  if (code == NetResult::kUseFallback || code == NetResult::kTimeout) {
    std::unique_lock lock(mutex_);
    // An answer that comes after the stop has no push to fall back from.
    if (!wanted_) return;
    const uint64_t push = pushes_;
    lock.unlock();
    AskForTheFallback(code, push);
    return;
  }
  std::optional<Refusal> refusal;
  if (server_code != 0) refusal = Refusal{server_code, code};
  LoseConnection(static_cast<int>(code), refusal);
}

void VrtcPusherPlugin::OnDnsFailed() {
  std::unique_lock lock(mutex_);
  if (!wanted_) return;
  EndReconnection(Status::kFailed);
  const uint64_t push = pushes_;
  lock.unlock();
  AskForTheFallback(NetResult::kDnsFailed, push);
}

void VrtcPusherPlugin::AskForTheFallback(NetResult cause, uint64_t push) {
  TellOnQueue(push,
              [this, cause] { SendNotification(kErrFallbackToRtmp, static_cast<int>(cause)); });
}

// The network's answers come on its own threads, and may come before Start() has returned. The
// host holds back what a pusher says during its start only when it is said inside Start() or on
// the plugin's queue, and lets the application hear it once the start has returned. Said from the
// network's thread, the push's start or loss would reach the application before its call to start
// the push had returned, and a fallback asked for that early would reach a host that has no push
// yet to fall back from, and be lost. What was to be said of a push stopped meanwhile is not said:
// `push` is the count of stops that the caller read with what it tells, under the same lock, for a
// stop can come between the caller's release of the lock and this.
void VrtcPusherPlugin::TellOnQueue(uint64_t push, std::function<void()> tell) {
  const auto tell_in_turn = [this, push, tell] { Tell(push, tell); };
  if (Post(NEXO_FROM_HERE, "vrtc_tell", tell_in_turn) != kOk) tell_in_turn();
}

// A stop that came between a telling's check that its push is current and the application's
// hearing it would otherwise be heard before it; the stop instead leaves its own telling to the
// thread that is telling.
void VrtcPusherPlugin::Tell(std::optional<uint64_t> push, std::function<void()> tell) {
  std::unique_lock lock(mutex_);
  untold_.push_back({push, std::move(tell)});
  if (std::exchange(telling_, true)) return;
  while (!untold_.empty()) {
    Untold next = std::move(untold_.front());
    untold_.pop_front();
    if (next.push && *next.push != pushes_) continue;
    lock.unlock();
    next.tell();
    lock.lock();
  }
  telling_ = false;
}

void VrtcPusherPlugin::OnRecoveredConnection() {
  NEXO_LOGF(LS_INFO, kTag, "OnRecoveredConnection");
  {
    const std::lock_guard lock(mutex_);
    RestartStream();
  }
  OnRequestKeyFrame();
}

void VrtcPusherPlugin::RestartStream() {
  base_time_us_.reset();
  last_video_ms_.reset();
  wait_key_frame_ = !settings_.audio_only;
}

void VrtcPusherPlugin::OnRequestKeyFrame() {
  if (const std::lock_guard lock(mutex_); settings_.audio_only) return;
  const int encoder_id = video_encoder_plugin_id_;
  if (encoder_id == kNoPluginId) {
    NEXO_LOGF(LS_WARNING, kTag, "vrtc pusher request idr without video encoder plugin id.");
    return;
  }
  handler()->SendMsg(encoder_id, std::make_shared<ExEventMsg>(kMsgForceKeyFrame));
}

void VrtcPusherPlugin::OnQosBitrateUpdate(uint32_t bitrate_bps) {
  qos_bitrate_ = static_cast<int>(bitrate_bps);
  NEXO_LOGF(LS_INFO, kTag, "Update bitrate to native live pusher. birate=%u", bitrate_bps);
  SendExternMsg(std::make_shared<VrtcQosBitrateUpdateMsg>());
}

void VrtcPusherPlugin::OnGetNetworkStats(const zorvnet::NetStats& stats, int capture_delay_ms) {
  statistics_.OnGetNetworkStats(stats, capture_delay_ms);
}

int VrtcPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo>) {
  if (!data) return kErrNullMessage;
  const bool video = data->type() == PluginDataType::kVideoPacket;
  if (!video && data->type() != PluginDataType::kAudioPacket) return kOk;
  ConsumeStateNotifier notifier = TrackConsumption(data->type());
  const auto& packet = static_cast<const Packet&>(*data);
  const std::optional<StreamTime> time = Admit(packet, data, &notifier);
  if (!time) return kOk;
  if (admitted_hook_) admitted_hook_(packet);

  const int result =
      video ? SendVideo(static_cast<const VideoPacket&>(packet), *time)
            : proxy_.SendAudio(time->connection, static_cast<const AudioPacket&>(packet), time->ms,
                               time->wall_us);
  NEXO_LOGF(LS_DEBUG, kTag, "send %s data pts %" PRId64 " size %d ret %d",
            video ? "video" : "audio", time->ms, packet.size(), result);
  statistics_.OnSendResult(packet, time->ms, result == 0);
  if (result == 0) {
    monitor().CountOutput(video ? TrafficClass::kVideo : TrafficClass::kAudio);
    NoteFirstFrames(packet);
  }
  notifier.MarkConsumed();
  return kOk;
}

std::optional<VrtcPusherPlugin::StreamTime> VrtcPusherPlugin::Admit(
    const Packet& packet, const std::shared_ptr<PluginData>& data, ConsumeStateNotifier* done) {
  const std::lock_guard lock(mutex_);
  return AdmitLocked(packet, data, done);
}

std::optional<VrtcPusherPlugin::StreamTime> VrtcPusherPlugin::AdmitLocked(
    const Packet& packet, const std::shared_ptr<PluginData>& data, ConsumeStateNotifier* done) {
  const bool picture = IsVideo(packet.kind) && !IsConfiguration(packet.kind);
  // A newer picture takes the place of the kept key frame, which would then not begin the stream.
  if (picture) DropKeptKeyFrame("the push is not connected yet");
  if (state_ != State::kStarted || status_ != Status::kPublishing) {
    // A push that is asked for and not connected loses its pictures; the newest, if a key frame,
    // waits for the connection, and else the stream starts only at the next key frame.
    if (!wanted_ || settings_.audio_only || !picture) return std::nullopt;
    if (packet.kind == FrameKind::kVideoKey && data && done) {
      auto& kept = kept_key_frame_.emplace();
      kept.packet = std::static_pointer_cast<const VideoPacket>(data);
      kept.done = std::make_unique<ConsumeStateNotifier>(
          [this](ConsumeState state) { monitor().CountConsumed(TrafficClass::kVideo, state); });
      done->HandOver();
      return std::nullopt;
    }
    HoldBack(packet, "the push is not connected yet");
    return std::nullopt;
  }
  statistics_.OnInput(packet);
  if (settings_.audio_only && IsVideo(packet.kind)) return std::nullopt;
  // Audio travels as ADTS, which describes itself.
  if (packet.kind == FrameKind::kAudioSpecificConfig) return std::nullopt;
  if (packet.kind == FrameKind::kParameterSets) {
    return StreamTime{.ms = packet.timestamp, .connection = proxy_.Connection()};
  }

  if (!base_time_us_) base_time_us_ = packet.timestamp;
  if (packet.kind == FrameKind::kVideoKey) {
    wait_key_frame_ = false;
    if (held_back_.pictures > 0) {
      NEXO_LOGF(LS_INFO, kTag, "vrtc pusher resumes at a key frame, %" PRId64 " pictures dropped",
                held_back_.pictures);
    }
    held_back_ = {};
  }
  // Sound from before the stream began would pile up on time stamp 0.
  const bool too_old = !IsVideo(packet.kind) && packet.timestamp < *base_time_us_;
  if (wait_key_frame_ && IsVideo(packet.kind)) {
    HoldBack(packet, "the stream waits for a key frame");
    return std::nullopt;
  }
  if (wait_key_frame_ || too_old) {
    statistics_.OnDropped(packet);
    return std::nullopt;
  }
  // The media time stamps are whole milliseconds of this; the instant is that of the stamp.
  int64_t ms = std::max<int64_t>((packet.timestamp - *base_time_us_) / 1000, 0);
  // Pictures taken before the sound that began the stream, or within a millisecond of each other,
  // would share a time stamp, and a receiver takes one time stamp for one picture.
  if (IsVideo(packet.kind)) {
    if (last_video_ms_) ms = std::max(ms, *last_video_ms_ + 1);
    last_video_ms_ = ms;
  }
  return StreamTime{
      .ms = ms, .wall_us = *base_time_us_ + ms * 1000, .connection = proxy_.Connection()};
}

void VrtcPusherPlugin::DropKeptKeyFrame(const char* reason) {
  if (!kept_key_frame_) return;
  HoldBack(*kept_key_frame_->packet, reason);
  kept_key_frame_.reset();
}

void VrtcPusherPlugin::SendKeptKeyFrame() {
  std::optional<KeptKeyFrame> kept;
  std::optional<StreamTime> time;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::kStarted || status_ != Status::kPublishing) return;
    kept = std::exchange(kept_key_frame_, std::nullopt);
    // Connected, a key frame is always admitted.
    if (kept) time = AdmitLocked(*kept->packet, nullptr, nullptr);
  }
  if (!kept || !time) return;
  const VideoPacket& packet = *kept->packet;
  NEXO_LOGF(LS_INFO, kTag, "vrtc pusher sends the key frame given before the connection");
  const int result = SendVideo(packet, *time);
  statistics_.OnSendResult(packet, time->ms, result == 0);
  if (result == 0) {
    monitor().CountOutput(TrafficClass::kVideo);
    NoteFirstFrames(packet);
  }
  kept->done->MarkConsumed();
}

// Counts a picture lost to the stream before the key frame that it waits for, and says once why:
// the pictures after a lost key frame cannot be shown, and an encoder of the application's own is
// not asked for a key frame.
void VrtcPusherPlugin::HoldBack(const Packet& packet, const char* reason) {
  statistics_.OnDropped(packet);
  ++held_back_.pictures;
  if (std::exchange(held_back_.told, true)) return;
  NEXO_LOGF(LS_WARNING, kTag,
            "vrtc pusher drops the pictures until the next key frame (%s); an application that "
            "encodes its own pictures sends one once the push has started",
            reason);
}

// Reports, as the RTMP pusher does, when the first packet of each kind of media that the push
// carries has gone out.
void VrtcPusherPlugin::NoteFirstFrames(const Packet& packet) {
  if (packet.kind == FrameKind::kParameterSets) return;
  std::unique_lock lock(mutex_);
  (IsVideo(packet.kind) ? first_frames_.video_sent : first_frames_.audio_sent) = true;
  if (!TakeFirstFramesDue()) return;
  const uint64_t push = pushes_;
  lock.unlock();
  Tell(push, [this] { SendNotification(kEventFirstFrameSent); });
}

// The media may go out as soon as the connection is made, before the start has been told on the
// plugin's queue: the first frames sent then are told once the start has been.
bool VrtcPusherPlugin::TakeFirstFramesDue() {
  const bool all_sent = (first_frames_.audio_sent || settings_.video_only) &&
                        (first_frames_.video_sent || settings_.audio_only);
  if (first_frames_.reported || !all_sent || !first_frames_.start_told) return false;
  first_frames_.reported = true;
  return true;
}

int VrtcPusherPlugin::SendVideo(const VideoPacket& packet, const StreamTime& time) {
  const PendingSei::Insertion sei = sei_.Take(IsKey(packet.kind), packet.codec);
  const int result = proxy_.SendVideo(time.connection, packet, time.ms, time.wall_us, sei.bytes);
  // Told once it has gone with its picture; with one that did not go, it waits for the next.
  if (result != 0) {
    sei_.GiveBack(sei);
  } else if (sei.first_use && sei.source == SeiSource::kApplication) {
    SendNotification(kEventSeiSent);
  }
  return result;
}

int VrtcPusherPlugin::AddSei(std::span<const uint8_t> data, const SeiRules& rules) {
  if (const std::lock_guard lock(mutex_); state_ != State::kStarted) return kErrPusherWrongState;
  return sei_.Set(data, rules) ? kOk : kErrFailed;
}

bool VrtcPusherPlugin::IsConnected() const {
  const std::lock_guard lock(mutex_);
  return connected_;
}

std::string VrtcPusherPlugin::GetTraceId() const {
  const std::lock_guard lock(mutex_);
  return trace_id_;
}

std::optional<int64_t> VrtcPusherPlugin::VideoSentAtUninit() const {
  const int64_t sent = video_sent_at_uninit_;
  return sent < 0 ? std::nullopt : std::optional(sent);
}

VrtcCounters VrtcPusherPlugin::GetCounters() const {
  // Read first, so that a picture thrown out meanwhile is still counted sent rather than lost
  // twice.
  const int64_t thrown_out = proxy_.VideoFramesThrownOut();
  VrtcCounters counters = statistics_.GetCounters();
  // A picture that the transport's pacer threw out never reached the server whole: it was not
  // sent, and its sending failed.
  counters.video.sent = std::max<int64_t>(counters.video.sent - thrown_out, 0);
  counters.video.send_failures += thrown_out;
  counters.unacknowledged_ms = proxy_.MillisWithoutFeedback();
  counters.audio.capture_to_send_us = std::max<int64_t>(counters.audio.capture_to_send_us, 0);
  if (const std::lock_guard lock(mutex_); state_ != State::kStarted) {
    counters.audio.capture_to_send_us = counters.video.capture_to_send_us = 0;
  }
  return counters;
}

}  // namespace avcore
