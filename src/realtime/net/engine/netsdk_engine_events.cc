// What the plugins report to the engine unasked.

#include <cinttypes>
#include <utility>

#include "realtime/net/engine/netsdk_engine.h"

namespace zorvnet {
namespace {

constexpr int64_t kSlowCallbackMs = 100;
constexpr int64_t kDropReportIntervalMs = 5000;

}  // namespace

void NetsdkEngine::ReportEvent(const NetEventBase& event, const char* timing_name) {
  const TimeCost cost(timing_name, kSlowCallbackMs);
  callback_.OnMediaEvents(event);
}

void NetsdkEngine::OnTime() {
  CheckDnsTimeout();
  {
    const std::lock_guard lock(mutex_);
    const int64_t now_ms = ZorvnetNowMillis();
    if (now_ms - connection_.last_stats_time_ms < kDropReportIntervalMs) return;
    connection_.last_stats_time_ms = now_ms;
  }
  ThreadWorkEvent event;
  event.drops = PluginThreadWatcher::Instance().CollectDropCounts(GetAddr().name + "/");
  if (event.drops.empty()) return;
  callback_.OnMediaEvents(event);
  NETSDK_LOG(kInfo, "engine_stats:%s", event.ToString().c_str());
}

// A host lookup can hang for far longer than a push may wait, so the DNS plugin, which has no
// clock of its own, is asked on every tick whether its lookup is overdue.
void NetsdkEngine::CheckDnsTimeout() {
  if (const std::lock_guard lock(mutex_); state_ != State::kResolving) return;
  PostMsgTo(std::make_unique<MsgOf<MsgId::kDnsCheckTimeout>>(), dns_.GetAddr());
}

void NetsdkEngine::OnEvent(const EventMsg& msg) {
  NetEventBase& event = *msg.event;
  switch (msg.id) {
    case MsgId::kMediaCodecEvent:
      return ReportEvent(event, "[n_eng][event] cb cost for media codec");
    case MsgId::kMediaStreamEvent:
      if (const std::lock_guard lock(mutex_);
          const StreamInfoRef stream = streams_.GetStreamInfoByUrl(event.url)) {
        stream->track_labels.insert(event.track);
      }
      return ReportEvent(event, "cb cost for media stream");
    case MsgId::kMediaStatsEvent: {
      auto& stats = static_cast<NetStats&>(event);
      stats.transport = transport_statistics_;
      stats.signaling = signaling_statistics_;
      return ReportEvent(event, "[n_eng][event] cb cost for media stats");
    }
    default: {
      const std::lock_guard lock(mutex_);
      NETSDK_LOG(kWarn, "[n_eng][event] recv trans event, udp_switcing_tcp=%d, %s",
                 connection_.udp_switching_tcp, event.ToString().c_str());
      if (event.evt == NetEvent::kTransportInfo) connection_.udp_switching_tcp = false;
    }
  }
  ReportEvent(event, "[n_eng][event] cb cost for trans event");
}

void NetsdkEngine::OnSignalingCallback(const SignalingCallbackMsg& msg) {
  using enum SignalEvent;
  switch (msg.type) {
    case kError:
    case kServerNotify:
      return;
    case kFirstTempResponse:
      NETSDK_LOG(kInfo, "[n_eng][event] receive temporary response.");
      return;
    case kServerStop:
      return OnNotifyStopRequest(msg);
    case kUpStream:
    case kModifyCodec:
    case kSubInfo:
    case kDownStream:
      return OnServerNotification(msg);
    default:
      return OnLinkEvent(msg);
  }
}

void NetsdkEngine::OnServerNotification(const SignalingCallbackMsg& msg) {
  if (!msg.qos_param) return;
  // The URLs go in before the QoS plugin's thread gets to see the record.
  const auto downstream = std::dynamic_pointer_cast<QosMsgParamDownStream>(msg.qos_param);
  if (downstream) {
    const std::lock_guard lock(mutex_);
    for (QosNotifyStreamInfo& entry : downstream->sub_entries) {
      if (const auto stream = streams_.GetStreamInfoBySsrc(entry.ssrc))
        entry.url = stream->full_url;
    }
  }
  auto notify = std::make_unique<QosNotifyMsg>();
  notify->invocation = msg.invocation;
  notify->param = msg.qos_param;
  PostMsgTo(std::move(notify), qos_.GetAddr());
  if (!downstream) return;
  SkeinNotifyInfo event;
  event.info = downstream;
  ReportEvent(event, "[n_eng][event] cb cost for ondownstream");
}

void NetsdkEngine::OnLinkEvent(const SignalingCallbackMsg& msg) {
  NetEventBase event(MapSignalingCallbackKind(msg.type));
  NETSDK_LOG(kInfo, "[n_eng][event] OnSignalingCallback type=%d param1=%" PRId64 " url=%s",
             static_cast<int>(event.evt), msg.param1, msg.url.c_str());
  event.url = msg.url;
  event.trace = msg.extra;

  std::unique_lock lock(mutex_);
  event.server = connection_.server.host;
  event.port = connection_.server.port;
  if (msg.type == SignalEvent::kConnected) {
    fallback_connect_timeout_ms_.reset();
  } else if (msg.type == SignalEvent::kIpSwitching) {
    NETSDK_LOG(kInfo, "[n_eng][event] begin ip switching");
    connection_.ip_switching = true;
  } else if (msg.type == SignalEvent::kLost) {
    event.reason = static_cast<int>(msg.param1);
    if (event.reason == static_cast<int>(SignalLostReason::kMobilityFailed)) {
      NETSDK_LOG(kError, "[n_eng][event] end ip switching for mobility fail");
      connection_.ip_switching = false;
    }
  }
  lock.unlock();
  ReportEvent(event, "[n_eng][event] cb cost for mediaev");
}

// Whether to publish again is the host's decision.
void NetsdkEngine::OnNotifyStopRequest(const SignalingCallbackMsg& msg) {
  NETSDK_LOG(kInfo, "[n_eng][event]recv notify stop, url=%s", msg.url.c_str());
  std::unique_lock lock(mutex_);
  const StreamInfoRef stream = streams_.GetStreamInfoByUrl(msg.url);
  if (!stream) {
    NETSDK_LOG(kWarn, "Stream info not found in stop notify, invalid url=%s", msg.url.c_str());
    return;
  }
  streams_.Remove(*stream);
  lock.unlock();
  stream->param.PrintWithTitle("Engine on stop stream", msg.invocation);

  ServerNotifyStopEvent event;
  event.url = msg.url;
  event.stream_id = stream->param.stream_id;
  event.is_pub = stream->service == Service::kPublish;
  event.code = static_cast<int>(msg.param1);
  event.st = static_cast<int>(stream->status);
  event.sst = stream->signal_status.sst;
  event.set = stream->signal_status.set;
  event.nt = msg.param2;
  event.first_packets = stream->track_labels;

  auto remove =
      std::make_unique<UrlMsgBase>(event.is_pub ? MsgId::kStreamUnpub : MsgId::kStreamUnsub);
  remove->invocation = msg.invocation;
  remove->url = msg.url;
  PostMsgTo(std::move(remove), qos_.GetAddr());
  NETSDK_LOG(kInfo, "notify stop event=%s", event.ToString().c_str());
  ReportEvent(event, "[n_eng][event] cb cost for notify stop");
}

void NetsdkEngine::OnMobility(const SignalingMobilityResult& result) {
  {
    const std::lock_guard lock(mutex_);
    NETSDK_LOG(kInfo,
               "[n_eng][event] end ip switching for mobility ok, ip_switching=%d, domain=%s "
               "signal_cost_time=%" PRId64 " send_cnt=%d",
               connection_.ip_switching, result.domain.c_str(), result.status.sct,
               result.status.stc);
    connection_.ip_switching = false;
  }
  const TimeCost cost("[n_eng][event] cb cost for mobility", 0);
  callback_.OnMobility({result.domain, result.sessionid, result.nonce, result.status});
}

void NetsdkEngine::OnRemoteIpChange(const SignalingSlbIpChangeMsg& msg) {
  NETSDK_LOG(kInfo, "netsdk engine remote ip change.");
  const std::lock_guard lock(mutex_);
  connection_.redirection = {msg.ip, msg.port};
  transport_.Flush();
  for (Plugin* plugin : ThreadedPlugins()) plugin->SetMessagePostEnable(false);
  PostMsgTo(std::make_unique<PluginResetMsg>(), transport_.GetAddr());
  for (Plugin* plugin : ThreadedPlugins()) plugin->SetMessagePostEnable(true);
  if (!streams_.first_url().empty()) {
    SendJoinInfo(streams_.first_url(), msg.ip);
    RequestConnect(streams_.first_url(), *connection_.redirection, streams_.first_invocation());
  }
  NETSDK_LOG(kInfo, "netsdk engine on remote ip change done.");
}

// The QoS engine's modes 0 to 2 are the kinds of SocketChange.
void NetsdkEngine::OnNetworkDetection(int mode) {
  std::unique_lock lock(mutex_);
  NETSDK_LOG(kInfo,
             "[n_eng][event] recv net detection, engine_state=%d, trans_default_type=%d, "
             "transport_type=%d, ip_switching=%d, mode=%d",
             static_cast<int>(state_), trans_config_.trans_default_type,
             static_cast<int>(transport_type_), connection_.ip_switching, mode);
  if (state_ != State::kServerKnown || transport_type_ != TransportType::kUdp) {
    NETSDK_LOG(kWarn, "not allow to switch udp port");
    return;
  }
  const auto change = static_cast<SocketChange>(mode);
  if (change > SocketChange::kBoth) return;
  const bool other_server = change != SocketChange::kLocalPort;
  const std::optional<ServerInfo> server = connection_.candidates.GetServer(other_server);
  if (other_server && !server) return;

  auto request = std::make_unique<TransportSocketChangeMsg>();
  request->change = change;
  request->server = server.value_or(ServerInfo{});
  NetDetectEvent event;
  event.tdt = trans_config_.trans_default_type;
  event.ss = mode;
  event.server = request->server.host;
  event.port = request->server.port;
  PostMsgTo(std::move(request), transport_.GetAddr());
  lock.unlock();
  NETSDK_LOG(kInfo, "net detect event:%s", event.ToString().c_str());
  ReportEvent(event, "[n_eng][event] cb cost for net detect");
}

}  // namespace zorvnet
