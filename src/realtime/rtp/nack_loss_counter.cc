#include "realtime/rtp/nack_loss_counter.h"

namespace rtqos {
namespace {

constexpr size_t kMaxPending = 100;
// Numbers this far behind the newest can no longer be told from new ones for long.
constexpr int64_t kMaxPendingSpan = 16'384;

using Position = std::set<int64_t>::const_iterator;

// Counts the run of consecutive numbers that starts at `first`, and returns its end.
Position CountRun(Position first, Position end, NackLossStats& stats) {
  int64_t length = 0;
  const int64_t start = *first;
  for (; first != end && *first == start + length; ++first) ++length;
  if (length == 1) {
    ++stats.single_losses;
  } else {
    ++stats.bursts;
    stats.burst_packets += length;
  }
  return first;
}

}  // namespace

void NackLossCounter::Add(std::span<const uint16_t> sequence_numbers) {
  const std::lock_guard lock(lock_);
  for (const uint16_t number : sequence_numbers) {
    const int64_t newest = pending_.empty() ? number : *pending_.rbegin();
    pending_.insert(newest + static_cast<int16_t>(number - newest));
    while (pending_.size() > kMaxPending ||
           (!pending_.empty() && *pending_.rbegin() - *pending_.begin() > kMaxPendingSpan)) {
      pending_.erase(pending_.begin(), CountRun(pending_.begin(), pending_.end(), flushed_));
    }
  }
}

NackLossStats NackLossCounter::GetCounts() const {
  const std::lock_guard lock(lock_);
  NackLossStats stats = flushed_;
  for (Position it = pending_.begin(); it != pending_.end();)
    it = CountRun(it, pending_.end(), stats);
  return stats;
}

}  // namespace rtqos
