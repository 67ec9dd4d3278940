#pragma once

#include <cstdint>
#include <span>

#include "realtime/common/rtcp_observers.h"
#include "realtime/common/sequence_number.h"
#include "realtime/rtcp/packets/reports.h"

namespace rtqos {

enum class RtcpMode { kOff = 0, kCompound = 1, kReducedSize = 2 };

// Kinds of packet, as bits. A compound carries them in ascending order, but for BYE, which is last.
enum class RtcpPacketTypeFlag : uint32_t {
  kReport = 0x1,  // A sender report while sending, otherwise a receiver report.
  kSr = 0x2,
  kRr = 0x4,
  kSdes = 0x8,
  kBye = 0x10,
  kPli = 0x20,
  kNack = 0x40,
  kFir = 0x80,
  kTmmbr = 0x100,
  kTmmbn = 0x200,
  kSrReq = 0x400,
  kApp = 0x1000,
  kVbcm = 0x4000,
  kRpsi = 0x8000,
  kRemb = 0x10000,
  kTransportFeedback = 0x100000,
  kXr = 0x2c0800,
  kSnfs = 0x400000,
};

// Milliseconds since 1900, rounded down, as `Clock::NowNtpMs` counts them.
constexpr int64_t NtpToMs(uint64_t ntp_time) {
  return static_cast<int64_t>(ntp_time >> 32) * 1000 +
         static_cast<int64_t>(((ntp_time & 0xffffffff) * 1000) >> 32);
}

// The middle 32 bits of an NTP time, which count 1/65536 s.
constexpr uint32_t CompactNtp(uint64_t ntp_time) { return static_cast<uint32_t>(ntp_time >> 16); }
inline constexpr int64_t kCompactNtpUnitsPerSecond = 65536;
// Rounded to the nearest millisecond.
constexpr int64_t CompactNtpToMs(uint32_t compact) {
  return (int64_t{compact} * 1000 + kCompactNtpUnitsPerSecond / 2) / kCompactNtpUnitsPerSecond;
}

// The 48 bits of an RPSI picture id: a request flag at the top, and two numbers at the bottom.
inline constexpr uint64_t kRpsiRecoveryRequest = uint64_t{1} << 47;
constexpr uint16_t RpsiIdrNumber(uint64_t picture_id) { return picture_id >> 16; }
constexpr uint16_t RpsiFrameNumber(uint64_t picture_id) { return picture_id; }

// Tells first requests for a packet from repeated ones.
class RtcpNackStats {
 public:
  void CountPacket(std::span<const uint16_t> ids, RtcpPacketTypeCounter& counter) {
    ++counter.nack_packets;
    for (const uint16_t id : ids) {
      if (counter.nack_requests++ == 0 || IsNewerSequenceNumber(id, max_sequence_number_)) {
        max_sequence_number_ = id;
        ++counter.unique_nack_requests;
      }
    }
  }

 private:
  uint16_t max_sequence_number_ = 0;
};

struct RttSummary {
  int64_t last_ms = 0;
  int64_t average_ms = 0;
  int64_t min_ms = 0;
  int64_t max_ms = 0;
};

// The peer's last sender report.
struct RemoteSenderReport {
  rtcp::SenderInfo info;
  uint64_t arrival_ntp = 0;
};

}  // namespace rtqos
