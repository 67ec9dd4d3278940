#pragma once

#include <map>

#include "base/net/dispatcher.h"
#include "base/net/physical_socket_server.h"

namespace rtc {

// Carries POSIX signals out of their context, through a process-wide pipe, to handlers on the
// thread of a socket server. Used under the server's lock.
class PosixSignalDispatcher final : public Dispatcher {
 public:
  explicit PosixSignalDispatcher(PhysicalSocketServer* server);
  ~PosixSignalDispatcher() override;

  // SIG_DFL and SIG_IGN are installed as they are and remove the signal's handler.
  bool SetHandler(int signal_number, PhysicalSocketServer::SignalHandler handler);
  bool HasHandlers() const { return !handlers_.empty(); }

  uint32_t GetRequestedEvents() const override { return kEventRead; }
  void OnPreEvent(uint32_t events) override;
  void OnEvent(uint32_t events, int error) override;
  int GetDescriptor() const override;
  bool IsDescriptorClosed() const override { return false; }

 private:
  PhysicalSocketServer* const server_;
  std::map<int, PhysicalSocketServer::SignalHandler> handlers_;
};

}  // namespace rtc
