#include "diagnostics/network_time/ntp_network_time.h"

#include <charconv>

namespace diagnostics {
namespace {

constexpr double kGoodEnoughMs = 100;
constexpr int64_t kCheckIntervalMs = 10'000;

}  // namespace

// Never destroyed, like the clock it reads.
NtpNetWorkTime& NtpNetWorkTime::getInstance() {
  static auto* const instance = new NtpNetWorkTime(NetworkTimeClock::sharedNetworkTimeClock());
  return *instance;
}

bool NtpNetWorkTime::polling_stopped() const {
  const std::lock_guard lock(mutex_);
  return polling_stopped_;
}

// The offset and max diff come from one walk, so that they belong to the same server.
int64_t NtpNetWorkTime::getNetWorkTime() {
  const std::lock_guard lock(mutex_);
  const int64_t now_ms = os::WallMillis();
  if (best_max_diff_ms_ <= kGoodEnoughMs) {
    polling_stopped_ = true;
    clock_.finishAssociations();  // Again after any notice that woke them.
    return static_cast<int64_t>(static_cast<double>(now_ms) - offset_ms_);
  }
  if (!last_check_ms_) {
    const ClockEstimate estimate = clock_.networkEstimate();
    if (estimate.max_diff <= 0) return now_ms;
    last_check_ms_ = now_ms;
    TakeIfBetter(now_ms, estimate, /*first=*/true);
  } else if (now_ms - *last_check_ms_ >= kCheckIntervalMs) {
    TakeIfBetter(now_ms, clock_.networkEstimate(), /*first=*/false);
  }
  return last_network_time_ms_ = static_cast<int64_t>(static_cast<double>(now_ms) - offset_ms_);
}

// After the first estimate, a better one must not move the time back. Without one, every later
// call checks again.
void NtpNetWorkTime::TakeIfBetter(int64_t now_ms, const ClockEstimate& estimate, bool first) {
  const double max_diff_ms = estimate.max_diff * 1000;
  const double network_time_ms = static_cast<double>(now_ms) - estimate.offset * 1000;
  if (max_diff_ms > 0 && max_diff_ms < best_max_diff_ms_ &&
      (first || network_time_ms > static_cast<double>(last_network_time_ms_))) {
    best_max_diff_ms_ = max_diff_ms;
    offset_ms_ = estimate.offset * 1000;
    last_check_ms_ = now_ms;
  }
}

std::optional<int64_t> AuthKeyExpiry(std::string_view url) {
  for (const std::string_view key : {"?auth_key=", "&auth_key="}) {
    const size_t at = url.find(key);
    if (at == url.npos) continue;
    const std::string_view value = url.substr(at + key.size());
    int64_t seconds = 0;
    if (std::from_chars(value.begin(), value.end(), seconds).ec == std::errc()) return seconds;
  }
  return std::nullopt;
}

}  // namespace diagnostics
