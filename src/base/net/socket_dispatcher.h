#pragma once

#include <memory>

#include "base/net/dispatcher.h"
#include "base/net/physical_socket.h"

namespace rtc {

// A non-blocking socket that its server watches for as long as it is open, and that turns the
// server's events into signals.
class SocketDispatcher final : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* server, os::FileDescriptor descriptor = {});
  ~SocketDispatcher() override;

  bool Create(int family, int type) override;
  int Close() override;

  uint32_t GetRequestedEvents() const override { return enabled_events(); }
  void OnPreEvent(uint32_t events) override;
  void OnEvent(uint32_t events, int error) override;
  int GetDescriptor() const override { return descriptor(); }
  bool IsDescriptorClosed() const override;

 private:
  void Initialize();
  void SetEnabledEvents(uint32_t events) override;

  // While an event is delivered, only the interest that the receivers leave behind is passed on.
  bool in_batch_ = false;
  // Expires when the descriptor is closed, which a receiver may do, even by destroying the socket.
  std::shared_ptr<void> open_token_;
};

}  // namespace rtc
