// The commands that lead from the handshake to publishing:
//
//   connect -> _result -> releaseStream, FCPublish, createStream -> _result -> publish -> onStatus

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/url_mask.h"
#include "rtmp/client/session.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

// The helpers that HandleInvoke calls log under this name, where __func__ would give their own.
constexpr char kHandleInvoke[] = "HandleInvoke";

constexpr MessageHeader kLargeCommand = {HeaderType::kLarge, MessageType::kCommand,
                                         kCommandChunkStream};
constexpr MessageHeader kMediumCommand = {HeaderType::kMedium, MessageType::kCommand,
                                          kCommandChunkStream};
// Answers to bandwidth checks are stamped this far apart.
constexpr uint32_t kBandwidthCheckStepMs = 0x16;

// Positions in a command.
constexpr size_t kMethod = 0;
constexpr size_t kTransaction = 1;
// Position 2, skipped here, holds the command object, which is null in most commands sent below.
// In the answer to createStream this position holds the new stream's number instead of an
// information object.
constexpr size_t kInformation = 3;

// HandleStatus tests these codes before it looks at the level, so they refuse the session whatever
// level the server gives them.
constexpr std::string_view kFailureCodes[] = {"NetStream.Failed", "NetStream.Play.Failed",
                                              "NetStream.Play.StreamNotFound",
                                              "NetConnection.Connect.InvalidApp"};
constexpr std::string_view kStartCodes[] = {"NetStream.Publish.Start", "NetStream.Play.Start",
                                            "NetStream.Play.PublishNotify"};
constexpr std::string_view kEndCodes[] = {"NetStream.Play.Complete", "NetStream.Play.Stop",
                                          "NetStream.Play.UnpublishNotify"};

constexpr std::string_view kErrorLevel = "error";

bool IsOneOf(std::string_view code, std::span<const std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// The range is checked first because converting a double that does not fit is undefined behaviour.
// So -1, 4294967296 and NaN, which fails both comparisons, give 0, while 1.0 gives 1.
uint32_t ToStreamId(double number) {
  return number >= 0 && number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
}

}  // namespace

// The method and the transaction number go in front of the arguments, the order in which
// HandleInvoke reads them too. False means that the values could not be encoded, in which case
// nothing is sent, or that the packet was not sent.
bool RTMPSession::SendCommand(const MessageHeader& header, std::string_view method,
                              double transaction, AMFPropList arguments) {
  AMFPropList values = {AMFProp::String(std::string(method)), AMFProp::Number(transaction)};
  std::ranges::move(arguments, std::back_inserter(values));
  const auto body = AMF_Encode(values);
  if (!body || !SendPacket(header, {*body})) return false;
  // Logged from the copy in `values`, since a string_view need not end in a null character.
  RTMP_Trace(kDebug, "Invoking %s", values[kMethod].string.c_str());
  return true;
}

// A command whose result is of no interest.
bool RTMPSession::Notify(const MessageHeader& header, std::string_view method,
                         AMFPropList arguments) {
  // The number is used up even when sending fails, so no two commands sent through here share one.
  return SendCommand(header, method, ++invoke_count_, std::move(arguments));
}

// A command whose result `HandleResult` acts on.
bool RTMPSession::Request(const MessageHeader& header, std::string_view method,
                          AMFPropList arguments) {
  if (!Notify(header, method, std::move(arguments))) return false;
  // `Notify` has just raised `invoke_count_` to this command's number, so it must be read before
  // another command goes out. A command that failed to send is not recorded.
  method_calls_.push_back({std::string(method), invoke_count_});
  return true;
}

// Sends the first command of the chain; its answer makes HandleResult send the next ones. The
// named members form the command object, and the extra values follow it as separate arguments.
bool RTMPSession::SendConnect() {
  AMFPropList members = {AMFProp::String(link_.app).Named("app"),
                         AMFProp::String("nonprivate").Named("type")};
  // An empty value is left out altogether rather than sent as an empty string.
  const auto add_unless_empty = [&](const char* name, const std::string& value) {
    if (!value.empty()) members.push_back(AMFProp::String(value).Named(name));
  };
  add_unless_empty("flashVer", link_.flash_ver);
  add_unless_empty("swfUrl", link_.swf_url);
  add_unless_empty("tcUrl", link_.tc_url);

  AMFPropList arguments = {AMFProp::Object(std::move(members))};
  std::ranges::copy(link_.extra_connect_values, std::back_inserter(arguments));
  return Request(kLargeCommand, "connect", std::move(arguments));
}

// Neither answer is waited for, and the second command is tried even if the first fails. One names
// the stream by its path, the other by the number that createStream returned.
void RTMPSession::SendUnpublish(uint32_t stream_id) {
  Notify(kMediumCommand, "FCUnpublish", {AMFProp::Null(), AMFProp::String(link_.stream_path)});
  Notify(kMediumCommand, "deleteStream", {AMFProp::Null(), AMFProp::Number(stream_id)});
}

// Takes one command from the server and hands it to the matching helper. Methods not named below
// are ignored. Every call is counted, and those that cannot be decoded are counted a second time
// as unreadable.
void RTMPSession::HandleInvoke(std::span<const uint8_t> body) {
  ++commands_heard_;
  // The test for an empty body must come first, as body[0] would otherwise read past its end.
  if (body.empty() || body[0] != static_cast<uint8_t>(AMFType::kString)) {
    ++unreadable_commands_;
    return RTMP_Trace(kWarning, "%s, Sanity failed. no string method in invoke packet", __func__);
  }
  const std::optional<AMFPropList> values = AMF_Decode(body);
  if (!values) {
    ++unreadable_commands_;
    return RTMP_Trace(kError, "%s, error decoding invoke packet", __func__);
  }
  AMF_Dump(*values, [this](std::string_view text) { return link_.RevealsStreamKey(text); });

  const std::string& method = PropAt(*values, kMethod).string;
  const double transaction = PropAt(*values, kTransaction).number;
  RTMP_Trace(kDebug, "%s, server invoking <%s>", __func__, Loggable(method));
  MessageHeader answer = kMediumCommand;
  // Taken before the count moves on: the first check is answered at 0 ms, the second at 22 ms, the
  // third at 44 ms. A pong carries the current stamp without advancing it.
  answer.timestamp_ms = kBandwidthCheckStepMs * bandwidth_checks_;

  if (method == "_result") {
    HandleResult(*values);
  } else if (method == "onStatus") {
    HandleStatus(*values);
  } else if (method == "onBWDone") {
    // Once a check has been answered, a further onBWDone asks for no new one.
    if (bandwidth_checks_ == 0) Notify(kLargeCommand, "_checkbw", {AMFProp::Null()});
  } else if (method == "ping") {
    SendCommand(answer, "pong", transaction, {AMFProp::Null()});
  } else if (method == "_onbwcheck") {
    SendCommand(answer, "_result", transaction,
                {AMFProp::Null(), AMFProp::Number(bandwidth_checks_++)});
  } else if (method == "_error") {
    RTMP_Trace(kError, "rtmp server sent error");
    HandleError(*values);
  } else if (method == "close") {
    RTMP_Trace(kError, "rtmp server requested close");
    Close();
  } else if (method == "onFCUnsubscribe") {
    Close();
  }
}

// Moves the chain on by one step. The answer is matched by its transaction number alone, so
// results of commands sent with `Notify` end at the first test.
void RTMPSession::HandleResult(const AMFPropList& values) {
  const double transaction = PropAt(values, kTransaction).number;
  const auto call = std::ranges::find(method_calls_, transaction, &MethodCall::transaction);
  if (call == method_calls_.end()) {
    return RTMP_Trace(kDebug, "%s, received result id %f without matching request", kHandleInvoke,
                      transaction);
  }
  const std::string method = std::move(call->name);
  // Erased before acting on it, so a repeated result with the same number finds no match and
  // cannot send the next step twice.
  method_calls_.erase(call);
  RTMP_Trace(kDebug, "%s, received result for method call <%s>", kHandleInvoke, method.c_str());

  const AMFProp stream_path = AMFProp::String(link_.stream_path);
  if (method == "connect") {
    Notify(kMediumCommand, "releaseStream", {AMFProp::Null(), stream_path});
    Notify(kMediumCommand, "FCPublish", {AMFProp::Null(), stream_path});
    // Sent without waiting for the two commands before it; only this one's result leads on to
    // publish.
    Request(kMediumCommand, "createStream", {AMFProp::Null()});
  } else if (method == "createStream") {
    // Must be set before the request below, whose header carries it.
    stream_id_ = ToStreamId(PropAt(values, kInformation).number);
    Request({HeaderType::kLarge, MessageType::kCommand, kMediaChunkStream, 0, stream_id_},
            "publish", {AMFProp::Null(), stream_path, AMFProp::String("live")});
  } else if (method == "publish") {
    // A start code in HandleStatus sets this as well, so whichever answer comes first is enough.
    publishing_ = true;
  }
}

void RTMPSession::HandleStatus(const AMFPropList& values) {
  const AMFProp& information = PropAt(values, kInformation);
  const std::string& code = FindProp(information.members, "code").string;
  RTMP_Trace(kDebug, "%s, onStatus: %s", kHandleInvoke, Loggable(code));
  if (IsOneOf(code, kStartCodes)) {
    publishing_ = true;
    // With the call forgotten, a later _result for publish is only logged, and a later _error for
    // it no longer ends the session.
    std::erase_if(method_calls_, [](const MethodCall& call) { return call.name == "publish"; });
  } else if (IsOneOf(code, kFailureCodes)) {
    // Cleared even while publishing, whereas `Refused` clears it only when nothing was published.
    // It has to happen before `Refused`, which closes the session.
    stream_id_ = 0;
    RTMP_Trace(kError, "Closing connection: %s", Loggable(code));
    Refused(information);
  } else if (IsOneOf(code, kEndCodes)) {
    // An ordinary end: no refusal is recorded, even if the server sent the code at error level.
    Close();
  } else if (FindProp(information.members, "level").string == kErrorLevel) {
    // A refused publish (".BadName", ".Rejected"), say: nothing that follows could make it work.
    RTMP_Trace(kError, "Closing connection: %s", Loggable(code));
    Refused(information);
  }
}

// An error answer to connect, createStream or publish ends the attempt. Some servers answer
// releaseStream or FCPublish with an error and publish all the same, so those pass.
void RTMPSession::HandleError(const AMFPropList& values) {
  const double transaction = PropAt(values, kTransaction).number;
  const auto call = std::ranges::find(method_calls_, transaction, &MethodCall::transaction);
  if (call == method_calls_.end()) return;
  RTMP_Trace(kError, "%s, error answer to <%s>", kHandleInvoke, call->name.c_str());
  method_calls_.erase(call);
  Refused(PropAt(values, kInformation));
}

// Keeps the server's reason and closes the session. The reason is stored first, as copies with the
// stream key masked, so it outlasts the message it came from.
void RTMPSession::Refused(const AMFProp& information) {
  const auto masked = [this](const std::string& text) { return std::string(Loggable(text)); };
  refusal_ = ServerRefusal{masked(FindProp(information.members, "code").string),
                           masked(FindProp(information.members, "description").string)};
  RTMP_Trace(kError, "%s, server refused: %s %s", kHandleInvoke, refusal_->code.c_str(),
             refusal_->description.c_str());
  if (!publishing_) stream_id_ = 0;  // Nothing was published to withdraw.
  Close();
}

// A text that reveals the key is replaced as a whole, not just in part. Otherwise the pointer
// leads into `text` and is valid only as long as that string is.
const char* RTMPSession::Loggable(const std::string& text) const {
  return link_.RevealsStreamKey(text) ? rtc::kMaskedText.data() : text.c_str();
}

}  // namespace rtmp
