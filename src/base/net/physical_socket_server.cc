#include "base/net/physical_socket_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <csignal>

#include "base/event.h"
#include "base/logging.h"
#include "base/net/physical_socket.h"
#include "base/net/posix_signal_dispatcher.h"
#include "base/net/socket_dispatcher.h"

namespace rtc {
namespace {

int SocketOption(int descriptor, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  getsockopt(descriptor, SOL_SOCKET, option, &value, &length);
  return value;
}

// The error of a datagram socket concerns one packet, not a connection, and is left for the next
// read or write to report.
int TakeConnectionError(int descriptor) {
  return SocketOption(descriptor, SO_TYPE) == SOCK_DGRAM ? 0 : SocketOption(descriptor, SO_ERROR);
}

uint32_t ReadableEvent(const Dispatcher& dispatcher, int error) {
  if (dispatcher.GetRequestedEvents() & kEventAccept) return kEventAccept;
  return error != 0 || dispatcher.IsDescriptorClosed() ? kEventClose : kEventRead;
}

uint32_t WritableEvent(const Dispatcher& dispatcher, int error) {
  if (!(dispatcher.GetRequestedEvents() & kEventConnect)) return kEventWrite;
  return error == 0 ? kEventConnect : kEventClose;
}

template <typename SocketType>
std::unique_ptr<SocketType> Open(PhysicalSocketServer* server, int family, int type) {
  auto socket = std::make_unique<SocketType>(server);
  return socket->Create(family, type) ? std::move(socket) : nullptr;
}

}  // namespace

PhysicalSocketServer::PhysicalSocketServer() {
  if (!poller_.valid()) NEXO_LOG_ERRNO(LS_ERROR) << "cannot create the poller";
}

PhysicalSocketServer::~PhysicalSocketServer() {
  signal_dispatcher_.reset();
  if (!dispatchers_.empty()) {
    NEXO_LOG(LS_WARNING) << "poller free event count:" << dispatchers_.size();
  }
}

std::unique_ptr<Socket> PhysicalSocketServer::CreateSocket(int family, int type) {
  return Open<PhysicalSocket>(this, family, type);
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  return Open<SocketDispatcher>(this, family, type);
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::WrapSocket(os::FileDescriptor descriptor) {
  if (!descriptor.valid()) return nullptr;
  return std::make_unique<SocketDispatcher>(this, std::move(descriptor));
}

bool PhysicalSocketServer::WaitUntil(os::TimePoint deadline, bool process_io) {
  if (process_io && wait_hook_) deadline = ApplyWaitHook(deadline);
  for (;;) {
    const os::Poller::Result result =
        process_io ? poller_.Wait(deadline) : poller_.WaitForWakeUp(deadline);
    if (result.error != 0) {
      NEXO_LOG_SYSTEM_ERROR(LS_ERROR, result.error) << "poll";
      return false;
    }
    // A copy, because a receiver that makes a synchronous call waits in the poller again.
    for (const auto& readiness : std::vector(result.ready.begin(), result.ready.end())) {
      Deliver(readiness);
    }
    if (result.woken || os::Now() >= deadline) return true;
  }
}

os::TimePoint PhysicalSocketServer::ApplyWaitHook(os::TimePoint deadline) const {
  int wait_ms = kWaitForever;
  if (deadline != os::kNoDeadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - os::Now());
    wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  }
  wait_hook_(&wait_ms);
  return os::DeadlineAfterMs(wait_ms);
}

void PhysicalSocketServer::Deliver(const os::Readiness& readiness) {
  const CriticalSectionScope lock(&lock_);
  const auto entry = by_descriptor_.find(readiness.descriptor);
  if (entry == by_descriptor_.end()) return;  // Removed by an earlier receiver.
  Dispatcher& dispatcher = *entry->second;

  // A failure satisfies whatever the dispatcher waits for.
  const os::Interest interest = InterestIn(dispatcher.GetRequestedEvents());
  if (!interest.any()) return;
  const int error = readiness.failed ? TakeConnectionError(readiness.descriptor) : 0;
  uint32_t events = 0;
  if (interest.read && (readiness.readable || readiness.failed)) {
    events |= ReadableEvent(dispatcher, error);
  }
  if (interest.write && (readiness.writable || readiness.failed)) {
    events |= WritableEvent(dispatcher, error);
  }
  if (events == 0) return;
  dispatcher.OnPreEvent(events);
  dispatcher.OnEvent(events, error);
}

int PhysicalSocketServer::Watch(Registration& registration, os::Interest interest) {
  if (registration.descriptor < 0 || registration.interest == interest) return 0;
  const int error = poller_.Watch(registration.descriptor, interest);
  if (error == 0) registration.interest = interest;
  return error;
}

void PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  const CriticalSectionScope lock(&lock_);
  Registration& registration = dispatchers_[dispatcher];
  registration.descriptor = dispatcher->GetDescriptor();
  if (registration.descriptor >= 0) by_descriptor_[registration.descriptor] = dispatcher;
  if (const int error = Watch(registration, InterestIn(dispatcher->GetRequestedEvents()))) {
    NEXO_LOG_SYSTEM_ERROR(LS_ERROR, error) << "Failed to poller Add fd:" << registration.descriptor;
  }
}

void PhysicalSocketServer::Remove(Dispatcher* dispatcher) {
  const CriticalSectionScope lock(&lock_);
  auto entry = dispatchers_.extract(dispatcher);
  if (entry.empty()) {
    NEXO_LOG(LS_WARNING) << "PhysicalSocketServer asked to remove a unknown dispatcher, "
                            "potentially from a duplicate call to Add.";
    return;
  }
  by_descriptor_.erase(entry.mapped().descriptor);
  if (const int error = Watch(entry.mapped(), {})) {
    NEXO_LOG_SYSTEM_ERROR(LS_WARNING, error)
        << "Failed to remove poller handle:" << entry.mapped().descriptor;
  }
}

void PhysicalSocketServer::Update(Dispatcher* dispatcher) {
  const CriticalSectionScope lock(&lock_);
  const auto entry = dispatchers_.find(dispatcher);
  if (entry == dispatchers_.end()) return;
  if (const int error = Watch(entry->second, InterestIn(dispatcher->GetRequestedEvents()))) {
    NEXO_LOG_SYSTEM_ERROR(LS_ERROR, error) << "Failed to update poller event!";
  }
}

bool PhysicalSocketServer::SetPosixSignalHandler(int signal_number, SignalHandler handler) {
  const CriticalSectionScope lock(&lock_);
  if (!signal_dispatcher_) signal_dispatcher_ = std::make_unique<PosixSignalDispatcher>(this);
  const bool installed = signal_dispatcher_->SetHandler(signal_number, handler);
  if (!signal_dispatcher_->HasHandlers()) signal_dispatcher_.reset();
  return installed;
}

}  // namespace rtc
