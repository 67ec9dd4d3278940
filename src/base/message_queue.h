#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/message.h"
#include "base/signals.h"
#include "base/socket_server.h"

namespace rtc {

using MessageList = std::vector<Message>;

// Immediate and delayed messages for one thread, which sleeps in the queue's socket server. Any
// thread may post, cancel and clear; one thread fetches and dispatches. Times are NowMillis()
// values. Handlers run, and data is released, with no lock held.
class MessageQueue {
 public:
  enum class CancelResult { kCancelled = 0, kRefused = -1, kNotFound = -2 };

  // The server must outlive the queue.
  explicit MessageQueue(SocketServer* server);
  explicit MessageQueue(std::unique_ptr<SocketServer> server);
  virtual ~MessageQueue();

  SocketServer* socket_server() const { return server_; }
  void WakeUpSocketServer() { server_->WakeUp(); }

  // A quitting queue takes no new messages but still hands out those that are due.
  void Quit();
  void Restart() { stop_ = false; }
  bool IsQuitting() const { return stop_; }
  bool IsProcessingMessages() const { return !IsQuitting(); }

  // A time-sensitive message logs a warning if it has to wait for more than 150 ms.
  void Post(const Location& posted_from, MessageHandler* handler, uint32_t id = 0,
            std::shared_ptr<MessageData> data = nullptr, bool time_sensitive = false);
  // Messages with the same trigger time leave in the order they were posted.
  void PostDelayed(const Location& posted_from, int delay_ms, MessageHandler* handler,
                   uint32_t id = 0, std::shared_ptr<MessageData> data = nullptr);
  void PostAtTime(const Location& posted_from, int64_t trigger_ms, MessageHandler* handler,
                  uint32_t id = 0, std::shared_ptr<MessageData> data = nullptr);

  // These return a number for CancelTracked(), or -1 if the queue is quitting.
  int64_t PostDelayedTracked(const Location& posted_from, int delay_ms, MessageHandler* handler,
                             uint32_t id = 0, std::shared_ptr<MessageData> data = nullptr);
  int64_t PostAtTimeTracked(const Location& posted_from, int64_t trigger_ms,
                            MessageHandler* handler, uint32_t id = 0,
                            std::shared_ptr<MessageData> data = nullptr);
  // Hands the data of the cancelled message to `data`, if given.
  CancelResult CancelTracked(int64_t entry_number, std::shared_ptr<MessageData>* data = nullptr);

  template <std::invocable Functor>
  void PostFunctor(const Location& posted_from, Functor functor) {
    PostRunnable(posted_from, std::make_shared<FunctorData<Functor>>(std::move(functor)));
  }

  // Removes the matching messages and waiting synchronous calls, and returns them.
  MessageList Clear(const MessageHandler* handler, uint32_t id = kAnyMessageId);

  // These return false on time-out, on failure, and once a quitting queue has nothing due.
  bool Get(Message* message, int wait_ms = kWaitForever, bool process_io = true);
  bool Peek(Message* message, int wait_ms = 0);
  void Dispatch(Message* message);

  // Milliseconds until a message is due, or kWaitForever if there is none.
  int DelayToNextMessage() const;
  // The message whose handler is running, or null. The queue's thread only.
  const Message* current_message() const { return current_message_; }

  signals::Signal<> SignalDestroyed;

 protected:
  // Has the queue's thread deliver `message` while the thread of `caller` waits.
  void Call(MessageQueue* caller, Message message);
  // Lets the callers of the matching calls go on without them, and returns their messages.
  MessageList ReleasePendingCalls(const MessageHandler* handler, uint32_t id);
  void Deliver(Message* message);

 private:
  class PendingCall;

  struct DelayedMessage {
    Message message;
    int64_t entry_number;
  };
  using DelayedMessages = std::multimap<int64_t, DelayedMessage>;  // By trigger time.

  // What the queue holds for its thread at one moment.
  struct Next {
    std::optional<Message> message;
    bool call_is_first = false;
    os::TimePoint trigger = os::kNoDeadline;
  };

  void PostRunnable(const Location& posted_from, std::shared_ptr<RunnableData> runnable);
  int64_t AddDelayed(int64_t trigger_ms, Message message, bool tracked);
  Message TakeDelayed(DelayedMessages::iterator entry);
  Next TakeNext();
  bool HasMessageOlderThan(uint32_t msg_ref) const;

  bool Enqueue(PendingCall* call);
  void WaitFor(const PendingCall& call, const MessageQueue* target);
  // A null source takes the calls of every thread, each in its turn.
  void ReceivePendingCallsFrom(const MessageQueue* source);
  PendingCall* TakePendingCall(const MessageQueue* source);

  const std::unique_ptr<SocketServer> owned_server_;
  SocketServer* const server_;
  std::atomic<bool> stop_{false};
  Message* current_message_ = nullptr;

  mutable std::mutex mutex_;               // Guards everything below.
  std::list<PendingCall*> pending_calls_;  // They live on their callers' stacks.
  std::optional<Message> peeked_;
  std::deque<Message> msgq_;
  DelayedMessages delayed_;
  std::map<int64_t, DelayedMessages::iterator> tracked_;  // By entry number.
  int64_t next_entry_number_ = 0;
  uint32_t next_msg_ref_ = 0;
};

}  // namespace rtc
