/*
 * Times spans on the monotonic clock and logs them at info level, in whole microseconds or
 * milliseconds. Begin and End share one start field, so spans of one object cannot nest; End feeds
 * AddDuration, and Print summarises the list and then trims it. The scoped variant stores no list
 * and logs its single span on destruction.
 */
#include "effects/base/time_cost.h"

#include <algorithm>
#include <numeric>

#include "effects/base/log.h"
#include "os/clock.h"

namespace bellis {
namespace {

constexpr int64_t kMillisecondUs = 1'000;

}  // namespace

TimeCost::TimeCost(std::string name, bool use_microseconds)
    : name_(std::move(name)), use_microseconds_(use_microseconds) {}

void TimeCost::AddDuration(int64_t microseconds) {
  if (!LogRecord::IsEnabled(LogLevel::kInfo)) return;
  durations_.push_back(microseconds);
}

void TimeCost::Begin() { begin_us_ = os::MonotonicMicros(); }

void TimeCost::End() { AddDuration(os::MonotonicMicros() - begin_us_); }

void TimeCost::Print(bool clear, int keep_limit) {
  // With info off, stored durations are neither cleared nor trimmed.
  if (!LogRecord::IsEnabled(LogLevel::kInfo)) return;
  if (!durations_.empty()) {
    const int64_t divisor = use_microseconds_ ? 1 : kMillisecondUs;
    const int64_t sum = std::accumulate(durations_.begin(), durations_.end(), int64_t{0});
    const auto [min, max] = std::minmax_element(durations_.begin(), durations_.end());
    // Division truncates: 1500 and 2600 microseconds average 2050 and print as 2 milliseconds,
    // with Min 1 and Max 2.
    const long long average = sum / static_cast<int64_t>(durations_.size()) / divisor;
    const char* unit = use_microseconds_ ? "microseconds" : "milliseconds";
    LogRecord("helper", 0, LogLevel::kInfo)
        .Print("%s cost time(%s):count %d Average %lld, Max %lld, Min %lld, last %lld",
               name_.c_str(), unit, static_cast<int>(durations_.size()), average,
               static_cast<long long>(*max / divisor), static_cast<long long>(*min / divisor),
               static_cast<long long>(durations_.back() / divisor));
  }
  if (clear) {
    durations_.clear();
    return;
  }
  // A limit of 30 cuts 30 entries to 29; the empty check ends the loop for a limit of zero or
  // less.
  while (!durations_.empty() && static_cast<int>(durations_.size()) >= keep_limit) {
    durations_.pop_front();
  }
}

ScopedTimeCost::ScopedTimeCost(std::string name, bool use_microseconds)
    : name_(std::move(name)),
      use_microseconds_(use_microseconds),
      start_us_(os::MonotonicMicros()) {}

ScopedTimeCost::~ScopedTimeCost() {
  // The start time is taken whatever the level, so info enabled midway still logs the full span.
  if (!LogRecord::IsEnabled(LogLevel::kInfo)) return;
  const int64_t elapsed = os::MonotonicMicros() - start_us_;
  if (use_microseconds_) {
    BELLIS_LOGI("%s cost time(microseconds):%lld", name_.c_str(), static_cast<long long>(elapsed));
  } else {
    BELLIS_LOGI("%s cost time(milliseconds):%lld", name_.c_str(),
                static_cast<long long>(elapsed / kMillisecondUs));
  }
}

}  // namespace bellis
