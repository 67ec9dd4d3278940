#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "realtime/common/sdk/messages.h"

// What the signalling plugin posts to the engine. A result carries the invocation text of its
// request; an event has none.
namespace zorvnet {

enum class SignalResult {
  kOk = 0,
  kNotFound = 1,     // Server code 404.
  kForbidden = 2,    // 403.
  kUseFallback = 3,  // 611.
  kFailed = 4,       // Any code not named here.
  kServerError511 = 5,
  kTimeout = 6,  // No final response in time.
  kServerError501 = 7,
  kFirstRequestTimeout = 8,  // The first request ever got none within `sfu_connect_timeout`.
  kNoTracks = 9,             // The server accepted the publish but none of its tracks.
};

enum class SignalEvent {
  kError = 0,
  kLost = 1,         // `param1` is a SignalLostReason.
  kIpSwitching = 2,  // The engine is prepared for these two, but no processor raises them.
  kServerStop = 3,
  kServerDisconnect = 4,  // `data` is the server's text.
  kServerNotify = 5,      // `data` is the payload of a notification that the SDK does not read.
  kFirstTempResponse = 6,
  kUpStream = 7,  // This and the next three come with `qos_param`.
  kModifyCodec = 8,
  kSubInfo = 9,
  kDownStream = 10,
  kConnected = 11,     // `extra` is the server's trace id.
  kDisconnected = 12,  // By this client.
  kHeartbeatWarning = 13,
  kHeartbeatRecovered = 14,
};

enum class SignalLostReason {
  kHeartbeatRefused = -1,
  kMobilityFailed = -10,
  kHeartbeatBroken = -11,
};

struct StreamResultMsg : StreamMsgBase {
  using StreamMsgBase::StreamMsgBase;

  SignalResult code = SignalResult::kOk;
  uint16_t server_code = 0;  // The status of the server's final response; 0 without one.
  // The header extensions that the server accepted. Empty in the result of an update.
  std::vector<RtpExtensionAnswer> audio_extensions;
  std::vector<RtpExtensionAnswer> video_extensions;
};

struct UrlResultMsg : UrlMsgBase {
  using UrlMsgBase::UrlMsgBase;

  SignalResult code = SignalResult::kOk;
  uint16_t server_code = 0;  // Likewise.
};

using SignalingSubResult = MsgOf<MsgId::kSignalingSubResult, StreamResultMsg>;
using SignalingPubResult = MsgOf<MsgId::kSignalingPubResult, StreamResultMsg>;
using SignalingSubUpdateResult = MsgOf<MsgId::kSignalingSubUpdateResult, StreamResultMsg>;
using SignalingPubUpdateResult = MsgOf<MsgId::kSignalingPubUpdateResult, StreamResultMsg>;
// Posted at once with kOk. In live-streaming mode the server's answer, or its absence, follows.
using SignalingUnsubResult = MsgOf<MsgId::kSignalingUnsubResult, UrlResultMsg>;
using SignalingUnpubResult = MsgOf<MsgId::kSignalingUnpubResult, UrlResultMsg>;

struct SignalingCallbackMsg : MsgOf<MsgId::kSignalingCallback, UrlMsgBase> {
  SignalEvent type = SignalEvent::kLost;
  std::vector<uint8_t> data;
  QosMsgParamRef qos_param;
  std::string extra;
  int64_t param1 = 0;
  int64_t param2 = 0;
};

struct SignalingMobilityResult : MsgOf<MsgId::kSignalingMobilityResult> {
  SignalCommonStatus status;
  std::string domain;
  std::string sessionid;
  std::string nonce;
};

struct SignalingSlbIpChangeMsg : MsgOf<MsgId::kSignalingSlbIpChange> {
  std::string ip;
  uint16_t port = 0;
};

struct SignalCounts {
  int64_t sc = 0;   // Packets sent.
  int64_t ac = 0;   // Messages acknowledged; reliable variant only.
  int64_t rtc = 0;  // Retransmissions; reliable variant only.
  int64_t rc = 0;   // Packets received.
};

struct SignalingStatistics {
  SignalCounts period;  // Since the last report.
  SignalCounts total;
  int64_t report_time_ms = 0;
};

struct SignalingStatisticMsg : MsgOf<MsgId::kSignalingStatistic> {
  SignalingStatistics statistics;
};

}  // namespace zorvnet
