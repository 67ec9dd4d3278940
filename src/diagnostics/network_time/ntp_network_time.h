#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "diagnostics/network_time/network_time_clock.h"

namespace diagnostics {

// The time of day as the time servers tell it, or the device's own until they have. Keeps the best
// estimate it has seen, never lets a new one move the time it returns backwards, and ends the
// polling once the estimate is good to 100 ms. Any thread may call, and no call waits for the
// network.
class NtpNetWorkTime {
 public:
  // Over the process's clock; the first call starts the polling.
  static NtpNetWorkTime& getInstance();

  explicit NtpNetWorkTime(NetworkTimeClock& clock) : clock_(clock) {}

  // Unix milliseconds.
  int64_t getNetWorkTime();
  bool isReadyForChat() const { return true; }
  // Whether an estimate good enough to stop asking has been taken.
  bool polling_stopped() const;

 private:
  void TakeIfBetter(int64_t now_ms, const ClockEstimate& estimate, bool first);

  NetworkTimeClock& clock_;
  mutable std::mutex mutex_;
  double offset_ms_ = 0;
  std::optional<int64_t> last_check_ms_;  // Of the first check or of the last improvement.
  int64_t last_network_time_ms_ = 0;      // Returned last, once checked.
  double best_max_diff_ms_ = 127;         // An estimate must be better than this.
  bool polling_stopped_ = false;
};

// When a signed push URL expires, in Unix seconds: the leading digits of its "auth_key".
std::optional<int64_t> AuthKeyExpiry(std::string_view url);

}  // namespace diagnostics
