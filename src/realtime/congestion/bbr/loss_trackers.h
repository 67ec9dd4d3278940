// Two views of packet loss, both owned by the BBR controller.

#pragma once

#include <cstdint>
#include <map>

#include "realtime/congestion/feedback_batch.h"

namespace rtqos::bbr {

// The loss of the last complete period. A period takes at least a second and 20 packets.
class LossRateTracker {
 public:
  // `found` of the packets expected now were counted lost before, in this period or the last, and
  // came late: they are taken off both counts again.
  void Update(int64_t now_ms, int64_t expected, int64_t lost, int64_t found = 0);

  double loss_rate_1s() const;
  int64_t lost() const { return last_.lost; }
  int64_t expected() const { return last_.expected; }

 private:
  struct Period {
    int64_t lost = 0;
    int64_t expected = 0;
  };

  Period current_;
  Period last_;
  int64_t next_update_ms_ = 0;
};

// The longest recent run of lost packets, also where it spans feedbacks that come in any order.
class ContinualLossTracker {
 public:
  // The batch must have results.
  void Update(const FeedbackBatch& batch);

  // In hundredths of a packet: the maximum decays once it is 15 s old.
  int32_t max_run_x100() const { return max_run_x100_; }

 private:
  // The run at one end of a feedback.
  struct End {
    int32_t run = 0;
    bool merged = false;  // With that of the neighbouring feedback.
  };

  struct LossRuns {
    bool IsSpent() const { return head.merged && tail.merged; }

    End head;
    End tail;
    int32_t longest = 0;
    int64_t stored_ms = 0;
  };

  static LossRuns CountRuns(const FeedbackBatch& batch);
  void Expire(int64_t now_ms);
  void Join(End& own, uint8_t neighbour_count, End LossRuns::*facing_end, int64_t now_ms);
  void UpdateMaxContinualLoss(int32_t run, int64_t now_ms);

  std::map<uint8_t, LossRuns> by_feedback_count_;
  int64_t last_expiry_ms_ = 0;
  int32_t max_run_x100_ = 0;
  int64_t max_run_time_ms_ = 0;
};

}  // namespace rtqos::bbr
