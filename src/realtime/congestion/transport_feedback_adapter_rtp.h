#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/congestion/feedback_batch.h"
#include "realtime/congestion/send_time_history_rtp.h"

namespace rtqos {

// Called under the congestion controller's lock.
class PacketFeedbackObserver {
 public:
  virtual ~PacketFeedbackObserver() = default;

  virtual void OnPacketAdded(uint32_t ssrc, uint16_t transport_sequence_number) = 0;
  virtual void OnFeedbackMatched(std::span<const SentPacketRecord> records) = 0;
};

// Matches transport-wide feedback with what was sent. Used under the congestion controller's lock.
class TransportFeedbackAdapterRtp {
 public:
  explicit TransportFeedbackAdapterRtp(const rtmedia::Clock* clock);

  void RegisterPacket(uint32_t ssrc, uint16_t sequence_number, size_t size,
                      const PaceInfo& pace_info);
  // Nothing for a packet that was not registered.
  std::optional<SentPacketInfo> OnPacketSent(const SentPacketReport& report);
  // Nothing if the feedback reports no packet as received.
  std::optional<FeedbackBatch> ConvertFeedback(const rtcp::TransportFeedback& feedback);

  int64_t InFlightBytes() const { return send_time_history_.InFlightBytes(); }
  // In sequence order.
  std::vector<SentPacketRecord> LastFeedbackRecords() const { return last_feedback_records_; }

  void AddFeedbackObserver(PacketFeedbackObserver* observer);
  void RemoveFeedbackObserver(PacketFeedbackObserver* observer);
  void Reset();

 private:
  // A whole fraction of the numbers, so that each slot holds the same span of them across the
  // wrap.
  static constexpr size_t kSentPacketsSize = 2048;
  static_assert(65536 % kSentPacketsSize == 0);

  void UpdateTimeOffset(int64_t reference_time_us);
  std::vector<SentPacketRecord> MatchFeedback(const rtcp::TransportFeedback& feedback);
  SentPacketInfo DescribeSent(const SentPacketRecord& record) const;

  const rtmedia::Clock* const clock_;
  SendTimeHistoryRtp send_time_history_;
  int64_t current_offset_ms_ = 0;  // The local time that stands for the last reference time.
  std::optional<int64_t> last_timestamp_us_;
  std::vector<SentPacketRecord> last_feedback_records_;
  int64_t received_after_loss_ = 0;  // In the last feedback matched.
  std::vector<PacketFeedbackObserver*> observers_;
  // Which RTP packet each recent number went out on: feedback then tells the packets' streams
  // what has arrived, whatever the padding does with it.
  std::array<SentPacketReport, kSentPacketsSize> sent_packets_;
};

}  // namespace rtqos
