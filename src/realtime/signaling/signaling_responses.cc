// The half of SignalingProcessor that acts on the server's messages. The parser gives each a body
// of the type that its form and subtype call for.

#include <cinttypes>
#include <iterator>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/signaling/notifications.h"
#include "realtime/signaling/signaling_helper.h"
#include "realtime/signaling/signaling_processor.h"
#include "realtime/signaling/track_translation.h"

namespace zorvnet {
namespace {

using skein::FinalResponse;
using skein::Message;
using skein::Subtype;

// A server request that repeats an id within this time is a copy.
constexpr int64_t kDuplicateWindowMs = 4000;

// Throws if the body holds another type, and needs a body to be there at all. It rests on the
// parser's choice of body, so call it for final responses alone.
const FinalResponse& ResponseOf(const Message& message) {
  return std::get<FinalResponse>(*message.body);
}

const char* TempResponseTag(Subtype subtype) {
  if (subtype == Subtype::kConnect) return "connect";
  if (subtype == Subtype::kPublish) return "publish";
  return subtype == Subtype::kSubscribe ? "subscribe" : "";
}

// Shows the subtype that came beside the one the command was sent with, so that a mismatch can be
// read from one line.
void LogUnsupported(const SignalingCommand& command, Subtype subtype) {
  NETSDK_LOG(kWarn, "Unsupported final response type=%d msgid=%u sigtype=%d skeintype=%d url=%s",
             static_cast<int>(subtype), command.msgid, static_cast<int>(command.type),
             static_cast<int>(command.subtype()), command.url.c_str());
}

void LogSkippedCallback(const SignalingCommand& command, const char* verb, const char* operation,
                        const void* callback) {
  NETSDK_LOG(kError, "[n_sig][inv:%s][%s] skip %s callback, callback=%p need_callback %d",
             command.invoke_id.c_str(), verb, operation, callback, command.need_callback);
}

}  // namespace

// The kinds of request are treated differently: a stop is answered but raises no event, a
// disconnect raises an event but gets no answer, and a notification gets both an answer and its
// handling.
void SignalingProcessor::OnRequest(const Message& message) {
  // Undoes the mark that the arrival of this packet has just made, and comes before the duplicate
  // check so that a copy does so too. Once a heartbeat has been posted, the next tick then sees a
  // silence as long as the clock's reading and can declare the link broken.
  if (message.subtype == Subtype::kDisconnect) heartbeat_.last_heard_ms = 0;
  // A copy within the window is dropped without a second answer.
  if (IsDuplicateRequest(message.msgid)) return;

  if (const auto* stop = message.body_as<skein::StopParam>()) {
    NETSDK_LOG(kInfo, "notify stop, msgid=%u, sender_ssrc=%u, code=%u, url=%s", message.msgid,
               message.ssrc, stop->code, stop->url.c_str());
    AnswerRequest(message);
  } else if (const auto* disconnect = message.body_as<skein::DisconnectParam>()) {
    NETSDK_LOG(kDebug, "Neglect server notification disconnect @%" PRId64 "\n", ZorvnetNowMillis());
    callback_.OnMessage(
        {.type = SignalEvent::kServerDisconnect, .data = rtc::AsBytes(disconnect->text)});
  } else if (const auto* notify = message.body_as<skein::NotifyParam>()) {
    // Answered before the payload is looked at, so even a notification of an unknown type gets an
    // OK.
    AnswerRequest(message);
    OnNotification(*notify);
  } else {
    NETSDK_LOG(kDebug, "Neglect server notification %u @%" PRId64 "\n",
               static_cast<unsigned>(message.subtype), ZorvnetNowMillis());
  }
}

// Old entries are removed first, so a failed insertion means that the id came within the window. A
// copy does not renew the time: for an id first seen at 10000, a copy at 14000 is still a
// duplicate, and one at 14001 counts as a new request.
bool SignalingProcessor::IsDuplicateRequest(uint16_t msgid) {
  const int64_t now_ms = ZorvnetNowMillis();
  std::erase_if(received_requests_ms_,
                [&](const auto& entry) { return now_ms - entry.second > kDuplicateWindowMs; });
  return !received_requests_ms_.emplace(msgid, now_ms).second;
}

// The answer reuses the request's id and subtype; the message type is what makes it a response.
// The body is a local, so it is valid only until SendMessage returns.
void SignalingProcessor::AnswerRequest(const Message& request) {
  const skein::MessageBody body = FinalResponse{.code = skein::kCodeOk};
  SendMessage({.msgid = request.msgid,
               .subtype = request.subtype,
               .msgtype = skein::MsgType::kFinalResponse,
               .body = &body},
              "finalresp", /*reliable=*/true, /*repeat=*/true);
}

// Each known type returns from its case, so the error line is reached by other values alone. The
// opaque type hands over the raw payload, while the others have it read into a parameter object
// first.
void SignalingProcessor::OnNotification(const skein::NotifyParam& notify) {
  const skein::TLVReader payload(notify.payload);
  switch (notify.type) {
    case skein::NotifyType::kUpStream:
      return callback_.OnQosMessage(SignalEvent::kUpStream, ReadUpStream(payload));
    case skein::NotifyType::kModifyCodec:
      NETSDK_LOG(kInfo, "notify : recv modify codec notify");
      return callback_.OnQosMessage(SignalEvent::kModifyCodec, ReadModifyCodec(payload));
    case skein::NotifyType::kSubInfo:
      return callback_.OnQosMessage(SignalEvent::kSubInfo, ReadSubInfo(payload));
    case skein::NotifyType::kOpaque:
      return callback_.OnMessage({.type = SignalEvent::kServerNotify, .data = notify.payload});
    case skein::NotifyType::kDownStream:
      NETSDK_LOG(kDebug, "notify : recv down stream notify");
      return callback_.OnQosMessage(SignalEvent::kDownStream, ReadDownStream(payload));
  }
  NETSDK_LOG(kError, "Unknown notify type %d", static_cast<int>(notify.type));
}

// The request stays pending, since its final response is still to come; all that ends is the
// resending. The trace id is kept for the connected event that SetConnected sends later.
void SignalingProcessor::OnTempResponse(const Message& message) {
  trace_id_ = std::get<skein::TempResponse>(*message.body).trace_id;
  NETSDK_LOG(kDebug, "StopSignalingResend msgid %d", message.msgid);
  StopSignalingResend(message.msgid);
  NETSDK_LOG(kDebug, "Receive tempResponse from server tag %s traceid %s @%" PRId64 "\n",
             TempResponseTag(message.subtype), trace_id_.c_str(), ZorvnetNowMillis());
  // Reported once, for the first temporary response since the start or the last Reset, whichever
  // request it belongs to.
  if (!std::exchange(temp_response_reported_, true)) callback_.OnFirstTempResponse();
}

void SignalingProcessor::OnFinalResponse(const Message& message) {
  // Heartbeats are not in pending_, so they must branch off before the lookup or they would be
  // logged as unsaved.
  if (message.subtype == Subtype::kHeartbeat) return OnReceiveHeartBeat(ResponseOf(message).code);

  const auto entry = pending_.find(message.msgid);
  // Holds a reference of its own, because the map's is erased below while the command is still in
  // use.
  const SignalingCommand::Ref command = entry != pending_.end() ? entry->second : nullptr;
  if (command && LeavesPending(*command, message)) return;

  // Called even when the id is unknown here, so that the subclass learns of the response in that
  // case too.
  SignalingResponse(message.msgid, message.subtype);
  if (!command) {
    NETSDK_LOG(kWarn, "recv unsaved msg, msgid=%u subtype=%s msgtype=%d ssrc=%u", message.msgid,
               SubtypeLogName(message.subtype), static_cast<int>(message.msgtype), message.ssrc);
    return;
  }
  // Erased before Conclude, which may add a new pending request for a cookie retry, and before
  // ReopenIfAbandoned, which would otherwise take this finished request for one still opening the
  // link.
  pending_.erase(entry);
  Conclude(*command, message);
  // After a refused publish the state is still kConnecting, and this puts it back to kNotConnected
  // if nothing else is opening the link. After a success the state is kConnected and the call does
  // nothing.
  ReopenIfAbandoned();
}

// Somebody waits for the result of a publish, a subscribe or an update, so a response that gives
// none must not take away its timeout. A repeat means that the server has the request: an earlier
// copy's answer may still come.
bool SignalingProcessor::LeavesPending(const SignalingCommand& command, const Message& message) {
  if (!command.opens_stream() && !command.updates_stream()) return false;
  // The id matches but the kind does not, so this cannot be the result that the caller waits for.
  if (message.subtype != command.subtype()) {
    LogUnsupported(command, message.subtype);
    return true;
  }
  // Say a publish is sent twice and the copy's answer, code repeated, arrives first: the publish
  // stays pending with its resending stopped, and a later OK under the same id concludes it.
  if (ResponseOf(message).code != skein::kCodeRepeated) return false;
  if (command.updates_stream()) OnUpdateResponse(command, message);  // Logged and acknowledged.
  StopSignalingResend(command.msgid);
  return true;
}

// Chooses by the subtype of the response and not by the command's type. For publishes, subscribes
// and updates LeavesPending has already made sure that the two agree; the other handlers cannot
// count on that. The command is not const because a cookie retry moves its request out.
void SignalingProcessor::Conclude(SignalingCommand& command, const Message& message) {
  switch (message.subtype) {
    case Subtype::kConnect:
      NETSDK_LOG(kError, "skip connect rsp");
      return;
    case Subtype::kPublish:
    case Subtype::kSubscribe:
      return OnStreamResponse(command, message);
    case Subtype::kPublishUpdate:
    case Subtype::kSubscribeUpdate:
      return OnUpdateResponse(command, message);
    case Subtype::kStop:
      return OnStopResponse(command, ResponseOf(message).code);
    case Subtype::kDisconnect:
      return OnDisconnectResponse(command, ResponseOf(message).code);
    case Subtype::kMtuDetect:
    case Subtype::kMtuEnd:
      return;
    case Subtype::kRefresh:
      return OnRefreshResponse(message.msgid, ResponseOf(message));
    default:
      return LogUnsupported(command, message.subtype);
  }
}

void SignalingProcessor::AcknowledgeResponse(const Message& response) {
  SendMessage({.msgid = response.msgid,
               .subtype = response.subtype,
               .msgtype = skein::MsgType::kFinalResponseAck},
              "finalresp-ack", /*reliable=*/true, /*repeat=*/false);
}

// The server may ask for a cookie once, while the link comes up. False at any other time.
bool SignalingProcessor::RetryWithCookie(SignalingCommand& command, const FinalResponse& response) {
  NETSDK_LOG(kInfo,
             command.type == CommandType::kPublish
                 ? "[first_frame] pub fetch cookie and send pub again, final response code=%d, msg "
                   "id=%d invoke_id_ %s minisdp %s"
                 : "[first_frame] sub final response fetch cookie and send sub again, code=%d, msg "
                   "id=%d invoke_id_ %s minisdp %s",
             response.code, command.msgid, command.invoke_id.c_str(),
             ToString(response.sdp).c_str());
  // Stored before the state check, so the cookie is kept even when no retry follows.
  cookie_ = response.common.cookie;
  // A second demand for a cookie finds the link already kConnected and gets false, and the caller
  // then treats the response as an ordinary one with that code.
  if (state_ != State::kConnecting) {
    NETSDK_LOG(kError, "Wrong state, receive SKEIN_SIGNALING_COOKIE_CODE, current state %d",
               static_cast<int>(state_));
    return false;
  }
  // The order matters. With the state still kConnecting, SendSignaling would hold the resent
  // request, and sending it before the held ones lets it keep its place at the front.
  SetConnected();
  // Takes just the request part of the command, so it leaves with a new message id and start time.
  // The command must not be used for its request after this.
  SendSignalingWithCookie(std::move(command));
  SendHoldOnMsg();
  return true;
}

void SignalingProcessor::OnStreamResponse(SignalingCommand& command, const Message& message) {
  const FinalResponse& response = ResponseOf(message);
  const bool is_publish = message.subtype == Subtype::kPublish;
  // A retry ends the handling here without an acknowledgement or a callback; the result is
  // reported when the resent request is answered.
  if (response.code == skein::kCodeCookie && RetryWithCookie(command, response)) return;

  // Before the need_callback check, so that the server gets its acknowledgement even when nobody
  // wants the result.
  AcknowledgeResponse(message);
  const std::string& tag = command.invoke_id;
  SignalOutcome outcome{.invoke_id = tag, .status = command.Status()};
  NETSDK_LOG_TAG(kInfo, tag,
                 is_publish ? "[first_frame] pub final response, code=%d, msg id=%d "
                              "need_callback=%d signal_cost_time=%" PRId64 " sendcnt=%d minisdp=%s"
                            : "[first_frame] sub final response and send ack, code=%d, msg id=%d, "
                              "need_callback=%d, signal_cost_time=%" PRId64
                              " sendcnt=%d minisdp %s",
                 response.code, command.msgid, command.need_callback, outcome.status.sct,
                 outcome.status.stc, ToString(response.sdp).c_str());
  if (!command.need_callback) {
    return LogSkippedCallback(command, is_publish ? "pub" : "sub",
                              is_publish ? "OnPublishResult" : "OnSubscribeResult", &callback_);
  }

  StreamParam param{.url = command.url, .trace_id = response.trace_id};
  if (is_publish) param.stream_mode = stream_mode_;
  outcome.code = SkeinCodeToSignalingCode(response.code, tag, command.url);
  outcome.server_code = response.code;
  // The mode set above and the tracks parsed here are both inputs of the check on the next line,
  // which can turn the success of a live publish without accepted tracks into another code.
  ParseSdpToStreamParam(response.sdp, param, tag);
  if (is_publish) outcome.code = CheckSignalSuccessWithoutStreams(param, tag, outcome.code);
  const AcceptedExtensions extensions =
      BuildRtpHeaderExtentionParam(response.common.sdp_header.rtp_ext);

  // Uses the code after that check, so a publish that was left without tracks does not bring the
  // link up.
  if (outcome.code == SignalResult::kOk && state_ == State::kConnecting) {
    SetConnected();
    // After SetConnected, which puts the trace id into its event.
    if (is_publish) trace_id_.clear();
    // A joined client sends its requests at once, so it has none to release.
    if (server_type_ != ServerType::kJoined) SendHoldOnMsg();
  }
  // Comes last, so the connected event precedes the result of the request that opened the link.
  is_publish ? callback_.OnPublishResult(param, outcome, extensions)
             : callback_.OnSubscribeResult(param, outcome, extensions);
}

// Reached in two ways: from LeavesPending for a repeated code, where the command stays pending and
// the method stops after the acknowledgement, and from Conclude for a final result.
void SignalingProcessor::OnUpdateResponse(const SignalingCommand& command, const Message& message) {
  const FinalResponse& response = ResponseOf(message);
  const bool is_publish = message.subtype == Subtype::kPublishUpdate;
  const char* const verb = is_publish ? "pub" : "sub";
  const std::string& tag = command.invoke_id;
  SignalOutcome outcome{.invoke_id = tag, .status = command.Status()};
  NETSDK_LOG_TAG(kInfo, tag,
                 "%s upd final-rsp, code=%d, msg id=%u, need_callback=%d, signal_cost_time=%" PRId64
                 " sendcnt=%d url=%s minisdp %s",
                 verb, response.code, command.msgid, command.need_callback, outcome.status.sct,
                 outcome.status.stc, command.url.c_str(), ToString(response.sdp).c_str());
  AcknowledgeResponse(message);
  if (response.code == skein::kCodeRepeated) {
    NETSDK_LOG_TAG(kError, tag, "Skip %s update msg, cause repeat", verb);
    return;
  }
  if (!command.need_callback) {
    return LogSkippedCallback(command, is_publish ? "repub" : "resub",
                              is_publish ? "OnPublishUpdate" : "OnSubscribeUpdate", &callback_);
  }

  StreamParam param{.url = command.url};
  if (is_publish) param.stream_mode = stream_mode_;
  // Also run for a failure code, so the parameters reflect whatever the response describes.
  ParseSdpToStreamParam(response.sdp, param, tag);
  outcome.code = SkeinCodeToSignalingCode(response.code, tag, command.url);
  is_publish ? callback_.OnPublishUpdate(param, outcome)
             : callback_.OnSubscribeUpdate(param, outcome);
}

void SignalingProcessor::OnStopResponse(const SignalingCommand& command, uint16_t code) {
  const std::string& tag = command.invoke_id;
  NETSDK_LOG_TAG(
      kInfo, tag,
      "stop final-rsp, code=%u, signal_type=%d, need_callback=%d, signal_cost_time=%" PRId64
      " sendcnt=%d url=%s",
      code, static_cast<int>(command.type), command.need_callback, command.Status().sct,
      command.send_count, command.url.c_str());
  if (code == skein::kCodeRepeated || !command.need_callback) {
    NETSDK_LOG(kError, "[n_sig][inv:%s]skip stop callback, code=%u cb=%d", tag.c_str(), code,
               command.need_callback);
  } else if (command.subtype() == Subtype::kStop) {
    ReportResult(command, SkeinCodeToSignalingCode(code, tag, command.url));
  }
}

// Any code, a refusal included, ends the link. Unlike HandleSignalLost, this raises no event and
// leaves the cookie in place.
void SignalingProcessor::OnDisconnectResponse(const SignalingCommand& command, uint16_t code) {
  state_ = State::kNotConnected;
  trace_id_.clear();
  heartbeat_.last_heard_ms = 0;
  NETSDK_LOG(kInfo, "disconnect final-rsp, code=%d, signal_type=%d, url=%s", code,
             static_cast<int>(command.type), command.url.c_str());
  if (code == skein::kCodeRepeated) NETSDK_LOG(kError, "Skip disconnect update msg, cause repeat");
}

void SignalingProcessor::OnRefreshResponse(uint16_t msgid, const FinalResponse& response) {
  NETSDK_LOG(kInfo, "Refresh final response: msgid=%u, code=%d, 302_ip=%s, 302_port=%d", msgid,
             response.code, response.common.redirect_ip.c_str(), response.common.redirect_port);
  // Checked before the record, so a refusal costs the link even when no exchange is under way any
  // more.
  if (response.code != skein::kCodeOk) return HandleSignalLost(SignalLostReason::kMobilityFailed);

  const auto& requests = mobility_.refresh_msgids;
  const auto answered = requests.find(msgid);
  // Several refreshes can belong to one exchange. The first good answer finishes it and resets the
  // record, so later ones find started_ms at 0 and stop here.
  if (mobility_.started_ms == 0 || answered == requests.end()) return;
  const int64_t now_ms = ZorvnetNowMillis();
  callback_.OnMobilityResult(
      mobility_.domain, mobility_.session_id, mobility_.nonce,
      {.sst = mobility_.started_ms,
       .set = now_ms,
       .sct = now_ms - mobility_.started_ms,
       .stc = static_cast<int>(std::distance(requests.begin(), answered)) + 1});
  // Must follow the callback, which is given references to the strings in this record.
  mobility_.Reset();
}

}  // namespace zorvnet
