#include "diagnostics/network_time/ntp_network_time.h"

#include <charconv>

namespace diagnostics {
namespace {

constexpr double kGoodEnoughMs = 100;
constexpr int64_t kCheckIntervalMs = 10'000;

struct Settings {
  std::mutex mutex;
  std::vector<std::string> servers;
};

Settings& GetSettings() {
  static auto* const settings = new Settings;
  return *settings;
}

}  // namespace

void NtpNetWorkTime::SetServers(std::vector<std::string> servers) {
  const std::lock_guard lock(GetSettings().mutex);
  GetSettings().servers = std::move(servers);
}

// Never destroyed, so that a name lookup that hangs cannot hold up the end of the process.
NtpNetWorkTime& NtpNetWorkTime::getInstance() {
  const std::lock_guard lock(GetSettings().mutex);
  static auto* const instance = new NtpNetWorkTime(GetSettings().servers);
  return *instance;
}

int64_t NtpNetWorkTime::getNetWorkTime() {
  const std::lock_guard lock(mutex_);
  const int64_t now_ms = os::WallMillis();
  if (best_max_diff_ms_ > kGoodEnoughMs &&
      (!last_check_ms_ || now_ms - *last_check_ms_ >= kCheckIntervalMs)) {
    LookForBetterEstimate(now_ms);
  }
  if (best_max_diff_ms_ <= kGoodEnoughMs) clock_.snoozeAssociations();
  return last_network_time_ms_ = static_cast<int64_t>(static_cast<double>(now_ms) - offset_ms_);
}

void NtpNetWorkTime::LookForBetterEstimate(int64_t now_ms) {
  const auto [offset, max_diff] = clock_.networkOffset();
  if (max_diff <= 0) return;
  const bool first = !last_check_ms_;
  if (first) last_check_ms_ = now_ms;

  // After the first estimate, time must not run backwards.
  const double network_time_ms = static_cast<double>(now_ms) - offset * 1000;
  if (max_diff * 1000 < best_max_diff_ms_ &&
      (first || network_time_ms > static_cast<double>(last_network_time_ms_))) {
    best_max_diff_ms_ = max_diff * 1000;
    offset_ms_ = offset * 1000;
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
