/*
 * Measures the same packets in two ways: a window that restarts once more than a second has
 * passed, and a deque of cumulative byte totals, which turns the rate over a longer span into one
 * subtraction. Adding a packet feeds both, and times are in microseconds throughout.
 */
#include "rtmp/rtmp_statistics.h"

#include <algorithm>

namespace avcore {
namespace {

constexpr int64_t kBitsPerByte = 8;
constexpr int64_t kMillisecondUs = 1000;
constexpr int64_t kSecondMs = 1000;
constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kHistoryUs = 20 * kSecondUs;

}  // namespace

void SentBitrate::Add(int size, int64_t now_us) {
  AddToWindow(size, now_us);
  while (!history_.empty() && now_us - history_.front().time_us > kHistoryUs) history_.pop_front();
  if (!history_.empty() && history_.back().time_us == now_us) {
    history_.back().total_bytes += size;
  } else {
    history_.push_back({now_us, (history_.empty() ? 0 : history_.back().total_bytes) + size});
  }
}

void SentBitrate::AddToWindow(int size, int64_t now_us) {
  if (window_start_us_ == 0) {
    window_start_us_ = now_us;
    window_bytes_ = size;
    return;
  }
  last_send_us_ = now_us;
  if (now_us - window_start_us_ <= kSecondUs) {
    window_bytes_ += size;
    return;
  }
  // The packet that closes a window counts in neither.
  last_window_rate_ = WindowRate(now_us);
  window_start_us_ = now_us;
  window_bytes_ = 0;
}

// Both callers make sure that at least 1 ms has passed, which keeps the divisor above zero.
// 125,000 bytes in 500 ms give 2,000,000 bit/s.
int SentBitrate::WindowRate(int64_t now_us) const {
  const int64_t elapsed_ms = (now_us - window_start_us_) / kMillisecondUs;
  return static_cast<int>(window_bytes_ * kBitsPerByte * kSecondMs / elapsed_ms);
}

int SentBitrate::CurrentRate(int64_t now_us) const {
  if (now_us - last_send_us_ > kSecondUs) return 0;
  if (window_bytes_ > 0 && now_us - window_start_us_ >= kMillisecondUs) return WindowRate(now_us);
  return last_window_rate_;
}

int SentBitrate::LatestRate(int64_t window_us, size_t* first_sample) const {
  if (history_.size() < 2) return -1;
  const int64_t start_us = history_.back().time_us - window_us;
  if (start_us < history_.front().time_us) return -1;
  const auto first = std::ranges::lower_bound(history_, start_us, {}, &Sample::time_us);
  if (first_sample != nullptr) *first_sample = static_cast<size_t>(first - history_.begin());
  if (window_us < kSecondUs) return 0;
  // The first sample's total already includes its own packets, so just the later ones count:
  // totals of 100,000 and 600,000 over 2 s give 2,000,000 bit/s.
  const int64_t bytes = history_.back().total_bytes - first->total_bytes;
  return static_cast<int>(bytes * kBitsPerByte / (window_us / kSecondUs));
}

}  // namespace avcore
