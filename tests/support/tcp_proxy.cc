#include "support/tcp_proxy.h"

#include <algorithm>
#include <chrono>

namespace nexo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Small, so that the client feels a slow link after kilobytes and not after megabytes.
constexpr int kReceiveBufferBytes = 16 * 1024;
constexpr size_t kPieceBytes = 4096;
// How far a late thread may catch up, so that a busy machine does not lower the rate.
constexpr std::chrono::milliseconds kBurst{50};
constexpr std::chrono::milliseconds kPollInterval{1};

}  // namespace

TcpProxy::TcpProxy(int server_port)
    : listener_(TcpSocket::Listen(kReceiveBufferBytes)),
      acceptor_(&TcpProxy::AcceptClients, this, server_port) {}

TcpProxy::~TcpProxy() {
  listener_.Shutdown();
  acceptor_.join();
  Cut();
}

void TcpProxy::Cut() {
  const std::lock_guard lock(mutex_);
  for (Connection& connection : connections_) {
    connection.cut = true;
    connection.client.Shutdown();
    connection.server.Shutdown();
  }
  connections_.clear();
}

void TcpProxy::AcceptClients(int server_port) {
  for (TcpSocket client = listener_.Accept(); client.valid(); client = listener_.Accept()) {
    TcpSocket server = TcpSocket::Connect(server_port);
    if (!server.valid()) {
      client = {};
      continue;
    }
    const std::lock_guard lock(mutex_);
    Connection& connection = connections_.emplace_back(std::move(client), std::move(server));
    connection.uplink = std::jthread(&TcpProxy::ForwardUplink, this, std::ref(connection));
    connection.downlink = std::jthread(&TcpProxy::ForwardDownlink, std::ref(connection));
  }
}

void TcpProxy::ForwardUplink(Connection& connection) {
  Clock::time_point link_free;
  while (true) {
    const std::vector<uint8_t> piece = connection.client.ReceiveSome(kPieceBytes);
    if (const int64_t rate = bits_per_second_; rate > 0) {
      link_free = std::max(link_free, Clock::now() - kBurst) +
                  std::chrono::microseconds(std::ssize(piece) * 8'000'000 / rate);
    }
    while ((stalled_ || Clock::now() < link_free) && !connection.cut) {
      std::this_thread::sleep_for(kPollInterval);
    }
    // A cut connection carries nothing more, not even what it held.
    if (piece.empty() || connection.cut || !connection.server.Send(piece)) break;
    bytes_forwarded_ += std::ssize(piece);
  }
  connection.server.Shutdown();
  connection.client.Shutdown();
}

void TcpProxy::ForwardDownlink(Connection& connection) {
  while (true) {
    const std::vector<uint8_t> piece = connection.server.ReceiveSome(kPieceBytes);
    if (piece.empty()) break;
    connection.client.Send(piece);
  }
  connection.client.Shutdown();
}

}  // namespace nexo::test
