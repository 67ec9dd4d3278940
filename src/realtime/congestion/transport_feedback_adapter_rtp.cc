#include "realtime/congestion/transport_feedback_adapter_rtp.h"

#include <algorithm>
#include <tuple>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtcp/packets/transport_feedback.h"

namespace rtqos {
namespace {

constexpr int64_t kPacketAgeLimitMs = 60'000;
constexpr int64_t kNotReceived = -1;

}  // namespace

TransportFeedbackAdapterRtp::TransportFeedbackAdapterRtp(const rtmedia::Clock* clock)
    : clock_(clock), send_time_history_(clock, kPacketAgeLimitMs) {}

void TransportFeedbackAdapterRtp::RegisterPacket(uint32_t ssrc, uint16_t sequence_number,
                                                 size_t size, const PaceInfo& pace_info) {
  send_time_history_.RecordPacket({.creation_time_ms = clock_->NowMs(),
                                   .sequence_number = sequence_number,
                                   .payload_size = size,
                                   .pace_info = pace_info});
  for (PacketFeedbackObserver* observer : observers_)
    observer->OnPacketAdded(ssrc, sequence_number);
}

std::optional<SentPacketInfo> TransportFeedbackAdapterRtp::OnPacketSent(
    const SentPacketReport& report) {
  if (report.packet_id == SentPacketReport::kNoPacketId) return std::nullopt;
  const size_t slot = static_cast<size_t>(report.packet_id) % kSentPacketsSize;
  sent_packets_[slot] = report;
  if (Gray().enable_padding_opt_mode) {
    RQSE_LOG(LS_VERBOSE) << "[PADDING] sent twcc_id " << report.packet_id << " index " << slot
                         << " ssrc " << report.ssrc << " sequence_number "
                         << report.rtp_sequence_number;
  }

  const auto number = static_cast<uint16_t>(report.packet_id);
  send_time_history_.MarkSent(number, report.send_time_ms);
  const std::optional<SentPacketRecord> record = send_time_history_.FindPacket(number);
  if (!record) return std::nullopt;
  return SentPacketInfo{.send_time_us = MsToUs(record->send_time_ms),
                        .size = static_cast<int64_t>(record->payload_size),
                        .sequence_number = record->unwrapped_sequence_number,
                        .data_in_flight = InFlightBytes()};
}

std::optional<FeedbackBatch> TransportFeedbackAdapterRtp::ConvertFeedback(
    const rtcp::TransportFeedback& feedback) {
  const int64_t now_ms = clock_->NowMs();
  RQSE_LOG(LS_VERBOSE) << " BBRBW acktime  feedback_time_ms " << now_ms;
  const int64_t prior_in_flight = InFlightBytes();
  last_feedback_records_ = MatchFeedback(feedback);
  for (PacketFeedbackObserver* observer : observers_) {
    observer->OnFeedbackMatched(last_feedback_records_);
  }
  if (last_feedback_records_.empty()) return std::nullopt;

  std::vector<SentPacketRecord> records = last_feedback_records_;
  std::ranges::sort(records, {}, [](const SentPacketRecord& record) {
    return std::tuple(record.arrival_time_ms, record.send_time_ms,
                      record.unwrapped_sequence_number);
  });

  FeedbackBatch batch{.feedback_time_us = MsToUs(now_ms),
                      .data_in_flight = InFlightBytes(),
                      .prior_in_flight = prior_in_flight,
                      .feedback_count = feedback.feedback_count(),
                      .received_after_loss = received_after_loss_};
  batch.results.reserve(records.size());
  for (const SentPacketRecord& record : records) {
    const int64_t receive_time_us =
        record.arrival_time_ms == kNotReceived ? kPlusInfinity : MsToUs(record.arrival_time_ms);
    if (record.send_time_ms < 0) {
      batch.unmatched_receive_times_us.push_back(receive_time_us);
    } else {
      batch.results.push_back({DescribeSent(record), receive_time_us});
    }
  }
  RQSE_LOG(LS_VERBOSE) << "[PADDING]BBRBW acktime  msg.feedback_time " << now_ms;
  return batch;
}

void TransportFeedbackAdapterRtp::UpdateTimeOffset(int64_t reference_time_us) {
  constexpr int64_t kWrapUs = rtcp::TransportFeedback::kTimeWrapPeriodUs;
  if (last_timestamp_us_) {
    int64_t step_us = reference_time_us - *last_timestamp_us_;
    if (step_us > kWrapUs / 2) step_us -= kWrapUs;
    if (step_us < -kWrapUs / 2) step_us += kWrapUs;
    current_offset_ms_ += step_us / 1000;
  } else {
    current_offset_ms_ = clock_->NowMs();
  }
  last_timestamp_us_ = reference_time_us;
}

std::vector<SentPacketRecord> TransportFeedbackAdapterRtp::MatchFeedback(
    const rtcp::TransportFeedback& feedback) {
  UpdateTimeOffset(feedback.BaseTimeUs());

  std::vector<SentPacketRecord> records;
  records.reserve(feedback.status_count());
  uint16_t next = feedback.BaseSequenceNumber();
  int failures = 0;
  int64_t received_after_loss = 0;
  const auto take_next = [&](int64_t arrival_time_ms) {
    records.push_back({.arrival_time_ms = arrival_time_ms, .sequence_number = next++});
    // A lost packet stays in the history, as later feedback may still report it. A loss told
    // again tells nothing new: counted twice, a feedback that arrives twice would read as loss.
    switch (send_time_history_.TakeFeedback(records.back(), arrival_time_ms != kNotReceived)) {
      case SendTimeHistoryRtp::Match::kMatched:
        break;
      case SendTimeHistoryRtp::Match::kMatchedAfterLoss:
        ++received_after_loss;
        break;
      case SendTimeHistoryRtp::Match::kUnknown:
        ++failures;
        break;
      case SendTimeHistoryRtp::Match::kLostAgain:
        records.pop_back();
        break;
    }
  };

  int64_t offset_us = 0;
  for (const auto& received : feedback.ReceivedPacketList()) {
    while (next != received.sequence_number) take_next(kNotReceived);
    offset_us += received.delta_us();
    take_next(current_offset_ms_ + offset_us / 1000);
  }
  received_after_loss_ = received_after_loss;
  if (failures > 0) {
    RQSE_LOG(LS_INFO) << "Failed to lookup send time for " << failures << " packet"
                      << (failures > 1 ? "s" : "") << ". Send time history too small?";
  }
  return records;
}

SentPacketInfo TransportFeedbackAdapterRtp::DescribeSent(const SentPacketRecord& record) const {
  SentPacketInfo sent{.send_time_us = MsToUs(record.send_time_ms),
                      .size = static_cast<int64_t>(record.payload_size),
                      .pace_info = record.pace_info,
                      .sequence_number = record.unwrapped_sequence_number};
  const size_t slot = record.sequence_number % kSentPacketsSize;
  const SentPacketReport& entry = sent_packets_[slot];
  const bool found = entry.packet_id == record.sequence_number;
  if (found) {
    sent.rtp_sequence_number = entry.rtp_sequence_number;
    sent.ssrc = entry.ssrc;
  }
  if (!Gray().enable_padding_opt_mode) return sent;

  if (found) {
    sent.padding_rtp_sequence_number = entry.rtp_sequence_number;
    sent.padding_ssrc = entry.ssrc;
  }
  RQSE_LOG(LS_VERBOSE) << "[PADDING] get twcc_id " << record.sequence_number << " index " << slot
                       << " ssrc " << sent.padding_ssrc << " sequence_number "
                       << sent.padding_rtp_sequence_number << " ret " << found;
  return sent;
}

void TransportFeedbackAdapterRtp::AddFeedbackObserver(PacketFeedbackObserver* observer) {
  if (observer && std::ranges::find(observers_, observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void TransportFeedbackAdapterRtp::RemoveFeedbackObserver(PacketFeedbackObserver* observer) {
  std::erase(observers_, observer);
}

void TransportFeedbackAdapterRtp::Reset() {
  last_timestamp_us_.reset();
  send_time_history_.Reset();
  last_feedback_records_.clear();
  sent_packets_.fill({});
}

}  // namespace rtqos
