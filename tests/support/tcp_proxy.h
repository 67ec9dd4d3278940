#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "support/tcp_socket.h"

namespace nexo::test {

// A bad network between a client and a loopback server. Throttling and stalling act, in real time,
// on what the client sends. Callable from any thread.
class TcpProxy {
 public:
  explicit TcpProxy(int server_port);
  ~TcpProxy();

  int port() const { return listener_.port(); }

  // 0 lifts the limit.
  void Throttle(int64_t bits_per_second) { bits_per_second_ = bits_per_second; }
  void Stall(bool stalled) { stalled_ = stalled; }
  // Breaks the connections that exist; new ones are accepted as before.
  void Cut();

  int64_t bytes_forwarded() const { return bytes_forwarded_; }

 private:
  struct Connection {
    TcpSocket client;
    TcpSocket server;
    std::atomic<bool> cut = false;
    std::jthread uplink;
    std::jthread downlink;
  };

  void AcceptClients(int server_port);
  void ForwardUplink(Connection& connection);
  static void ForwardDownlink(Connection& connection);

  const TcpSocket listener_;
  std::atomic<int64_t> bits_per_second_ = 0;
  std::atomic<bool> stalled_ = false;
  std::atomic<int64_t> bytes_forwarded_ = 0;
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace nexo::test
