#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "realtime/common/rtcp_observers.h"
#include "realtime/qos/call/send_stream_config.h"
#include "realtime/rtp/rtp_rtcp.h"

namespace rtqos {

// What an audio and a video send stream have in common: an RTP/RTCP module that is wired to the
// pacer and the congestion controller, and the counters it reports. The module reports from any
// thread; the rest is under the engine's lock.
class RtpStream final : private StreamDataCountersCallback, private RtcpPacketTypeCounterObserver {
 public:
  // Of one period of the statistics.
  struct PacketCounts {
    uint32_t rtp_packets = 0;
    uint32_t retransmitted_packets = 0;
    uint32_t fec_packets = 0;
    uint32_t padding_packets = 0;
    uint32_t nack_packets = 0;
    uint32_t nack_requests = 0;
    uint32_t unique_nack_requests = 0;
  };

  // `module_config` brings what is particular to the kind of media. `config` must outlive this.
  RtpStream(const SendStreamConfig& config, RtpRtcpModuleConfig module_config);
  ~RtpStream() override;

  RtpRtcp& module() { return *module_; }
  // Once the payload is registered.
  void Start();

  // A suspended stream is given neither frames nor bandwidth.
  void SetSuspended(bool suspended);
  bool is_suspended() const { return is_suspended_; }

  // Only the first call tells the host.
  void ReportFirstFrame();
  PacketCounts GetPacketCounts(bool restart);

 private:
  void DataCountersUpdated(const StreamTrafficCounters& counters, uint32_t ssrc) override;
  void CountersUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;

  void RegisterHeaderExtensions();
  void ReportFirstPacket(int64_t time_ms);

  const SendStreamConfig& config_;
  const int64_t start_time_ms_;
  bool is_suspended_ = false;
  std::atomic<bool> first_frame_reported_ = false;
  std::atomic<bool> first_packet_reported_ = false;

  std::mutex counts_lock_;
  PacketCounts totals_;
  PacketCounts period_start_;

  std::unique_ptr<RtpRtcp> module_;
};

}  // namespace rtqos
