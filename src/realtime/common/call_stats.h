#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "realtime/common/module.h"
#include "realtime/common/rtcp_observers.h"

namespace rtqos {

class CallStatsObserver {
 public:
  virtual ~CallStatsObserver() = default;
  virtual void OnCallRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;
};

// Collects round-trip times and, once a second, tells its observers their smoothed average and
// their recent maximum. Any thread; observers are called on the process thread, under the lock.
class CallStats final : public Module {
 public:
  explicit CallStats(const rtmedia::Clock* clock);

  void AddObserver(CallStatsObserver* observer);
  void RemoveObserver(CallStatsObserver* observer);
  // Where reports go in, and where the average is read: -1 while there is none.
  RtcpRttStats* GetRtcpObserver() { return &rtcp_observer_; }

  int64_t TimeToNextProcess() override;
  void Process() override;

 private:
  class RtcpObserver final : public RtcpRttStats {
   public:
    explicit RtcpObserver(CallStats& owner) : owner_(owner) {}

    void OnRttUpdate(int64_t rtt_ms) override { owner_.OnRttReport(rtt_ms); }
    int64_t LastProcessedRtt() const override { return owner_.GetAverageRtt(); }

   private:
    CallStats& owner_;
  };

  struct Report {
    int64_t rtt_ms;
    int64_t time_ms;
  };

  void OnRttReport(int64_t rtt_ms);
  int64_t GetAverageRtt() const;

  const rtmedia::Clock* const clock_;
  RtcpObserver rtcp_observer_{*this};
  mutable CriticalSection lock_;
  int64_t last_process_time_ms_;
  int64_t avg_rtt_ms_ = -1;
  std::deque<Report> reports_;
  std::vector<CallStatsObserver*> observers_;
};

}  // namespace rtqos
