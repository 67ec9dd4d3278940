// What an RTP/RTCP module reports about the RTCP it exchanges. Observers are not owned, and are
// called on the thread that delivered or sent the packet.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "realtime/common/bitrate_allocation.h"

namespace rtqos {

// One reception report about one of our streams.
struct ReportBlockData {
  uint32_t reporter_ssrc = 0;
  uint32_t source_ssrc = 0;
  uint32_t fraction_lost = 0;  // Out of 256.
  uint32_t cumulative_lost = 0;
  uint32_t extended_high_seq = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

struct RtcpStatistics {
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;
  uint32_t extended_high_seq = 0;
  uint32_t jitter = 0;
};

struct RtcpPacketTypeCounter {
  int64_t first_packet_time_ms = -1;
  uint32_t nack_packets = 0;
  uint32_t fir_packets = 0;
  uint32_t pli_packets = 0;
  uint32_t nack_requests = 0;
  uint32_t unique_nack_requests = 0;
};

// The receiver's requests to the video encoder.
class RtcpIntraFrameObserver {
 public:
  virtual ~RtcpIntraFrameObserver() = default;

  // `from_nack`: nobody asked, but lost packets could not be resent in time.
  virtual void OnReceivedIntraFrameRequest(uint32_t ssrc, bool from_nack) = 0;
  // `self_initiated`: the module made the recovery request up itself.
  virtual void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool self_initiated) = 0;
  // `value` is 1 or 2, or 0 for a message that carried neither.
  virtual void OnReceivedVBCM(uint32_t ssrc, uint8_t value) = 0;
};

class RtcpBandwidthObserver {
 public:
  virtual ~RtcpBandwidthObserver() = default;

  // From REMB, or the lowest TMMBR limit.
  virtual void OnEstimatedBitrate(uint32_t bitrate_bps) = 0;
  virtual void OnReportBlocks(std::span<const ReportBlockData> blocks, int64_t rtt_ms,
                              int64_t now_ms) = 0;
};

class RtcpPacketTypeCounterObserver {
 public:
  virtual ~RtcpPacketTypeCounterObserver() = default;
  virtual void CountersUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) = 0;
};

class RtcpStatisticsObserver {
 public:
  virtual ~RtcpStatisticsObserver() = default;

  virtual void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t source_ssrc) = 0;
  virtual void CnameChanged(std::string_view cname, uint32_t ssrc) = 0;
};

class BitrateAllocationObserver {
 public:
  virtual ~BitrateAllocationObserver() = default;
  virtual void OnAllocation(const BitrateAllocation& allocation) = 0;
};

class RtcpRttStats {
 public:
  virtual ~RtcpRttStats() = default;

  virtual void OnRttUpdate(int64_t rtt_ms) = 0;
  // Negative while there is none.
  virtual int64_t LastProcessedRtt() const = 0;
};

}  // namespace rtqos
