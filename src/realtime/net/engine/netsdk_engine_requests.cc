// The engine's way from the host's request to the server.

#include <utility>

#include "realtime/net/engine/netsdk_engine.h"

namespace zorvnet {
namespace {

constexpr int kNotWorking = -3;

std::optional<MsgId> MsgIdOf(const Packet& packet) {
  if (!packet.payload) return std::nullopt;
  if (IsVideoCodec(packet.codec) && dynamic_cast<const VideoPacket*>(&packet)) {
    return MsgId::kVideoPacket;
  }
  if (IsAudioCodec(packet.codec) && dynamic_cast<const AudioPacket*>(&packet)) {
    return MsgId::kAudioPacket;
  }
  return std::nullopt;
}

}  // namespace

int NetsdkEngine::Publish(const StreamParam& param, const std::string& invocation) {
  const std::lock_guard lock(mutex_);
  if (!CheckWorking()) return -1;
  if (!VerifyPubStreamConfig(param, invocation)) {
    NETSDK_LOG_TAG(kError, invocation, "pub fail due to pub config");
    return -1;
  }
  const StreamInfoRef stream =
      streams_.GenStreamInfoRef(stream_mode_, Service::kPublish, param, invocation);
  if (!stream) {
    NETSDK_LOG_TAG(kError, invocation, "fail to publish stream=%s", param.url.c_str());
    return -1;
  }
  NETSDK_LOG_TAG(kInfo, invocation, "[n_eng][inf][pub][inv:%s] param: %s", invocation.c_str(),
                 stream->param.ToString().c_str());
  StartStream(*stream);
  return stream->param.stream_id;
}

// The first stream chooses the server for all.
void NetsdkEngine::StartStream(StreamInfo& stream) {
  if (state_ == State::kResolving) return;
  if (state_ == State::kServerKnown) {
    NETSDK_LOG_TAG(kInfo, stream.invocation, "%s use previous dns results",
                   ServiceName(stream.service));
    return RequestStream(stream);
  }

  if (const std::optional<ServerInfo>& redirection = connection_.redirection) {
    connection_.candidates.AddServer(redirection->host, redirection->port);
  } else {
    connection_.candidates = ServersOfUrl(stream.full_url);
  }
  if (const std::optional<ServerInfo> server = connection_.candidates.GetServer(false)) {
    SendJoinInfo(stream.param.url, server->host);
    RequestConnect(stream.param.url, *server, stream.invocation);
    state_ = State::kServerKnown;
    return RequestStream(stream);
  }

  NETSDK_LOG_TAG(kInfo, stream.invocation, "[n_eng]DnsRequest url %s", stream.param.url.c_str());
  auto lookup = std::make_unique<DnsGetIpMsg>();
  lookup->invocation = stream.invocation;
  lookup->url = stream.param.url;
  state_ = State::kResolving;
  PostMsgTo(std::move(lookup), dns_.GetAddr());
}

void NetsdkEngine::SendJoinInfo(const std::string& url, const std::string& server) {
  if (stream_mode_ != StreamMode::kRtc) return;
  auto join = std::make_unique<JoinInfoMsg>();
  join->info = join_info_;
  join->url = url;
  join->server = server;
  PostMsgTo(std::move(join), signaling_.GetAddr());
}

void NetsdkEngine::RequestConnect(const std::string& url, const ServerInfo& server,
                                  const std::string& tag) {
  auto connect = std::make_unique<TransportConnectMsg>();
  connect->invocation = tag;
  connect->server = server;
  connect->url = url;
  connect->type = transport_type_;
  connect->config = trans_config_;
  if (transport_type_ == TransportType::kTcp && trans_config_.ws_default_port != 0) {
    connect->server.port = trans_config_.ws_default_port;
  }
  NETSDK_LOG_TAG(kInfo, tag, "TransPortConnectRequest ip %s port %d", server.host.c_str(),
                 connect->server.port);
  if (PostMsgTo(std::move(connect), transport_.GetAddr()) == 0) connection_.server = server;
}

void NetsdkEngine::RequestStream(StreamInfo& stream) {
  stream.status = StreamStatus::kRequested;
  auto request = std::make_unique<StreamRequestMsg>(
      stream.service == Service::kPublish ? MsgId::kStreamPub : MsgId::kStreamSub);
  request->invocation = stream.invocation;
  request->param = stream.param;
  request->requested_extensions = stream.requested_extensions;
  PostMsgTo(std::move(request), signaling_.GetAddr());
}

void NetsdkEngine::OnDnsResult(const DnsResultMsg& result) {
  std::unique_lock lock(mutex_);
  if (state_ != State::kResolving) {
    NETSDK_LOG(kInfo, "engine state[%d] change ,ignore dnsResult msg", static_cast<int>(state_));
    return;
  }
  const std::vector<StreamInfoRef> waiting =
      streams_.GetStreamInfosByStatus({StreamStatus::kCreated, StreamStatus::kAwaitingAddress});
  if (result.code == DnsCode::kResolved) {
    NETSDK_LOG_TAG(kInfo, result.invocation, "on dns success, sfu ip=%s, url=%s", result.ip.c_str(),
                   result.url.c_str());
    state_ = State::kServerKnown;
    RequestConnect(result.url, {result.ip, kDefaultServerPort}, result.invocation);
    for (const StreamInfoRef& stream : waiting) RequestStream(*stream);
    return;
  }

  NETSDK_LOG_TAG(kError, result.invocation, "DnsFail, code=%d, url=%s",
                 static_cast<int>(result.code), result.url.c_str());
  state_ = State::kStarted;
  for (const StreamInfoRef& stream : waiting) stream->status = StreamStatus::kAwaitingAddress;
  lock.unlock();
  NetEventBase event(NetEvent::kDnsFailed);
  event.url = result.url;
  ReportEvent(event, "cb cost for dnsfail");
}

// UDP has brought no answer: every open request is made again, over TCP.
void NetsdkEngine::Degrade() {
  NETSDK_LOG(kInfo, "netsdk engine degrade.");
  state_ = State::kStarted;
  SuspendMedia();
  PluginReset();
  transport_type_ = TransportType::kTcp;
  connection_.udp_switching_tcp = true;
  signal_config_.sfu_connect_timeout = *std::exchange(fallback_connect_timeout_ms_, std::nullopt);
  PostSignalConfig();
  for (const StreamInfoRef& stream : streams_.GetStreamInfosByStatus({StreamStatus::kRequested})) {
    stream->status = StreamStatus::kCreated;
    StartStream(*stream);
  }
  NETSDK_LOG(kInfo, "netsdk engine degrade done.");
}

int NetsdkEngine::UnPublish(int stream_id, const std::string& invocation) {
  const std::lock_guard lock(mutex_);
  if (!CheckWorking()) return -1;
  const StreamInfoRef stream = streams_.GetStreamInfoById(stream_id);
  if (!stream || stream->service != Service::kPublish) {
    NETSDK_LOG_TAG(kError, invocation, "invalid streamId=%d", stream_id);
    return -1;
  }
  NETSDK_LOG_TAG(
      kInfo, invocation, "[n_eng][inf][unpub][inv:%s] undo pub, stream id=%d, status=%d, url=%s",
      invocation.c_str(), stream_id, static_cast<int>(stream->status), stream->param.url.c_str());
  stream->invocation = invocation;
  stream->status = StreamStatus::kStopping;
  // Signalling hears of it from the QoS plugin, after the media that is queued for the stream.
  auto msg = std::make_unique<StreamUnpubMsg>();
  msg->invocation = invocation;
  msg->url = stream->param.url;
  msg->pass_on = true;
  return PostMsgTo(std::move(msg), qos_.GetAddr());
}

int NetsdkEngine::WriteFrame(int stream_id, const std::string& track_label, PacketRef packet) {
  const std::lock_guard lock(mutex_);
  if (!CheckWorking()) return kNotWorking;
  const StreamInfoRef stream = streams_.GetStreamInfoById(stream_id);
  if (!packet || !stream || stream->service != Service::kPublish) {
    NETSDK_LOG(kError, "invalid param, stream id=%d, frame=%p", stream_id,
               static_cast<const void*>(packet.get()));
    return -1;
  }
  const int codec = static_cast<int>(packet->codec);
  if (stream->status != StreamStatus::kWorking &&
      stream->status != StreamStatus::kUpdateRequested) {
    NETSDK_LOG(kError, "pub not working, stream id=%d, status=%d, msid=%s, codec=%d", stream_id,
               static_cast<int>(stream->status), track_label.c_str(), codec);
    return kNotWorking;
  }
  const std::optional<MsgId> id = MsgIdOf(*packet);
  if (!id) {
    NETSDK_LOG(kError, "write invalid frame, stream id=%d, msid=%s, codec=%d", stream_id,
               track_label.c_str(), codec);
    return -1;
  }
  auto msg = std::make_unique<PacketMsg>(*id);
  msg->stream_id = stream_id;
  msg->track_label = track_label;
  msg->packet = std::move(packet);
  return PostMsgTo(std::move(msg), qos_.GetAddr());
}

}  // namespace zorvnet
