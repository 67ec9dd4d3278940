#pragma once

#include <memory>

#include "os/clock.h"

namespace rtc {

class AsyncSocket;
class Socket;

// What the thread of a message queue sleeps in, and where its sockets come from.
class SocketServer {
 public:
  virtual ~SocketServer() = default;

  // `family` and `type` are the system's, such as AF_INET and SOCK_DGRAM. Null on failure. A socket
  // must be destroyed before its server.
  virtual std::unique_ptr<Socket> CreateSocket(int family, int type) = 0;
  virtual std::unique_ptr<AsyncSocket> CreateAsyncSocket(int family, int type) = 0;

  // Sleeps until woken or until the deadline, delivering socket events meanwhile if `process_io` is
  // set. Returns false on failure. The owning thread only.
  virtual bool WaitUntil(os::TimePoint deadline, bool process_io) = 0;
  bool Wait(int wait_ms, bool process_io) {
    return WaitUntil(os::DeadlineAfterMs(wait_ms), process_io);
  }

  // Ends the wait in progress, or else the next one. Any thread.
  virtual void WakeUp() = 0;
};

}  // namespace rtc
