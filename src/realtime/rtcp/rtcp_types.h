#pragma once

#include <cstdint>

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
