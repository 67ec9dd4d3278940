#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/net/socket_address.h"
#include "base/signals.h"
#include "os/thread.h"

namespace rtc {

// Looks up a host name in the background. It belongs to the rtc::Thread that starts it, where the
// result is signalled; a receiver may destroy it.
class AsyncResolver : public signals::has_slots<> {
 public:
  AsyncResolver() = default;
  // Drops the result of a lookup in flight without waiting for it.
  ~AsyncResolver() { Abandon(); }

  // With `wait`, returns only once the lookup's thread has ended.
  static void Destroy(std::unique_ptr<AsyncResolver> resolver, bool wait);

  // Gives up any earlier lookup. Returns false, and signals nothing, if the caller is no
  // rtc::Thread or the system refuses a thread.
  bool Start(const SocketAddress& address);

  // The address asked for, with the first IP address found of that family.
  std::optional<SocketAddress> GetResolvedAddress(int family) const;
  // The result of getaddrinfo; -1 until a lookup has ended.
  int GetError() const { return error_; }

  signals::Signal<AsyncResolver*> DoneSignal;

 private:
  struct Trampoline;

  static void Resolve(const std::shared_ptr<Trampoline>& trampoline, const SocketAddress& address);
  void Finish(int error, std::vector<IPAddress> addresses);
  void Abandon();

  std::shared_ptr<Trampoline> trampoline_;
  os::Thread thread_;
  SocketAddress address_;
  std::vector<IPAddress> addresses_;
  int error_ = -1;
};

}  // namespace rtc
