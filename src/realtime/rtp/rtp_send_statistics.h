#pragma once

#include <cstdint>
#include <map>

#include "base/critical_section.h"
#include "base/rate_statistics.h"
#include "realtime/rtp/rtp_packet.h"
#include "realtime/rtp/rtp_rtcp.h"

namespace rtqos {

// Why and how a packet goes out. With nothing set, it is the first send of media.
struct SendKind {
  bool rtx = false;
  bool retransmit = false;
  bool padding = false;
};

// Counts what one RTP sender has put on the network, and tells the configuration's observers, under
// its lock. Any thread.
class RtpSendStatistics {
 public:
  explicit RtpSendStatistics(const RtpRtcpModuleConfig& config) : config_(config) {}

  void UpdateRtpStats(const RtpPacketToSend& packet, SendKind kind, bool is_fec);
  void UpdateDelayStatistics(const RtpPacketToSend& packet, int64_t now_ms);
  void UpdateRtpOverhead(const RtpPacketToSend& packet);
  void ProcessBitrate(uint32_t ssrc);

  // The total, NACK and padding rates.
  SendRates Rates();
  uint32_t PaddingPacketsPerSecond();
  void GetSendStreamCounters(StreamTrafficCounters& media, StreamTrafficCounters& rtx) const;
  uint32_t key_frames() const;
  uint32_t delta_frames() const;

  void SetStreamCountersCallback(StreamDataCountersCallback* callback);
  StreamDataCountersCallback* StreamCountersCallback() const;

 private:
  static constexpr int64_t kWindowMs = 1000;

  void CountFrame(const RtpPacketToSend& packet);

  const RtpRtcpModuleConfig& config_;
  mutable CriticalSection lock_;
  StreamTrafficCounters rtp_stats_;
  StreamTrafficCounters rtx_rtp_stats_;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
  rtc::RateStatistics total_bitrate_sent_{kWindowMs, rtc::RateStatistics::kBpsScale};
  rtc::RateStatistics nack_bitrate_sent_{kWindowMs, rtc::RateStatistics::kBpsScale};
  rtc::RateStatistics padding_bitrate_sent_{kWindowMs, rtc::RateStatistics::kBpsScale};
  rtc::RateStatistics padding_count_rate_{kWindowMs, 1000};
  std::map<int64_t, int> send_delays_ms_;  // By send time.
  size_t last_overhead_bytes_ = 0;
  uint16_t last_counted_seq_ = 0;
  uint32_t key_frames_ = 0;
  uint32_t delta_frames_ = 0;
};

}  // namespace rtqos
