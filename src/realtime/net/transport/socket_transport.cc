/*
 * Moves UDP datagrams between one socket and one server. Send() appends to a queue that
 * SendQueued() takes over as a batch and writes, on the I/O thread if there is one and otherwise
 * on the caller's. Arriving datagrams pass through TransportRecvTask(), which drops those of other
 * senders and hands copies of the rest to the receiver. The destination is shared under
 * address_mutex_ and copied out for use, so a change of server applies from the next datagram read
 * or the next batch sent. Connect() has to set the destination before it creates the socket, whose
 * family depends on it, and starts the thread last.
 */
#include "realtime/net/transport/socket_transport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr int64_t kErrorReportIntervalMs = 5000;
// So that a flood of datagrams cannot hold up sending.
constexpr int kMaxDatagramsPerPass = 256;

// The port and the address bytes of an IPv4 or IPv6 socket address.
uint16_t PortOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The span points into `address` itself, 4 or 16 bytes in network order, and must not outlive it.
std::span<const uint8_t> BytesOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return {reinterpret_cast<const uint8_t*>(&ip), sizeof(ip)};
  }
  const in_addr& ip = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  return {reinterpret_cast<const uint8_t*>(&ip), sizeof(ip)};
}

// Compares family, port and address bytes rather than whole structures, so that other fields, such
// as the IPv6 flow label, cannot make the same server look different.
bool CheckPacketSource(const sockaddr_storage& sender, const sockaddr_storage& expected,
                       const ServerInfo& server) {
  if (sender.ss_family == expected.ss_family && PortOf(sender) == PortOf(expected) &&
      std::ranges::equal(BytesOf(sender), BytesOf(expected))) {
    return true;
  }
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(sender.ss_family, BytesOf(sender).data(), text, sizeof(text));
  NETSDK_LOG(kWarn, "invalid pkt, expected %s:%d, pkt %s:%d, addr family=%d", server.host.c_str(),
             server.port, text, PortOf(sender), sender.ss_family);
  return false;
}

}  // namespace

SocketTransport::SocketTransport(MediaReceiver& receiver, const TransConfig& config)
    : receiver_(receiver),
      config_(config),
      receive_sizes_{.configured = config.max_receive_cache_size},
      send_sizes_{.configured = config.max_send_cache_size},
      receive_buffer_(static_cast<size_t>(config.max_receive_buffer_size)) {}

SocketTransport::~SocketTransport() {
  NETSDK_LOG(kInfo, "destroy socket, local_port=%d", local_port_.load());
  {
    // The flag is set under the mutex so that WaitUntilSent() cannot test it, miss the
    // notification and then sleep on.
    const std::lock_guard lock(send_mutex_);
    closing_ = true;
  }
  written_.NotifyAll();
  // The I/O thread waits without a deadline, so it has to be woken to see closing_. It is joined
  // here, before the members that it uses are destroyed.
  poller_.WakeUp();
  io_thread_.Join();
}

bool SocketTransport::Connect(const ServerInfo& server, std::string_view tag) {
  NETSDK_LOG_TAG(kInfo, tag,
                 "socket transport connect, ip=%s, port=%d, recv buffer=%d, recv cache=%d, "
                 "send cache=%d, io thread=%d",
                 server.host.c_str(), server.port, config_.max_receive_buffer_size,
                 config_.max_receive_cache_size, config_.max_send_cache_size,
                 config_.enable_io_thread);
  // With no socket open yet, the family check in there is skipped, and SocketInit() can then read
  // the family from the stored destination.
  ChangeRemoteAddr(server);
  if (!SocketInit(tag)) {
    // Saved at once, as logging and closing the socket may change errno.
    const int error = errno;
    NETSDK_LOG_TAG(kError, tag, "socket create fail, error=%d", error);
    socket_.Reset();
    receiver_.OnSocketEvent(MakeEvent(NetEvent::kTransportSetupFailed, server, error));
    return false;
  }
  // Started only when the socket and the poller are ready, because the thread uses socket_ without
  // a lock.
  if (config_.enable_io_thread) {
    io_thread_ = os::Thread("netsdk_trans_io", [this] { TransportIoThread(); });
  }
  return true;
}

// The socket is neither bound nor connected: the first send gives it its port. It is of the
// server's address family.
bool SocketTransport::SocketInit(std::string_view tag) {
  const std::optional<Destination> destination = GetDestination();
  // Without a usable address the socket becomes an IPv4 one. It opens all the same, but nothing is
  // sent or delivered until ChangeRemoteAddr() stores a destination.
  const int family = destination ? destination->address.ss_family : AF_INET;
  // It must not block: TransportRecvTask() reads until the system reports that nothing is left.
  socket_.Reset(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket_.valid()) return false;
  SetBufferSize(SO_RCVBUF, "recv", receive_sizes_, tag);
  SetBufferSize(SO_SNDBUF, "send", send_sizes_, tag);
  return !config_.enable_io_thread || poller_.Watch(socket_.get(), {.read = true}) == 0;
}

// The system may grant more or less than is asked for.
void SocketTransport::SetBufferSize(int option, const char* name, SocketBufferSizes& sizes,
                                    std::string_view tag) {
  // Read before the option is set, or the default would be lost. A refused size is only logged,
  // and the socket goes on with the size it has.
  sizes.system_default = BufferSize(option);
  if (setsockopt(socket_.get(), SOL_SOCKET, option, &sizes.configured, sizeof(int)) != 0) {
    NETSDK_LOG_TAG(kError, tag, "socket set %sbuf fail, error=%d", name, errno);
  }
  sizes.actual = BufferSize(option);
  NETSDK_LOG_TAG(kInfo, tag, "socket %sbuf, default=%d size=%d", name, sizes.system_default,
                 sizes.actual);
}

int SocketTransport::BufferSize(int option) const {
  int size = 0;
  socklen_t length = sizeof(size);
  return getsockopt(socket_.get(), SOL_SOCKET, option, &size, &length) == 0 ? size : 0;
}

bool SocketTransport::ChangeRemoteAddr(const ServerInfo& server) {
  NETSDK_LOG(kInfo, "change server=%s:%d", server.host.c_str(), server.port);
  // A length of 0 marks that no address has been parsed.
  Destination destination = {.server = server, .address = {}, .length = 0};
  const auto port = htons(static_cast<uint16_t>(server.port));
  auto& ipv4 = reinterpret_cast<sockaddr_in&>(destination.address);
  auto& ipv6 = reinterpret_cast<sockaddr_in6&>(destination.address);
  // Only numeric addresses are taken, IPv4 first and then IPv6. A host name is not resolved.
  if (inet_pton(AF_INET, server.host.c_str(), &ipv4.sin_addr) == 1) {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = port;
    destination.length = sizeof(ipv4);
  } else if (inet_pton(AF_INET6, server.host.c_str(), &ipv6.sin6_addr) == 1) {
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = port;
    destination.length = sizeof(ipv6);
  }
  // An open socket reaches only addresses of its own family.
  sockaddr_storage local{};
  socklen_t local_length = sizeof(local);
  const bool other_family =
      socket_.valid() && destination.length != 0 &&
      getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
      local.ss_family != destination.address.ss_family;
  const std::lock_guard lock(address_mutex_);
  // Lets the first datagram from the new server trigger ReportSocketInfo() again.
  info_reported_ = false;
  if (destination.length == 0) {
    NETSDK_LOG(kError, "server is no IP address: %s", server.host.c_str());
    // The result is still true here: false is kept for the case where a socket of another family
    // is needed.
    destination_.reset();
  } else if (other_family) {
    NETSDK_LOG(kInfo, "server %s is of another address family than the socket",
               server.host.c_str());
    destination_.reset();
    return false;
  } else {
    destination_ = destination;
  }
  return true;
}

std::optional<SocketTransport::Destination> SocketTransport::GetDestination() const {
  const std::lock_guard lock(address_mutex_);
  return destination_;
}

void SocketTransport::Send(SendItem item) {
  if (!socket_.valid() || !item.buffer || item.buffer->size() == 0) {
    NETSDK_LOG(kError, "%s", socket_.valid() ? "invalid pkt" : "invalid socket");
    return;
  }
  std::unique_lock lock(send_mutex_);
  send_queue_.push_back(std::move(item));
  // Counted under the same lock as the push, so that WaitUntilSent() sees the queue and its count
  // in step.
  ++queued_items_;
  // One wake-up is enough for a batch, because SendQueued() takes the whole queue. Of three items
  // queued before the thread gets to run, only the first wakes it.
  const bool first_in_queue = send_queue_.size() == 1;
  lock.unlock();
  if (!config_.enable_io_thread) {
    SendQueued();
  } else if (first_in_queue) {
    poller_.WakeUp();
  }
}

void SocketTransport::WaitUntilSent() {
  std::unique_lock lock(send_mutex_);
  // Fixes the goal at the time of the call: with 7 queued and 5 written it waits for 7, and items
  // added later do not prolong it. Items dropped for want of a destination count as written too.
  const int64_t queued = queued_items_;
  written_.WaitUntil(lock, os::kNoDeadline,
                     [&] { return written_items_ >= queued || closing_.load(); });
}

void SocketTransport::Receive() {
  // With an I/O thread, receive_buffer_ belongs to that thread, and reading here would race with
  // it.
  if (socket_.valid() && !config_.enable_io_thread) TransportRecvTask();
}

void SocketTransport::TransportIoThread() {
  while (!closing_) {
    if (!poller_.Wait(os::kNoDeadline).ready.empty()) TransportRecvTask();
    // Runs after each wait, whatever ended it, since data may arrive together with a wake-up from
    // Send().
    SendQueued();
  }
  // Items may have been queued after the last pass. As closing_ is now set, only those marked
  // `disconnect` are written.
  SendQueued();
  NETSDK_LOG(kInfo, "finish io thread, local_port=%d", local_port_.load());
}

void SocketTransport::TransportRecvTask() {
  for (int i = 0; i < kMaxDatagramsPerPass && !closing_; ++i) {
    sockaddr_storage sender{};
    socklen_t length = sizeof(sender);
    const ssize_t size = recvfrom(socket_.get(), receive_buffer_.data(), receive_buffer_.size(), 0,
                                  reinterpret_cast<sockaddr*>(&sender), &length);
    // Saved before the calls below can overwrite it.
    const int error = errno;
    const std::optional<Destination> destination = GetDestination();
    if (size < 0) {
      // The usual way out is EAGAIN, when the socket has been read empty, and MayReportError()
      // keeps that silent.
      if (!destination || !MayReportError(error)) return;
      NETSDK_LOG(kError, "recv fail, local_port=%d remote_port=%d errno=%d", local_port_.load(),
                 destination->server.port, error);
      receiver_.OnSocketEvent(MakeEvent(NetEvent::kTransportIoFailed, destination->server, error));
      return;
    }
    // An empty UDP datagram is legal and does not mean that the peer has closed. With no
    // destination, datagrams are read and dropped.
    if (size == 0 || !destination) continue;
    if (!CheckPacketSource(sender, destination->address, destination->server)) continue;
    // A copy is needed because the next recvfrom() writes over receive_buffer_.
    receiver_.OnReceiveRtpRtcp(
        avbase::Buffer::Copy({receive_buffer_.data(), static_cast<size_t>(size)}));
    ReportSocketInfo(destination->server);
  }
}

void SocketTransport::SendQueued() {
  {
    const std::lock_guard lock(send_mutex_);
    // Only the swap is done under the lock, so that Send() need not wait for system calls.
    // sending_ was cleared by the previous pass, so the queue gets back an empty vector whose
    // capacity can be used again.
    sending_.swap(send_queue_);
  }
  if (sending_.empty()) return;
  // One copy of the destination serves the whole batch. If there is none, the items are dropped
  // without a send result.
  if (const std::optional<Destination> destination = GetDestination()) {
    for (const SendItem& item : sending_) {
      if (item.disconnect || !closing_) TransportSendBuffer(*item.buffer, *destination);
    }
  }
  const std::lock_guard lock(send_mutex_);
  // Added only after the writes and before the notification, or waiters would return too early or
  // find the old count.
  written_items_ += std::ssize(sending_);
  sending_.clear();
  written_.NotifyAll();
}

void SocketTransport::TransportSendBuffer(const avbase::Buffer& buffer,
                                          const Destination& destination) {
  const ssize_t sent =
      sendto(socket_.get(), buffer.data(), buffer.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&destination.address), destination.length);
  const int error = errno;
  // A failed send gives -1, which a plain comparison would convert to a huge unsigned number.
  // cmp_equal() compares the true values.
  const bool whole = std::cmp_equal(sent, buffer.size());
  if (!whole && MayReportError(error)) {
    NETSDK_LOG(kError, "send fail, local_port=%d remote_port=%d size=%zu sent=%zd errno=%d",
               local_port_.load(), destination.server.port, buffer.size(), sent, error);
    receiver_.OnSocketEvent(MakeEvent(NetEvent::kTransportIoFailed, destination.server, error));
  }
  // Told for each item, even where the error report above was held back by the rate limit.
  receiver_.OnSendResult(whole ? buffer.size() : 0);
}

void SocketTransport::ReportSocketInfo(const ServerInfo& server) {
  // The exchange lets only the first accepted datagram after a change of server go on.
  if (info_reported_.exchange(true)) return;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  const int result = getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length);
  // An unbound socket has port 0 until it first sends, so the port is looked up here, once the
  // server has been heard. Until then events and logs show 0.
  local_port_ = PortOf(local);
  NETSDK_LOG(kInfo, "local socket, ret=%d, family=%u, local_socket=%d, local_port=%d, server=%s:%d",
             result, local.ss_family, socket_.get(), local_port_.load(), server.host.c_str(),
             server.port);
  TransportEvent event = MakeEvent(NetEvent::kTransportInfo, server, 0);
  event.receive_buffer = receive_sizes_;
  event.send_buffer = send_sizes_;
  event.socket = socket_.get();
  receiver_.OnSocketEvent(std::move(event));
}

// Reading and writing share one timer: a receive error reported at 10000 ms holds back a send
// error up to and including 15000 ms. EAGAIN and EINTR are passing states and do not start the
// timer. The timer has no lock, as only the thread that does the I/O comes here.
bool SocketTransport::MayReportError(int error) {
  if (error == EAGAIN || error == EINTR) return false;
  const int64_t now_ms = ZorvnetNowMillis();
  if (now_ms - last_error_log_ms_ <= kErrorReportIntervalMs) return false;
  last_error_log_ms_ = now_ms;
  return true;
}

TransportEvent SocketTransport::MakeEvent(NetEvent code, const ServerInfo& server,
                                          int error) const {
  TransportEvent event(code);
  event.server = server.host;
  event.port = server.port;
  event.local_port = local_port_;
  event.error = error;
  return event;
}

}  // namespace zorvnet
