// How the RTP/RTCP modules and the transport reach congestion control.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "realtime/common/rtp_packet_sender.h"

namespace rtqos {

namespace rtcp {
class TransportFeedback;
}

// What is known of a packet that carries a transport-wide sequence number. A time of -1 means that
// the event has not happened, or is unknown.
struct SentPacketRecord {
  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;
  int64_t send_time_ms = -1;
  uint16_t sequence_number = 0;
  int64_t unwrapped_sequence_number = 0;
  size_t payload_size = 0;
  PaceInfo pace_info = {};
};

// A packet has been handed to the network.
struct SentPacketReport {
  // Every 16-bit number is one a packet may carry, 0xFFFF among them.
  static constexpr int32_t kNoPacketId = -1;

  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
  int32_t packet_id = kNoPacketId;  // The transport-wide sequence number.
  int64_t send_time_ms = -1;
};

// A packet that feedback has shown to have arrived.
struct PacketArrivalRecord {
  uint16_t sequence_number = 0;  // Of RTP, not the transport-wide one.
  uint32_t ssrc = 0;
};

// The network as of the last feedback. Losses are out of 255.
struct FeedbackStats {
  int32_t origin_bandwidth_bps = 0;  // The controller's target, before the pacer's backlog cuts it.
  uint8_t loss = 0;
  int64_t rtt_ms = 0;
  // As the server reported them; 0 when its last report is stale.
  uint8_t remote_loss = 0;
  int64_t remote_rtt_ms = 0;
};

// Any thread.
class TransportFeedbackObserver {
 public:
  virtual ~TransportFeedbackObserver() = default;

  // Announces a packet just before it goes to the transport.
  virtual void AddPacket(uint32_t ssrc, uint16_t transport_sequence_number, size_t size,
                         const PaceInfo& pace_info) = 0;
  virtual void OnTransportFeedback(const rtcp::TransportFeedback& feedback) = 0;

  virtual std::vector<SentPacketRecord> GetLastFeedbackRecords() const = 0;
  // Does not wait for feedback that is being processed.
  virtual FeedbackStats GetFeedbackStats() const = 0;
};

}  // namespace rtqos
