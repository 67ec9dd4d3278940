#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Signals that call member functions of their receivers. Either side may be destroyed first, even
// from inside a call, which ends the connections between them.
//
//   class Monitor : public signals::has_slots<> { ... };
//   socket.ReadSignal.connect(this, &Monitor::OnRead);
namespace signals {

// The only policy: a receiver is not destroyed while another thread may be emitting to it.
struct single_threaded {};

template <typename Policy = single_threaded>
class has_slots {
 public:
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;

 protected:
  has_slots() = default;
  ~has_slots() = default;

 private:
  template <typename... Args>
  friend class Signal;

  const std::shared_ptr<void> lifetime_ = std::make_shared<char>();
};

// Any thread may connect, disconnect and emit. Receivers are called in the order of connection, on
// the emitting thread, with no lock held.
template <typename... Args>
class Signal {
 public:
  Signal() = default;
  ~Signal() { disconnect_all(); }

  template <typename Receiver>
  void connect(Receiver* receiver, void (Receiver::*method)(Args...)) {
    const has_slots<>* const slots = receiver;
    auto connection =
        std::make_shared<Connection>(slots, slots->lifetime_, std::bind_front(method, receiver));
    const std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const auto& old) { return !old->IsLive(); });
    connections_.push_back(std::move(connection));
  }

  void disconnect(const has_slots<>* receiver) {
    for (const auto& connection : Snapshot()) {
      if (connection->receiver == receiver) connection->connected = false;
    }
  }

  void disconnect_all() {
    for (const auto& connection : Snapshot()) connection->connected = false;
  }

  void operator()(Args... args) const {
    for (const auto& connection : Snapshot()) {
      if (connection->IsLive()) connection->call(args...);
    }
  }

 private:
  struct Connection {
    Connection(const has_slots<>* slots, std::weak_ptr<void> lifetime,
               std::function<void(Args...)> method)
        : receiver(slots), receiver_lifetime(std::move(lifetime)), call(std::move(method)) {}

    bool IsLive() const { return connected && !receiver_lifetime.expired(); }

    const has_slots<>* const receiver;
    const std::weak_ptr<void> receiver_lifetime;
    const std::function<void(Args...)> call;
    std::atomic<bool> connected{true};
  };

  std::vector<std::shared_ptr<Connection>> Snapshot() const {
    const std::lock_guard lock(mutex_);
    return connections_;
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace signals
