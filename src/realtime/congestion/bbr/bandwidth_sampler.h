#pragma once

#include <cstdint>
#include <optional>

#include "realtime/congestion/bbr/fast_rtt_extension.h"
#include "realtime/congestion/bbr/packet_indexed_queue.h"
#include "realtime/congestion/units.h"

namespace rtqos::bbr {

// No measured rate is taken to be lower.
inline constexpr int64_t kMinRateBps = 50'000;

// What one acknowledged packet tells of the path. It keeps these values when there is nothing yet
// to measure the packet against.
struct AckRateSample {
  int64_t bandwidth = 0;  // 0 until two feedbacks have come.
  int64_t delivery_rate = 0;
  int64_t ack_rate = -1;
  // The delivery rate of the last complete group: the packets sent between two feedbacks.
  int64_t pacing_gain_last_pkt_datarate = 0;
  int64_t group_send_rate = -1;
  bool pacing_gain_rate_fresh = false;

  int64_t raw_rtt = 0;
  int64_t rtt = 0;              // Without the queueing on the way back; 2 s at most.
  int64_t current_pkt_rtt = 0;  // Nor the wait for the feedback to be sent.
  bool is_app_limited = false;
};

// Notes the connection's counters as each packet leaves, and turns how far they have moved by its
// acknowledgement into rates. Owned by the BBR controller.
class BandwidthSampler {
 public:
  struct Ack {
    int64_t feedback_time_us;
    int64_t number;
    int64_t arrival_us;
    int64_t last_arrival_us;  // Of the feedback's last packet.
    bool is_last;
  };

  void NotePacketSent(int64_t send_time_us, int64_t number, int64_t size, int64_t in_flight);
  AckRateSample NotePacketAcked(const Ack& ack);
  // While `enable_out_of_order_bbr_opt` is on, these two keep the packets for a late answer...
  void NotePacketLost(int64_t number);
  void ReleaseBefore(int64_t least_unacked);
  // ...until this finds them two seconds old.
  void DropStaleLost();

  // Flags the samples of the packets from now until one of them is acknowledged.
  void MarkAppLimited();
  bool IsAppLimited() const { return is_app_limited_; }
  int64_t TotalDataAcked() const { return counters_.total_data_acked; }

  int64_t FastRttExt() const { return fast_rtt_ext_.value_us(); }
  void ResetFastRttExt() { fast_rtt_ext_.Reset(); }

  void SetStartBitrate(int32_t bitrate_bps);
  void SetFeedbackLossRate(float fraction) { current_feedback_pkt_lossrate_ = fraction; }
  void SetDownstreamCongestionDelay(int64_t delay_us) { downstream_congestion_delay_ = delay_us; }
  // Without padding a sample shows the source, not the path. While frozen, all give this rate.
  void SetPaddingProfileRate(int64_t rate_bps);
  void SetFreezeBwe(bool frozen);
  bool FreezeBwe() const { return is_need_frozen_bwe_; }

 private:
  struct LastAcked {
    int64_t sent_time;
    int64_t ack_time;  // On the receiver's clock.
  };

  struct Counters {
    int64_t total_data_sent = 0;
    int64_t total_data_acked = 0;
    int64_t total_data_lost = 0;
    int64_t total_data_sent_at_last_acked = 0;
    std::optional<LastAcked> last_acked;
  };

  // With the counters as they stood just after the packet.
  struct SentPacketState : Counters {
    int64_t sent_time;
    int64_t size;
    bool is_app_limited;
    bool lost_mark = false;
  };

  struct Rates {
    int64_t send;
    int64_t ack;
    int64_t ack_interval_us = 0;
  };

  AckRateSample OnPacketAcknowledgedInner(const Ack& ack, const SentPacketState& packet);
  void UpdateFeedbackRate(const Ack& ack, int64_t size);
  Rates MeasureRates(const Ack& ack, const SentPacketState& packet) const;
  void UpdateGroupRate(const Rates& rates, int64_t group_marker, bool is_last,
                       AckRateSample& sample);
  int64_t WithoutDownstreamDelay(int64_t rtt_us) const;

  Counters counters_;
  PacketIndexedQueue<SentPacketState> in_flight_;
  int64_t last_sent_packet_ = 0;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = 0;

  std::optional<int64_t> feedback_window_start_;
  int64_t feedback_window_bytes_ = 0;
  int64_t feedback_datarate_ = 0;

  int64_t last_group_marker_ = 0;
  int64_t pacing_gain_last_pkt_datarate_ = 0;
  int64_t last_send_rate_ = 0;
  int64_t group_start_rate_ = 0;  // Also stands in for a rate that cannot be measured.
  int64_t group_send_rate_ = 0;

  int64_t padding_profile_rate_ = kPlusInfinity;
  bool is_need_frozen_bwe_ = false;
  float current_feedback_pkt_lossrate_ = 0;
  int64_t downstream_congestion_delay_ = 0;
  FastRttExtension fast_rtt_ext_;
};

}  // namespace rtqos::bbr
