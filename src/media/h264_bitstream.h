// Reading and repairing H.264 byte streams on their way to the network. Pure functions.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bit_buffer.h"

namespace rtqos {
namespace h264 {

inline constexpr uint8_t kSpsNalUnit = 7;

struct NalUnitPosition {
  bool operator==(const NalUnitPosition&) const = default;

  size_t start_offset;          // Of the start code.
  size_t payload_start_offset;  // Of the unit's header.
  size_t payload_size;          // Header included; 0 between two adjacent start codes.
};

// Splits an Annex B buffer at its start codes, which HEVC has too.
std::vector<NalUnitPosition> FindNalUnits(std::span<const uint8_t> bytes);

constexpr uint8_t NalUnitType(uint8_t header) { return header & 0x1f; }

// Remove and insert emulation-prevention bytes. EscapeRbsp() appends.
std::vector<uint8_t> UnescapeRbsp(std::span<const uint8_t> bytes);
void EscapeRbsp(std::span<const uint8_t> bytes, std::vector<uint8_t>& destination);

}  // namespace h264

class SpsParser {
 public:
  struct SpsState {
    uint32_t width = 0;  // After cropping.
    uint32_t height = 0;
    uint32_t delta_pic_order_always_zero_flag = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t chroma_array_type = 0;  // 0 if the profile names no chroma format.
    uint32_t frame_mbs_only_flag = 0;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t max_num_ref_frames = 0;
    uint32_t vui_params_present = 0;
    uint32_t id = 0;
  };

  // Reads unescaped bits from behind the NAL header up to and including
  // vui_parameters_present_flag. Scaling lists are not supported.
  static std::optional<SpsState> ParseSpsBeforeVui(rtc::BitReader& reader);
};

// Makes an SPS declare that frames are never reordered, so that a decoder shows each at once.
class SpsVuiRewriter {
 public:
  enum class RewriteOutcome {
    kParseFailed = 0,
    kPocTypeOk = 1,
    kVuiAlreadyOptimal = 2,
    kVuiRewritten = 3,
  };

  // `payload` follows the NAL header. Only kVuiRewritten appends to `destination`.
  static RewriteOutcome ParseAndRewriteSps(std::span<const uint8_t> payload,
                                           std::optional<SpsParser::SpsState>& sps,
                                           std::vector<uint8_t>& destination);
};

}  // namespace rtqos
