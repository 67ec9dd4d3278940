#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "realtime/rtcp/packets/rtcp_packet.h"

namespace rtqos::rtcp {

// Transport-wide congestion control feedback: which of a run of transport sequence numbers
// arrived, and when. More packets may be added to one that was parsed.
class TransportFeedback : public Rtpfb<15> {
 public:
  static constexpr int64_t kDeltaTickUs = 250;
  static constexpr int64_t kBaseTickUs = 64'000;
  // The reference time wraps after this long.
  static constexpr int64_t kTimeWrapPeriodUs = kBaseTickUs << 24;

  struct ReceivedPacket {
    int64_t delta_us() const { return delta_ticks * kDeltaTickUs; }

    uint16_t sequence_number;
    int16_t delta_ticks;  // Since the packet before it, or since BaseTimeUs().
  };

  void SetBaseFields(uint16_t base_sequence, int64_t reference_time_us);
  void SetFeedbackCount(uint8_t count) { feedback_count_ = count; }
  // Numbers that are skipped count as lost. False if the number is not newer than the last, its
  // time is too far from the last, or the packet is full.
  bool AddPacket(uint16_t sequence_number, int64_t arrival_us);

  uint16_t BaseSequenceNumber() const { return base_sequence_; }
  int64_t BaseTimeUs() const { return base_time_ticks_ * kBaseTickUs; }
  // How many numbers are covered, lost ones included.
  uint16_t status_count() const { return status_count_; }
  uint8_t feedback_count() const { return feedback_count_; }
  const std::vector<ReceivedPacket>& ReceivedPacketList() const { return received_packets_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override;
  // False for a packet without any status.
  bool Create(std::span<uint8_t> buffer, size_t& index,
              PacketReadyCallback& callback) const override;

 private:
  // A packet's status, which is also the number of bytes its delta takes.
  using Symbol = uint8_t;

  // The statuses of the last chunk, whose form is not decided yet.
  class PendingChunk {
   public:
    bool empty() const { return count_ == 0; }
    bool Fits(Symbol symbol) const;
    void Push(Symbol symbol);
    // Encodes as much as makes a full chunk, and keeps the rest.
    uint16_t TakeChunk();
    uint16_t EncodeTail() const;

    void Load(uint16_t chunk, size_t max_count);
    void ExpandInto(std::vector<Symbol>& symbols) const;

   private:
    static constexpr size_t kOneBitCapacity = 14;
    static constexpr size_t kTwoBitCapacity = 7;

    uint16_t EncodeVector(size_t symbol_bits, size_t count) const;

    std::array<Symbol, kOneBitCapacity> symbols_{};
    size_t count_ = 0;  // In a run, more than are stored.
    bool all_same_ = true;
    bool has_large_ = false;
  };

  static constexpr size_t kFixedLength = kFciOffset + 8;

  bool AddStatus(Symbol symbol);
  void AddDelta(uint16_t sequence_number, int16_t ticks);
  void ClearStatuses();
  bool ReadStatuses(rtc::ByteReader& in, uint16_t count);
  void WriteFci(rtc::FixedByteWriter& out) const override;

  uint8_t feedback_count_ = 0;
  uint16_t base_sequence_ = 0;
  uint16_t status_count_ = 0;
  int32_t base_time_ticks_ = 0;
  int64_t last_arrival_us_ = 0;
  std::vector<ReceivedPacket> received_packets_;
  std::vector<uint16_t> encoded_chunks_;
  PendingChunk pending_chunk_;
  size_t size_bytes_ = kFixedLength;  // Without the final padding.
};

}  // namespace rtqos::rtcp
