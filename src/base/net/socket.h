#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/net/socket_address.h"
#include "base/signals.h"

namespace rtc {

class AsyncSocket;

// A socket with the results of the system's calls: -1 on failure, with an errno value in
// GetError(). It belongs to the thread of its server; only the error may be read from elsewhere.
class Socket {
 public:
  enum class State { kClosed = 0, kConnecting = 1, kConnected = 2 };
  // OPT_DONTFRAGMENT and OPT_DSCP are refused.
  enum Option {
    OPT_DONTFRAGMENT = 0,
    OPT_RCVBUF = 1,
    OPT_SNDBUF = 2,
    OPT_NODELAY = 3,
    OPT_DSCP = 5
  };

  virtual ~Socket() = default;

  // Empty on failure.
  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;

  virtual int Bind(const SocketAddress& address) = 0;
  // A host name is first looked up in the background, which needs an rtc::Thread as the caller.
  virtual int Connect(const SocketAddress& address) = 0;
  virtual int Listen(int backlog) = 0;
  // In these two, `from` may be null.
  virtual std::unique_ptr<AsyncSocket> Accept(SocketAddress* from) = 0;
  virtual int RecvFrom(std::span<uint8_t> buffer, SocketAddress* from) = 0;
  // The end of the stream reads as EWOULDBLOCK; a close event follows.
  virtual int Recv(std::span<uint8_t> buffer) = 0;
  virtual int Send(std::span<const uint8_t> bytes) = 0;
  virtual int SendTo(std::span<const uint8_t> bytes, const SocketAddress& address) = 0;
  virtual int Close() = 0;

  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual State GetState() const = 0;
  virtual int GetOption(Option option, int* value) = 0;
  virtual int SetOption(Option option, int value) = 0;
};

// A socket that tells when it is ready. The read and write signals come once, and again only after
// the receiver has read, or has written more than the socket would take. A receiver may destroy the
// socket.
class AsyncSocket : public Socket {
 public:
  signals::Signal<AsyncSocket*> ReadSignal;  // Also for a connection that waits to be accepted.
  signals::Signal<AsyncSocket*> WriteSignal;
  signals::Signal<AsyncSocket*> ConnectSignal;
  // With an errno value, a getaddrinfo error, or 0 for an orderly close.
  signals::Signal<AsyncSocket*, int> CloseSignal;
};

}  // namespace rtc
