#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/clock.h"
#include "realtime/common/sequence_unwrapper.h"
#include "realtime/common/transport_feedback_observer.h"

namespace rtqos {

// The recent packets by transport-wide sequence number, and the bytes in flight. A packet is in
// flight from its first send until feedback covers it, as received or as lost, or it grows too old.
// Used under the congestion controller's lock.
class SendTimeHistoryRtp {
 public:
  SendTimeHistoryRtp(const rtmedia::Clock* clock, int64_t packet_age_limit_ms)
      : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

  // Of two records with one number, the first stays.
  void RecordPacket(SentPacketRecord record);
  // These three fail for a number that is not held.
  bool MarkSent(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<SentPacketRecord> FindPacket(uint16_t sequence_number) const;
  enum class Match {
    kMatched,
    // Reported received after an earlier feedback had reported it lost: it came late.
    kMatchedAfterLoss,
    kUnknown,
    // Reported lost before, and now again: a repeat of what was known, as when the feedback that
    // told it arrives twice. The record is left as it was.
    kLostAgain,
  };
  // Acknowledges all up to the record's number, and fills in everything but its arrival time. A
  // packet reported received is forgotten; one reported lost is kept, as later feedback may still
  // report it received.
  Match TakeFeedback(SentPacketRecord& record, bool received);

  int64_t InFlightBytes() const { return bytes_in_flight_; }
  // Forgets the packets, but not how far the numbers have come.
  void Reset();

 private:
  void AdvanceAckedSeq(int64_t acked);
  int64_t BytesInFlightOf(const SentPacketRecord& record) const;

  const rtmedia::Clock* const clock_;
  const int64_t packet_age_limit_ms_;
  SeqNum16Unwrapper seq_unwrapper_;  // Follows our own numbers only, never the peer's.
  std::map<int64_t, SentPacketRecord> packets_;
  std::set<int64_t> reported_lost_;  // Of those held.
  int64_t newest_recorded_seq_ = -1;
  int64_t last_acked_seq_ = -1;
  int64_t bytes_in_flight_ = 0;
};

}  // namespace rtqos
