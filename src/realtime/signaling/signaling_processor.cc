/*
 * Decides when a request may leave, tracks those that await an answer and watches over the link
 * with a heartbeat. A request enters through SendSignaling, which drops it, holds it, or gives it
 * an id and hands it to the subclass to send. Held requests leave once the link is up, or go
 * through the same gate again if the request that was opening it is gone. OnTimer has to be called
 * regularly, as both sending heartbeats and noticing a silent server depend on it. State, cookie
 * and trace id belong to one link and are cleared when it is lost.
 */
#include "realtime/signaling/signaling_processor.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr int kUnreliableCopies = 3;

// These cannot open a link: with none up or coming up, there is nothing for them to end.
bool EndsSomething(CommandType type) {
  return type == CommandType::kUnsubscribe || type == CommandType::kUnpublish ||
         type == CommandType::kDisconnect;
}

// A negative limit is never reached.
bool Exceeds(int64_t elapsed_ms, int limit_ms) { return limit_ms >= 0 && elapsed_ms > limit_ms; }

}  // namespace

// Logs the old values before they go. Assigning a fresh record also puts started_ms back to 0,
// which marks that no exchange is under way.
void MobilityRecord::Reset() {
  NETSDK_LOG(kInfo, "mobility record reset, domain=%s sessionid=%s nonce=%s", domain.c_str(),
             session_id.c_str(), nonce.c_str());
  *this = {};
}

SignalingProcessor::SignalingProcessor(StreamMode mode, SignalingBaseCallback& callback,
                                       const SignalConfig& config)
    : stream_mode_(mode), callback_(callback), config_(config) {
  app_.SetHandler(this);
  NETSDK_LOG(kInfo, "create signal processor=%p stream_mode=%d", static_cast<void*>(this),
             static_cast<int>(mode));
}

SignalingProcessor::~SignalingProcessor() {
  NETSDK_LOG(kInfo, "destroy signal processor=%p stream_mode=%d server_type=%d",
             static_cast<void*>(this), static_cast<int>(stream_mode_),
             static_cast<int>(server_type_));
  // app_ is a member and is destroyed after this body, so it is detached first and cannot call
  // into a half-destroyed processor.
  app_.RemoveHandler();
}

// Pending and held requests go without a result being reported. The server type falls back to
// direct, so join info must arrive again before requests can skip the gate.
void SignalingProcessor::Reset() {
  NETSDK_LOG(kInfo, "signal processor reset, stream_mode=%d server_type=%d",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_));
  state_ = State::kNotConnected;
  server_type_ = ServerType::kDirect;
  cookie_.clear();
  trace_id_.clear();
  history_nonce_.clear();
  temp_response_reported_ = false;
  heartbeat_ = {};
  received_requests_ms_.clear();
  pending_.clear();
  held_.clear();
  mobility_.Reset();
}

void SignalingProcessor::ReceiveJoinInfo(const JoinInfo&) { server_type_ = ServerType::kJoined; }

// On a direct link, a first publish A finds kNotConnected, moves the state to kConnecting and is
// sent; a subscribe B right after it is held. A disconnect during that time is neither sent nor
// held. A joined client skips the gate, but its state still moves to kConnecting, so that its
// first success is announced as a connection.
void SignalingProcessor::SendSignaling(SignalingRequest request) {
  if (server_type_ == ServerType::kDirect) {
    if (state_ == State::kNotConnected && EndsSomething(request.type)) return;
    if (state_ == State::kConnecting) {
      if (request.type != CommandType::kDisconnect) held_.push_back(std::move(request));
      return;
    }
  }
  if (state_ == State::kNotConnected) state_ = State::kConnecting;

  const auto command = std::make_shared<SignalingCommand>(
      SignalingCommand{std::move(request), NextMsgId(), ZorvnetNowMillis()});
  // Saved before it is sent, because SendCommand may rely on finding the command pending.
  SavePendingSignal(command);
  SendCommand(command);
}

// A notify or disconnect is not tracked, so a final response to one is treated as unsaved.
void SignalingProcessor::SavePendingSignal(const SignalingCommand::Ref& command) {
  if (command->type == CommandType::kNotify || command->type == CommandType::kDisconnect) return;
  pending_.emplace(command->msgid, command);
}

// The message points into the command's body and is valid during this call alone. The copies share
// one message id. For an unreliable update, repeat runs false, true, true; for a notify it is true
// for all three.
void SignalingProcessor::TransmitSignal(const SignalingCommand& command, bool reliable) {
  const skein::Message message{
      .msgid = command.msgid, .subtype = command.subtype(), .body = &command.body};
  if (reliable) return SendMessage(message, command.invoke_id, /*reliable=*/true, /*repeat=*/false);
  for (int copy = 0; copy < kUnreliableCopies; ++copy) {
    const bool repeat = copy > 0 || command.type == CommandType::kNotify;
    SendMessage(message, command.invoke_id, /*reliable=*/false, repeat);
  }
}

// Run with the state already kConnected, or a direct link would hold the request again. It
// overrides the request's own choice of reliability and callback. A request without a body is
// dropped with an error in the log.
void SignalingProcessor::SendSignalingWithCookie(SignalingRequest request) {
  if (std::holds_alternative<std::monostate>(request.body)) {
    NETSDK_LOG(kError, "cookie cmd fail, null extra data");
    return;
  }
  request.SetCookie(cookie_);
  request.reliable = true;
  request.need_callback = true;
  SendSignaling(std::move(request));
}

void SignalingProcessor::SendHoldOnMsg() {
  // Emptying held_ before the loop means that a request held again meanwhile lands in a fresh list
  // and not in the one being walked.
  for (SignalingRequest& request : std::exchange(held_, {})) {
    NETSDK_LOG(kInfo, "send holdon cmd, type=%d, url=%s invoke id %s",
               static_cast<int>(request.type), request.url.c_str(), request.invoke_id.c_str());
    SendSignalingWithCookie(std::move(request));
  }
}

void SignalingProcessor::ClearSignaling(const std::string& url) {
  NETSDK_LOG(kInfo, "clear all signaling, url=%s", url.c_str());
  std::erase_if(pending_,
                [&](const auto& entry) { return url.empty() || entry.second->url == url; });
  if (url.empty() && server_type_ != ServerType::kJoined) held_.clear();
  // The erased requests may include the one that was opening the link.
  ReopenIfAbandoned();
}

// While the link to a server we have not joined comes up, only the request that opens it is on its
// way, and the others wait for its success. Once it has ended otherwise (refused, given up or
// withdrawn), nothing would ever bring the link up or time the others out: the link counts as not
// connected again, and the held requests go through the gate anew, so that the first that can
// open the link does.
void SignalingProcessor::ReopenIfAbandoned() {
  if (state_ != State::kConnecting || server_type_ == ServerType::kJoined) return;
  if (std::ranges::any_of(pending_, [](const auto& entry) { return entry.second->opens_stream(); }))
    return;
  NETSDK_LOG(kWarn, "link not up and nothing opening it, held=%zu", held_.size());
  // Must come before the loop, or SendSignaling would put each request straight back into held_.
  state_ = State::kNotConnected;
  // With an unsubscribe, a publish and a subscribe held in that order, the unsubscribe is dropped,
  // the publish is sent and opens the link, and the subscribe is held again.
  for (SignalingRequest& request : std::exchange(held_, {})) SendSignaling(std::move(request));
}

// Does not look at need_callback; that is for the caller to check. Other command types, such as a
// notify, report nothing.
void SignalingProcessor::ReportResult(const SignalingCommand& command, SignalResult code) {
  const SignalOutcome outcome{code, command.invoke_id, command.Status()};
  const StreamParam param{.url = command.url};
  switch (command.type) {
    case CommandType::kSubscribe:
      return callback_.OnSubscribeResult(param, outcome, {});
    case CommandType::kPublish:
      return callback_.OnPublishResult(param, outcome, {});
    case CommandType::kSubscribeUpdate:
      return callback_.OnSubscribeUpdate(param, outcome);
    case CommandType::kPublishUpdate:
      return callback_.OnPublishUpdate(param, outcome);
    case CommandType::kUnsubscribe:
      return callback_.OnUnsubscribe(command.url, outcome);
    case CommandType::kUnpublish:
      return callback_.OnUnpublish(command.url, outcome);
    default:
      return;
  }
}

int SignalingProcessor::OnReceiveData(const ByteDataMsg& msg) {
  if (!msg.buffer || !msg.signal) return -1;
  // Has to precede the parsing: a disconnect request from the server sets last_heard_ms to 0, and
  // marking afterwards would undo that.
  MarkHeard();
  ReceivePacket(msg.buffer->bytes());
  return 0;
}

void SignalingProcessor::SetConnected() {
  NETSDK_LOG(kInfo, "sig connected");
  callback_.OnMessage({.type = SignalEvent::kConnected, .extra = trace_id_});
  state_ = State::kConnected;
}

// Pending and held requests are left alone here. With beating cleared, the next heartbeat is
// logged as a first one again.
void SignalingProcessor::HandleSignalLost(SignalLostReason reason) {
  state_ = State::kNotConnected;
  trace_id_.clear();
  cookie_.clear();
  heartbeat_.beating = false;
  mobility_.Reset();
  callback_.OnMessage({.type = SignalEvent::kLost, .param1 = static_cast<int>(reason)});
}

bool SignalingProcessor::CheckMobility(const std::string& nonce) {
  if (state_ != State::kConnected) return false;
  if (!nonce.empty()) return true;
  NETSDK_LOG(kError, "Mobility failed, stat=%d nonce2=%s history_nonce=%s",
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  HandleSignalLost(SignalLostReason::kMobilityFailed);
  return false;
}

void SignalingProcessor::MarkHeard() { heartbeat_.last_heard_ms = ZorvnetNowMillis(); }

// With a warning interval of 3000 and a response timeout of 10000, a silence of 3001 ms warns, the
// warning is repeated after more than another 3000 ms, and a silence of 10001 ms ends the link.
void SignalingProcessor::OnTimer() {
  if (state_ != State::kConnected) return;
  const int64_t now_ms = ZorvnetNowMillis();
  const int64_t silence_ms = now_ms - heartbeat_.last_heard_ms;
  const int warn_ms = config_.heartbeat_warn_interval;

  // Silence is not held against a server that has not been asked yet.
  if (heartbeat_.last_posted_ms != 0) {
    // The return matters: going on could set last_posted_ms again just after OnHeartBroken has
    // cleared it.
    if (Exceeds(silence_ms, config_.heartbeat_response_timeout)) return OnHeartBroken();
    if (silence_ms < warn_ms && heartbeat_.warned_ms != 0) OnHeartRecovered();
    if (Exceeds(silence_ms, warn_ms) && Exceeds(now_ms - heartbeat_.warned_ms, warn_ms)) {
      heartbeat_.warned_ms = now_ms;
      OnHeartWarned();
    }
  }
  // A last_posted_ms of 0 makes the first heartbeat due as soon as the clock reads more than the
  // interval. A negative interval sends none.
  if (Exceeds(now_ms - heartbeat_.last_posted_ms, config_.heartbeat_retransmission_interval)) {
    PostHeartbeatRequest();
    heartbeat_.last_posted_ms = now_ms;
  }
}

void SignalingProcessor::PostHeartbeatRequest() {
  const auto role = static_cast<uint8_t>(client_role_);
  if (state_ != State::kConnected) {
    NETSDK_LOG(kWarn, "post heart-beat fail, not connected yet, client_role=%u", role);
    return;
  }
  const uint16_t msgid = NextMsgId();
  if (!std::exchange(heartbeat_.beating, true)) {
    NETSDK_LOG(kInfo, "first heartbeat, msgid=%u client_role=%u", msgid, role);
  } else if (client_role_ != heartbeat_role_) {
    NETSDK_LOG(kInfo, "client role change, msgid=%u client_role=%u last_role=%u", msgid, role,
               static_cast<uint8_t>(heartbeat_role_));
  }
  heartbeat_role_ = client_role_;

  // The heartbeat is not entered in pending_; its answer is recognised by subtype instead. It is
  // sent as a single unreliable message, and the next interval brings another.
  const skein::MessageBody body = skein::HeartbeatParam{role};
  SendMessage({.msgid = msgid, .subtype = skein::Subtype::kHeartbeat, .body = &body}, "Heartbeat",
              /*reliable=*/false, /*repeat=*/false);
}

void SignalingProcessor::OnReceiveHeartBeat(uint16_t code) {
  if (code == skein::kCodeOk) return MarkHeard();
  NETSDK_LOG(kError, "Keep alive failed once, code=%u", code);
  HandleSignalLost(SignalLostReason::kHeartbeatRefused);
}

// Clearing last_posted_ms suspends the silence check until a heartbeat goes out on the next link,
// which would otherwise be judged by the old times.
void SignalingProcessor::OnHeartBroken() {
  heartbeat_.last_heard_ms = 0;
  heartbeat_.last_posted_ms = 0;
  NETSDK_LOG(kWarn, "heart broken, prev stat=%d", static_cast<int>(state_));
  HandleSignalLost(SignalLostReason::kHeartbeatBroken);
}

void SignalingProcessor::OnHeartRecovered() {
  NETSDK_LOG(kInfo, "heart Recover, prev stat=%d", static_cast<int>(state_));
  // Cleared so that one spell of warnings yields one recovery event.
  heartbeat_.warned_ms = 0;
  callback_.OnMessage({.type = SignalEvent::kHeartbeatRecovered});
}

void SignalingProcessor::OnHeartWarned() {
  NETSDK_LOG(kWarn, "heart Warning, prev stat=%d", static_cast<int>(state_));
  callback_.OnMessage({.type = SignalEvent::kHeartbeatWarning});
}

}  // namespace zorvnet
