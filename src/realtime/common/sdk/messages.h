#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/counted_buffer.h"
#include "realtime/common/sdk/msg.h"
#include "realtime/common/sdk/netsdk_configs.h"
#include "realtime/common/sdk/qos_notify.h"
#include "realtime/common/sdk/stream_param.h"

// The messages that the signalling plugin receives, and the bases of those it answers with.
namespace zorvnet {

// How one request went. Times are on the SDK clock, in milliseconds.
struct SignalCommonStatus {
  int64_t sst = 0;  // When it was made.
  int64_t set = 0;  // When its final response came.
  int64_t sct = 0;  // The time between the two.
  int stc = 0;      // How often it was sent.
};

struct StreamMsgBase : Msg {
  using Msg::Msg;

  SignalCommonStatus status;
  StreamParam param;
};

struct UrlMsgBase : Msg {
  using Msg::Msg;

  SignalCommonStatus status;
  std::string url;
  // An unpublish of our own, which the QoS plugin passes on to signalling once the stream's
  // queued media has left.
  bool pass_on = false;
};

// One change in an update request. The server knows the commands 0 to 2.
struct TrackUpdate {
  uint32_t command = 0;
  std::string track_label;
};

// To the signalling it carries the extensions to ask for, to the QoS plugin the server's answer.
struct StreamRequestMsg : StreamMsgBase {
  using StreamMsgBase::StreamMsgBase;

  std::vector<RtpExtensionRequest> requested_extensions;
  std::vector<RtpExtensionAnswer> audio_extensions;
  std::vector<RtpExtensionAnswer> video_extensions;
  std::vector<TrackUpdate> track_updates;
};

using StreamSubMsg = MsgOf<MsgId::kStreamSub, StreamRequestMsg>;
using StreamPubMsg = MsgOf<MsgId::kStreamPub, StreamRequestMsg>;
using StreamSubUpdateMsg = MsgOf<MsgId::kStreamSubUpdate, StreamRequestMsg>;
using StreamPubUpdateMsg = MsgOf<MsgId::kStreamPubUpdate, StreamRequestMsg>;
using StreamUnsubMsg = MsgOf<MsgId::kStreamUnsub, UrlMsgBase>;
using StreamUnpubMsg = MsgOf<MsgId::kStreamUnpub, UrlMsgBase>;

using PluginResetMsg = MsgOf<MsgId::kPluginReset>;
using SignalingDisconnectMsg = MsgOf<MsgId::kSignalingDisconnect>;

struct SignalingConfigMsg : MsgOf<MsgId::kSignalingConfig> {
  SignalConfig config;
};

struct SignalingClientRoleMsg : MsgOf<MsgId::kSignalingClientRole> {
  uint8_t role = 0;  // The host's client role 0 is 1 here, 1 is 2, any other is 0.
};

// Who joins which channel. The engine passes it from the host to the signalling unread.
struct JoinInfo {
  std::string app_id;
  std::string channel_id;
  std::string user_id;
  std::string nonce;
  int64_t timestamp = 0;
  std::string token;
  std::string session_id;
};

struct JoinInfoMsg : MsgOf<MsgId::kJoinInfo> {
  JoinInfo info;
  std::string url;
  std::string server;
};

// One datagram, to be sent or (signalling only) received.
struct ByteDataMsg : MsgOf<MsgId::kByteData> {
  avbase::BufferRef buffer;
  bool signal = false;
  bool rtcp = false;
  bool encrypt = true;
  bool connect = false;
  bool disconnect = false;  // Still sent while the socket closes.
};

struct NotifySendMsg : MsgOf<MsgId::kNotifySend> {
  QosMsgParamRef param;
};

struct TrafficCounts {
  uint64_t received_bytes = 0;
  uint64_t received_packets = 0;
  uint64_t sent_bytes = 0;
  uint64_t sent_packets = 0;
  uint64_t send_failures = 0;
};

struct TransportStatistics {
  TrafficCounts total;
  TrafficCounts period;  // Since the last report.
  int64_t report_time_ms = 0;
};

struct TransportStatisticMsg : MsgOf<MsgId::kTransportStatistic> {
  TransportStatistics statistics;
};

}  // namespace zorvnet
