#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/net/async_resolver.h"
#include "base/net/socket.h"
#include "os/file_descriptor.h"

namespace rtc {

class PhysicalSocketServer;

// A socket of the system. By itself it blocks and signals no readiness; it only keeps track of the
// events that a SocketDispatcher would wait for.
class PhysicalSocket : public AsyncSocket, public signals::has_slots<> {
 public:
  // A descriptor, if given, is that of a connected socket.
  explicit PhysicalSocket(PhysicalSocketServer* server, os::FileDescriptor descriptor = {});
  ~PhysicalSocket() override;

  // Closes the socket and opens a new one.
  virtual bool Create(int family, int type);

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  int Connect(const SocketAddress& address) override;
  int Listen(int backlog) override;
  std::unique_ptr<AsyncSocket> Accept(SocketAddress* from) override;
  int RecvFrom(std::span<uint8_t> buffer, SocketAddress* from) override;
  int Recv(std::span<uint8_t> buffer) override;
  int Send(std::span<const uint8_t> bytes) override;
  // A datagram socket that the system has broken (EPIPE) is opened again on its old address, five
  // times at most between two sends that succeed.
  int SendTo(std::span<const uint8_t> bytes, const SocketAddress& address) override;
  int Close() override;

  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  State GetState() const override { return state_; }
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 protected:
  virtual ssize_t DoSendTo(std::span<const uint8_t> bytes, const SocketAddress& address);

  virtual void SetEnabledEvents(uint32_t events) { enabled_events_ = events; }
  void EnableEvents(uint32_t events) { SetEnabledEvents(enabled_events_ | events); }
  void DisableEvents(uint32_t events) { SetEnabledEvents(enabled_events_ & ~events); }
  uint32_t enabled_events() const { return enabled_events_; }

  PhysicalSocketServer* server() const { return server_; }
  int descriptor() const { return descriptor_.get(); }
  bool is_udp() const { return type_ == SOCK_DGRAM; }
  void set_state(State state) { state_ = state; }

 private:
  // Notes the error of a system call and passes its result on.
  int Record(ssize_t result);
  bool BindToNetwork(SocketAddress* address);
  int ConnectDirectly(const SocketAddress& address);
  void OnResolved(AsyncResolver* resolver);
  int FinishReceive(int result, const char* operation);
  int FinishSend(int result, size_t wanted);
  void OnSendError(int error);
  void Reopen();
  void LogSendErrors() const;
  std::string Description() const;

  PhysicalSocketServer* const server_;
  os::FileDescriptor descriptor_;
  int family_ = AF_UNSPEC;
  int type_ = 0;
  State state_ = State::kClosed;
  uint32_t enabled_events_ = 0;
  std::atomic<int> error_{0};
  std::unique_ptr<AsyncResolver> resolver_;

  int reopen_count_ = 0;
  uint64_t send_error_count_ = 0;
  int last_send_error_ = 0;
  int64_t last_send_error_log_seconds_ = 0;
};

}  // namespace rtc
