#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/location.h"

namespace rtc {

// Matches every id when messages are cleared.
inline constexpr uint32_t kAnyMessageId = static_cast<uint32_t>(-1);
// Reaches no handler: it only has its data released on the queue's thread.
inline constexpr uint32_t kDisposeMessageId = static_cast<uint32_t>(-2);

class MessageData {
 public:
  virtual ~MessageData() = default;
};

template <typename T>
class TypedMessageData final : public MessageData {
 public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  T& data() { return data_; }

 private:
  T data_;
};

class RunnableData : public MessageData {
 public:
  virtual void Run() = 0;
};

template <std::invocable Functor>
class FunctorData final : public RunnableData {
 public:
  explicit FunctorData(Functor functor) : functor_(std::move(functor)) {}
  void Run() override { functor_(); }

 private:
  Functor functor_;
};

class MessageHandler;

struct Message {
  // A null handler matches every handler.
  bool Matches(const MessageHandler* wanted_handler, uint32_t wanted_id) const {
    return (wanted_handler == nullptr || wanted_handler == handler) &&
           (wanted_id == kAnyMessageId || wanted_id == id);
  }

  Location posted_from;
  MessageHandler* handler = nullptr;
  uint32_t id = 0;
  std::shared_ptr<MessageData> data;
  int64_t deadline = 0;  // When a time-sensitive message becomes late, in ms; otherwise 0.
  uint32_t msg_ref = 0;  // The order of arrival among immediate messages and synchronous calls.
  bool delayed = false;
};

// Receives messages on the thread they were posted to. Destroying a handler removes its messages
// from every queue, but does not wait for one that is being delivered.
class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual void OnMessage(Message* message) = 0;
};

// Calls a function when its message arrives and keeps the result.
template <std::invocable Functor>
class FunctorMessageHandler final : public MessageHandler {
 public:
  using Result = std::invoke_result_t<Functor>;

  explicit FunctorMessageHandler(Functor functor) : functor_(std::move(functor)) {}

  void OnMessage(Message*) override {
    if constexpr (std::is_void_v<Result>) {
      functor_();
    } else {
      result_ = functor_();
    }
  }

  // A value-initialised result if the message never came.
  Result TakeResult() {
    if constexpr (!std::is_void_v<Result>) return std::move(result_);
  }

 private:
  Functor functor_;
  std::conditional_t<std::is_void_v<Result>, bool, Result> result_{};
};

}  // namespace rtc
