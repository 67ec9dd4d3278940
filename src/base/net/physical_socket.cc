#include "base/net/physical_socket.h"

#include <netinet/tcp.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/net/physical_socket_server.h"
#include "base/string_format.h"
#include "os/clock.h"

namespace rtc {
namespace {

constexpr int kMaxReopens = 5;
constexpr int64_t kSendErrorLogIntervalSeconds = 2;

bool IsBlockingError(int error) { return error == EWOULDBLOCK || error == EINPROGRESS; }

// An address in the form that system calls take and fill.
struct SystemAddress {
  SystemAddress() = default;
  explicit SystemAddress(const SocketAddress& address)
      : length(address.ToSockAddrStorage(&storage)) {}

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  SocketAddress ToSocketAddress() const {
    return SocketAddressFromSockAddrStorage(storage).value_or(SocketAddress());
  }

  sockaddr_storage storage = {};
  socklen_t length = sizeof(storage);
};

struct SystemOption {
  int level;
  int name;
};

std::optional<SystemOption> TranslateOption(Socket::Option option) {
  switch (option) {
    case Socket::OPT_RCVBUF:
      return SystemOption{SOL_SOCKET, SO_RCVBUF};
    case Socket::OPT_SNDBUF:
      return SystemOption{SOL_SOCKET, SO_SNDBUF};
    case Socket::OPT_NODELAY:
      return SystemOption{IPPROTO_TCP, TCP_NODELAY};
    case Socket::OPT_DONTFRAGMENT:
      NEXO_LOG(LS_WARNING) << "Socket::OPT_DONTFRAGMENT not supported.";
      break;
    case Socket::OPT_DSCP:
      NEXO_LOG(LS_WARNING) << "Socket::OPT_DSCP not supported.";
      break;
  }
  return std::nullopt;
}

}  // namespace

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* server, os::FileDescriptor descriptor)
    : server_(server), descriptor_(std::move(descriptor)) {
  if (!descriptor_.valid()) return;
  state_ = State::kConnected;
  enabled_events_ = kEventRead | kEventWrite;
  family_ = PhysicalSocket::GetLocalAddress().family();
  socklen_t length = sizeof(type_);
  getsockopt(descriptor_.get(), SOL_SOCKET, SO_TYPE, &type_, &length);
}

PhysicalSocket::~PhysicalSocket() {
  if (send_error_count_ != 0) LogSendErrors();
  PhysicalSocket::Close();
}

int PhysicalSocket::Record(ssize_t result) {
  SetError(result < 0 ? errno : 0);
  return static_cast<int>(result);
}

bool PhysicalSocket::Create(int family, int type) {
  Close();
  family_ = family;
  type_ = type;
  descriptor_.Reset(Record(socket(family, type | SOCK_CLOEXEC, 0)));
  if (is_udp()) SetEnabledEvents(kEventRead | kEventWrite);
  return descriptor_.valid();
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  SystemAddress local;
  if (getsockname(descriptor(), local.get(), &local.length) != 0) {
    NEXO_LOG(LS_WARNING) << "GetLocalAddress: unable to get local addr, socket=" << descriptor();
  }
  return local.ToSocketAddress();
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  SystemAddress remote;
  if (getpeername(descriptor(), remote.get(), &remote.length) != 0) {
    NEXO_LOG(LS_WARNING) << "GetRemoteAddress: unable to get remote addr, socket=" << descriptor();
  }
  return remote.ToSocketAddress();
}

int PhysicalSocket::Bind(const SocketAddress& address) {
  SocketAddress chosen = address;
  if (!BindToNetwork(&chosen)) return -1;
  SystemAddress local(chosen);
  return Record(bind(descriptor(), local.get(), local.length));
}

// A socket that the binder has tied to a network then binds to the "any" address.
bool PhysicalSocket::BindToNetwork(SocketAddress* address) {
  NetworkBinder* const binder = server_->network_binder();
  if (binder == nullptr || address->IsAnyIP()) return true;

  const int result = binder->BindSocketToNetwork(descriptor(), address->ip());
  if (result == NetworkBinder::kSuccess) {
    address->SetIP(IPAddress(address->family()));
  } else if (result == NetworkBinder::kNotImplemented) {
    NEXO_LOG(LS_INFO)
        << "Can't bind socket to network because network binding is not implemented for this OS.";
  } else if (address->IsLoopbackIP()) {
    NEXO_LOG(LS_VERBOSE) << "Binding socket to loopback address " << address->ip().ToString()
                         << " failed; result: " << result;
  } else {
    NEXO_LOG(LS_WARNING) << "Binding socket to network address " << address->ip().ToString()
                         << " failed; result: " << result;
    return false;
  }
  return true;
}

int PhysicalSocket::Connect(const SocketAddress& address) {
  if (state_ != State::kClosed) {
    SetError(EALREADY);
    return -1;
  }
  if (!address.IsUnresolvedIP()) return ConnectDirectly(address);

  NEXO_LOG(LS_VERBOSE) << "Resolving addr in PhysicalSocket::Connect";
  resolver_ = std::make_unique<AsyncResolver>();
  resolver_->DoneSignal.connect(this, &PhysicalSocket::OnResolved);
  if (!resolver_->Start(address)) {
    SetError(EHOSTUNREACH);
    return -1;
  }
  state_ = State::kConnecting;
  return 0;
}

int PhysicalSocket::ConnectDirectly(const SocketAddress& address) {
  if (!descriptor_.valid() && !Create(address.family(), SOCK_STREAM)) return -1;
  SystemAddress remote(address);
  if (Record(connect(descriptor(), remote.get(), remote.length)) == 0) {
    state_ = State::kConnected;
    EnableEvents(kEventRead | kEventWrite);
    return 0;
  }
  if (!IsBlockingError(GetError())) return -1;
  state_ = State::kConnecting;
  EnableEvents(kEventRead | kEventWrite | kEventConnect);
  return 0;
}

void PhysicalSocket::OnResolved(AsyncResolver* resolver) {
  int error = resolver->GetError();
  if (error == 0) {
    const std::optional<SocketAddress> address = resolver->GetResolvedAddress(AF_INET);
    if (address && ConnectDirectly(*address) == 0) return;
    error = address ? GetError() : EAFNOSUPPORT;
  }
  Close();
  SetError(error);
  CloseSignal(this, error);
}

int PhysicalSocket::Listen(int backlog) {
  if (Record(listen(descriptor(), backlog)) != 0) return -1;
  state_ = State::kConnecting;
  EnableEvents(kEventAccept);
  return 0;
}

std::unique_ptr<AsyncSocket> PhysicalSocket::Accept(SocketAddress* from) {
  EnableEvents(kEventAccept);
  SystemAddress remote;
  os::FileDescriptor accepted(
      Record(accept4(descriptor(), remote.get(), &remote.length, SOCK_CLOEXEC)));
  if (accepted.valid() && from != nullptr) *from = remote.ToSocketAddress();
  return server_->WrapSocket(std::move(accepted));
}

int PhysicalSocket::Recv(std::span<uint8_t> buffer) {
  const int result = Record(recv(descriptor(), buffer.data(), buffer.size(), 0));
  if (result != 0 || buffer.empty()) return FinishReceive(result, "Recv");
  NEXO_LOG(LS_WARNING) << "EOF from socket; deferring close event";
  EnableEvents(kEventRead);
  SetError(EWOULDBLOCK);
  return -1;
}

int PhysicalSocket::RecvFrom(std::span<uint8_t> buffer, SocketAddress* from) {
  SystemAddress remote;
  const int result =
      Record(recvfrom(descriptor(), buffer.data(), buffer.size(), 0, remote.get(), &remote.length));
  if (result >= 0 && from != nullptr) *from = remote.ToSocketAddress();
  return FinishReceive(result, "RecvFrom");
}

int PhysicalSocket::FinishReceive(int result, const char* operation) {
  const bool failed = result < 0 && !IsBlockingError(GetError());
  if (!failed || is_udp()) EnableEvents(kEventRead);
  if (failed) NEXO_LOG_TAG(LS_VERBOSE, operation) << "Error = " << GetError();
  return result;
}

int PhysicalSocket::Send(std::span<const uint8_t> bytes) {
  return FinishSend(Record(send(descriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL)),
                    bytes.size());
}

int PhysicalSocket::SendTo(std::span<const uint8_t> bytes, const SocketAddress& address) {
  const int result = FinishSend(Record(DoSendTo(bytes, address)), bytes.size());
  if (result < 0) {
    OnSendError(GetError());
  } else {
    reopen_count_ = 0;
  }
  return result;
}

ssize_t PhysicalSocket::DoSendTo(std::span<const uint8_t> bytes, const SocketAddress& address) {
  SystemAddress to(address);
  return sendto(descriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.get(), to.length);
}

int PhysicalSocket::FinishSend(int result, size_t wanted) {
  if (GetError() == ENOBUFS) SetError(EWOULDBLOCK);
  const bool full = result < 0 ? IsBlockingError(GetError()) : std::cmp_less(result, wanted);
  if (full) EnableEvents(kEventWrite);
  return result;
}

void PhysicalSocket::OnSendError(int error) {
  if (error == EPIPE && is_udp() && reopen_count_ < kMaxReopens) {
    ++reopen_count_;
    Reopen();
    SetError(error);
  }
  ++send_error_count_;
  const int64_t now_seconds = os::MonotonicMillis() / 1000;
  if (error != last_send_error_ ||
      now_seconds - last_send_error_log_seconds_ > kSendErrorLogIntervalSeconds) {
    last_send_error_ = error;
    last_send_error_log_seconds_ = now_seconds;
    LogSendErrors();
  }
}

void PhysicalSocket::Reopen() {
  const SocketAddress local = GetLocalAddress();
  NEXO_LOG(LS_WARNING) << Description() << "reuse because of broken pipe" << local.ToString();
  if (!Create(family_, type_)) return;
  const int enabled = 1;
  setsockopt(descriptor(), SOL_SOCKET, SO_REUSEPORT, &enabled, sizeof(enabled));
  Bind(local);
}

void PhysicalSocket::LogSendErrors() const {
  NEXO_LOG_SYSTEM_ERROR(LS_WARNING, last_send_error_)
      << Description() << "sendto(" << send_error_count_ << ")";
}

std::string PhysicalSocket::Description() const {
  return StringPrintf("PhysicalSocket[%p:%s]", static_cast<const void*>(this),
                      PhysicalSocket::GetLocalAddress().ToString().c_str());
}

int PhysicalSocket::Close() {
  resolver_.reset();
  state_ = State::kClosed;
  enabled_events_ = 0;
  if (!descriptor_.valid()) return 0;
  NEXO_LOG(LS_VERBOSE) << "PhysicalSocket::Close " << this << " invoked";
  return Record(close(descriptor_.Release()));
}

int PhysicalSocket::GetOption(Option option, int* value) {
  const std::optional<SystemOption> system = TranslateOption(option);
  if (!system) return -1;
  socklen_t length = sizeof(*value);
  return Record(getsockopt(descriptor(), system->level, system->name, value, &length));
}

int PhysicalSocket::SetOption(Option option, int value) {
  const std::optional<SystemOption> system = TranslateOption(option);
  if (!system) return -1;
  return Record(setsockopt(descriptor(), system->level, system->name, &value, sizeof(value)));
}

}  // namespace rtc
