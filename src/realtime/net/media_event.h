#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/common/sdk/messages.h"
#include "realtime/common/sdk/plugin_thread_watcher.h"
#include "realtime/qos/engine_status.h"
#include "realtime/signaling/signaling_results.h"

// What the network SDK tells its host apart from the results of requests. An event lives for the
// callback only; its code tells its class.
namespace zorvnet {

enum class NetEvent {
  kNone = -1,
  // The host reports these four itself.
  kEngineOpen = 0,
  kEngineClose = 1,
  kPublish = 2,
  kUnPublish = 3,

  kAudioEncodingStrategy = 4,
  kVideoEncodingStatusStrategy = 5,
  kVideoEncodingEventStrategy = 6,
  kFirstAudioRtpPub = 7,  // These nine are an AVFirstEvent.
  kFirstVideoRtpPub = 8,
  kFirstVideoFramePub = 9,
  kFirstAudioFramePub = 10,
  kFirstAudioRtpSub = 11,
  kFirstVideoRtpSub = 12,
  kFirstVideoKeyRtpSub = 13,
  kFirstVideoFrameSub = 14,
  kFirstAudioFrameSub = 15,
  kDownstreamNotify = 16,  // SkeinNotifyInfo.
  kModifyCodec = 17,
  kServerStop = 18,  // ServerNotifyStopEvent.
  kSubInfo = 19,
  kServerNotify = 20,
  kIpSwitch = 21,
  kConnected = 22,
  kConnectionLost = 23,
  kConnectBroken = 24,
  kHeartbeatWarning = 25,
  kDisconnected = 26,
  kStats = 27,  // NetStats.
  kConnectionRecovered = 28,
  kTransportSetupFailed = 29,  // TransportEvent.
  kTransportIoFailed = 30,     // TransportEvent or TransportNotRecvDataEvent.
  kTransportInfo = 31,         // TransportEvent.
  kThreadWork = 33,
  kNetDetect = 38,
  kDnsFailed = 39,
};

// The name under which the host reports an event; empty for those it does not report.
std::string_view GetNetEventTag(NetEvent event);

enum class TransportType { kUdp = 0, kTcp = 1 };

struct NetEventBase {
  explicit NetEventBase(NetEvent code) : evt(code) {}
  virtual ~NetEventBase() = default;

  // key=value items joined by '&'. URLs are masked.
  virtual std::string ToString() const;

  NetEvent evt;
  int stream_id = -1;
  uint32_t ssrc = 0;
  std::string track;
  std::string url;
  int reason = -1;  // Why the connection broke.
  std::string trace;
  std::string server;
  int port = 0;
};

struct AudioEncodingStrategy : NetEventBase {
  AudioEncodingStrategy() : NetEventBase(NetEvent::kAudioEncodingStrategy) {}

  uint32_t bitrate = 0;
  uint8_t red_count = 0;
};

struct VideoEncodingStatusStrategy : NetEventBase {
  VideoEncodingStatusStrategy() : NetEventBase(NetEvent::kVideoEncodingStatusStrategy) {}
  std::string ToString() const override;

  uint32_t bitrate = 0;  // The encoder's new target, bit/s.
  uint16_t fps = 0;
  uint16_t vw = 0;
  uint16_t vh = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  bool same_min_max_qp_svc = false;
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;
  bool fast_qp = false;
};

struct VideoEncodingEventStrategy : NetEventBase {
  VideoEncodingEventStrategy() : NetEventBase(NetEvent::kVideoEncodingEventStrategy) {}

  bool drop_frame = false;
  bool key_frame = false;
  uint64_t ltr = 0;
};

struct AVFirstEvent : NetEventBase {
  using NetEventBase::NetEventBase;
  std::string ToString() const override;

  int ct = 0;       // Milliseconds since the stream was added.
  int64_t pt = 0;   // Of received streams: the engine's times of the first packet
  int64_t kpt = 0;  // and of the first key packet.
  Codec codec = Codec::kNone;
  int vw = 0;
  int vh = 0;
};

// What a track has done since the last statistics.
struct TrackRunningStats {
  uint32_t ssrc = 0;
  bool is_pub = false;
  int frames_in = 0;
  int frames_out = 0;   // Received frames that were read,
  int frames_none = 0;  // and reads that found none.
  int packets = 0;      // Sent if published, else received.
  int bytes = 0;
  int rtcp_packets = 0;
};

struct NetStats : NetEventBase {
  NetStats() : NetEventBase(NetEvent::kStats) {}
  std::string ToString() const override;

  // The first published stream of that kind, or null.
  const rtqos::rqse_stream_status_s* FirstStream(bool audio) const;

  rtqos::rqse_status_s qos;
  std::vector<TrackRunningStats> tracks;
  TransportStatistics transport;
  SignalingStatistics signaling;
};

struct SocketBufferSizes {
  int configured = 0;
  int actual = 0;
  int system_default = 0;
};

struct TransportEvent : NetEventBase {
  using NetEventBase::NetEventBase;
  std::string ToString() const override;

  TransportType trans = TransportType::kUdp;
  int error = 0;
  int local_port = 0;
  std::string inkid;  // The invocation text of the request that caused it.
  // For kTransportInfo only.
  SocketBufferSizes receive_buffer;
  SocketBufferSizes send_buffer;
  int socket = 0;
};

struct TransportNotRecvDataEvent : NetEventBase {
  TransportNotRecvDataEvent() : NetEventBase(NetEvent::kTransportIoFailed) {}
  std::string ToString() const override;

  int64_t nrpd = 0;  // For how many milliseconds the server has been silent.
};

struct ThreadWorkEvent : NetEventBase {
  ThreadWorkEvent() : NetEventBase(NetEvent::kThreadWork) {}
  std::string ToString() const override;

  DropCounts drops;
};

struct ServerNotifyStopEvent : NetEventBase {
  ServerNotifyStopEvent() : NetEventBase(NetEvent::kServerStop) {}
  std::string ToString() const override;

  bool is_pub = false;
  int code = 0;
  int st = 0;  // The status the stream was in.
  int64_t sst = 0;
  int64_t set = 0;
  int64_t nt = 0;                       // When the notice came.
  std::set<std::string> first_packets;  // The tracks on which media has flowed.
};

// The QoS engine wants another path; `server` and `port` are the one chosen.
struct NetDetectEvent : NetEventBase {
  NetDetectEvent() : NetEventBase(NetEvent::kNetDetect) {}
  std::string ToString() const override;

  TransportType trans = TransportType::kUdp;
  int tdt = 0;  // The configured transport.
  int ss = 0;   // The kind of switch.
};

struct SkeinNotifyInfo : NetEventBase {
  SkeinNotifyInfo() : NetEventBase(NetEvent::kDownstreamNotify) {}

  std::shared_ptr<const QosMsgParamDownStream> info;
};

}  // namespace zorvnet
