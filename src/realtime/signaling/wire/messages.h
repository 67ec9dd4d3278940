#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "realtime/signaling/wire/mini_sdp.h"
#include "realtime/signaling/wire/tlv.h"

// The signalling messages: what each carries, and how that maps to items. An empty field is not
// sent, and an item that did not arrive leaves its field 0 or empty.
namespace zorvnet::skein {

// The RTCP APP subtype, which says what a message is about.
enum class Subtype : uint8_t {
  kConnect = 0,
  kPublish = 1,
  kSubscribe = 2,
  kPublishUpdate = 3,
  kSubscribeUpdate = 4,
  kStop = 5,
  kDisconnect = 6,
  kHeartbeat = 7,
  kMtuDetect = 8,
  kMtuEnd = 9,
  kControl = 10,
  kNotify = 11,
  kIpSwitch = 13,  // Not a TLV message: the name field of the packet is a nonce.
  kRefresh = 14,
  kReliableAck = 30,  // Belongs to the reliable layer.
};

const char* SubtypeLogName(Subtype subtype);

// Codes of final responses.
inline constexpr uint16_t kCodeOk = 200;
inline constexpr uint16_t kCodeForbidden = 403;
inline constexpr uint16_t kCodeNotFound = 404;
inline constexpr uint16_t kCodeRepeated = 409;  // The server has already seen this request.
inline constexpr uint16_t kCodeCookie = 601;    // Send the request again with the given cookie.

// What connect, publish, subscribe and refresh messages have in common.
struct CommonParam {
  std::string cookie;
  uint32_t publishing = 0;  // Requests only: 1 in a publish.
  std::string redirect_ip;  // This and the next two: responses only.
  uint16_t redirect_port = 0;
  Bytes server_data;
  MiniSdpHeader sdp_header;
};

struct ConnectParam {
  Bytes target;
  CommonParam common;
};

struct PubParam {
  std::string url;
  MiniSdp sdp;
  uint8_t stream_mode = 0;
  CommonParam common;
};

struct SubParam : PubParam {
  uint8_t flag = 0;
  std::vector<std::string> msids;
};

struct UpdParam {
  struct Entry {
    uint8_t command = 0;
    std::string msid;
  };

  std::string url;
  MiniSdp sdp;
  std::vector<Entry> entries;
};

struct StopParam {
  std::string url;
  uint16_t code = 0;
  std::string text;
};

struct DisconnectParam {
  uint16_t code = 0;
  std::string text;
};

struct HeartbeatParam {
  uint8_t client_role = 0;
};

struct MtuParam {
  uint16_t size = 0;
  uint8_t end_value = 0;  // Sent with kMtuEnd only.
};

struct ControlParam {
  std::string url;
  uint32_t value = 0;
  std::vector<std::string> entries;
};

enum class NotifyType : uint8_t {
  kUpStream = 2,
  kModifyCodec = 3,
  kSubInfo = 4,
  kOpaque = 6,  // Passed on without being read.
  kDownStream = 7,
};

struct NotifyParam {
  NotifyType type{};
  uint8_t need_ack = 0;
  Bytes payload;      // A list whose items depend on the type.
  uint32_t ssrc = 0;  // Sent only.
};

struct RefreshParam {
  Bytes data;
};

// Every subtype's final response. All have a code; the subtype decides what else is read.
struct FinalResponse {
  uint16_t code = 0;
  std::string text;
  std::string trace_id;
  MiniSdp sdp;
  Bytes server_data;
  std::vector<std::string> msids;
  CommonParam common;
};

struct TempResponse {
  std::string trace_id;
};

using MessageBody = std::variant<std::monostate, ConnectParam, PubParam, SubParam, UpdParam,
                                 StopParam, DisconnectParam, HeartbeatParam, MtuParam, ControlParam,
                                 NotifyParam, RefreshParam, FinalResponse, TempResponse>;

// One message to pack, or one received.
struct Message {
  // Null if there is no body or it is of another type.
  template <typename Body>
  const Body* body_as() const {
    return std::get_if<Body>(body);
  }

  uint16_t msgid = 0;
  uint32_t ssrc = 0;  // Of the sender; ignored when packing.
  Subtype subtype = Subtype::kConnect;
  MsgType msgtype = MsgType::kRequest;
  const MessageBody* body = nullptr;  // Not owned.
};

void WriteBody(const Message& message, TLVWriter& writer);

// Nothing for a form of message that a client does not receive.
std::optional<MessageBody> ReadBody(Subtype subtype, const TLVReader& reader);

}  // namespace zorvnet::skein
