#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "realtime/rtcp/packets/rtcp_packet.h"

namespace rtqos::rtcp {

// Times are the middle 32 bits of NTP time.
struct DlrrItem {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t delay_since_last_rr = 0;
};

// RFC 3611, section 4.7. The stack only carries the metrics, so they stay as on the wire.
using VoipMetric = std::array<uint8_t, 28>;

struct VoipMetricBlock {
  uint32_t ssrc = 0;
  VoipMetric metric{};
};

struct LayerTarget {
  uint8_t spatial_layer = 0;   // 4 bits.
  uint8_t temporal_layer = 0;  // 4 bits.
  uint32_t bitrate_kbps = 0;   // 24 bits.
};

using TargetBitrate = std::vector<LayerTarget>;

// The XR packet of RFC 3611. A block that is unknown, repeated or of the wrong size is skipped.
class ExtendedReports : public SinglePacket {
 public:
  void AssignRrtr(uint64_t ntp_time);
  void AppendDlrrItem(const DlrrItem& item) { dlrr_.push_back(item); }
  void AssignVoipMetric(const VoipMetricBlock& block);
  void AssignTargetBitrate(TargetBitrate targets);

  const std::optional<uint64_t>& rrtr() const { return rrtr_; }
  const std::vector<DlrrItem>& dlrr() const { return dlrr_; }
  const std::optional<VoipMetricBlock>& voip_metric() const { return voip_metric_; }
  const std::optional<TargetBitrate>& target_bitrate() const { return target_bitrate_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override;

 private:
  void ReadBlock(uint8_t type, rtc::ByteReader body);
  Kind GetKind() const override { return {PacketType::kExtendedReports, 0}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;

  std::optional<uint64_t> rrtr_;
  std::vector<DlrrItem> dlrr_;
  std::optional<VoipMetricBlock> voip_metric_;
  std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace rtqos::rtcp
