#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/counted_buffer.h"
#include "os/condition_variable.h"
#include "os/file_descriptor.h"
#include "os/poller.h"
#include "os/thread.h"
#include "realtime/net/net_messages.h"

namespace zorvnet {

// Called on the I/O thread or, without one, on the thread that calls the transport.
class MediaReceiver {
 public:
  virtual void OnReceiveRtpRtcp(avbase::BufferRef datagram) = 0;
  // 0 bytes if the send failed.
  virtual void OnSendResult(size_t bytes) = 0;
  // A failure, or the facts of the socket once a server has first been heard.
  virtual void OnSocketEvent(TransportEvent event) = 0;

 protected:
  ~MediaReceiver() = default;
};

struct SendItem {
  avbase::BufferRef buffer;
  bool disconnect = false;  // Sent even if the socket is closing.
};

// One UDP socket, of its server's address family, that talks to one server at a time and ignores
// everybody else. With `enable_io_thread` a thread of its own reads and writes it; without, Send()
// writes at once and the owner calls Receive() regularly. One owner thread calls it; destruction
// closes it.
class SocketTransport {
 public:
  SocketTransport(MediaReceiver& receiver, const TransConfig& config);
  ~SocketTransport();

  // Returns whether the socket is open. May be called once.
  bool Connect(const ServerInfo& server, std::string_view tag);
  // Returns false, and sends nowhere, where the open socket cannot reach the server's address
  // family.
  bool ChangeRemoteAddr(const ServerInfo& server);

  void Send(SendItem item);
  // Returns once all that Send() was given before has been written, or the socket closes. A
  // closing socket writes only the items marked `disconnect`.
  void WaitUntilSent();
  // Delivers what has arrived. Does nothing if there is an I/O thread.
  void Receive();

 private:
  // An IPv4 or an IPv6 address.
  struct Destination {
    ServerInfo server;
    sockaddr_storage address;
    socklen_t length;
  };

  bool SocketInit(std::string_view tag);
  void SetBufferSize(int option, const char* name, SocketBufferSizes& sizes, std::string_view tag);
  int BufferSize(int option) const;
  std::optional<Destination> GetDestination() const;

  void TransportIoThread();
  void TransportRecvTask();
  void SendQueued();
  void TransportSendBuffer(const avbase::Buffer& buffer, const Destination& destination);
  void ReportSocketInfo(const ServerInfo& server);
  bool MayReportError(int error);
  TransportEvent MakeEvent(NetEvent code, const ServerInfo& server, int error) const;

  MediaReceiver& receiver_;
  const TransConfig config_;
  os::FileDescriptor socket_;
  SocketBufferSizes receive_sizes_;
  SocketBufferSizes send_sizes_;

  mutable std::mutex address_mutex_;
  std::optional<Destination> destination_;
  std::atomic<bool> info_reported_ = false;
  std::atomic<int> local_port_ = 0;

  // Of whichever thread does the I/O.
  std::vector<uint8_t> receive_buffer_;
  std::vector<SendItem> sending_;
  int64_t last_error_log_ms_ = 0;

  std::mutex send_mutex_;
  std::vector<SendItem> send_queue_;
  // Items handed to Send(), and those the I/O has done with since.
  int64_t queued_items_ = 0;
  int64_t written_items_ = 0;
  os::ConditionVariable written_;
  std::atomic<bool> closing_ = false;
  os::Poller poller_;
  os::Thread io_thread_;
};

}  // namespace zorvnet
