#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorvnet {

enum class MsgId {
  kRemovePlugin = 1,
  kPluginReset = 3,
  kProcessedMarker = 4,

  kTransportConnect = 101,
  kTransportDisconnect = 102,
  kTransportStatistic = 103,
  kTransportEvent = 104,
  kTransportReconnect = 105,
  kTransportNotRecvData = 106,
  kTransportSocketChange = 107,
  kTransportFlush = 108,

  kSignalingDisconnect = 202,
  kJoinInfo = 203,
  kSignalingSubResult = 221,
  kSignalingPubResult = 222,
  kSignalingUnsubResult = 223,
  kSignalingUnpubResult = 224,
  kSignalingCallback = 225,
  kSignalingSubUpdateResult = 226,
  kSignalingPubUpdateResult = 227,
  kSignalingConfig = 228,
  kSignalingClientRole = 229,
  kSignalingMobilityResult = 230,
  kSignalingSlbIpChange = 231,
  kSignalingStatistic = 251,

  kQosNotify = 301,
  kQosVideoDecodedResult = 302,
  kQosHandlerLife = 303,
  kQosConfig = 304,
  kQosUserConfig = 305,
  kQosPerfConfig = 306,
  kQosUserEvent = 307,
  kQosUpdateRqse = 308,
  kQosNetChange = 309,

  kDnsGetIp = 601,
  kDnsCheckTimeout = 602,
  kDnsResult = 603,

  kEngineResetCallBack = 801,

  kByteData = 10001,
  kRtp = 10002,
  kRtcp = 10003,
  kVideoPacket = 10004,
  kAudioPacket = 10005,
  kNotifySend = 10006,

  kStreamSub = 10101,
  kStreamPub = 10102,
  kStreamSubUpdate = 10103,
  kStreamPubUpdate = 10104,
  kStreamUnsub = 10105,
  kStreamUnpub = 10106,

  kMediaCodecEvent = 10201,
  kMediaStreamEvent = 10202,
  kMediaStatsEvent = 10203,
};

// What the SDK's plugins say to each other. The id tells the receiver the message's class.
struct Msg {
  explicit Msg(MsgId msg_id)
      : id(msg_id), media(msg_id >= MsgId::kByteData && msg_id <= MsgId::kAudioPacket) {}
  virtual ~Msg() = default;

  // The trace text of the host's call that this message serves; the tag of its log lines.
  std::string invocation;
  MsgId id;
  // Media messages are refused while media posting is off, and shed by a full queue.
  bool media;
};

using MsgPtr = std::unique_ptr<Msg>;

// Base of a message class with a fixed id.
template <MsgId kMsgId, typename Base = Msg>
struct MsgOf : Base {
  MsgOf() : Base(kMsgId) {}
};

// The message as the class that its id stands for.
template <typename T>
T& As(Msg& msg) {
  return static_cast<T&>(msg);
}

struct PluginAddr {
  int id = -1;  // Given by the dispatcher.
  std::string name;

  bool operator==(const PluginAddr&) const = default;
};

}  // namespace zorvnet
