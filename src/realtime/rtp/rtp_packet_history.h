#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/rtp/rtp_packet.h"

namespace rtqos {

struct EngineSharedState;

// The packets that were recently sent or still wait for the pacer. It is a ring that grows only to
// avoid overwriting a packet that has not been sent. The copies it hands out share their bytes with
// the stored ones. Any thread.
class RtpPacketHistory {
 public:
  static constexpr size_t kMaxSlots = 9600;

  RtpPacketHistory(const rtmedia::Clock* clock, const EngineSharedState* engine_state);

  // Drops every packet. Nothing is stored until this has enabled it.
  void SetStorage(bool enable, uint16_t count);
  bool IsStoring() const;
  void PutRtpPacket(RtpPacketToSend packet, Storage storage, bool sent);

  // A NACK passes a positive `min_elapsed_time_ms`, and may be refused: as too soon after the last
  // resend, too often, or too late. The pacer and padding pass 0.
  std::optional<RtpPacketToSend> GetPacketAndSetSendTime(uint16_t sequence_number,
                                                         int64_t min_elapsed_time_ms,
                                                         bool retransmit, bool log_resend);
  // A resend that GetPacketAndSetSendTime() handed out for a NACK but that did not leave (the
  // rate of resends was used up): the packet counts as not resent that time, so that the next
  // NACK may have it at once, and it uses up none of the resends allowed.
  void ForgetResend(uint16_t sequence_number);
  // Packets stored up to this time were thrown out of the pacer, and are not resent.
  void SetLastQueueDeleteTime(int64_t time_ms);
  // Whether a NACK has asked for an old packet since the last call.
  bool TakeStaleNackFlag();
  // The frames, by SSRC and capture time, of the packets that a NACK asked for too late to be
  // resent since the last call, or asked for again once the pacer had thrown out what was stored
  // before them, or asked for once they had been stored over, a round trip or more after their
  // last copy left: the receiver never gets them whole. One entry a packet, however often asked.
  struct LateFrame {
    uint32_t ssrc = 0;
    int64_t capture_time_ms = 0;
  };
  std::vector<LateFrame> TakeFramesTooLateToResend();
  // What the receiver reported as the highest sequence number it has had.
  void OnReportedHighestSequenceNumber(uint16_t sequence_number);
  // For a session that has ended before the receiver acknowledged all it was sent: the frames,
  // oldest first, of the retransmittable packets stored after the newest that the receiver has
  // acknowledged, by feedback or in a report, also those stored over since (up to 16,384 numbers
  // back). They never reach it. Nothing while it has acknowledged nothing, so a receiver that
  // sends no feedback is never thought to have lost anything. Each packet once, also among the
  // frames too late to resend.
  std::vector<LateFrame> TakeFramesNeverAcknowledged();
  // Whether the receiver has acknowledged a packet, but not yet the newest one stored.
  bool AwaitsAcknowledgement() const;

  // Padding made of real packets. The lists cover `bytes` of payload as far as they can.

  // Recently resent packets, each once for every resend.
  std::vector<uint16_t> GetBestRetranPaddingSN(int32_t bytes, int32_t rtt_ms);
  // Packets not known to have arrived, newest first. All are used once before any is used twice.
  std::vector<uint16_t> GetBestMediaPaddingSN(int32_t bytes, int32_t rtt_ms);
  // The largest recent packet, repeated.
  std::vector<RtpPacketToSend> GetBestFittingPackets(int32_t bytes);
  std::optional<RtpPacketToSend> GetClosestSizedPacket(size_t bytes) const;
  void OnPacketArrive(std::span<const PacketArrivalRecord> records);

 private:
  struct StoredPacket {
    std::optional<RtpPacketToSend> packet;
    uint16_t sequence_number = 0;
    Storage storage = Storage::kDontRetransmit;
    int64_t first_send_time = 0;  // When it was stored.
    int64_t send_time = 0;        // When it was last handed out; 0 for never.
    bool has_been_retransmitted = false;
    bool arrived = false;
    bool nacked = false;  // Asked for by a NACK, whether resent or not.
    bool noted_never_delivered = false;
    int32_t send_cnt = 0;          // NACKs.
    int32_t total_send_count = 0;  // Sends for the pacer and as padding.
    int32_t pad_resend_cnt = 0;
    int32_t pad_media_cnt = 0;
    // Before the last resend handed out for a NACK, until ForgetResend() or the next NACK.
    struct BeforeResend {
      int64_t send_time = 0;
      bool has_been_retransmitted = false;
    };
    std::optional<BeforeResend> before_resend;
  };
  friend std::ostream& operator<<(std::ostream& out, const StoredPacket& slot);

  void Allocate(size_t count);
  void GrowIfNextSlotIsUnsent();
  StoredPacket* FindSlotOfSequenceNumber(uint16_t sequence_number);
  bool MayRetransmit(const StoredPacket& slot, int64_t min_elapsed_time_ms, int64_t now_ms) const;
  // Stored before the pacer last threw its queues out: never resent.
  bool IsThrownOutOfPacer(const StoredPacket& slot) const;
  bool CountResend(StoredPacket& slot, bool log_resend, int64_t now_ms);
  void NoteNeverDelivered(StoredPacket& slot);
  void NoteAcknowledged(uint16_t sequence_number);
  // Before a slot is stored over.
  void KeepIfUnacknowledged(const StoredPacket& slot);
  void KeepStoredOver(const StoredPacket& slot);
  // For a NACK of a packet that the ring no longer holds.
  void NoteNackOfStoredOver(uint16_t sequence_number, int64_t min_elapsed_time_ms, int64_t now_ms);
  // Visits packets newest first, until one is older than `window_ms` or `visit` returns false.
  template <typename Visitor>
  void VisitRecent(int64_t window_ms, Visitor visit);
  void RefreshPaddingCandidate();
  void LogPicks(std::string_view search, std::string_view kind, std::span<const uint16_t> picks,
                int32_t wanted, int32_t left);

  const rtmedia::Clock* const clock_;
  const EngineSharedState* const engine_state_;

  mutable std::mutex lock_;
  std::vector<StoredPacket> slots_;  // Empty while not storing.
  size_t next_index_ = 0;
  std::optional<uint16_t> highest_sequence_number_;
  std::optional<uint16_t> highest_acknowledged_;  // By feedback or a report; never past the above.
  // The frames of the retransmittable packets stored over before the receiver acknowledged them
  // or a later one, oldest first, each with the number of its newest such packet: a session that
  // ends in a long silence sent more than the ring holds. Those more than half a ring of numbers
  // behind the newest are let go, so that the numbers compare.
  struct UnacknowledgedFrame {
    uint16_t newest_sequence_number = 0;
    LateFrame frame;
  };
  std::deque<UnacknowledgedFrame> stored_over_unacknowledged_;
  // The frames of the retransmittable packets stored over, oldest first, each with its run of
  // numbers and when one of its packets last left, as far again behind the ring as it reaches: a
  // NACK that asks for one of them can no longer be answered.
  struct StoredOverFrame {
    uint16_t first_sequence_number = 0;
    uint16_t newest_sequence_number = 0;
    int64_t last_send_time_ms = 0;
    LateFrame frame;
    bool noted_never_delivered = false;
  };
  std::deque<StoredOverFrame> stored_over_;
  int64_t stale_nack_marker_ms_ = 0;  // The first store, and later the last stale NACK.
  bool stale_nack_flag_ = false;
  std::vector<LateFrame> too_late_to_resend_;
  int64_t last_queue_delete_time_;
  std::optional<RtpPacketToSend> padding_candidate_;
  int64_t candidate_refresh_time_ms_ = 0;
};

}  // namespace rtqos
