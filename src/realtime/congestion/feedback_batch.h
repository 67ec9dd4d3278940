// Sent packets and their feedback, as a network controller sees them.

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "realtime/common/rtp_packet_sender.h"
#include "realtime/congestion/units.h"

namespace rtqos {

struct SentPacketInfo {
  int64_t send_time_us = kPlusInfinity;
  int64_t size = 0;
  PaceInfo pace_info = {};
  int64_t sequence_number = -1;  // Transport-wide, unwrapped.
  int64_t data_in_flight = 0;    // This packet included. 0 within feedback.
  // Within feedback: which RTP packet this was, while the adapter still knew (0 and 0 otherwise).
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
  // The same, only while `enable_padding_opt_mode` is on.
  uint16_t padding_rtp_sequence_number = 0;
  uint32_t padding_ssrc = 0;
};

struct PacketFeedbackResult {
  bool received() const { return receive_time_us != kPlusInfinity; }

  SentPacketInfo sent;
  int64_t receive_time_us = kPlusInfinity;  // Only differences between these have a meaning.
};

struct FeedbackBatch {
  int64_t feedback_time_us = 0;
  int64_t data_in_flight = 0;   // After this feedback.
  int64_t prior_in_flight = 0;  // Before it.
  // The lost packets first, then the others in order of arrival.
  std::vector<PacketFeedbackResult> results = {};
  uint8_t feedback_count = 0;
  // Of the results received, those that an earlier feedback reported lost: they came late, as
  // packets that others overtook do, and were not lost.
  int64_t received_after_loss = 0;
  // Of reported packets that are not known to have been sent.
  std::vector<int64_t> unmatched_receive_times_us = {};
};

struct ReceivedPacketEntry {
  uint16_t transport_sequence_number;
  uint16_t rtp_sequence_number;
  uint32_t ssrc;
};

using ReceivedPacketsByStream = std::map<uint32_t, std::vector<ReceivedPacketEntry>>;

inline ReceivedPacketsByStream GroupReceivedPacketsByStream(const FeedbackBatch& batch) {
  ReceivedPacketsByStream streams;
  for (const PacketFeedbackResult& result : batch.results) {
    if (!result.received()) continue;
    const SentPacketInfo& sent = result.sent;
    streams[sent.ssrc].push_back(
        {static_cast<uint16_t>(sent.sequence_number), sent.rtp_sequence_number, sent.ssrc});
  }
  return streams;
}

}  // namespace rtqos
