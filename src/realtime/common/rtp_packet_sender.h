// How an RTP sender reaches the pacer and the packet router.

#pragma once

#include <cstddef>
#include <cstdint>

#include "realtime/common/media_types.h"

namespace rtqos {

// The probe cluster that a paced packet belongs to; all -1 for any other packet.
struct PaceInfo {
  static constexpr int32_t kNotAProbe = -1;

  bool operator==(const PaceInfo&) const = default;

  int32_t send_bitrate_bps = -1;
  int32_t cluster_id = kNotAProbe;
  int32_t min_probes = -1;
  int32_t min_bytes = -1;
};

// Lower values leave first.
enum class PacketPriority { kAudio = 0, kRetransmission = 2, kVideo = 3 };

// Names a packet that waits in its sender's history. The pacer never sees the bytes.
struct PacedPacket {
  PacketPriority priority = PacketPriority::kVideo;
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  int64_t capture_time_ms = -1;  // Negative: now.
  size_t bytes = 0;
  bool retransmission = false;
};

// What the pacer needs to sort a packet by kind, and to drop it by layer.
struct PacedFrameInfo {
  int64_t resend_no = 0;
  FrameType frame_type = FrameType::kEmpty;
  int32_t tid = -1;  // The temporal layer, 0 to 2, or -1 for none.
  bool is_ltr_recovery = false;
  bool is_screen = false;
  bool frame_end = false;
};

// The pacer. Any thread.
class RtpPacketSender {
 public:
  virtual ~RtpPacketSender() = default;

  // Into the one general queue, which is sent from while `enable_bbr` is off.
  virtual void InsertPacket(const PacedPacket& packet) = 0;
  // Into the queue of the packet's kind. Those are sent from while `enable_bbr` is on.
  virtual void InsertPacket(const PacedPacket& packet, const PacedFrameInfo& frame) = 0;

  // Requests, which the pacer's next run carries out. The first spares only first sends of audio.
  virtual void CleanPacedAllVideoBuffer() = 0;
  // Of layer 0, key frames and recovery frames are kept.
  virtual void RequestTemporalLayerDrop(bool is_screen, int32_t tid) = 0;
  // A video frame that will never reach the receiver whole though the pacer sent its packets:
  // one refused before it was queued, or one of which a packet asked for again can no longer be
  // resent. It counts among the frames thrown out, once however often it is named, and once
  // beside a first send of it that the pacer threw out. Any thread.
  virtual void CountVideoFrameNotSent(uint32_t ssrc, int64_t capture_time_ms) = 0;

  // A queue time is how long the queue takes to send at the best bandwidth; 0 while that is
  // unknown. An age is 0 for an empty queue, and otherwise at least 1.
  virtual int64_t AudioRetransmissionQueueTimeMs() const = 0;
  virtual int64_t VideoRetransmissionQueueTimeMs() const = 0;
  virtual int64_t ScreenRetransmissionQueueTimeMs() const = 0;
  virtual int64_t AudioQueueTimeMs() const = 0;
  virtual int64_t AudioOldestPacketAgeMs() const = 0;
  virtual int64_t VideoQueueTimeMs() const = 0;
  virtual int64_t VideoOldestPacketAgeMs() const = 0;
  virtual int64_t ScreenQueueTimeMs() const = 0;
  virtual int64_t ScreenOldestPacketAgeMs() const = 0;
  // When the queues were last cleaned out, or else when the pacer was made.
  virtual int64_t GetLastQueueDeleteTimeMs() const = 0;
};

// Numbers the packets of all streams in one sequence. Any thread.
class TransportSequenceNumberAllocator {
 public:
  virtual ~TransportSequenceNumberAllocator() = default;
  virtual uint16_t NextTransportSequenceNumber() = 0;
};

}  // namespace rtqos
