/*
 * Turns counters bumped by many threads into backlog, throughput and cost figures for one queue.
 * Backlog is what was posted minus what finished, throughput is a count minus the snapshot left by
 * the previous reading, and mean cost is a total divided by its number of samples. Since readers
 * race with writers, the order of reads and updates matters, and a difference below 0 makes the
 * counts start over. A lock is needed only for the location kept with a peak.
 */
#include "core/tasks/task_queue_monitor.h"

#include <algorithm>

#include "core/tasks/core_task.h"

namespace avcore {
namespace {

constexpr int64_t kMaxPlausibleCostUs = 1'000'000;

}  // namespace

bool TaskQueueMonitor::Timing::Add(int64_t duration_us) {
  ++count;
  total_us += duration_us;
  int64_t largest = largest_us;
  // A failed exchange reloads `largest`, so the loop ends once this value is stored or another
  // thread has stored one at least as large. With 500 stored and 700 and 900 racing, 700 returns
  // false if 900 gets in first. A tie also returns false.
  while (duration_us > largest) {
    if (largest_us.compare_exchange_weak(largest, duration_us)) return true;
  }
  return false;
}

void TaskQueueMonitor::CountOutput(TrafficClass traffic) {
  if (traffic != TrafficClass::kCommand) ++Of(traffic).output.count;
}

void TaskQueueMonitor::CountConsumed(TrafficClass traffic, ConsumeState state) {
  if (traffic != TrafficClass::kCommand) ++Of(traffic).consumed[static_cast<size_t>(state)].count;
}

void TaskQueueMonitor::CountDiscarded(TrafficClass traffic, int64_t items) {
  if (traffic != TrafficClass::kCommand) Of(traffic).discarded += items;
}

void TaskQueueMonitor::CountNeverRun(TrafficClass traffic) {
  if (traffic == TrafficClass::kCommand) return;
  // Two counters, because `Reset` zeroes `never_run` along with `posted`, while `discarded` keeps
  // its lifetime total.
  ++Of(traffic).never_run;
  ++Of(traffic).discarded;
}

void TaskQueueMonitor::CountGiven(TrafficClass traffic, int64_t items) {
  if (traffic != TrafficClass::kCommand) Of(traffic).given += items;
}

void TaskQueueMonitor::CountHandingIn(TrafficClass traffic) {
  if (traffic == TrafficClass::kCommand) return;
  ++Of(traffic).handing_in;
  ++Of(traffic).handings;
}

void TaskQueueMonitor::CountHandedIn(TrafficClass traffic) {
  if (traffic == TrafficClass::kCommand) return;
  // Raised before `handing_in` falls, so that whoever sees the item gone from there finds
  // `Progress` already changed.
  ++Of(traffic).handings;
  --Of(traffic).handing_in;
}

int64_t TaskQueueMonitor::PendingCount(TrafficClass traffic) {
  const Counts& counts = Of(traffic);
  // Read first: an item handed in is posted before it is no longer being handed in, so that it is
  // seen in one or both.
  const int64_t handing_in = std::max<int64_t>(counts.handing_in, 0);
  // Read before `posted`, or an item that passes through meanwhile would force a reset.
  const int64_t finished =
      traffic == TrafficClass::kCommand
          ? counts.run.count.load()
          : counts.consumed[0].count + counts.consumed[1].count + counts.never_run;
  // With 10 posted, 8 finished and 2 being handed in, the result is 4. With 3 posted and 4
  // finished, the counts are reset and only `handing_in` remains.
  return ResetIfNegative(counts.posted - finished) + handing_in;
}

// Leaves out `handing_in`, whose fall would cancel its rise; `handings` grows at both ends
// instead.
int64_t TaskQueueMonitor::Progress(TrafficClass traffic) const {
  const Counts& counts = Of(traffic);
  return counts.posted + counts.consumed[0].count + counts.consumed[1].count + counts.never_run +
         counts.discarded + counts.given + counts.handings;
}

int64_t TaskQueueMonitor::TakeOutputDelta(TrafficClass traffic) {
  return TakeDelta(Of(traffic).output);
}

int64_t TaskQueueMonitor::TakeConsumedDelta(TrafficClass traffic, ConsumeState state) {
  Counts& counts = Of(traffic);
  return TakeDelta(traffic == TrafficClass::kCommand ? counts.run
                                                     : counts.consumed[static_cast<size_t>(state)]);
}

// Leaves `handing_in` alone as well: each item under way still has its decrement to come, which
// would take a zeroed counter below 0.
void TaskQueueMonitor::Reset() {
  for (Counts& counts : counts_) {
    for (DeltaCounter* counter :
         {&counts.run, &counts.output, &counts.consumed[0], &counts.consumed[1]}) {
      counter->count = 0;
      counter->snapshot = 0;
    }
    counts.posted = 0;
    counts.never_run = 0;
  }
}

void TaskQueueMonitor::AddCost(int64_t cost_us) {
  if (cost_us >= 0 && cost_us <= kMaxPlausibleCostUs) cost_.Add(cost_us);
}

void TaskQueueMonitor::RecordTaskRun(int64_t cost_us, int64_t now_us, const CoreTask& task) {
  Record(cost_, cost_us, task.location());
  // The task began at `now_us - cost_us`. Posted at 1000, ended at 1900 with a cost of 300, it
  // waited 600.
  Record(delay_, now_us - task.post_time_us() - cost_us, task.location());
}

int64_t TaskQueueMonitor::TakeAverageCost() {
  const int64_t count = cost_.count.exchange(0);
  return count == 0 ? cost_.total_us.load() : cost_.total_us.exchange(0) / count;
}

int64_t TaskQueueMonitor::TakeDelta(DeltaCounter& counter) {
  // Read once, so that an item counted meanwhile falls into the next delta. A count of 50 over a
  // snapshot of 30 gives 20 and leaves 50 as the snapshot.
  const int64_t count = counter.count;
  return ResetIfNegative(count - counter.snapshot.exchange(count));
}

int64_t TaskQueueMonitor::ResetIfNegative(int64_t difference) {
  if (difference >= 0) return difference;
  // One class out of step zeroes the counts of all three.
  Reset();
  return 0;
}

void TaskQueueMonitor::Record(Timing& timing, int64_t duration_us, const rtc::Location& location) {
  if (!timing.Add(duration_us)) return;
  const std::lock_guard lock(location_mutex_);
  timing.largest_location = location;
}

TaskQueueMonitor::Peak TaskQueueMonitor::PeakOf(const Timing& timing) const {
  const std::lock_guard lock(location_mutex_);
  return {timing.largest_us, timing.largest_location.ToString()};
}

}  // namespace avcore
