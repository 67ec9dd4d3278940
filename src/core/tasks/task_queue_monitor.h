#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/location.h"
#include "core/consume_state.h"
#include "media/plugin_data.h"

namespace avcore {

class CoreTask;

// `kAudio` is all data that is not video; `kCommand` is every task that is not data.
enum class TrafficClass { kAudio = 0, kVideo = 1, kCommand = 2 };

// Counts what passes through one task queue, so that the engine can see each plugin's backlog,
// throughput and cost once a second. Any thread may call; counting takes no lock. Each counter is
// atomic on its own, and two counters are not read as a unit.
class TaskQueueMonitor {
 public:
  // The longest a task has taken or waited, and where that task was posted.
  struct Peak {
    int64_t duration_us = 0;
    std::string location;
  };

  static constexpr TrafficClass DataClass(PluginDataType type) {
    return type == PluginDataType::kVideoPacket || type == PluginDataType::kVideoFrame
               ? TrafficClass::kVideo
               : TrafficClass::kAudio;
  }

  void CountPosted(TrafficClass traffic) { ++Of(traffic).posted; }
  void CountRun(TrafficClass traffic) { ++Of(traffic).run.count; }
  // The plugin sent an item downstream. Data only.
  void CountOutput(TrafficClass traffic);
  // The plugin has finished with an item. Data only.
  void CountConsumed(TrafficClass traffic, ConsumeState state);
  // An item is lost to the stream: its task never ran (a full queue refused it, or it was cleared
  // away), or the plugin gave it up on the way, where a later item does not take its place. Data
  // only.
  void CountDiscarded(TrafficClass traffic, int64_t items = 1);
  // An item posted to the queue is lost there: a full queue refused it, or it was cleared away
  // before its task ran. It is discarded, and no longer waits. Data only.
  void CountNeverRun(TrafficClass traffic);
  // A source was given items to pass on: a camera's pictures, those it lost on the way included,
  // or an application's. Data only.
  void CountGiven(TrafficClass traffic, int64_t items = 1);
  // An item given is being handed in: read, copied or posted on its way, not yet counted on a
  // queue, lost or sent. It waits meanwhile, so that a reading of the counts in between does not
  // take it for lost. `CountHandedIn` follows once it is posted, refused or given up. Data only.
  void CountHandingIn(TrafficClass traffic);
  void CountHandedIn(TrafficClass traffic);

  // Commands posted and not run, or data posted and neither reported as consumed nor lost before
  // its task ran, and data being handed in. If more has been reported than was posted, the counts
  // are out of step and all start again from 0.
  int64_t PendingCount(TrafficClass traffic);
  // Items output since the previous call.
  int64_t TakeOutputDelta(TrafficClass traffic);
  // Items reported in `state`, or commands run, since the previous call.
  int64_t TakeConsumedDelta(TrafficClass traffic, ConsumeState state);
  // Items discarded since the monitor was made.
  int64_t DiscardedCount(TrafficClass traffic) const { return Of(traffic).discarded; }
  // Items given since the monitor was made.
  int64_t GivenCount(TrafficClass traffic) const { return Of(traffic).given; }
  // Grows with every item of `traffic` counted in any way (posted, consumed, never run, discarded,
  // given, handed in) and falls only on Reset: two equal readings hold no count made between them.
  int64_t Progress(TrafficClass traffic) const;
  // Zeroes the counts, but not the discarded and given items, the costs and the delays.
  void Reset();

  // Accounts for work done outside a task. Ignores what is negative or above a second.
  void AddCost(int64_t cost_us);
  // Accounts for a task that took `cost_us` and ended at `now_us`.
  void RecordTaskRun(int64_t cost_us, int64_t now_us, const CoreTask& task);
  // The mean cost in microseconds since the previous call.
  int64_t TakeAverageCost();

  Peak SlowestTask() const { return PeakOf(cost_); }
  Peak MostDelayedTask() const { return PeakOf(delay_); }

 private:
  using Counter = std::atomic<int64_t>;

  struct DeltaCounter {
    Counter count = 0;
    Counter snapshot = 0;
  };

  struct Counts {
    Counter posted = 0;
    DeltaCounter run;
    DeltaCounter output;
    std::array<DeltaCounter, 2> consumed;  // By `ConsumeState`.
    Counter discarded = 0;
    Counter given = 0;
    Counter never_run = 0;  // Of the posted, since the counts were zeroed.
    Counter handing_in = 0;
    Counter handings = 0;  // Begun and ended, so that each is progress.
  };

  struct Timing {
    // Returns whether `duration_us` is the largest so far.
    bool Add(int64_t duration_us);

    Counter count = 0;
    Counter total_us = 0;
    Counter largest_us = 0;
    rtc::Location largest_location;  // Guarded by `location_mutex_`.
  };

  Counts& Of(TrafficClass traffic) { return counts_[static_cast<size_t>(traffic)]; }
  const Counts& Of(TrafficClass traffic) const { return counts_[static_cast<size_t>(traffic)]; }
  int64_t TakeDelta(DeltaCounter& counter);
  int64_t ResetIfNegative(int64_t difference);
  void Record(Timing& timing, int64_t duration_us, const rtc::Location& location);
  Peak PeakOf(const Timing& timing) const;

  std::array<Counts, 3> counts_;  // By `TrafficClass`.
  Timing cost_;
  Timing delay_;
  mutable std::mutex location_mutex_;
};

}  // namespace avcore
