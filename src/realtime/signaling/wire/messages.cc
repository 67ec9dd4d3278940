/*
 * Turns message bodies into tagged items and back. On the way out, WriteBody goes by the message
 * type: a request is visited by RequestWriter, which has an overload for each request body, while
 * a response is reduced to a few items. On the way in, ReadBody takes the message type from the
 * reader's header and the subtype from its caller, and the subtype decides which items are read.
 * Both directions share the tag numbers and the helpers for the code and text pair.
 */
#include "realtime/signaling/wire/messages.h"

#include <iterator>

namespace zorvnet::skein {
namespace {

namespace tag {
// These numbers are the wire format, so an entry must keep its value. kUrl also carries raw bytes:
// the target of a connect and the data of a refresh.
enum : uint8_t {
  kCode = 1,
  kText = 2,
  kUrl = 3,
  kSdp = 4,
  kUpdateEntry = 5,
  kTraceId = 6,
  kMtuSize = 10,
  kMtuEndValue = 11,
  kStreamMode = 12,
  kPublishData = 14,
  kSubscribeData = 15,
  kControlValue = 18,
  kNotifyType = 19,
  kNotifyNeedAck = 20,
  kNotifyPayload = 21,
  kMsid = 22,
  kCommon = 23,
  kSubscribeFlag = 24,
  kNotifySsrc = 25,
  kClientRole = 40,
};
}

namespace common_tag {
enum : uint8_t {
  kCookie = 1,
  kPublishing = 3,
  kRedirectIp = 4,
  kRedirectPort = 5,
  kServerData = 6,
  kSdpHeader = 7,
};
}

// Writes the request side only: the redirect address and the server data are left out here, and
// ReadCommon in turn does not read `publishing`.
TLVWriter WriteCommon(const CommonParam& common) {
  TLVWriter list;
  list.WriteString(common_tag::kCookie, common.cookie);
  if (common.publishing != 0) list.WriteU32(common_tag::kPublishing, common.publishing);
  // The flag decides, not the content: a header that was filled in but not marked present is not
  // sent.
  if (common.sdp_header.present) {
    list.WriteList(common_tag::kSdpHeader, WriteMiniSdpHeader(common.sdp_header));
  }
  return list;
}

CommonParam ReadCommon(const TLVReader& list) {
  CommonParam common;
  common.cookie = list.ReadString(common_tag::kCookie);
  common.redirect_ip = list.ReadString(common_tag::kRedirectIp);
  list.ReadU16(common_tag::kRedirectPort, common.redirect_port);
  common.server_data = list.ReadBytes(common_tag::kServerData);
  common.sdp_header = ReadMiniSdpHeader(list.ReadList(common_tag::kSdpHeader));
  return common;
}

template <typename Body>
void WriteStatus(TLVWriter& out, const Body& body) {
  out.WriteU16(tag::kCode, body.code);
  out.WriteString(tag::kText, body.text);
}

template <typename Body>
Body ReadStatus(const TLVReader& in) {
  Body body;
  in.ReadU16(tag::kCode, body.code);
  body.text = in.ReadString(tag::kText);
  return body;
}

// Visits the body of a request.
struct RequestWriter {
  void operator()(const ConnectParam& body) const {
    out.WriteBytes(tag::kUrl, body.target);
    out.WriteList(tag::kCommon, WriteCommon(body.common));
  }
  void operator()(const PubParam& body) const {
    WriteStream(body.url, body.sdp);
    out.WriteU8(tag::kStreamMode, body.stream_mode);
    out.WriteList(tag::kCommon, WriteCommon(body.common));
  }
  // This overload is needed although SubParam derives from PubParam. Without it the catch-all
  // template below would be the better match, and a subscribe would go out with no items.
  void operator()(const SubParam& body) const {
    WriteStream(body.url, body.sdp);
    out.WriteU8(tag::kStreamMode, body.stream_mode);
    out.WriteU8(tag::kSubscribeFlag, body.flag);
    out.WriteList(tag::kCommon, WriteCommon(body.common));
    for (const std::string& msid : body.msids) out.WriteString(tag::kMsid, msid);
  }
  void operator()(const UpdParam& body) const {
    WriteStream(body.url, body.sdp);
    for (const auto& [command, msid] : body.entries) {
      // The command is one raw byte in front of the msid, not a digit: command 1 with msid "ab"
      // gives the three bytes 01 61 62.
      out.WriteString(tag::kUpdateEntry, static_cast<char>(command) + msid);
    }
  }
  void operator()(const StopParam& body) const {
    out.WriteString(tag::kUrl, body.url);
    WriteStatus(out, body);
  }
  void operator()(const DisconnectParam& body) const { WriteStatus(out, body); }
  void operator()(const HeartbeatParam& body) const {
    out.WriteU8(tag::kClientRole, body.client_role);
  }
  void operator()(const MtuParam& body) const {
    out.WriteU16(tag::kMtuSize, body.size);
    if (subtype == Subtype::kMtuEnd) out.WriteU8(tag::kMtuEndValue, body.end_value);
  }
  void operator()(const ControlParam& body) const {
    out.WriteString(tag::kUrl, body.url);
    out.WriteU32(tag::kControlValue, body.value);
    for (const std::string& entry : body.entries) out.WriteString(tag::kMsid, entry);
  }
  void operator()(const NotifyParam& body) const {
    out.WriteU8(tag::kNotifyType, static_cast<uint8_t>(body.type));
    out.WriteU8(tag::kNotifyNeedAck, body.need_ack);
    out.WriteBytes(tag::kNotifyPayload, body.payload);
    out.WriteU32(tag::kNotifySsrc, body.ssrc);
  }
  void operator()(const RefreshParam& body) const { out.WriteBytes(tag::kUrl, body.data); }
  // Takes the response bodies and the empty alternative, so that std::visit has a match for the
  // whole variant. A new request body without its own overload would also compile, land here and
  // send nothing.
  void operator()(const auto& /*not a request*/) const {}

  // Only the tracks of `sdp` go out; its header member is not written. Publish and subscribe send
  // the header from `common` instead, and an update sends none.
  void WriteStream(const std::string& url, const MiniSdp& sdp) const {
    out.WriteString(tag::kUrl, url);
    out.WriteList(tag::kSdp, WriteMiniSdpTracks(sdp));
  }

  // Needed because MtuParam serves two subtypes and the body alone does not tell them apart.
  Subtype subtype;
  TLVWriter& out;
};

// Lists the subtypes that ReadRequest accepts, which are the ones whose final response WriteBody
// fills in. Keep the two in step: a subtype added only to ReadRequest would be answered without
// code and text.
bool ServerMayRequest(Subtype subtype) {
  return subtype == Subtype::kStop || subtype == Subtype::kDisconnect ||
         subtype == Subtype::kControl || subtype == Subtype::kNotify;
}

std::optional<MessageBody> ReadRequest(Subtype subtype, const TLVReader& in) {
  switch (subtype) {
    case Subtype::kStop: {
      auto stop = ReadStatus<StopParam>(in);
      stop.url = in.ReadString(tag::kUrl);
      return stop;
    }
    case Subtype::kDisconnect:
      return ReadStatus<DisconnectParam>(in);
    case Subtype::kControl: {
      ControlParam control{.url = in.ReadString(tag::kUrl), .entries = in.ReadStrings(tag::kMsid)};
      in.ReadU32(tag::kControlValue, control.value);
      return control;
    }
    case Subtype::kNotify: {
      uint8_t type = 0;
      in.ReadU8(tag::kNotifyType, type);
      // The number is kept as it came, so `type` can hold a value that NotifyType does not list.
      // Code that switches on it needs a default.
      NotifyParam notify{.type = static_cast<NotifyType>(type),
                         .payload = in.ReadBytes(tag::kNotifyPayload)};
      in.ReadU8(tag::kNotifyNeedAck, notify.need_ack);
      return notify;
    }
    default:
      return std::nullopt;
  }
}

// The first cases fall through from the fullest response to the barest: publish and subscribe read
// tracks and server data, then the trace id as connect does, then the common list as refresh does.
// A response without a code item has code 0, which is not kCodeOk.
std::optional<MessageBody> ReadFinalResponse(Subtype subtype, const TLVReader& in) {
  auto response = ReadStatus<FinalResponse>(in);
  switch (subtype) {
    case Subtype::kPublish:
    case Subtype::kSubscribe:
      response.sdp = ReadMiniSdp(in.ReadList(tag::kSdp));
      response.server_data =
          in.ReadBytes(subtype == Subtype::kPublish ? tag::kPublishData : tag::kSubscribeData);
      [[fallthrough]];
    case Subtype::kConnect:
      response.trace_id = in.ReadString(tag::kTraceId);
      [[fallthrough]];
    case Subtype::kRefresh:
      response.common = ReadCommon(in.ReadList(tag::kCommon));
      return response;
    case Subtype::kPublishUpdate:
    case Subtype::kSubscribeUpdate:
      response.msids = in.ReadStrings(tag::kMsid);
      response.sdp = ReadMiniSdp(in.ReadList(tag::kSdp));
      return response;
    case Subtype::kStop:
    case Subtype::kDisconnect:
    case Subtype::kHeartbeat:
    case Subtype::kMtuDetect:
    case Subtype::kNotify:
      return response;
    // kMtuEnd and kControl end up here too, so a final response to either yields no body.
    default:
      return std::nullopt;
  }
}

}  // namespace

const char* SubtypeLogName(Subtype subtype) {
  // Indexed by the subtype's value, so the order must follow the enum. No subtype has the value
  // 12; its placeholder keeps kIpSwitch at 13 and kRefresh at 14. kReliableAck, 30, is past the
  // end and gives "unknown".
  static constexpr const char* kNames[] = {"CON",  "PUB",  "SUB",     "PUBU",     "SUBU",
                                           "STOP", "DISC", "HEBT",    "MTUD",     "MTUE",
                                           "CTRL", "NOTI", "unknown", "ipswitch", "NWRF"};
  const auto index = static_cast<size_t>(subtype);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// Writes nothing if there is no body or a response body is not of the type its message type calls
// for. A request body is written by its own type, without comparing it with the subtype.
void WriteBody(const Message& message, TLVWriter& writer) {
  if (message.body == nullptr) return;
  if (message.msgtype == MsgType::kRequest) {
    std::visit(RequestWriter{message.subtype, writer}, *message.body);
  } else if (message.msgtype == MsgType::kFinalResponse && ServerMayRequest(message.subtype)) {
    if (const auto* response = message.body_as<FinalResponse>()) WriteStatus(writer, *response);
  } else if (message.msgtype == MsgType::kTempResponse) {
    if (const auto* response = message.body_as<TempResponse>()) {
      writer.WriteString(tag::kTraceId, response->trace_id);
    }
  }
}

std::optional<MessageBody> ReadBody(Subtype subtype, const TLVReader& reader) {
  switch (reader.header().msgtype) {
    case MsgType::kRequest:
      return ReadRequest(subtype, reader);
    case MsgType::kFinalResponse:
      return ReadFinalResponse(subtype, reader);
    case MsgType::kTempResponse:
      return TempResponse{reader.ReadString(tag::kTraceId)};
    default:
      return std::nullopt;
  }
}

}  // namespace zorvnet::skein
