#include "rtmp/client/sock_buf.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "os/clock.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

constexpr char kConnect[] = "RTMP_Connect0";
constexpr int kConnectLimitMs = 5000;
// The interrupt is asked at least this often while the client waits.
constexpr int kInterruptPollMs = 100;
constexpr int kMaxInterruptedSends = 3;
// How long a closing connection waits for the server to close its side.
constexpr int kClosingLimitMs = 1000;

std::string ErrorText(int error) { return std::generic_category().message(error); }

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList Resolve(const RTMPLink& link) {
  addrinfo* answers = nullptr;
  if (getaddrinfo(link.host.c_str(), std::to_string(link.port).c_str(), nullptr, &answers) != 0) {
    RTMP_Trace(kError, "Problem accessing the DNS. (addr: %s)",
               link.host.substr(0, link.host.find('?')).c_str());
  }
  return {answers, freeaddrinfo};
}

// The connect step's own notes. A library must not write to the application's standard error, so
// they go to the client's log, at a level the pusher keeps only when asked for detail.
[[gnu::format(printf, 1, 2)]] void ConnectNote(const char* format, ...) {
  char note[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(note, sizeof note, format, arguments);
  va_end(arguments);
  RTMP_Trace(TraceLevel::kDebug, "%s", note);
}

// Polls in steps, so that the interrupt can end the wait. Returns what poll returned last, 0 when
// the time ran out, or -1 with EINTR in errno when interrupted.
int PollInterruptibly(pollfd& request, int limit_ms, const RTMPInterrupt& interrupt) {
  const int64_t end_ms = os::MonotonicMillis() + limit_ms;
  for (;;) {
    if (interrupt && interrupt()) {
      errno = EINTR;
      return -1;
    }
    const int64_t left_ms = end_ms - os::MonotonicMillis();
    if (left_ms <= 0) return 0;
    const int ready =
        poll(&request, 1, static_cast<int>(std::min<int64_t>(left_ms, kInterruptPollMs)));
    if (ready != 0) return ready;
  }
}

// Waits for a connect in progress. Returns 0 or the error number.
int AwaitConnected(int fd, const RTMPInterrupt& interrupt) {
  pollfd request = {.fd = fd, .events = POLLOUT};
  const int ready = PollInterruptibly(request, kConnectLimitMs, interrupt);
  const int error = ready < 0 ? errno : 0;
  if (ready == 0 || error == EINTR) {
    ConnectNote("Timeout in select() - Cancelling!");
    return ready == 0 ? ETIMEDOUT : error;
  }
  if (ready < 0) {
    ConnectNote("Error connecting %d - %s", error, ErrorText(error).c_str());
    return error;
  }
  int delayed_error = 0;
  socklen_t size = sizeof delayed_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &delayed_error, &size) != 0) {
    const int getsockopt_error = errno;
    ConnectNote("Error in getsockopt() %d - %s", getsockopt_error,
                ErrorText(getsockopt_error).c_str());
    return getsockopt_error;
  }
  if (delayed_error != 0) {
    ConnectNote("Error in delayed connection() %d - %s", delayed_error,
                ErrorText(delayed_error).c_str());
  }
  return delayed_error;
}

// Connects a non-blocking socket, giving that `kConnectLimitMs`. Returns 0 or the error number.
int ConnectWithinLimit(int fd, const addrinfo& address, const RTMPInterrupt& interrupt) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  const int error = errno;
  if (error == EINPROGRESS) {
    ConnectNote("EINPROGRESS in connect() - selecting");
    return AwaitConnected(fd, interrupt);
  }
  ConnectNote("Error connecting %d - %s", error, ErrorText(error).c_str());
  return error;
}

// A socket left non-blocking still works: its sends fail once the buffer is full, which a stall
// would do anyway.
void MakeBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    ConnectNote("Error fcntl(..., F_GETFL) (%s)", ErrorText(errno).c_str());
  } else if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ConnectNote("Error fcntl(..., F_SETFL) (%s)", ErrorText(errno).c_str());
  }
}

void SetTimeout(int fd, int option, int64_t milliseconds) {
  const timeval limit = {.tv_sec = milliseconds / 1000, .tv_usec = milliseconds % 1000 * 1000};
  if (setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
    RTMP_Trace(kError, "%s, Setting socket timeout to %ds failed!", kConnect,
               static_cast<int>(limit.tv_sec));
  }
}

// Sends at once the small writes and the acknowledgement that TCP is holding back. Without this,
// the two ends wait 40 ms for each other three times before a publish. Later writes are gathered
// again.
void SendHeldSegments(int fd) {
  constexpr int kOn = 1;
  constexpr int kOff = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOff, sizeof kOff);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &kOn, sizeof kOn);
}

}  // namespace

bool RTMPSockBuf::Connect(const RTMPLink& link, int send_timeout_ms) {
  connect_error_ = kNameNotResolved;
  if (link.host.empty()) return false;
  const AddressList address = Resolve(link);
  if (!address || (address->ai_family != AF_INET && address->ai_family != AF_INET6)) return false;

  fd_ = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) {
    connect_error_ = errno;
    RTMP_Trace(kError, "%s, failed to create socket. Error: %d", kConnect, connect_error_);
    return false;
  }
  if (const int error = ConnectWithinLimit(fd_, *address, interrupt_); error != 0) {
    RTMP_Trace(kError, "%s, failed to connect socket. %d (%s)", kConnect, error,
               ErrorText(error).c_str());
    connect_error_ = error;
    Close();
    return false;
  }
  connect_error_ = 0;
  sending_ = true;
  bytes_written_ = 0;
  bytes_delivered_ = 0;
  ended_ = false;
  bytes_read_by_peer_.reset();
  MakeBlocking(fd_);
  SetOptions(link.receive_timeout_s, send_timeout_ms);
  return true;
}

void RTMPSockBuf::SetOptions(int receive_timeout_s, int send_timeout_ms) {
  SetTimeout(fd_, SO_RCVTIMEO, int64_t{receive_timeout_s} * 1000);
  SetTimeout(fd_, SO_SNDTIMEO, send_timeout_ms);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize);
}

void RTMPSockBuf::Close() {
  if (!IsReadable()) return;
  bytes_delivered();
  // The server's last messages may not have been read, and it may still send some as it reads the
  // end of the stream: closing over bytes unread, or before they come, would reset the connection
  // and throw away the end of the stream at the server. So the end is sent first, and what comes
  // is read until the server closes too, or for at most `kClosingLimitMs`.
  ended_ = shutdown(fd_, SHUT_WR) == 0;
  HearOutUntil(os::MonotonicMillis() + kClosingLimitMs);
  while (WaitReadable()) {
    const ssize_t size = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (size == 0) NotePeerEnd();
    if (size <= 0) break;
  }
  close(fd_);
  fd_ = -1;
  sending_ = false;
  unread_ = {};
  hear_out_until_ms_.reset();
}

void RTMPSockBuf::StopSending() { sending_ = false; }

// The peer's end comes after its acknowledgement of all it received: were bytes still
// unacknowledged now, they may never have reached it. This side's end counts one in the queue,
// and is acknowledged after every byte before it.
void RTMPSockBuf::NotePeerEnd() {
  int unacknowledged = -1;
  if (ioctl(fd_, TIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0 ||
      unacknowledged > (ended_ ? 1 : 0)) {
    return;
  }
  if (!bytes_read_by_peer_) bytes_read_by_peer_ = bytes_written_;
}

uint64_t RTMPSockBuf::bytes_delivered() {
  int unacknowledged = 0;
  if (IsReadable() && ioctl(fd_, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged >= 0) {
    const uint64_t delivered = bytes_written_ - std::min<uint64_t>(unacknowledged, bytes_written_);
    bytes_delivered_ = std::max(bytes_delivered_, delivered);
  }
  return bytes_delivered_;
}

bool RTMPSockBuf::Read(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    if (unread_.empty() && !Fill()) return false;
    const size_t size = std::min(bytes.size(), unread_.size());
    std::ranges::copy(unread_.first(size), bytes.begin());
    unread_ = unread_.subspan(size);
    bytes = bytes.subspan(size);
  }
  return true;
}

bool RTMPSockBuf::HasInput() {
  if (!unread_.empty()) return true;
  pollfd request = {.fd = fd_, .events = POLLIN};
  return IsReadable() && poll(&request, 1, 0) > 0;
}

bool RTMPSockBuf::WaitReadable() {
  pollfd request = {.fd = fd_, .events = POLLIN};
  while (IsReadable()) {
    if (hear_out_until_ms_) {
      const int64_t left_ms = *hear_out_until_ms_ - os::MonotonicMillis();
      if (left_ms <= 0) return false;
      const int ready = poll(&request, 1, static_cast<int>(left_ms));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
      continue;
    }
    if (take_what_has_come_ && poll(&request, 1, 0) > 0) return true;
    if (interrupt_()) return false;
    if (poll(&request, 1, kInterruptPollMs) > 0) return true;
  }
  return false;
}

bool RTMPSockBuf::Fill() {
  SendHeldSegments(fd_);
  while (WaitReadable()) {
    const ssize_t size = recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (size >= 0) {
      if (size == 0) {
        RTMP_Trace(kDebug, "%s, RTMP socket closed by peer", "ReadN");
        NotePeerEnd();
      }
      unread_ = std::span(buffer_).first(static_cast<size_t>(size));
      return size > 0;
    }
    const int error = errno;
    RTMP_Trace(kDebug, "%s, recv returned %zd. GetSockError(): %d (%s)", "RTMPSockBuf_Fill", size,
               error, ErrorText(error).c_str());
    if (error != EINTR) break;
  }
  return false;
}

bool RTMPSockBuf::WriteN(std::span<const uint8_t> bytes) {
  int interrupted_sends = 0;
  while (IsOpen() && !bytes.empty()) {
    const ssize_t result = TimedSend(bytes);
    if (result > 0) {
      bytes = bytes.subspan(static_cast<size_t>(result));
      bytes_written_ += static_cast<uint64_t>(result);
      continue;
    }
    const int error = static_cast<int>(-result);
    RTMP_Trace(kError, "%s, RTMP send error %d (%zu bytes)", __func__, error, bytes.size());
    // What was written may still reach the peer, which may still say so.
    if (error != EINTR || ++interrupted_sends > kMaxInterruptedSends) StopSending();
  }
  return bytes.empty();
}

// Returns the bytes sent, or the error number negated.
ssize_t RTMPSockBuf::TimedSend(std::span<const uint8_t> bytes) {
  int queued_bytes = 0;
  ioctl(fd_, TIOCOUTQ, &queued_bytes);
  const int64_t begin_us = os::MonotonicMicros();
  const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const int error = errno;
  statistics_.Record(queued_bytes, begin_us, os::MonotonicMicros());
  if (sent >= 0) return sent;
  RTMP_Trace(kDebug, "%s, send returned %zd. GetSockError(): %d (%s)", "tcp_write", sent, error,
             ErrorText(error).c_str());
  return -error;
}

}  // namespace rtmp
