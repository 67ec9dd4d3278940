#pragma once

#include <cstdint>

#include "os/poller.h"

namespace rtc {

enum DispatcherEvent : uint32_t {
  kEventRead = 1,
  kEventWrite = 2,
  kEventConnect = 4,
  kEventClose = 8,
  kEventAccept = 16,
};

constexpr os::Interest InterestIn(uint32_t events) {
  return {.read = (events & (kEventRead | kEventAccept)) != 0,
          .write = (events & (kEventWrite | kEventConnect)) != 0};
}

// The owner of a descriptor that a PhysicalSocketServer watches. Events are sets of
// DispatcherEvent, delivered on the server's thread.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  virtual uint32_t GetRequestedEvents() const = 0;
  virtual void OnPreEvent(uint32_t events) = 0;
  virtual void OnEvent(uint32_t events, int error) = 0;
  // -1 for none.
  virtual int GetDescriptor() const = 0;
  virtual bool IsDescriptorClosed() const = 0;
};

}  // namespace rtc
