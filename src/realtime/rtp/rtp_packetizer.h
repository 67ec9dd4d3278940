#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "realtime/common/media_types.h"
#include "realtime/rtp/rtp_packet.h"
#include "realtime/rtp/rtp_rtcp_types.h"

namespace rtqos {

// Cuts one video frame into RTP payloads: H.264 by RFC 6184, HEVC by RFC 7798 without aggregation,
// and anything else behind a one-byte header. One thread, one frame.
class RtpPacketizer {
 public:
  struct Limits {
    size_t max_payload_len = 0;
    size_t last_packet_reduction_len = 0;  // The frame's last packet has a larger header.
  };

  // Null for VP8 and VP9, and for limits that leave next to no room.
  static std::unique_ptr<RtpPacketizer> Create(VideoCodecType codec, Limits limits,
                                               H264PacketizationMode mode, FrameType frame_type);

  virtual ~RtpPacketizer() = default;

  // Plans the packets and returns their number, which is 0 if the frame cannot be sent. Empty
  // units are left out. The frame must stay alive until the last NextPacket().
  size_t SetPayloadData(std::span<const uint8_t> frame, std::span<const FragmentationInfo> units);
  // Writes the payload and the marker bit. False when no packet is left.
  bool NextPacket(RtpPacketToSend& packet);

  bool ProtectionKind() const { return true; }
  Storage StorageKind(int /*retransmission_settings*/) const {
    return Storage::kAllowRetransmission;
  }
  virtual std::string_view ClassName() const = 0;

 protected:
  using Bytes = std::span<const uint8_t>;

  // Bytes of the frame behind a few bytes of the payload format. A packet is one or more of these.
  struct PacketUnit {
    std::array<uint8_t, 3> prefix{};
    uint8_t prefix_size = 0;
    Bytes bytes;
    bool ends_packet = true;
  };

  explicit RtpPacketizer(Limits limits) : limits_(limits) {}

  // Fills `units_`; false if the frame cannot be sent.
  virtual bool GeneratePackets(Bytes frame, std::span<const FragmentationInfo> units) = 0;

  // The room that the last packet of a NAL unit must leave free.
  size_t Reduction(bool ends_frame) const {
    return ends_frame ? limits_.last_packet_reduction_len : 0;
  }
  // Plans `bytes` as at least `min_pieces` packets that are as even as can be, the larger ones
  // last. Returns them, for the caller to fill in the prefixes.
  std::span<PacketUnit> Split(Bytes bytes, uint8_t prefix_size, bool ends_frame, size_t min_pieces);

  const Limits limits_;
  std::vector<PacketUnit> units_;

 private:
  size_t next_unit_ = 0;
};

}  // namespace rtqos
