#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "realtime/common/windowed_filter.h"

namespace rtqos::bbr {

// Measures loss and round-trip jitter at the moments when the bottleneck's queue has drained. What
// is seen then belongs to the path, and is not of our own making. Owned by the BBR controller.
class DrainMeasurement {
 public:
  struct Ack {
    int64_t sequence_number;
    int64_t rtt_us;
    // Of the feedback that it came in.
    size_t received_count;
    float loss_percent;
  };

  // A measurement covers the packets now in flight, and ends when the last of them is answered.
  void Restart(int64_t latest_sent, int64_t latest_received);
  void WantLoss() { loss_wanted_ = true; }
  void WantRtt() { rtt_wanted_ = true; }

  void OnAck(const Ack& ack, int64_t now_ms);

  // The second lowest of the last few measurements.
  uint32_t LossPercent() const { return loss_filter_.GetSecondBest(); }
  // Nothing while there are too few samples.
  std::optional<int64_t> JitterMs() const;

 private:
  struct RttSample {
    int64_t rtt_ms;
    int64_t time_ms;
  };

  void Finish(const Ack& ack, int64_t now_ms);
  void TakeLoss(const Ack& ack);
  void TakeRtt(int64_t rtt_ms, int64_t now_ms);
  void ExpireRtts(int64_t now_ms);
  int64_t RttPercentile(float fraction) const;

  int64_t sent_marker_ = -1;
  int64_t received_marker_ = -1;
  int64_t last_acked_ = -1;

  bool loss_wanted_ = false;
  int64_t loss_pkt_in_drain_cyc_ = 0;
  float drain_sucess_loss_rate_ = 0;
  int64_t measurement_count_ = 0;
  WindowedMinFilter<uint32_t> loss_filter_{4, 0};

  bool rtt_wanted_ = true;
  std::deque<RttSample> rtt_samples_;
  std::vector<int64_t> sorted_rtts_ms_;  // The same samples: one for each feedback at most.
  int64_t drain_jitter_ms_ = 0;
};

}  // namespace rtqos::bbr
