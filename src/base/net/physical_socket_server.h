#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/critical_section.h"
#include "base/net/dispatcher.h"
#include "base/net/ip_address.h"
#include "base/socket_server.h"
#include "os/file_descriptor.h"
#include "os/poller.h"

namespace rtc {

class PosixSignalDispatcher;

// Ties sockets to one network on a host that has several.
class NetworkBinder {
 public:
  static constexpr int kSuccess = 0;
  static constexpr int kNotImplemented = -2;

  virtual ~NetworkBinder() = default;
  // Any result but the two above is a failure.
  virtual int BindSocketToNetwork(int descriptor, const IPAddress& ip) = 0;
};

// The socket server over the system's sockets. Dispatchers may be added, updated and removed from
// any thread, also from inside an event; events are delivered under the same lock.
class PhysicalSocketServer final : public SocketServer {
 public:
  using SignalHandler = void (*)(int signal_number);
  // May change the time of a wait that processes I/O; -1 is without limit.
  using WaitHook = std::function<void(int* wait_ms)>;

  PhysicalSocketServer();
  ~PhysicalSocketServer() override;

  std::unique_ptr<Socket> CreateSocket(int family, int type) override;
  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int family, int type) override;
  // Takes over a connected socket.
  std::unique_ptr<AsyncSocket> WrapSocket(os::FileDescriptor descriptor);

  bool WaitUntil(os::TimePoint deadline, bool process_io) override;
  void WakeUp() override { poller_.WakeUp(); }

  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);
  // Takes note of a change in the events that the dispatcher requests.
  void Update(Dispatcher* dispatcher);

  // Has `handler` called on the server's thread, outside the signal's context, when the process
  // receives the signal; SIG_DFL and SIG_IGN end that. Only one server should handle signals.
  bool SetPosixSignalHandler(int signal_number, SignalHandler handler);

  // Set these before the server is used. The binder is not owned.
  void set_wait_hook(WaitHook hook) { wait_hook_ = std::move(hook); }
  void set_network_binder(NetworkBinder* binder) { network_binder_ = binder; }
  NetworkBinder* network_binder() const { return network_binder_; }

 private:
  struct Registration {
    int descriptor = -1;
    os::Interest interest;  // What the poller has been told.
  };

  os::TimePoint ApplyWaitHook(os::TimePoint deadline) const;
  int Watch(Registration& registration, os::Interest interest);
  void Deliver(const os::Readiness& readiness);

  os::Poller poller_;
  WaitHook wait_hook_;
  NetworkBinder* network_binder_ = nullptr;

  CriticalSection lock_;
  std::map<Dispatcher*, Registration> dispatchers_;
  std::map<int, Dispatcher*> by_descriptor_;
  std::unique_ptr<PosixSignalDispatcher> signal_dispatcher_;
};

}  // namespace rtc
