/*
 * Waits on one epoll queue that holds the watched descriptors and two eventfd signals, one for
 * wake-ups and one for the process clock. Both kinds of wait share a loop and differ in the
 * function that blocks once and fills `ready_`. The loop takes its own signals out of that list,
 * so callers see only their descriptors.
 */
#include "os/poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "os/clock_alarm.h"

namespace os {
namespace {

// Of 130 ready descriptors, the 2 that do not fit stay ready and are left to a later wait.
constexpr int kMaxEventsPerWait = 128;

FileDescriptor MakeSignal() { return FileDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void Raise(const FileDescriptor& signal) { eventfd_write(signal.get(), 1); }

// One read sets the counter back to zero, so several raises before it count as one.
void Lower(const FileDescriptor& signal) {
  eventfd_t count;
  eventfd_read(signal.get(), &count);
}

// Rounds up, so that a wait does not end just short of its deadline and spin.
int ToPollTimeout(std::optional<Duration> timeout) {
  if (!timeout) return -1;
  // 1.2 ms becomes 2. A time-out cut to INT_MAX only costs another pass, as the waiting loop
  // checks the deadline itself.
  const int64_t millis = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

}  // namespace

Poller::Poller()
    : queue_(epoll_create1(EPOLL_CLOEXEC)), wake_up_(MakeSignal()), alarm_(MakeSignal()) {
  Watch(wake_up_.get(), {.read = true});
  Watch(alarm_.get(), {.read = true});
}

int Poller::Watch(int descriptor, Interest interest) {
  if (!interest.any()) {
    // A closed descriptor has already left the queue by itself.
    const bool removed = epoll_ctl(queue_.get(), EPOLL_CTL_DEL, descriptor, nullptr) == 0;
    return removed || errno == ENOENT || errno == EBADF ? 0 : errno;
  }
  epoll_event event = {};
  event.events = (interest.read ? EPOLLIN : 0u) | (interest.write ? EPOLLOUT : 0u);
  event.data.fd = descriptor;
  // ENOENT tells that the descriptor is not in the queue yet and has to be added.
  if (epoll_ctl(queue_.get(), EPOLL_CTL_MOD, descriptor, &event) == 0) return 0;
  if (errno != ENOENT) return errno;
  return epoll_ctl(queue_.get(), EPOLL_CTL_ADD, descriptor, &event) == 0 ? 0 : errno;
}

void Poller::WakeUp() { Raise(wake_up_); }

// `poll_once` blocks for a time-out in milliseconds, fills `ready_` and returns false on failure.
template <typename Poll>
Poller::Result Poller::WaitWith(TimePoint deadline, Poll poll_once) {
  if (!valid()) return {.ready = {}, .error = EBADF};
  const ClockAlarm alarm(deadline, [this] { Raise(alarm_); });
  bool woken = false;
  do {
    ready_.clear();
    // An interrupted call leaves `ready_` empty and counts as a pass that found nothing.
    if (!poll_once(ToPollTimeout(alarm.SystemTimeout())) && errno != EINTR) {
      return {.ready = {}, .error = errno};
    }
    const auto take = [this](const FileDescriptor& signal) {
      const auto is_signal = [&](const Readiness& r) { return r.descriptor == signal.get(); };
      const bool raised = std::erase_if(ready_, is_signal) != 0;
      if (raised) Lower(signal);
      return raised;
    };
    // The alarm alone does not end the wait: the loop condition asks the clock. An alarm raised
    // too late for this wait is therefore lowered by the next one without being taken for its
    // deadline.
    take(alarm_);
    woken = take(wake_up_);
  } while (!woken && ready_.empty() && Now() < deadline);
  return {.ready = ready_, .woken = woken};
}

Poller::Result Poller::Wait(TimePoint deadline) {
  return WaitWith(deadline, [this](int timeout_ms) {
    std::array<epoll_event, kMaxEventsPerWait> events;
    const int count = epoll_wait(queue_.get(), events.data(), kMaxEventsPerWait, timeout_ms);
    for (int i = 0; i < count; ++i) {
      ready_.push_back({.descriptor = events[i].data.fd,
                        .readable = (events[i].events & EPOLLIN) != 0,
                        .writable = (events[i].events & EPOLLOUT) != 0,
                        .failed = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0});
    }
    return count >= 0;
  });
}

Poller::Result Poller::WaitForWakeUp(TimePoint deadline) {
  return WaitWith(deadline, [this](int timeout_ms) {
    // Polling the two signals in place of the queue keeps ready descriptors from ending this wait.
    std::array<pollfd, 2> signals = {{{wake_up_.get(), POLLIN, 0}, {alarm_.get(), POLLIN, 0}}};
    if (poll(signals.data(), signals.size(), timeout_ms) < 0) return false;
    for (const pollfd& signal : signals) {
      if (signal.revents != 0) ready_.push_back({.descriptor = signal.fd, .readable = true});
    }
    return true;
  });
}

}  // namespace os
