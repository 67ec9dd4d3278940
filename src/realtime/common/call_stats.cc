/*
 * Each report is stored with its arrival time, and Process() turns the recent ones into a maximum
 * and a smoothed average, kept for GetAverageRtt() and passed to the observers. One lock guards
 * all of this. Old reports are dropped only in Process(), so it has to run regularly.
 */
#include "realtime/common/call_stats.h"

#include <algorithm>
#include <mutex>

namespace rtqos {
namespace {

constexpr int64_t kProcessIntervalMs = 1000;
// Longer than the interval, so a report can count in two runs: one from 600 ms is 400 ms old at
// 1000 and 1400 at 2000.
constexpr int64_t kReportLifeMs = 1500;

}  // namespace

CallStats::CallStats(const rtmedia::Clock* clock)
    : clock_(clock), last_process_time_ms_(clock->NowMs()) {}

void CallStats::AddObserver(CallStatsObserver* observer) {
  std::scoped_lock lock(lock_);
  if (std::ranges::find(observers_, observer) == observers_.end()) observers_.push_back(observer);
}

void CallStats::RemoveObserver(CallStatsObserver* observer) {
  std::scoped_lock lock(lock_);
  std::erase(observers_, observer);
}

void CallStats::OnRttReport(int64_t rtt_ms) {
  std::scoped_lock lock(lock_);
  reports_.push_back({rtt_ms, clock_->NowMs()});
}

int64_t CallStats::GetAverageRtt() const {
  std::scoped_lock lock(lock_);
  return avg_rtt_ms_;
}

int64_t CallStats::TimeToNextProcess() {
  std::scoped_lock lock(lock_);
  return last_process_time_ms_ + kProcessIntervalMs - clock_->NowMs();
}

void CallStats::Process() {
  std::scoped_lock lock(lock_);
  const int64_t now_ms = clock_->NowMs();
  if (now_ms < last_process_time_ms_ + kProcessIntervalMs) return;
  last_process_time_ms_ = now_ms;

  std::erase_if(reports_, [&](const Report& old) { return now_ms - old.time_ms > kReportLifeMs; });
  // Without a recent report the observers hear nothing, and the next mean is taken unsmoothed.
  if (reports_.empty()) {
    avg_rtt_ms_ = -1;
    return;
  }

  int64_t max_rtt_ms = 0;
  int64_t sum_ms = 0;
  for (const Report& report : reports_) {
    max_rtt_ms = std::max(max_rtt_ms, report.rtt_ms);
    sum_ms += report.rtt_ms;
  }
  const int64_t mean_ms = sum_ms / std::ssize(reports_);
  // From 100, a mean of 200 gives 70 + 60 = 130.
  avg_rtt_ms_ =
      avg_rtt_ms_ == -1 ? mean_ms : static_cast<int64_t>(avg_rtt_ms_ * 0.7f + mean_ms * 0.3f);
  for (CallStatsObserver* observer : observers_) observer->OnCallRttUpdate(avg_rtt_ms_, max_rtt_ms);
}

}  // namespace rtqos
