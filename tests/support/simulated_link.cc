/*
 * Simulates a link by arithmetic: Send computes when each datagram would arrive and stores a copy
 * under that time, and Deliver later hands over those that are due. Nothing arrives until Deliver
 * is called. One mutex guards the state that both share.
 */
#include "support/simulated_link.h"

#include <algorithm>
#include <utility>

#include "os/clock.h"

namespace nexo::test {

double SimulatedLink::Stats::QueueDelayMs(double fraction) const {
  if (queue_delays_us.empty()) return 0;
  std::vector<int64_t> delays = queue_delays_us;
  // Rounds down: four delays and 0.5 give index 1, the lower middle one.
  const auto nth = delays.begin() + static_cast<int64_t>(fraction * (delays.size() - 1));
  std::ranges::nth_element(delays, nth);
  return *nth / 1000.0;
}

SimulatedLink::SimulatedLink(const Options& options, Receiver receiver, uint32_t seed)
    : receiver_(std::move(receiver)), options_(options), random_(seed) {}

void SimulatedLink::SetOptions(const Options& options) {
  std::scoped_lock lock(mutex_);
  options_ = options;
}

void SimulatedLink::SetLossObserver(Receiver observer) {
  std::scoped_lock lock(mutex_);
  loss_observer_ = std::move(observer);
}

void SimulatedLink::Send(std::span<const uint8_t> datagram) {
  std::scoped_lock lock(mutex_);
  ++stats_.sent;
  const int64_t now_us = os::MonotonicMicros();
  const int64_t wait_us = std::max<int64_t>(busy_until_us_ - now_us, 0);
  if (wait_us > options_.buffer_ms * 1000) {
    ++stats_.overflowed;
    return;
  }

  const int64_t bytes = std::ssize(datagram) + options_.overhead_bytes;
  // For example, 1250 bytes at 1,000,000 bit/s occupy the link for 10,000 us.
  const int64_t transmission_us = options_.rate_bps ? bytes * 8'000'000 / options_.rate_bps : 0;
  busy_until_us_ = now_us + wait_us + transmission_us;
  stats_.carried_bytes += bytes;
  stats_.queue_delays_us.push_back(wait_us);
  if (Happens(options_.loss)) {
    ++stats_.lost;
    // Runs with the mutex held, so the observer must not call back into this link.
    if (loss_observer_) loss_observer_(datagram, now_us);
    return;
  }

  const int64_t detour_ms = Happens(options_.reordering) ? options_.reordering_delay_ms : 0;
  under_way_.emplace(busy_until_us_ + (options_.delay_ms + detour_ms) * 1000,
                     std::vector<uint8_t>(datagram.begin(), datagram.end()));
}

void SimulatedLink::Deliver() {
  const int64_t now_us = os::MonotonicMicros();
  std::unique_lock lock(mutex_);
  while (!under_way_.empty() && under_way_.begin()->first <= now_us) {
    // Taking the node out first lets the receiver call Send while the lock is released.
    const auto arrived = under_way_.extract(under_way_.begin());
    lock.unlock();
    receiver_(arrived.mapped(), arrived.key());
    lock.lock();
  }
}

SimulatedLink::Stats SimulatedLink::TakeStats() {
  std::scoped_lock lock(mutex_);
  // Only the counters restart; the backlog and the datagrams under way remain.
  return std::exchange(stats_, {});
}

bool SimulatedLink::Happens(double probability) {
  // Draws lie below 2^32, so 0 never happens and 1 always does.
  return random_() < probability * (std::mt19937::max() + 1.0);
}

}  // namespace nexo::test
