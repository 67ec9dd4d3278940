#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace rtmp {

// How full the socket is and how long a send takes, averaged over windows of a second. The
// averages stay as they are while nothing is sent. One thread records; any thread reads.
class SendStatistics {
 public:
  void Record(int queued_bytes, int64_t begin_us, int64_t end_us) {
    if (!window_) window_ = Window{.start_us = begin_us};
    window_->queued_bytes += queued_bytes;
    window_->send_time_us += end_us - begin_us;
    ++window_->sends;
    if (end_us - window_->start_us < kWindowUs) return;
    average_queued_bytes_ = static_cast<int>(window_->queued_bytes / window_->sends);
    average_send_time_us_ = static_cast<int>(window_->send_time_us / window_->sends);
    window_.reset();
  }

  void Reset() {
    window_.reset();
    average_queued_bytes_ = 0;
    average_send_time_us_ = 0;
  }

  int average_queued_bytes() const { return average_queued_bytes_; }
  int average_send_time_us() const { return average_send_time_us_; }

 private:
  static constexpr int64_t kWindowUs = 1'000'000;

  struct Window {
    int64_t start_us = 0;
    int64_t queued_bytes = 0;
    int64_t send_time_us = 0;
    int64_t sends = 0;
  };

  std::optional<Window> window_;
  std::atomic<int> average_queued_bytes_ = 0;
  std::atomic<int> average_send_time_us_ = 0;
};

}  // namespace rtmp
