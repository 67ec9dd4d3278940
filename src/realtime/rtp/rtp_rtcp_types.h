// The records and observers that a send stream exchanges with its RTP/RTCP module.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "realtime/common/media_types.h"

namespace rtqos {

enum class H264PacketizationMode { kNonInterleaved = 0, kSingleNalUnit = 1 };

// Where one NAL unit lies in a frame, from its header byte on.
struct FragmentationInfo {
  size_t offset = 0;
  size_t length = 0;
};

// A negative bound leaves the previous one in force.
struct PlayoutDelay {
  int32_t min_ms = -1;
  int32_t max_ms = -1;
};

struct VideoTiming {
  std::array<uint16_t, 4> deltas_ms{};  // Since capture.
  uint8_t flags = 0;                    // 0: the frame carries no timing.
};

// Accompanies each video frame. -1 stands for none.
struct VideoSendHeader {
  static constexpr uint8_t kScreenContent = 1;

  int32_t rotation = 0;  // Degrees.
  PlayoutDelay playout_delay;
  uint8_t content_type = 0;
  VideoTiming video_timing;
  VideoCodecType codec = VideoCodecType::kGeneric;
  H264PacketizationMode packetization_mode = H264PacketizationMode::kNonInterleaved;
  uint8_t fbeg = 0;
  int16_t pid = -1;
  int16_t tid = -1;
  int16_t ref_picId_delta = -1;
  bool is_hardware_encoder = false;
  bool non_stand_scc = false;
  bool non_stand_rcc = false;
  bool ltr_flag = false;
  uint8_t extra_bits = 0;  // 2 bits.
};

struct AudioCodec {
  int8_t payload_type = -1;
  std::string name;
  int32_t frequency = 0;
  size_t channels = 0;
  int32_t rate = 0;
};

struct FecParameters {
  int32_t fec_rate = 0;
  int32_t max_fec_frames = 1;
  int32_t fec_mask_type = 0;
};

// Bits of a module's RTX mode.
inline constexpr int kRtxRetransmissions = 1;
inline constexpr int kRtxRedundantPayloads = 2;

// What lets a new module continue a stream.
struct RtpSendState {
  uint16_t sequence_number = 0;
  uint32_t start_timestamp = 0;
  uint32_t timestamp = 0;
  int64_t capture_time_ms = -1;
  int64_t last_timestamp_time_ms = -1;
  bool media_has_been_sent = false;
};

struct RtpPacketCounter {
  uint64_t header_bytes = 0;
  uint64_t payload_bytes = 0;
  uint64_t padding_bytes = 0;
  uint32_t packets = 0;
  // Whole packets: those that are nothing but padding, and all others.
  uint64_t media_packet_bytes = 0;
  uint64_t padding_packet_bytes = 0;
};

struct StreamTrafficCounters {
  int64_t first_packet_time_ms = -1;
  RtpPacketCounter transmitted;  // Includes the three below.
  RtpPacketCounter retransmitted;
  RtpPacketCounter fec;
  RtpPacketCounter padding;
};

// Media and RTX together.
struct SentTotals {
  uint64_t bytes = 0;
  uint64_t media_bytes = 0;
  uint64_t padding_bytes = 0;
  uint32_t packets = 0;
};

// Over the last second.
struct SendRates {
  uint32_t total_bps = 0;
  uint32_t video_bps = 0;
  uint32_t fec_bps = 0;
  uint32_t nack_bps = 0;
  uint32_t padding_bps = 0;
};

struct NackLossStats {
  int64_t single_losses = 0;
  int64_t bursts = 0;
  int64_t burst_packets = 0;
};

// The observers below are called on whichever thread sent the packet.

class StreamDataCountersCallback {
 public:
  virtual ~StreamDataCountersCallback() = default;
  virtual void DataCountersUpdated(const StreamTrafficCounters& counters, uint32_t ssrc) = 0;
};

class FrameCountObserver {
 public:
  virtual ~FrameCountObserver() = default;
  virtual void FrameCountUpdated(uint32_t key_frames, uint32_t delta_frames, uint32_t ssrc) = 0;
};

class SendDelayObserver {
 public:
  virtual ~SendDelayObserver() = default;
  virtual void OnSendDelay(int average_ms, int max_ms, uint32_t ssrc) = 0;
};

class SendPacketObserver {
 public:
  virtual ~SendPacketObserver() = default;
  virtual void OnSendPacket(uint16_t transport_sequence_number, int64_t capture_time_ms,
                            uint32_t ssrc) = 0;
};

class OverheadObserver {
 public:
  virtual ~OverheadObserver() = default;
  virtual void OnHeadersSize(size_t bytes) = 0;
};

// Called from the module's Process().
class SendBitrateObserver {
 public:
  virtual ~SendBitrateObserver() = default;
  virtual void OnSendBitrates(uint32_t total_bps, uint32_t nack_bps, uint32_t ssrc) = 0;
};

}  // namespace rtqos
