#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "realtime/common/sdk/messages.h"
#include "realtime/net/media_event.h"
#include "realtime/net/packet.h"
#include "realtime/net/qos/receive_engine.h"
#include "realtime/net/rtp_header.h"
#include "realtime/net/user_config.h"

// The messages between the engine and its transport, DNS and QoS plugins.
namespace zorvnet {

// Carries an event to the engine, which hands it to the host.
struct EventMsg : Msg {
  EventMsg(MsgId msg_id, std::unique_ptr<NetEventBase> net_event)
      : Msg(msg_id), event(std::move(net_event)) {}

  std::unique_ptr<NetEventBase> event;
};

struct ServerInfo {
  std::string host;
  int port = 0;

  bool operator==(const ServerInfo&) const = default;
};

struct TransportConnectMsg : MsgOf<MsgId::kTransportConnect> {
  ServerInfo server;
  std::string url;
  TransportType type = TransportType::kUdp;
  TransConfig config;
};

using TransportDisConnectMsg = MsgOf<MsgId::kTransportDisconnect>;
// Holds the transport's thread until the socket has written all that was handed to it.
using TransportFlushMsg = MsgOf<MsgId::kTransportFlush>;

enum class SocketChange { kLocalPort = 0, kServer = 1, kBoth = 2 };

struct TransportSocketChangeMsg : MsgOf<MsgId::kTransportSocketChange> {
  SocketChange change = SocketChange::kLocalPort;
  ServerInfo server;
};

struct RtpMsg : MsgOf<MsgId::kRtp> {
  explicit RtpMsg(avbase::BufferRef datagram) : packet(std::move(datagram)) {}

  RtpPacket packet;
};

struct RtcpMsg : MsgOf<MsgId::kRtcp> {
  avbase::BufferRef buffer;
};

// MsgId::kVideoPacket with a VideoPacket, or MsgId::kAudioPacket with an AudioPacket.
struct PacketMsg : Msg {
  using Msg::Msg;

  uint32_t ssrc = 0;  // 0 names the track by the next two.
  int stream_id = -1;
  std::string track_label;
  PacketRef packet;
};

struct DnsGetIpMsg : MsgOf<MsgId::kDnsGetIp> {
  std::string url;
  int timeout_ms = 2000;
};

enum class DnsCode { kResolved = 0, kTimedOut = 1, kBadInput = 2, kNoAddress = 3, kBusy = 4 };

struct DnsResultMsg : MsgOf<MsgId::kDnsResult> {
  std::string url;
  DnsCode code = DnsCode::kResolved;
  std::string ip;
};

struct QosNotifyMsg : MsgOf<MsgId::kQosNotify> {
  QosMsgParamRef param;
};

struct QosHandlerLifeMsg : MsgOf<MsgId::kQosHandlerLife> {
  bool start = false;  // Whether a new adapter takes the place of the old one.
  AudioDecoderFactory* audio_decoder_factory = nullptr;  // The host's, for the new adapter.
  // Whether the host reads received frames itself; otherwise they go to the engine.
  bool audio_read = true;
  bool video_read = true;
};

struct QosVideoDecodedResultMsg : MsgOf<MsgId::kQosVideoDecodedResult> {
  std::unique_ptr<VideoDecodedResult> result;
  uint32_t ssrc = 0;
};

struct QosPerfConfigMsg : MsgOf<MsgId::kQosPerfConfig> {
  int64_t value = 0;  // See `QosPerfConfigType`.
};

struct QosUserEventMsg : MsgOf<MsgId::kQosUserEvent> {
  int32_t type = 0;
  std::shared_ptr<void> data;  // See `QosUserEvent`.
};

struct QosConfigMsg : MsgOf<MsgId::kQosConfig> {
  QosConfig config;
};

struct QosUserConfigMsg : MsgOf<MsgId::kQosUserConfig> {
  UserConfig config;
};

struct QosUpdateRqseMsg : MsgOf<MsgId::kQosUpdateRqse> {
  ConfigMap config;
};

struct QosNetChangeMsg : MsgOf<MsgId::kQosNetChange> {
  int mode = 0;
};

}  // namespace zorvnet
