#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace nexo::test {

// A blocking loopback TCP socket for the servers that tests play.
class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~TcpSocket();

  // Holds a free port without listening: connections to it are refused, no other test can be given
  // it, and a server that sets SO_REUSEADDR may still listen there.
  static TcpSocket ReservePort();
  // A `receive_buffer` of 0 keeps the system's size.
  static TcpSocket Listen(int receive_buffer = 0);
  // Listens on ::1, or gives a socket that is not valid where the system has no IPv6 loopback.
  static TcpSocket ListenOnIpv6();
  // These two give a socket that is not valid on failure.
  static TcpSocket Connect(int port);
  TcpSocket Accept() const;
  // Waits for a connection while `keep_waiting` holds, asking it every few milliseconds: a test
  // whose client has died gives up at once rather than block for ever. A connection that came
  // before `keep_waiting` turned false is still taken.
  TcpSocket AcceptWhile(const std::function<bool()>& keep_waiting) const;

  bool valid() const { return fd_ >= 0; }
  int port() const;

  bool Send(std::span<const uint8_t> bytes) const;
  // Whatever has arrived, up to `limit` bytes; empty once the peer has closed.
  std::vector<uint8_t> ReceiveSome(size_t limit) const;
  // Shorter than `count` only when the peer closed first.
  std::vector<uint8_t> Receive(size_t count) const;
  // What has arrived and is still to be received, up to `limit` bytes. Does not wait.
  std::vector<uint8_t> Peek(size_t limit) const;
  // Whether the peer has ended its side, though what it sent before may still be unreceived.
  bool PeerEnded() const;
  // The bytes sent that the peer's TCP has not acknowledged: 0 once all it was sent waits on its
  // side to be read.
  int Unacknowledged() const;
  // Ends the connection, and any call that is blocked on it. From any thread.
  void Shutdown() const;
  // Closes at once with a reset, throwing away what has arrived and is still to be received.
  void Abort();

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace nexo::test
