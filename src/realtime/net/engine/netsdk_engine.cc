#include "realtime/net/engine/netsdk_engine.h"

#include <chrono>
#include <utility>

#include "os/clock.h"
#include "realtime/common/sdk/dispatcher.h"

namespace zorvnet {
namespace {

constexpr int kTickMs = 15;
constexpr int kSignalingTickMs = 50;

uint8_t SignalingRole(uint32_t client_role) {
  return client_role <= 1 ? static_cast<uint8_t>(client_role + 1) : 0;
}

}  // namespace

NetsdkEngine::NetsdkEngine(const ZorvNetConfig& config)
    : Plugin("NetsdkEngine"),
      callback_(*config.callback),
      audio_decoder_factory_(config.media_callback),
      stream_mode_(config.stream_mode),
      join_info_(config.join_info),
      signaling_(config.stream_mode),
      qos_(config.config_map) {
  NETSDK_LOG(kInfo, "[n_eng][inf]Create netsdk engine addr=%p stream_mode=%s",
             static_cast<void*>(this), stream_mode_ == StreamMode::kRtc ? "rtc" : "wend");
  ParseConfiguration(config.config_map);
}

NetsdkEngine::~NetsdkEngine() {
  bool working = false;
  {
    const std::lock_guard lock(mutex_);
    working = state_ != State::kOff;
  }
  if (working) Stop();
  NETSDK_LOG(kInfo, "[n_eng][inf]destroy netsdk engine=%p", static_cast<void*>(this));
}

void NetsdkEngine::ParseConfiguration(const ConfigMap& map) {
  NETSDK_LOG(kInfo, "config size=%zu", map.size());
  signal_config_.ConvertFromMap(map);
  trans_config_.ConvertFromMap(map);
  runtime_config_.ConvertFromMap(map);
  qos_config_.ConvertFromMap(map);

  transport_type_ = static_cast<TransportType>(trans_config_.trans_default_type);
  if (transport_type_ == TransportType::kTcp) {
    NETSDK_LOG(kInfo, "tran default tcp, no downgrade");
    signal_config_.netsdk_switch_ws_support = 0;
  } else if (signal_config_.netsdk_switch_ws_support) {
    // The two tries share the configured time.
    const int udp_timeout_ms = signal_config_.netsdk_switch_ws_tcp_timeout;
    fallback_connect_timeout_ms_ = signal_config_.sfu_connect_timeout - udp_timeout_ms;
    signal_config_.sfu_connect_timeout = udp_timeout_ms;
  }
}

void NetsdkEngine::Start() {
  const std::lock_guard lock(mutex_);
  if (state_ != State::kOff) {
    NETSDK_LOG(kError, "only support to start once, state=%d", static_cast<int>(state_));
    return;
  }
  state_ = State::kStarted;
  PluginThread::SetMsgQueueSize(runtime_config_.netsdk_msg_queue_size);
  RegisterPlugins();

  PostHandlerLife(true);
  PostSignalConfig();
  auto qos_config = std::make_unique<QosConfigMsg>();
  qos_config->config = qos_config_;
  PostMsgTo(std::move(qos_config), qos_.GetAddr());
  NETSDK_LOG(kInfo, "[n_eng][inf]start netsdk engine done");
}

void NetsdkEngine::RegisterPlugins() {
  Dispatcher& dispatcher = Dispatcher::Instance();
  const std::string control_thread = GetAddr().name + "/engine_sig";
  const std::string media_thread = GetAddr().name + "/trans_qos";
  constexpr auto kTicking = ThreadType::kTicking;
  dispatcher.RegPlugin(*this, kTicking, control_thread, kTickMs);
  dispatcher.RegPlugin(transport_, kTicking, media_thread, trans_config_.timer_interval);
  dispatcher.RegPlugin(signaling_, kTicking, control_thread, kSignalingTickMs);
  dispatcher.RegPlugin(dns_, ThreadType::kInline, "dns", 0);
  dispatcher.RegPlugin(qos_, kTicking, media_thread, kTickMs);

  transport_.SetEventAddr(GetAddr());
  transport_.SetSignalingProcessor(signaling_.GetAddr());
  transport_.SetMediaDataProcessor(qos_.GetAddr());
  signaling_.SetEventAddr(GetAddr());
  signaling_.SetTransportAddr(transport_.GetAddr());
  dns_.SetEventAddr(GetAddr());
  dns_.SetSinkAddr(GetAddr());
  qos_.SetEventAddr(GetAddr());
  qos_.SetMediaDataProcessor(GetAddr());
  qos_.SetBufferDataProcessor(transport_.GetAddr());
  qos_.SetSignalingProcessor(signaling_.GetAddr());
}

void NetsdkEngine::PostHandlerLife(bool start) {
  auto life = std::make_unique<QosHandlerLifeMsg>();
  life->start = start;
  if (start) {
    life->audio_decoder_factory = audio_decoder_factory_;
    // The host takes received video through its callback; received audio it would have to read,
    // as the SDK has no callback for it.
    life->audio_read = true;
    life->video_read = false;
  }
  PostMsgTo(std::move(life), qos_.GetAddr());
}

void NetsdkEngine::PostSignalConfig() {
  auto msg = std::make_unique<SignalingConfigMsg>();
  msg->config = signal_config_;
  PostMsgTo(std::move(msg), signaling_.GetAddr());
}

void NetsdkEngine::Stop() {
  bool unpublishing = false;
  {
    const std::lock_guard lock(mutex_);
    NETSDK_LOG(kInfo, "[n_eng][inf]stop netsdk engine, engine state=%d", static_cast<int>(state_));
    if (!CheckWorking()) return;
    state_ = State::kOff;
    unpublishing = !streams_.GetStreamInfosByStatus({StreamStatus::kStopping}).empty();
    NETSDK_LOG(kInfo, "Destroy all streams, stream size=%zu", streams_.GetStreamCount());
    streams_.Clear();
    connection_ = {};
    PostMsgTo(std::make_unique<PluginResetMsg>(), dns_.GetAddr());
  }
  Dispatcher& dispatcher = Dispatcher::Instance();
  dispatcher.UnregPlugin(dns_);
  if (unpublishing) FinishUnpublishing();
  SuspendMedia();
  DisconnectSignaling();
  PostMsgTo(std::make_unique<TransportDisConnectMsg>(), transport_.GetAddr());
  PostHandlerLife(false);
  dispatcher.UnregPlugin(qos_);
  dispatcher.UnregPlugin(transport_);
  dispatcher.UnregPlugin(signaling_);
  dispatcher.UnregPlugin(*this);
  NETSDK_LOG(kInfo, "Stop netsdk engine done");
}

void NetsdkEngine::Reset() {
  std::unique_lock lock(mutex_);
  NETSDK_LOG(kInfo, "[n_eng][inf]reset netsdk engine, engine state=%d", static_cast<int>(state_));
  if (!CheckWorking()) return;
  auto unanswered = std::make_unique<EngineResetCallBackMsg>();
  unanswered->streams =
      streams_.GetStreamInfosByStatus({StreamStatus::kRequested, StreamStatus::kUpdateRequested});
  NETSDK_LOG(kInfo, "notify signaling stream, size=%zu", unanswered->streams.size());
  if (!unanswered->streams.empty()) PostMsgTo(std::move(unanswered), GetAddr());
  state_ = State::kStarted;
  NETSDK_LOG(kInfo, "Reset all streams, stream size=%zu", streams_.GetStreamCount());
  streams_.Clear();
  lock.unlock();

  SuspendMedia();
  NETSDK_LOG(kInfo, "reset to disconnect signaling");
  DisconnectSignaling();

  lock.lock();
  PluginReset();
  lock.unlock();
  // The old streams' packets go on reaching the transport until the QoS adapter has ended them,
  // and would leave through the next connection's socket, stamped from the old connection's
  // start. The transport shares the adapter's thread, so once this returns whatever the old
  // streams sent is queued ahead of the next connect, and is dropped there.
  qos_.WaitMsgsProcessed();
  NETSDK_LOG(kInfo, "reset netsdk engine, done");
}

// A stream being unpublished still sends what its pacer holds (for a bounded time), and what the
// pacer sends waits for the transport on the QoS adapter's thread: both are let through before the
// media is cut off, or pictures counted sent would be dropped on their way to the socket.
void NetsdkEngine::FinishUnpublishing() {
  NETSDK_LOG(kInfo, "let the streams being unpublished finish sending");
  qos_.WaitMsgsProcessed();
  // The streams may still wait, for less than a second, for the acknowledgement of their last
  // packets; the plugin's ticks end the wait. Past that, the adapter's end ends it.
  using namespace std::chrono_literals;
  constexpr auto kPoll = 1ms;
  for (const os::TimePoint limit = os::Now() + 1s; qos_.IsClosingStreams() && os::Now() < limit;) {
    os::SleepFor(kPoll);
  }
  PostMsgTo(std::make_unique<TransportFlushMsg>(), transport_.GetAddr());
  transport_.WaitMsgsProcessed();
}

void NetsdkEngine::SuspendMedia() {
  for (Plugin* plugin : ThreadedPlugins()) plugin->SetMediaMessagePostEnable(false);
  for (Plugin* plugin : ThreadedPlugins()) {
    const size_t video_frames = plugin->ClearMsgAllowedDiscard();
    // The host's frames wait for the QoS adapter; video queued for another plugin came from it.
    if (plugin == &qos_) video_frames_cleared_ += static_cast<int64_t>(video_frames);
  }
}

// Waits, so that the goodbye is on its way before the socket is told to close.
void NetsdkEngine::DisconnectSignaling() {
  PostMsgTo(std::make_unique<SignalingDisconnectMsg>(), signaling_.GetAddr());
  signaling_.WaitMsgsProcessed();
}

// Ends the connection and lets media flow again. Needs `mutex_`.
void NetsdkEngine::PluginReset() {
  NETSDK_LOG(kInfo, "reset to disconnect socket");
  connection_ = {};
  PostMsgTo(std::make_unique<TransportDisConnectMsg>(), transport_.GetAddr());
  for (const Plugin* plugin : std::array<Plugin*, 4>{&transport_, &qos_, &signaling_, &dns_}) {
    PostMsgTo(std::make_unique<PluginResetMsg>(), plugin->GetAddr());
  }
  for (Plugin* plugin : ThreadedPlugins()) plugin->SetMediaMessagePostEnable(true);
}

int NetsdkEngine::SetUserConfig(const UserConfig& config) {
  NETSDK_LOG(kInfo, "[n_eng][inf]set user config type=%d, client role=%u",
             static_cast<int>(config.type), config.client_role);
  const std::lock_guard lock(mutex_);
  if (!CheckWorking()) return -1;
  auto settings = std::make_unique<QosUserConfigMsg>();
  settings->config = config;
  PostMsgTo(std::move(settings), qos_.GetAddr());
  auto role = std::make_unique<SignalingClientRoleMsg>();
  role->role = SignalingRole(config.client_role);
  PostMsgTo(std::move(role), signaling_.GetAddr());
  return 0;
}

bool NetsdkEngine::CheckWorking() const {
  if (state_ == State::kOff) NETSDK_LOG(kError, "Engine is off working, state=0");
  return state_ != State::kOff;
}

void NetsdkEngine::OnProcessMsg(Msg& msg) {
  if (const std::lock_guard lock(mutex_); !CheckWorking()) return;
  using enum MsgId;
  using enum Service;
  switch (msg.id) {
    case kSignalingPubResult:
      return OnStreamResult(As<StreamResultMsg>(msg), kPublish, false);
    case kSignalingSubResult:
      return OnStreamResult(As<StreamResultMsg>(msg), kSubscribe, false);
    case kSignalingPubUpdateResult:
      return OnStreamResult(As<StreamResultMsg>(msg), kPublish, true);
    case kSignalingSubUpdateResult:
      return OnStreamResult(As<StreamResultMsg>(msg), kSubscribe, true);
    case kSignalingUnpubResult:
      return OnStopResult(As<UrlResultMsg>(msg), kPublish);
    case kSignalingUnsubResult:
      return OnStopResult(As<UrlResultMsg>(msg), kSubscribe);
    case kSignalingCallback:
      return OnSignalingCallback(As<SignalingCallbackMsg>(msg));
    case kSignalingMobilityResult:
      return OnMobility(As<SignalingMobilityResult>(msg));
    case kSignalingSlbIpChange:
      return OnRemoteIpChange(As<SignalingSlbIpChangeMsg>(msg));
    case kQosNetChange:
      return OnNetworkDetection(As<QosNetChangeMsg>(msg).mode);
    case kDnsResult:
      return OnDnsResult(As<DnsResultMsg>(msg));
    case kEngineResetCallBack:
      return OnResetCallBack(As<EngineResetCallBackMsg>(msg));
    case kTransportEvent:
    case kTransportNotRecvData:
    case kMediaCodecEvent:
    case kMediaStreamEvent:
    case kMediaStatsEvent:
      return OnEvent(As<EventMsg>(msg));
    case kByteData: {
      auto relay = std::make_unique<ByteDataMsg>(As<ByteDataMsg>(msg));
      relay->invocation = msg.invocation;
      PostMsgTo(std::move(relay), transport_.GetAddr());
      return;
    }
    case kRtp:
    case kRtcp:
      NETSDK_LOG(kDebug, "[n_eng] media msg ignored, msgId=%d", static_cast<int>(msg.id));
      return;
    case kVideoPacket:
    case kAudioPacket:
      return OnReceivedPacket(As<PacketMsg>(msg));
    case kTransportStatistic:
      transport_statistics_ = As<TransportStatisticMsg>(msg).statistics;
      return;
    case kSignalingStatistic:
      signaling_statistics_ = As<SignalingStatisticMsg>(msg).statistics;
      return;
    default:
      NETSDK_LOG_TAG(kError, msg.invocation,
                     "[n_eng][event] invalid msgid for netsdk engine, msgId=%d",
                     static_cast<int>(msg.id));
  }
}

void NetsdkEngine::OnReceivedPacket(const PacketMsg& msg) {
  if (!msg.packet) {
    NETSDK_LOG(kError, "Packet is null, stream_id=%d, ssrc=%u", msg.stream_id, msg.ssrc);
    return;
  }
  // No host of this SDK takes received audio.
  if (msg.id != MsgId::kVideoPacket) return;
  callback_.OnVideoPacket(msg.stream_id, msg.track_label, msg.ssrc,
                          std::static_pointer_cast<const VideoPacket>(msg.packet));
}

}  // namespace zorvnet
