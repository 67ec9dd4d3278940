#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <vector>

namespace nexo::test {

// One direction of a network path: a first-in first-out bottleneck, then delay, loss and
// reordering. It runs on the process clock and has no thread; the same seed and the same traffic
// give the same result. Any thread may send, and one delivers.
class SimulatedLink {
 public:
  struct Options {
    int64_t rate_bps = 0;  // 0: without limit.
    int64_t delay_ms = 0;
    double loss = 0;        // The share of datagrams lost, after they have used the bottleneck.
    double reordering = 0;  // The share of datagrams that are late by `reordering_delay_ms`.
    int64_t reordering_delay_ms = 10;
    int64_t buffer_ms = 1000;     // A datagram that would wait longer is dropped.
    int64_t overhead_bytes = 48;  // What the headers below RTP cost.
  };

  struct Stats {
    int64_t sent = 0;
    int64_t overflowed = 0;
    int64_t lost = 0;
    int64_t carried_bytes = 0;  // Through the bottleneck, overhead included.
    std::vector<int64_t> queue_delays_us = {};

    // `fraction` 0.5 gives the median.
    double QueueDelayMs(double fraction) const;
  };

  using Receiver = std::function<void(std::span<const uint8_t> datagram, int64_t arrival_us)>;

  SimulatedLink(const Options& options, Receiver receiver, uint32_t seed = 1);

  // For what is sent from now on.
  void SetOptions(const Options& options);
  // Sees each datagram that the link loses, with the time it was sent, on the sender's thread.
  void SetLossObserver(Receiver observer);
  void Send(std::span<const uint8_t> datagram);
  // Hands the receiver, without any lock, all that has arrived by now.
  void Deliver();
  // Since the last call.
  Stats TakeStats();

 private:
  bool Happens(double probability);

  const Receiver receiver_;
  std::mutex mutex_;
  Receiver loss_observer_;
  Options options_;
  std::mt19937 random_;
  int64_t busy_until_us_ = 0;
  std::multimap<int64_t, std::vector<uint8_t>> under_way_;  // By arrival time.
  Stats stats_;
};

}  // namespace nexo::test
