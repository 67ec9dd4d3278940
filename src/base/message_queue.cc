/*
 * Queues messages for one thread and runs its synchronous calls. Posted messages enter msgq_,
 * delayed ones wait in delayed_ by trigger time, and calls from other queues wait in
 * pending_calls_, all under mutex_. Get() loops over TakeNext(), which moves due messages into
 * msgq_ and decides between a call, a message and sleep in the socket server; Dispatch() then runs
 * the handler without that lock. Immediate messages and calls draw on one number sequence, which
 * keeps them in order of arrival. Locks nest in the order registry, queue, pending call.
 */
#include "base/message_queue.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "base/logging.h"
#include "base/time_utils.h"
#include "base/trace.h"

namespace rtc {
namespace {

constexpr int64_t kTimeSensitiveLimitMs = 150;
constexpr int64_t kSlowDispatchMs = 50;
constexpr size_t kLongQueue = 1000;
constexpr size_t kLongQueueWarningStep = 100;

// Sequence numbers wrap around.
bool IsOlder(uint32_t msg_ref, uint32_t other) { return static_cast<int32_t>(other - msg_ref) > 0; }

// Every queue of the process. Its lock comes before any queue's.
class MessageQueueRegistry {
 public:
  // Never destroyed: handlers may outlive static destruction.
  static MessageQueueRegistry& Instance() {
    static auto* const registry = new MessageQueueRegistry;
    return *registry;
  }

  void Add(MessageQueue* queue) {
    const std::lock_guard lock(mutex_);
    queues_.push_back(queue);
  }

  void Remove(MessageQueue* queue) {
    const std::lock_guard lock(mutex_);
    std::erase(queues_, queue);
  }

  void ClearHandler(const MessageHandler* handler) {
    MessageList removed;  // Outlives the lock: its data may own further handlers.
    const std::lock_guard lock(mutex_);
    // Holding the registry's lock for the whole walk keeps each queue alive, because a queue's
    // destructor must get through Remove() before it can finish.
    for (MessageQueue* queue : queues_) {
      std::ranges::move(queue->Clear(handler), std::back_inserter(removed));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<MessageQueue*> queues_;
};

class FunctorPostMessageHandler final : public MessageHandler {
  void OnMessage(Message* message) override {
    // The cast relies on PostRunnable() being the one place that uses this handler, and it accepts
    // nothing but RunnableData.
    static_cast<RunnableData&>(*message->data).Run();
    // Drops the message's hold on the functor right after the run, not when the Message is next
    // reused.
    message->data.reset();
  }
};

void WarnIfLate(const Message& message) {
  if (message.deadline == 0) return;
  // The deadline already contains the limit. A message posted at 1000 is due by 1150; taken at
  // 1200 it is 50 ms late and is logged with a delay of 200 ms.
  const int64_t lateness_ms = NowMillis() - message.deadline;
  if (lateness_ms <= 0) return;
  NEXO_LOG_TAG(LS_WARNING, "Get") << "id: " << message.id
                                  << "  delay: " << lateness_ms + kTimeSensitiveLimitMs << "ms";
}

}  // namespace

MessageHandler::~MessageHandler() { MessageQueueRegistry::Instance().ClearHandler(this); }

// One synchronous call. It has a lock of its own, so that a caller that has been released need not
// touch the target, which may be gone by then.
class MessageQueue::PendingCall {
 public:
  PendingCall(MessageQueue* calling_queue, Message call_message)
      : caller(calling_queue), message(std::move(call_message)) {}

  // The caller may destroy the object as soon as this has run.
  void Finish() {
    // Held across the wake-up: the caller cannot see done_ set, and so cannot leave Call() and end
    // this object, before the wake-up is over.
    const std::lock_guard lock(mutex_);
    done_ = true;
    caller->WakeUpSocketServer();
  }

  bool IsDone() const {
    const std::lock_guard lock(mutex_);
    return done_;
  }

  MessageQueue* const caller;
  Message message;

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
};

MessageQueue::MessageQueue(SocketServer* server) : server_(server) {
  MessageQueueRegistry::Instance().Add(this);
}

MessageQueue::MessageQueue(std::unique_ptr<SocketServer> server)
    : owned_server_(std::move(server)), server_(owned_server_.get()) {
  MessageQueueRegistry::Instance().Add(this);
}

MessageQueue::~MessageQueue() {
  // Set first, so that new posts and calls are refused during the teardown. The final Clear() also
  // releases threads that are still blocked in Call().
  stop_ = true;
  SignalDestroyed();
  MessageQueueRegistry::Instance().Remove(this);
  Clear(nullptr);
}

void MessageQueue::Quit() {
  // Get() still hands out what is queued or due and then returns false; delayed messages that are
  // not yet due stay behind.
  stop_ = true;
  WakeUpSocketServer();
}

void MessageQueue::Post(const Location& posted_from, MessageHandler* handler, uint32_t id,
                        std::shared_ptr<MessageData> data, bool time_sensitive) {
  if (IsQuitting()) return;
  std::unique_lock lock(mutex_);
  // Numbered under the same lock as the insertion, so immediate messages stand in msgq_ in the
  // order of their numbers.
  const uint32_t msg_ref = next_msg_ref_++;
  msgq_.push_back({.posted_from = posted_from,
                   .handler = handler,
                   .id = id,
                   .data = std::move(data),
                   .deadline = time_sensitive ? MillisFromNow(kTimeSensitiveLimitMs) : 0,
                   .msg_ref = msg_ref});
  const size_t length = msgq_.size();
  // The thread sleeps only on an empty queue. Waking it under the lock lets the message's effect
  // be the destruction of the queue.
  if (length == 1) WakeUpSocketServer();
  // Logging runs sinks, and one that posts here would lock mutex_ a second time. From here on only
  // locals and arguments are used, since the queue may already be gone.
  lock.unlock();

  // Warns at 1100, 1200 and so on, not at every post to a long queue.
  if (length > kLongQueue && length % kLongQueueWarningStep == 0) {
    NEXO_LOG(LS_WARNING) << "MessageQueue msgq_ size seems too large " << length
                         << ", posted_from: " << posted_from.ToString()
                         << " msg_ref: " << msg_ref + 1;
  }
}

void MessageQueue::PostRunnable(const Location& posted_from,
                                std::shared_ptr<RunnableData> runnable) {
  // Shared by all queues and never destroyed; its destructor would remove the pending runnables
  // from every one of them.
  static auto* const handler = new FunctorPostMessageHandler;
  Post(posted_from, handler, 0, std::move(runnable));
}

void MessageQueue::PostDelayed(const Location& posted_from, int delay_ms, MessageHandler* handler,
                               uint32_t id, std::shared_ptr<MessageData> data) {
  PostAtTime(posted_from, MillisFromNow(delay_ms), handler, id, std::move(data));
}

void MessageQueue::PostAtTime(const Location& posted_from, int64_t trigger_ms,
                              MessageHandler* handler, uint32_t id,
                              std::shared_ptr<MessageData> data) {
  AddDelayed(trigger_ms, {posted_from, handler, id, std::move(data)}, /*tracked=*/false);
}

int64_t MessageQueue::PostDelayedTracked(const Location& posted_from, int delay_ms,
                                         MessageHandler* handler, uint32_t id,
                                         std::shared_ptr<MessageData> data) {
  return PostAtTimeTracked(posted_from, MillisFromNow(delay_ms), handler, id, std::move(data));
}

int64_t MessageQueue::PostAtTimeTracked(const Location& posted_from, int64_t trigger_ms,
                                        MessageHandler* handler, uint32_t id,
                                        std::shared_ptr<MessageData> data) {
  return AddDelayed(trigger_ms, {posted_from, handler, id, std::move(data)}, /*tracked=*/true);
}

// Returns -1 when quitting. Untracked messages get a number too, but CancelTracked() finds only
// those entered in tracked_.
int64_t MessageQueue::AddDelayed(int64_t trigger_ms, Message message, bool tracked) {
  if (IsQuitting()) return -1;
  message.delayed = true;
  const std::lock_guard lock(mutex_);
  const int64_t number = next_entry_number_++;
  const auto entry = delayed_.emplace(trigger_ms, DelayedMessage{std::move(message), number});
  if (tracked) tracked_.emplace(number, entry);
  // Wakes the thread even if other messages wait, because the new trigger may be earlier than the
  // one it sleeps towards.
  WakeUpSocketServer();
  return number;
}

Message MessageQueue::TakeDelayed(DelayedMessages::iterator entry) {
  // The caller holds mutex_. The number must go together with the entry, or tracked_ would keep a
  // dangling iterator; for an untracked message this erases nothing.
  tracked_.erase(entry->second.entry_number);
  return std::move(delayed_.extract(entry).mapped().message);
}

MessageQueue::CancelResult MessageQueue::CancelTracked(int64_t entry_number,
                                                       std::shared_ptr<MessageData>* data) {
  if (IsQuitting() || entry_number < 0) return CancelResult::kRefused;
  std::unique_lock lock(mutex_);
  const auto entry = tracked_.find(entry_number);
  // Also the answer for a message that has come due: TakeNext() moved it to msgq_ and dropped its
  // number, even if it has not been dispatched yet.
  if (entry == tracked_.end()) return CancelResult::kNotFound;
  Message message = TakeDelayed(entry->second);
  // Unlocked before any data is released, since a destructor of that data may call back into this
  // queue.
  lock.unlock();
  if (data != nullptr) *data = std::move(message.data);
  return CancelResult::kCancelled;
}

MessageList MessageQueue::Clear(const MessageHandler* handler, uint32_t id) {
  // Takes mutex_ itself, so it has to run before the lock below. The removed messages are
  // returned, not destroyed here, so that their data is released outside the lock.
  MessageList removed = ReleasePendingCalls(handler, id);
  const auto stays = [&](const Message& message) { return !message.Matches(handler, id); };
  const std::lock_guard lock(mutex_);

  if (peeked_ && !stays(*peeked_)) removed.push_back(*std::exchange(peeked_, std::nullopt));

  // Stable, because HasMessageOlderThan() relies on the remaining messages keeping their order.
  const auto matching = std::ranges::stable_partition(msgq_, stays);
  std::ranges::move(matching, std::back_inserter(removed));
  msgq_.erase(matching.begin(), matching.end());

  for (auto next = delayed_.begin(); next != delayed_.end();) {
    // Steps on before the entry is extracted, which invalidates only the iterator to that entry.
    const auto entry = next++;
    if (!stays(entry->second.message)) removed.push_back(TakeDelayed(entry));
  }
  return removed;
}

bool MessageQueue::HasMessageOlderThan(uint32_t msg_ref) const {
  // The caller holds mutex_. Delayed messages that came due are skipped, as they carry no number
  // of their own; the first other one is the oldest. The comparison survives the wrap: 0xffffffff
  // counts as older than 1, the difference being 2.
  const auto oldest = std::ranges::find(msgq_, false, &Message::delayed);
  return oldest != msgq_.end() && IsOlder(oldest->msg_ref, msg_ref);
}

MessageQueue::Next MessageQueue::TakeNext() {
  const std::lock_guard lock(mutex_);
  while (!delayed_.empty() && delayed_.begin()->first <= NowMillis()) {
    // Due messages join at the back, so they do not overtake what is already queued.
    msgq_.push_back(TakeDelayed(delayed_.begin()));
  }
  // With call 5 waiting, an immediate message 4 goes first, but a message 6 or a delayed one that
  // came due lets the call pass.
  if (!pending_calls_.empty() && !HasMessageOlderThan(pending_calls_.front()->message.msg_ref)) {
    return {.call_is_first = true};
  }

  Next next;
  if (!msgq_.empty()) {
    next.message = std::move(msgq_.front());
    msgq_.pop_front();
  } else if (!delayed_.empty()) {
    // With nothing to hand out, the earliest trigger limits how long Get() may sleep.
    next.trigger = os::TimePoint(std::chrono::milliseconds(delayed_.begin()->first));
  }
  return next;
}

bool MessageQueue::Get(Message* message, int wait_ms, bool process_io) {
  *message = {};
  if (const std::lock_guard lock(mutex_); peeked_) {
    *message = *std::exchange(peeked_, std::nullopt);
    return true;
  }
  const os::TimePoint deadline = os::DeadlineAfterMs(wait_ms);
  for (bool timed_out = false;;) {
    // Read first, so that whatever was posted before Quit() is still handed out.
    const bool quitting = IsQuitting();
    Next next = TakeNext();
    if (next.call_is_first) {
      // Calls are served inside Get() without returning to its caller; the loop then looks again.
      ReceivePendingCallsFrom(nullptr);
    } else if (next.message) {
      WarnIfLate(*next.message);
      // The data is released here, on the queue's thread and without the lock, when next goes out
      // of scope.
      if (next.message->id == kDisposeMessageId) continue;
      *message = std::move(*next.message);
      return true;
    } else {
      if (quitting || timed_out) return false;
      if (!server_->WaitUntil(std::min(deadline, next.trigger), process_io)) return false;
      // Leads to one more look at the queue after the deadline, so a message that arrived during
      // the last wait is not missed.
      timed_out = os::Now() >= deadline;
    }
  }
}

bool MessageQueue::Peek(Message* message, int wait_ms) {
  if (!Get(message, wait_ms)) return false;
  const std::lock_guard lock(mutex_);
  // A copy: the caller and the next Get() receive the same message and share its data.
  peeked_ = *message;
  return true;
}

void MessageQueue::Dispatch(Message* message) {
  // Copied first, since the handler receives a Message that it may change.
  const Location from = message->posted_from;
  const TraceScope trace(
      "rtmedia", "MessageQueue::Dispatch",
      {{"src_file_and_line", from.file_and_line()}, {"src_func", from.function_name()}});
  const int64_t start_ms = NowMillis();
  Deliver(message);
  const int64_t elapsed_ms = ElapsedBetween(NowMillis(), start_ms);
  if (elapsed_ms >= kSlowDispatchMs) {
    NEXO_LOG(LS_INFO) << "Message took " << elapsed_ms
                      << "ms to dispatch. Posted from: " << from.ToString() << " msg_id "
                      << message->id << " gCheckPerformance 0";
  }
}

void MessageQueue::Deliver(Message* message) {
  // Deliveries nest, for example when a handler waits in Call() and serves calls meanwhile, so the
  // outer message is put back afterwards.
  Message* const outer = std::exchange(current_message_, message);
  message->handler->OnMessage(message);
  current_message_ = outer;
}

void MessageQueue::Call(MessageQueue* caller, Message message) {
  // Lives on this stack while the target holds only a pointer to it, so the function must not
  // return before the call is finished. If the target is quitting, the handler does not run at
  // all.
  PendingCall call(caller, std::move(message));
  if (Enqueue(&call)) caller->WaitFor(call, this);
}

bool MessageQueue::Enqueue(PendingCall* call) {
  const std::lock_guard lock(mutex_);
  if (IsQuitting()) return false;  // The last release of callers may be over.
  call->message.msg_ref = next_msg_ref_++;
  pending_calls_.push_back(call);
  WakeUpSocketServer();
  return true;
}

void MessageQueue::WaitFor(const PendingCall& call, const MessageQueue* target) {
  while (!call.IsDone()) {
    // Runs on the caller's queue. If the target calls back while it handles this call, serving
    // that here prevents a deadlock; calls from other queues have to wait.
    ReceivePendingCallsFrom(target);
    // Finish() and Enqueue() both wake this thread, so each wake-up leads to a new look at both
    // conditions.
    if (!call.IsDone()) socket_server()->Wait(kWaitForever, /*process_io=*/false);
  }
  // The wait may have used up a wake-up that was meant for this thread's own messages.
  WakeUpSocketServer();
}

void MessageQueue::ReceivePendingCallsFrom(const MessageQueue* source) {
  while (PendingCall* const call = TakePendingCall(source)) {
    Deliver(&call->message);
    // Must be the last use of the call, which its owner may destroy from here on.
    call->Finish();
  }
}

MessageQueue::PendingCall* MessageQueue::TakePendingCall(const MessageQueue* source) {
  const std::lock_guard lock(mutex_);
  // Calls stand in order of arrival, so either search finds the oldest that qualifies.
  const auto entry = source == nullptr
                         ? pending_calls_.begin()
                         : std::ranges::find(pending_calls_, source, &PendingCall::caller);
  if (entry == pending_calls_.end()) return nullptr;
  PendingCall* const call = *entry;
  // A thread that waits for `source` dispatches no messages, so a call from there must overtake
  // them or both threads would wait for ever.
  if (source == nullptr && HasMessageOlderThan(call->message.msg_ref)) return nullptr;
  pending_calls_.erase(entry);
  return call;
}

MessageList MessageQueue::ReleasePendingCalls(const MessageHandler* handler, uint32_t id) {
  MessageList removed;
  const std::lock_guard lock(mutex_);
  pending_calls_.remove_if([&](PendingCall* call) {
    if (!call->message.Matches(handler, id)) return false;
    // Moved out before Finish(), after which the call may be gone. The released caller returns
    // although its handler never ran.
    removed.push_back(std::move(call->message));
    call->Finish();
    return true;
  });
  return removed;
}

int MessageQueue::DelayToNextMessage() const {
  const std::lock_guard lock(mutex_);
  if (!msgq_.empty()) return 0;
  if (delayed_.empty()) return kWaitForever;
  // A trigger that has passed gives 0, not a negative delay, and a very distant one is capped so
  // that the cast cannot overflow.
  return static_cast<int>(std::clamp<int64_t>(delayed_.begin()->first - NowMillis(), 0, INT_MAX));
}

}  // namespace rtc
