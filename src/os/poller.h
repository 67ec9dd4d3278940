#pragma once

#include <optional>
#include <span>
#include <vector>

#include "os/clock.h"
#include "os/file_descriptor.h"

namespace os {

// What a descriptor is watched for.
struct Interest {
  bool read = false;
  bool write = false;

  bool any() const { return read || write; }
  bool operator==(const Interest&) const = default;
};

struct Readiness {
  int descriptor = -1;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // A pending error or a hang-up.
};

// Waits for descriptors to become ready, for a deadline on the process clock, or to be woken.
// Level-triggered. One thread waits; Watch() and WakeUp() may be called from any thread.
class Poller {
 public:
  Poller();

  // False if the system had no descriptors left; every operation then fails.
  bool valid() const { return queue_.valid() && wake_up_.valid() && alarm_.valid(); }

  // Sets what `descriptor` is watched for. An empty interest takes it out altogether, because a
  // hang-up would be reported regardless. Returns 0 or an errno value.
  int Watch(int descriptor, Interest interest);

  // Ends the wait in progress, or else the next one.
  void WakeUp();

  struct Result {
    std::span<const Readiness> ready;  // Valid until the next wait.
    bool woken = false;
    int error = 0;  // An errno value if the wait itself failed.
  };
  // Returns with nothing ready and not woken only once the deadline has passed.
  Result Wait(TimePoint deadline);
  // The same, but leaves the watched descriptors alone.
  Result WaitForWakeUp(TimePoint deadline);

 private:
  template <typename Poll>
  Result WaitWith(TimePoint deadline, Poll poll_once);

  FileDescriptor queue_;
  FileDescriptor wake_up_;
  FileDescriptor alarm_;  // Signalled by the process clock.
  std::vector<Readiness> ready_;
};

}  // namespace os
