#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/network_time/network_time_clock.h"

namespace diagnostics {

// The time of day as the time servers tell it, or the device's own until they have. Keeps the best
// estimate it has seen, and ends the polling once that is good to 100 ms. Any thread may call, and
// no call waits for the network.
class NtpNetWorkTime {
 public:
  // Has effect only before the first `getInstance`. There are no servers by default.
  static void SetServers(std::vector<std::string> servers);
  // The first call starts the polling.
  static NtpNetWorkTime& getInstance();

  explicit NtpNetWorkTime(std::vector<std::string> servers) : clock_(std::move(servers)) {}

  // Unix milliseconds.
  int64_t getNetWorkTime();

 private:
  void LookForBetterEstimate(int64_t now_ms);

  NetworkTimeClock clock_;
  std::mutex mutex_;
  double offset_ms_ = 0;
  double best_max_diff_ms_ = 127;  // An estimate must be better than this.
  std::optional<int64_t> last_check_ms_;
  int64_t last_network_time_ms_ = 0;
};

// When a signed push URL expires, in Unix seconds: the leading digits of its "auth_key".
std::optional<int64_t> AuthKeyExpiry(std::string_view url);

}  // namespace diagnostics
