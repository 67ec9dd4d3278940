#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/critical_section.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rtp_packet_sender.h"
#include "realtime/pacing/paced_sender.h"

namespace rtqos {

class RtpRtcp;
namespace rtcp {
class TransportFeedback;
}

// Told of a receive-side estimate for all the given streams together.
class RemoteBitrateObserver {
 public:
  virtual ~RemoteBitrateObserver() = default;
  virtual void OnRemoteBitrateChanged(std::span<const uint32_t> ssrcs, uint32_t bitrate_bps) = 0;
};

// Connects what all streams share (the pacer, the transport-wide sequence and receive-side
// feedback) to the RTP/RTCP module of each. Any thread.
class PacketRouter final : public PacedSender::PacketSender,
                           public TransportSequenceNumberAllocator,
                           public RemoteBitrateObserver {
 public:
  explicit PacketRouter(const EngineSharedState* shared_state);

  // A module must stay valid while it is attached. Detaching waits for a send in progress.
  void AttachRtpModule(RtpRtcp* module);
  void DetachRtpModule(RtpRtcp* module);

  // A packet that no module sends counts as sent.
  bool SendPacedPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                       bool retransmission, const PaceInfo& pace_info) override;
  size_t SendPaddingBytes(size_t bytes, const PaceInfo& pace_info) override;

  // The first is 1.
  uint16_t NextTransportSequenceNumber() override { return ++transport_sequence_number_; }

  // Sends a REMB every 200 ms at most, but a fall of more than 3 % at once.
  void OnRemoteBitrateChanged(std::span<const uint32_t> ssrcs, uint32_t bitrate_bps) override;
  bool SendRembToModule(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs);
  // Through the first module that will, or else straight through the engine's transport.
  bool SendTransportFeedback(rtcp::TransportFeedback& packet);

 private:
  RtpRtcp* ChoosePaddingModule() const;
  bool IsRembDue(uint32_t bitrate_bps);

  const EngineSharedState* const shared_state_;
  std::atomic<uint16_t> transport_sequence_number_ = 0;

  CriticalSection modules_lock_;   // Held while a module sends.
  std::vector<RtpRtcp*> modules_;  // The first one sends the REMBs.

  std::mutex remb_lock_;
  int64_t last_remb_time_ms_;
  uint32_t last_sent_remb_bps_ = 0;
  uint32_t last_reported_bps_ = 0;
};

}  // namespace rtqos
