#include "base/net/async_resolver.h"

#include <netdb.h>

#include <mutex>
#include <utility>

#include "base/logging.h"
#include "base/thread.h"

namespace rtc {
namespace {

int LookUp(const SocketAddress& address, std::vector<IPAddress>* found) {
  const addrinfo hints = {.ai_flags = AI_ADDRCONFIG, .ai_family = address.family()};
  addrinfo* list = nullptr;
  if (const int error = getaddrinfo(address.hostname().c_str(), nullptr, &hints, &list)) {
    return error;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (const std::optional<IPAddress> ip = IPFromAddrInfo(*entry)) found->push_back(*ip);
  }
  freeaddrinfo(list);
  return 0;
}

}  // namespace

// The way back from a lookup, which cannot be interrupted and so may outlive both the resolver and
// its thread.
struct AsyncResolver::Trampoline {
  std::mutex mutex;
  Thread* origin = nullptr;           // Guarded by `mutex`.
  AsyncResolver* resolver = nullptr;  // The origin thread only.
};

void AsyncResolver::Destroy(std::unique_ptr<AsyncResolver> resolver, bool wait) {
  if (resolver && wait) resolver->thread_.Join();
}

bool AsyncResolver::Start(const SocketAddress& address) {
  Abandon();
  address_ = address;
  addresses_.clear();
  error_ = -1;

  Thread* const origin = ThreadRegistry::CurrentThread();
  if (origin == nullptr) return false;
  origin->SignalDestroyed.disconnect(this);
  origin->SignalDestroyed.connect(this, &AsyncResolver::Abandon);

  trampoline_ = std::make_shared<Trampoline>();
  trampoline_->origin = origin;
  trampoline_->resolver = this;
  return thread_.Start("AsyncResolverQueue", std::bind_front(&Resolve, trampoline_, address)) == 0;
}

void AsyncResolver::Resolve(const std::shared_ptr<Trampoline>& trampoline,
                            const SocketAddress& address) {
  std::vector<IPAddress> found;
  const int error = LookUp(address, &found);
  const std::lock_guard lock(trampoline->mutex);
  if (trampoline->origin == nullptr) return;
  trampoline->origin->PostFunctor(NEXO_FROM_HERE, [trampoline, error, found] {
    if (trampoline->resolver != nullptr) trampoline->resolver->Finish(error, found);
  });
}

void AsyncResolver::Finish(int error, std::vector<IPAddress> addresses) {
  thread_.Join();
  trampoline_.reset();
  error_ = error;
  addresses_ = std::move(addresses);
  DoneSignal(this);
}

void AsyncResolver::Abandon() {
  if (const std::shared_ptr<Trampoline> trampoline = std::move(trampoline_)) {
    const std::lock_guard lock(trampoline->mutex);
    trampoline->origin = nullptr;
    trampoline->resolver = nullptr;
  }
  thread_.Detach();
}

std::optional<SocketAddress> AsyncResolver::GetResolvedAddress(int family) const {
  for (const IPAddress& ip : addresses_) {
    NEXO_LOG(LS_INFO) << "GetResolvedAddress family " << family << " ipaddr " << ip.ToString();
    if (ip.family() != family) continue;
    SocketAddress resolved = address_;
    resolved.SetResolvedIP(ip);
    return resolved;
  }
  return std::nullopt;
}

}  // namespace rtc
