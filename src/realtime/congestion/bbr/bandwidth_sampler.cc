/*
 * Rates come from comparing two states of the same running totals: a copy is stored with a packet
 * as it leaves, and its acknowledgement measures how far the totals have moved since. The slower
 * of the send and acknowledgement rates counts as delivery. Acknowledgements of one feedback have
 * to come in one run with the final one flagged, because the feedback's own rate is settled there.
 * Packets passed over without an answer feed a lost total, part of which is credited as delivered.
 */
#include "realtime/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos::bbr {
namespace {

constexpr size_t kMaxTrackedPackets = 2000;
constexpr int64_t kSuspiciousGap = 10'000;
constexpr int64_t kLateAckWaitMs = 2000;
constexpr int64_t kMaxRttUs = 2'000'000;
constexpr int64_t kLongAckIntervalMs = 200;

}  // namespace

void BandwidthSampler::NotePacketSent(int64_t send_time_us, int64_t number, int64_t size,
                                      int64_t in_flight) {
  last_sent_packet_ = number;
  counters_.total_data_sent += size;
  RQSE_LOG(LS_VERBOSE) << " BBRBW sendtime  sent_time " << UsToMs(send_time_us) << " packet_number "
                       << number << " data_size " << size << " total_data_sent_ "
                       << counters_.total_data_sent;
  // With nothing in flight, the interval starts at this packet, so that the idle time before it
  // does not dilute the rate. Its own send interval is then zero, and MeasureRates falls back on
  // the group rate.
  if (in_flight == 0) {
    counters_.total_data_sent_at_last_acked = counters_.total_data_sent;
    counters_.last_acked = {.sent_time = send_time_us, .ack_time = send_time_us};
  }

  if (in_flight_.present_count() > 0 && number - in_flight_.last_packet() > kSuspiciousGap) {
    RQSE_LOG(LS_WARNING)
        << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets.";
  }
  // Everything is forgotten, this packet included. Acknowledgements of those numbers then find no
  // entry and give an empty sample.
  if (in_flight_.present_count() > kMaxTrackedPackets) {
    RQSE_LOG(LS_WARNING) << "Too many packets without feedback and clear entries";
    in_flight_.Clear();
    return;
  }
  // The copy is taken after the packet's size was added, so the sent total in it includes the
  // packet itself.
  in_flight_.Emplace(number, {counters_, send_time_us, size, is_app_limited_});
}

AckRateSample BandwidthSampler::NotePacketAcked(const Ack& ack) {
  // A number that was already acknowledged or dropped is not found, so a duplicate cannot add its
  // bytes twice.
  const SentPacketState* packet = in_flight_.Get(ack.number);
  if (!packet) return {};
  RQSE_LOG(LS_VERBOSE) << " BBRBW ack_time analyse  ack_time_ms " << UsToMs(ack.feedback_time_us)
                       << " sequence_number " << ack.number << " send_time_ms "
                       << UsToMs(packet->sent_time) << " sub_ack_time " << UsToMs(ack.arrival_us)
                       << " sub_last_ack_time " << UsToMs(ack.last_arrival_us);
  const AckRateSample sample = OnPacketAcknowledgedInner(ack, *packet);
  // Comes last because the calculation reads the entry in place.
  in_flight_.Remove(ack.number);
  return sample;
}

AckRateSample BandwidthSampler::OnPacketAcknowledgedInner(const Ack& ack,
                                                          const SentPacketState& packet) {
  fast_rtt_ext_.OnPacket(ack.number, packet.sent_time, ack.arrival_us, ack.is_last);
  UpdateFeedbackRate(ack, packet.size);
  // Added before the rates are measured, so the acknowledged bytes include this packet. The
  // measurement itself starts from the packet's stored copy, which the next two assignments leave
  // alone.
  counters_.total_data_acked += packet.size;
  // Packets sent before the next acknowledgement copy this value. That makes it the marker by
  // which UpdateGroupRate tells groups apart.
  counters_.total_data_sent_at_last_acked = packet.total_data_sent;
  counters_.last_acked = {.sent_time = packet.sent_time, .ack_time = ack.last_arrival_us};
  if (end_of_app_limited_phase_ < ack.number) is_app_limited_ = false;
  if (!packet.last_acked) return {};

  AckRateSample sample;
  const Rates rates = MeasureRates(ack, packet);
  sample.ack_rate = rates.ack;
  sample.delivery_rate = std::min(rates.ack, rates.send);
  // The feedback rate is still 0 until a second feedback closes a window. The minimum then gives 0
  // in spite of the floor, and the caller takes 0 as no measurement.
  sample.bandwidth = std::min(feedback_datarate_, std::max(sample.delivery_rate, kMinRateBps));
  UpdateGroupRate(rates, packet.total_data_sent_at_last_acked, ack.is_last, sample);

  const int64_t held_at_receiver_us = ack.last_arrival_us - ack.arrival_us;
  sample.raw_rtt = ack.feedback_time_us - packet.sent_time;
  sample.rtt = std::min(WithoutDownstreamDelay(sample.raw_rtt), kMaxRttUs);
  // The outer minimum matters when the deduction applies to one value only. With 100 ms of
  // downstream delay, a raw time of 120 ms gives 20 ms; less 30 ms of waiting it is 90 ms, too
  // short for the deduction, and is held to 20 ms.
  sample.current_pkt_rtt =
      std::min(WithoutDownstreamDelay(sample.raw_rtt - held_at_receiver_us), sample.rtt);
  sample.is_app_limited = packet.is_app_limited;
  RQSE_LOG(LS_VERBOSE) << " send_rate  " << rates.send << " ack_rate " << rates.ack
                       << " packet_number " << ack.number << " len " << packet.size
                       << " ack_time_delta " << UsToMs(rates.ack_interval_us)
                       << " sample.pacing_gain_last_pkt_datarate "
                       << sample.pacing_gain_last_pkt_datarate << " sample.rtt "
                       << UsToMs(sample.rtt) << " sample.current_pkt_rtt "
                       << UsToMs(sample.current_pkt_rtt);
  return sample;
}

// Bytes add up over the whole feedback, and the rate is set once, at its last packet. The first
// feedback only fixes where the window starts. If the last arrival has not moved past the start,
// the bytes stay for the next window.
void BandwidthSampler::UpdateFeedbackRate(const Ack& ack, int64_t size) {
  feedback_window_bytes_ += size;
  if (ack.arrival_us != ack.last_arrival_us) return;
  if (!feedback_window_start_) feedback_window_start_ = ack.arrival_us;
  const int64_t interval_us = ack.arrival_us - *feedback_window_start_;
  // Several packets can share the last arrival time, so the time alone does not show that the
  // feedback is complete.
  if (!ack.is_last || interval_us <= 0) return;

  feedback_datarate_ = RateOf(std::exchange(feedback_window_bytes_, 0), interval_us);
  feedback_window_start_ = ack.arrival_us;
  RQSE_LOG(LS_VERBOSE) << " bbrbw best bw  feedback_datarate " << feedback_datarate_
                       << " sequence_number " << ack.number << "feed back interval " << interval_us;
}

BandwidthSampler::Rates BandwidthSampler::MeasureRates(const Ack& ack,
                                                       const SentPacketState& packet) const {
  Rates rates{.send = group_start_rate_, .ack = group_start_rate_};
  if (const int64_t send_interval_us = packet.sent_time - packet.last_acked->sent_time;
      send_interval_us > 0) {
    rates.send =
        RateOf(packet.total_data_sent - packet.total_data_sent_at_last_acked, send_interval_us);
  }
  if (ack.arrival_us > packet.last_acked->ack_time) {
    // Packets that no feedback mentioned have probably arrived as often as the others.
    const int64_t acked = counters_.total_data_acked - packet.total_data_acked;
    // With 10,000 bytes passed over since the packet left and a loss fraction of 0.25, 7,500 count
    // as delivered.
    const int64_t untracked = Scale(counters_.total_data_lost - packet.total_data_lost,
                                    1 - current_feedback_pkt_lossrate_);
    rates.ack_interval_us = ack.arrival_us - packet.last_acked->ack_time;
    rates.ack = RateOf(acked + untracked, rates.ack_interval_us);
    RQSE_LOG(LS_VERBOSE) << " ack_delta " << acked << " ack_rate " << rates.ack
                         << " untrack_ack_delta " << untracked << " untrack_ack_rate "
                         << RateOf(untracked, rates.ack_interval_us)
                         << " current_feedback_pkt_lossrate_ " << current_feedback_pkt_lossrate_;
  }
  // Replaces both rates but not the interval, so the test for a long gap still works on measured
  // time.
  if (is_need_frozen_bwe_) rates.send = rates.ack = padding_profile_rate_;
  return rates;
}

void BandwidthSampler::UpdateGroupRate(const Rates& rates, int64_t group_marker, bool is_last,
                                       AckRateSample& sample) {
  const int64_t rate = std::max(std::min(rates.ack, rates.send), kMinRateBps);
  if (is_last && group_start_rate_ == 0) {
    pacing_gain_last_pkt_datarate_ = group_start_rate_ = rate;
    last_send_rate_ = rates.send;
  }

  const bool is_new_group = last_group_marker_ != 0 && last_group_marker_ != group_marker;
  const bool after_long_gap = UsToMs(rates.ack_interval_us) > kLongAckIntervalMs;
  // A new marker means that the stored rate, that of the previous packet, closed its group. With
  // markers 5000, 5000, 9000 and rates of 400, 450 and 500 kbit/s, the third packet publishes 450.
  if (is_new_group) {
    group_start_rate_ = pacing_gain_last_pkt_datarate_;
    group_send_rate_ = last_send_rate_;
  } else if (after_long_gap) {
    group_start_rate_ = rate;
    group_send_rate_ = rates.send;
  }
  sample.pacing_gain_last_pkt_datarate = group_start_rate_;
  sample.group_send_rate = group_send_rate_;
  sample.pacing_gain_rate_fresh = is_new_group || after_long_gap;

  // Stored only after the sample is filled, since the code above needs the previous packet's
  // values.
  pacing_gain_last_pkt_datarate_ = rate;
  last_send_rate_ = rates.send;
  last_group_marker_ = group_marker;
}

int64_t BandwidthSampler::WithoutDownstreamDelay(int64_t rtt_us) const {
  // A deduction that would leave nothing is skipped, so a positive time stays positive: with 30 ms
  // of delay, 100 ms becomes 70 ms but 20 ms stays.
  if (rtt_us > downstream_congestion_delay_) return rtt_us - downstream_congestion_delay_;
  RQSE_LOG(LS_VERBOSE) << " error for downstream_congestion_delay_ big than RTT  " << UsToMs(rtt_us)
                       << " downstream_congestion_delay_ " << UsToMs(downstream_congestion_delay_);
  return rtt_us;
}

// Either way ReleaseBefore will not add this packet to the lost bytes: a removed entry is gone,
// and a marked one fails its test.
void BandwidthSampler::NotePacketLost(int64_t number) {
  if (!Gray().enable_out_of_order_bbr_opt) {
    in_flight_.Remove(number);
  } else if (SentPacketState* packet = in_flight_.Get(number)) {
    packet->lost_mark = true;
  }
}

void BandwidthSampler::ReleaseBefore(int64_t least_unacked) {
  if (!Gray().enable_out_of_order_bbr_opt) {
    while (in_flight_.Front() && in_flight_.first_packet() < least_unacked) {
      counters_.total_data_lost += in_flight_.Front()->size;
      in_flight_.Remove(in_flight_.first_packet());
    }
    return;
  }
  for (int64_t number = in_flight_.first_packet(); number < least_unacked; ++number) {
    SentPacketState* packet = in_flight_.Get(number);
    if (!packet) break;
    // Entries stay in the queue here and are met again by later calls; the mark makes their bytes
    // count once.
    if (!std::exchange(packet->lost_mark, true)) counters_.total_data_lost += packet->size;
  }
}

void BandwidthSampler::DropStaleLost() {
  const int64_t stale_before_ms = rtc::NowMillis() - kLateAckWaitMs;
  while (const SentPacketState* oldest = in_flight_.Front()) {
    // Stops at the first packet that is unmarked or too recent, so older marks behind it wait.
    // Sent at 10,000 ms, a marked packet stays at 12,000 and goes at 12,001.
    if (!oldest->lost_mark || UsToMs(oldest->sent_time) >= stale_before_ms) break;
    in_flight_.Remove(in_flight_.first_packet());
  }
}

void BandwidthSampler::MarkAppLimited() {
  is_app_limited_ = true;
  // If packet 120 was the last one sent, acknowledging 120 keeps the flag and acknowledging 121
  // clears it.
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::SetStartBitrate(int32_t bitrate_bps) {
  // A bitrate of zero or less leaves the group rate at 0, which lets the last packet of a feedback
  // seed it.
  pacing_gain_last_pkt_datarate_ = group_start_rate_ = std::max(bitrate_bps, 0);
  RQSE_LOG(LS_VERBOSE) << " start_bitrate_bps " << group_start_rate_;
}

void BandwidthSampler::SetPaddingProfileRate(int64_t rate_bps) {
  padding_profile_rate_ = rate_bps;
  RQSE_LOG(LS_VERBOSE) << " adapt padding  profile_DataRate " << rate_bps;
}

void BandwidthSampler::SetFreezeBwe(bool frozen) {
  if (std::exchange(is_need_frozen_bwe_, frozen) == frozen) return;
  RQSE_LOG(LS_INFO) << " bbrbw is_need_frozen_bwe " << frozen;
}

}  // namespace rtqos::bbr
