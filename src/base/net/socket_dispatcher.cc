#include "base/net/socket_dispatcher.h"

#include <fcntl.h>

#include <utility>

#include "base/logging.h"
#include "base/net/physical_socket_server.h"

namespace rtc {

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* server, os::FileDescriptor descriptor)
    : PhysicalSocket(server, std::move(descriptor)) {
  if (GetDescriptor() >= 0) Initialize();
}

SocketDispatcher::~SocketDispatcher() {
  if (open_token_) server()->Remove(this);
}

bool SocketDispatcher::Create(int family, int type) {
  if (!PhysicalSocket::Create(family, type)) return false;
  Initialize();
  return true;
}

void SocketDispatcher::Initialize() {
  fcntl(descriptor(), F_SETFL, fcntl(descriptor(), F_GETFL) | O_NONBLOCK);
  open_token_ = std::make_shared<char>();
  server()->Add(this);
}

int SocketDispatcher::Close() {
  if (open_token_) server()->Remove(this);
  open_token_.reset();
  in_batch_ = false;
  return PhysicalSocket::Close();
}

void SocketDispatcher::SetEnabledEvents(uint32_t events) {
  PhysicalSocket::SetEnabledEvents(events);
  if (!in_batch_) server()->Update(this);
}

void SocketDispatcher::OnPreEvent(uint32_t events) {
  if (events & kEventConnect) set_state(State::kConnected);
  if (events & kEventClose) set_state(State::kClosed);
}

void SocketDispatcher::OnEvent(uint32_t events, int error) {
  const std::pair<DispatcherEvent, signals::Signal<AsyncSocket*>*> order[] = {
      {kEventConnect, &ConnectSignal},
      {kEventAccept, &ReadSignal},
      {kEventRead, &ReadSignal},
      {kEventWrite, &WriteSignal},
  };
  const std::weak_ptr<void> open = open_token_;
  in_batch_ = true;
  for (const auto& [event, signal] : order) {
    if (!(events & event)) continue;
    DisableEvents(event);
    (*signal)(this);
    if (open.expired()) return;
  }
  in_batch_ = false;
  SetEnabledEvents(events & kEventClose ? 0 : enabled_events());
  if (events & kEventClose) CloseSignal(this, error);
}

bool SocketDispatcher::IsDescriptorClosed() const {
  if (is_udp()) return descriptor() < 0;
  char byte;
  const ssize_t result = recv(descriptor(), &byte, 1, MSG_PEEK);
  if (result >= 0) return result == 0;
  if (errno == EBADF || errno == ECONNRESET) return true;
  if (errno != EINTR && errno != EWOULDBLOCK) {
    NEXO_LOG_ERRNO(LS_WARNING) << "Assuming benign blocking error";
  }
  return false;
}

}  // namespace rtc
