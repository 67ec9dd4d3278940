/*
 * Wraps IPv4 and IPv6 loopback TCP sockets, each object owning one descriptor, with -1 for none.
 * Listen() builds on ReservePort(), and the port that the kernel chose is read back with port()
 * for clients to pass to Connect(). The three receiving calls share ReceiveWith() and differ only
 * in their flags.
 */
#include "support/tcp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace nexo::test {
namespace {

int NewSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in Loopback(int port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
}

void SetOption(int fd, int option, int value) {
  setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::vector<uint8_t> ReceiveWith(int fd, size_t size, int flags) {
  std::vector<uint8_t> bytes(size);
  // A failed recv gives -1, which becomes 0, so an error and a closed peer both yield an empty
  // vector.
  bytes.resize(std::max<ssize_t>(TEMP_FAILURE_RETRY(recv(fd, bytes.data(), size, flags)), 0));
  return bytes;
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (valid()) close(fd_);
}

TcpSocket TcpSocket::ReservePort() {
  TcpSocket reserved(NewSocket());
  const sockaddr_in address = Loopback(0);
  if (bind(reserved.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  // Linux lets a second socket bind this port only if both carry the option and neither listens
  // yet.
  SetOption(reserved.fd_, SO_REUSEADDR, 1);
  return reserved;
}

TcpSocket TcpSocket::Listen(int receive_buffer) {
  TcpSocket listener = ReservePort();
  // Set before listen(), since accepted sockets inherit the size and the window scale is agreed
  // during the handshake.
  if (receive_buffer > 0) SetOption(listener.fd_, SO_RCVBUF, receive_buffer);
  listen(listener.fd_, SOMAXCONN);
  return listener;
}

TcpSocket TcpSocket::ListenOnIpv6() {
  TcpSocket listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in6 address = {.sin6_family = AF_INET6, .sin6_addr = in6addr_loopback};
  if (!listener.valid() ||
      bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.fd_, SOMAXCONN) != 0) {
    return {};
  }
  return listener;
}

TcpSocket TcpSocket::Connect(int port) {
  TcpSocket client(NewSocket());
  const sockaddr_in address = Loopback(port);
  if (connect(client.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return client;
}

TcpSocket TcpSocket::Accept() const {
  return TcpSocket(TEMP_FAILURE_RETRY(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)));
}

TcpSocket TcpSocket::AcceptWhile(const std::function<bool()>& keep_waiting) const {
  constexpr int kAskEveryMs = 10;
  // The first poll comes before the first question. If the third answer is false, there were three
  // waits of up to 10 ms, then a last poll of 0 ms that still finds a connection already queued.
  for (bool waiting = true;; waiting = keep_waiting()) {
    pollfd listening = {.fd = fd_, .events = POLLIN};
    if (TEMP_FAILURE_RETRY(poll(&listening, 1, waiting ? kAskEveryMs : 0)) > 0) return Accept();
    if (!waiting) return {};
  }
}

int TcpSocket::port() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool TcpSocket::Send(std::span<const uint8_t> bytes) const {
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process.
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes);
}

std::vector<uint8_t> TcpSocket::ReceiveSome(size_t limit) const {
  return ReceiveWith(fd_, limit, 0);
}

std::vector<uint8_t> TcpSocket::Receive(size_t count) const {
  return ReceiveWith(fd_, count, MSG_WAITALL);
}

std::vector<uint8_t> TcpSocket::Peek(size_t limit) const {
  // Empty both when nothing has arrived and when the peer has closed; PeerEnded() tells these
  // apart.
  return ReceiveWith(fd_, limit, MSG_PEEK | MSG_DONTWAIT);
}

bool TcpSocket::PeerEnded() const {
  pollfd ended = {.fd = fd_, .events = POLLRDHUP};
  // poll() also reports errors and hang-ups that were not asked for, hence the test of the bit.
  return TEMP_FAILURE_RETRY(poll(&ended, 1, 0)) > 0 && (ended.revents & POLLRDHUP) != 0;
}

int TcpSocket::Unacknowledged() const {
  int queued = -1;
  // On Linux the count includes bytes still waiting to be sent; -1 means that the query failed.
  return ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The descriptor stays open until the destructor, so its number cannot be reused under a thread
// still blocked on it.
void TcpSocket::Shutdown() const { shutdown(fd_, SHUT_RDWR); }

void TcpSocket::Abort() {
  if (fd_ < 0) return;
  const linger at_once = {.l_onoff = 1, .l_linger = 0};
  // A linger time of zero makes close() send a reset instead of the usual orderly end.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  // The -1 left behind keeps the destructor from closing the descriptor again.
  close(std::exchange(fd_, -1));
}

}  // namespace nexo::test
