#include "realtime/congestion/send_time_history_rtp.h"

#include <algorithm>

#include "realtime/common/rqse_log.h"

namespace rtqos {

void SendTimeHistoryRtp::RecordPacket(SentPacketRecord record) {
  const int64_t oldest_kept_ms = clock_->NowMs() - packet_age_limit_ms_;
  while (!packets_.empty() && packets_.begin()->second.creation_time_ms < oldest_kept_ms) {
    bytes_in_flight_ -= BytesInFlightOf(packets_.begin()->second);
    reported_lost_.erase(packets_.begin()->first);
    packets_.erase(packets_.begin());
  }

  const int64_t number = seq_unwrapper_.Unwrap(record.sequence_number);
  record.unwrapped_sequence_number = number;
  newest_recorded_seq_ = std::max(newest_recorded_seq_, number);
  packets_.try_emplace(packets_.end(), number, record);
}

bool SendTimeHistoryRtp::MarkSent(uint16_t sequence_number, int64_t send_time_ms) {
  RQSE_LOG(LS_VERBOSE) << " BBRBW sendtime  send_time_ms " << send_time_ms << " sequence_number "
                       << sequence_number;
  const auto entry = packets_.find(seq_unwrapper_.Expand(sequence_number));
  if (entry == packets_.end()) return false;
  SentPacketRecord& record = entry->second;
  bytes_in_flight_ -= BytesInFlightOf(record);
  record.send_time_ms = send_time_ms;
  bytes_in_flight_ += BytesInFlightOf(record);
  return true;
}

std::optional<SentPacketRecord> SendTimeHistoryRtp::FindPacket(uint16_t sequence_number) const {
  const auto entry = packets_.find(seq_unwrapper_.Expand(sequence_number));
  if (entry == packets_.end()) return std::nullopt;
  return entry->second;
}

SendTimeHistoryRtp::Match SendTimeHistoryRtp::TakeFeedback(SentPacketRecord& record,
                                                           bool received) {
  const int64_t number = seq_unwrapper_.Expand(record.sequence_number);
  // Acknowledging a number not used yet would keep the packets up to it from counting as in flight.
  if (number > newest_recorded_seq_) return Match::kUnknown;
  AdvanceAckedSeq(number);

  const auto entry = packets_.find(number);
  if (entry == packets_.end()) return Match::kUnknown;
  if (!received && !reported_lost_.insert(number).second) return Match::kLostAgain;
  const int64_t arrival_time_ms = record.arrival_time_ms;
  record = entry->second;
  record.arrival_time_ms = arrival_time_ms;
  if (!received) return Match::kMatched;
  const bool late = reported_lost_.erase(number) > 0;
  packets_.erase(entry);
  return late ? Match::kMatchedAfterLoss : Match::kMatched;
}

void SendTimeHistoryRtp::AdvanceAckedSeq(int64_t acked) {
  if (acked <= last_acked_seq_) return;
  for (auto entry = packets_.upper_bound(last_acked_seq_);
       entry != packets_.end() && entry->first <= acked; ++entry) {
    bytes_in_flight_ -= BytesInFlightOf(entry->second);
  }
  last_acked_seq_ = acked;
}

int64_t SendTimeHistoryRtp::BytesInFlightOf(const SentPacketRecord& record) const {
  const bool in_flight =
      record.send_time_ms >= 0 && record.unwrapped_sequence_number > last_acked_seq_;
  return in_flight ? static_cast<int64_t>(record.payload_size) : 0;
}

void SendTimeHistoryRtp::Reset() {
  RQSE_LOG(LS_VERBOSE) << " SendTimeHistoryRtp::Reset() ";
  packets_.clear();
  reported_lost_.clear();
  bytes_in_flight_ = 0;
}

}  // namespace rtqos
