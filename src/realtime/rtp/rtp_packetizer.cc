/*
 * Cuts one encoded video frame into RTP payloads for H.264, HEVC or a generic format. Create()
 * chooses the packetizer, SetPayloadData() has it plan all packets as a list of units, each a
 * short prefix and a view of payload bytes, and NextPacket() copies out one packet at a time.
 * Planning copies no frame data apart from a rewritten SPS, so the frame has to stay alive until
 * the last packet is taken. A unit with ends_packet set closes a packet, and both the count and
 * the copying rely on that flag.
 */
#include "realtime/rtp/rtp_packetizer.h"

#include <algorithm>

#include "base/metrics.h"
#include "media/h264_bitstream.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr uint8_t kFuStartBit = 0x80;
constexpr uint8_t kFuEndBit = 0x40;
// The largest prefix, and two bytes of the frame.
constexpr size_t kMinPayloadRoom = 5;

// The units of at least `min_length` bytes.
std::vector<std::span<const uint8_t>> NalUnits(std::span<const uint8_t> frame,
                                               std::span<const FragmentationInfo> positions,
                                               size_t min_length, uint8_t (*type_of)(uint8_t)) {
  std::vector<std::span<const uint8_t>> units;
  units.reserve(positions.size());
  for (const auto [offset, length] : positions) {
    // Lets later code read the whole unit header without a test: 1 byte for H.264, 2 for HEVC. A
    // shorter unit is skipped and does not fail the frame.
    if (length < min_length) continue;
    units.push_back(frame.subspan(offset, length));
    RQSE_LOG(LS_VERBOSE) << "SetPayloadData  nalut " << +type_of(frame[offset]) << " fragoff "
                         << offset << " fraglen " << length;
  }
  return units;
}

class RtpPacketizerH264 final : public RtpPacketizer {
 public:
  RtpPacketizerH264(Limits limits, H264PacketizationMode mode)
      : RtpPacketizer(limits), packetization_mode_(mode) {}

  std::string_view ClassName() const override { return "RtpPacketizerH264"; }

 private:
  static constexpr uint8_t kFlagsMask = 0xe0;  // F and NRI.
  static constexpr uint8_t kStapA = 24;
  static constexpr uint8_t kFuA = 28;
  static constexpr size_t kLengthFieldSize = 2;
  // From this size on a unit is fragmented, even if it would fit one packet.
  static constexpr size_t kFragmentationThreshold = 301;

  bool GeneratePackets(Bytes frame, std::span<const FragmentationInfo> positions) override {
    const bool single = packetization_mode_ == H264PacketizationMode::kSingleNalUnit;
    std::vector<Bytes> units = NalUnits(frame, positions, 1, h264::NalUnitType);
    for (Bytes& unit : units) {
      if (h264::NalUnitType(unit[0]) == h264::kSpsNalUnit)
        unit = WithoutReordering(unit, unit.data() - frame.data());
    }
    RQSE_LOG(LS_VERBOSE) << "RtpPacketizerH264::GeneratePackets packetization_mode "
                         << (single ? "SingleNalUnit" : "NonInterleaved") << " max_payload_len "
                         << limits_.max_payload_len;

    for (std::span<const Bytes> left = units; !left.empty();) {
      const size_t length = left[0].size() + Reduction(left.size() == 1);
      const bool fits = length <= limits_.max_payload_len;
      size_t taken = 1;
      if (single) {
        // Returning false makes SetPayloadData() drop the packets already planned, so no part of
        // the frame goes out.
        if (!fits) return false;
        PacketizeSingleNalUnit(left[0]);
      } else if (!fits || (length >= kFragmentationThreshold && left[0].size() > 2)) {
        // Two pieces need two bytes after the one-byte header, hence the size test: a large
        // reduction can lift even a tiny unit over the threshold. With no reduction, a fitting
        // unit of 300 bytes goes to PacketizeStapA() and one of 301 becomes two pieces of 150.
        PacketizeFuA(left[0], left.size() == 1);
      } else {
        taken = PacketizeStapA(left);
      }
      left = left.subspan(taken);
    }
    return true;
  }

  Bytes WithoutReordering(Bytes sps, size_t offset) {
    // Indexed by the numeric value of the outcome, so this table and the order of
    // SpsVuiRewriter::RewriteOutcome have to change together.
    constexpr int kSampleOfOutcome[] = {7, 4, 5, 6};
    constexpr int kSampleBoundary = 8;
    static auto* const histogram = rtmedia::metrics::HistogramFactoryGetEnumeration(
        "RtMedia.Video.H264.SpsValid", kSampleBoundary);

    std::optional<SpsParser::SpsState> state;
    // The parser gets the SPS without its header byte, so the output has to start with that byte.
    std::vector<uint8_t> rewritten = {sps[0]};
    const auto outcome = SpsVuiRewriter::ParseAndRewriteSps(sps.subspan(1), state, rewritten);
    RQSE_LOG(LS_VERBOSE) << "SpsVuiRewriter::ParseAndRewriteSps result "
                         << static_cast<int>(outcome) << " payload_size " << sps.size();
    rtmedia::metrics::HistogramAdd(histogram, kSampleOfOutcome[static_cast<int>(outcome)]);
    if (outcome != SpsVuiRewriter::RewriteOutcome::kVuiRewritten) return sps;
    RQSE_LOG(LS_VERBOSE) << "VuiRewrite fragoff " << offset << " fraglen " << sps.size()
                         << " nalut " << +h264::kSpsNalUnit;
    // The returned view points into rewritten_sps_, which must therefore live as long as the
    // planned units. When the outer vector grows, the inner ones are moved and keep their buffers,
    // so earlier views stay valid.
    return rewritten_sps_.emplace_back(std::move(rewritten));
  }

  void PacketizeSingleNalUnit(Bytes unit) { units_.push_back({.bytes = unit}); }

  void PacketizeFuA(Bytes unit, bool ends_frame) {
    // The unit's own header byte is not sent but spread over two prefix bytes. For 0x65 the
    // indicator is 0x7c, and the second byte is 0x85 in the first piece, 0x05 in the middle and
    // 0x45 in the last.
    const uint8_t indicator = (unit[0] & kFlagsMask) | kFuA;
    const std::span<PacketUnit> pieces = Split(unit.subspan(1), 2, ends_frame, 2);
    for (PacketUnit& piece : pieces) {
      piece.prefix = {indicator, h264::NalUnitType(unit[0])};
      RQSE_LOG(LS_VERBOSE) << "PacketizeFuA off " << piece.bytes.data() - unit.data() << " length "
                           << piece.bytes.size() << " header " << +unit[0];
    }
    // Split() was asked for at least two pieces, so the start and end bits never meet in one
    // packet, which the format forbids.
    pieces.front().prefix[1] |= kFuStartBit;
    pieces.back().prefix[1] |= kFuEndBit;
  }

  // Takes as many of the frame's remaining units as fit one packet, and returns their number.
  size_t PacketizeStapA(std::span<const Bytes> left) {
    size_t count = 1;
    // Counts the packet header and a length field for each unit: units of 20, 8 and 250 bytes
    // bring the size to 23, 33 and 285. On a break the count has not been raised, so the unit that
    // did not fit is left for the next packet.
    for (size_t size = 1 + kLengthFieldSize + left[0].size(); count < left.size(); ++count) {
      size += kLengthFieldSize + left[count].size();
      if (size + Reduction(count + 1 == left.size()) > limits_.max_payload_len) break;
    }
    // A unit on its own goes out bare, which saves the 3 bytes of header and length.
    if (count == 1) {
      PacketizeSingleNalUnit(left[0]);
      return count;
    }
    const uint8_t header = (left[0][0] & kFlagsMask) | kStapA;
    // This unit has a prefix and no bytes, as the header stands once at the front. Leaving
    // ends_packet false up to the last unit makes NextPacket() join them all.
    units_.push_back({.prefix = {header}, .prefix_size = 1, .ends_packet = false});
    for (const Bytes unit : left.first(count)) {
      RQSE_LOG(LS_VERBOSE) << "PacketizeStapA  fraglen " << unit.size() << " header " << +unit[0];
      units_.push_back({.prefix_size = kLengthFieldSize, .bytes = unit, .ends_packet = false});
      rtc::StoreBigEndian<kLengthFieldSize>(units_.back().prefix.data(), unit.size());
    }
    units_.back().ends_packet = true;
    return count;
  }

  const H264PacketizationMode packetization_mode_;
  std::vector<std::vector<uint8_t>> rewritten_sps_;
};

class RtpPacketizerHEVC final : public RtpPacketizer {
 public:
  explicit RtpPacketizerHEVC(Limits limits) : RtpPacketizer(limits) {}

  std::string_view ClassName() const override { return "RtpPacketizerHEVC"; }

 private:
  static constexpr size_t kNalHeaderSize = 2;
  static constexpr uint8_t kFuPrefixSize = 3;
  static constexpr uint8_t kFu = 49;
  static constexpr uint8_t kLayerIdHighBit = 0x01;

  static uint8_t TypeOf(uint8_t first_byte) { return first_byte >> 1 & 0x3f; }

  bool GeneratePackets(Bytes frame, std::span<const FragmentationInfo> positions) override {
    const std::vector<Bytes> units = NalUnits(frame, positions, kNalHeaderSize, TypeOf);
    RQSE_LOG(LS_VERBOSE)
        << "RtpPacketizerHEVC::GeneratePackets packetization_mode 0 max_payload_len "
        << limits_.max_payload_len;
    // The last unit is recognised by its address, so the loop variable has to stay a reference.
    for (const Bytes& unit : units) PacketizeFu(unit, &unit == &units.back());
    return true;
  }

  void PacketizeFu(Bytes unit, bool ends_frame) {
    const std::span<PacketUnit> pieces =
        Split(unit.subspan(kNalHeaderSize), kFuPrefixSize, ends_frame, 1);
    if (pieces.size() == 1) {
      // With its own 2-byte header the unit is one byte shorter than the same data behind the
      // 3-byte prefix, so it still fits.
      pieces[0] = {.bytes = unit};
      return;
    }
    // A unit that starts with 0x26 0x01 has type 19, so its pieces start with 0x62 0x01, followed
    // by 0x93 in the first, 0x13 in the middle and 0x53 in the last.
    const uint8_t first_byte = kFu << 1 | (unit[0] & kLayerIdHighBit);
    for (PacketUnit& piece : pieces) piece.prefix = {first_byte, unit[1], TypeOf(unit[0])};
    pieces.front().prefix[2] |= kFuStartBit;
    pieces.back().prefix[2] |= kFuEndBit;
  }
};

class RtpPacketizerGeneric final : public RtpPacketizer {
 public:
  RtpPacketizerGeneric(Limits limits, FrameType frame_type)
      : RtpPacketizer(limits), is_key_frame_(frame_type == FrameType::kVideoKey) {}

  std::string_view ClassName() const override { return "RtpPacketizerGeneric"; }

 private:
  static constexpr uint8_t kKeyFrameBit = 0x01;
  static constexpr uint8_t kFirstPacketBit = 0x02;

  bool GeneratePackets(Bytes frame, std::span<const FragmentationInfo>) override {
    if (frame.empty()) return false;
    const std::span<PacketUnit> pieces = Split(frame, 1, /*ends_frame=*/true, 1);
    // The first packet of a key frame starts with 3 and the others with 1; for other frames it is
    // 2 and 0.
    for (PacketUnit& piece : pieces) piece.prefix[0] = is_key_frame_ ? kKeyFrameBit : 0;
    pieces.front().prefix[0] |= kFirstPacketBit;
    return true;
  }

  const bool is_key_frame_;
};

}  // namespace

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(VideoCodecType codec, Limits limits,
                                                     H264PacketizationMode mode,
                                                     FrameType frame_type) {
  // Keeps the room that Split() divides by above zero, and lets a last piece of one byte fit
  // together with its prefix and the reduction.
  if (limits.max_payload_len < limits.last_packet_reduction_len + kMinPayloadRoom) return nullptr;
  switch (codec) {
    case VideoCodecType::kGeneric:
      return std::make_unique<RtpPacketizerGeneric>(limits, frame_type);
    case VideoCodecType::kH264:
      return std::make_unique<RtpPacketizerH264>(limits, mode);
    case VideoCodecType::kHevc:
      return std::make_unique<RtpPacketizerHEVC>(limits);
    default:
      return nullptr;
  }
}

size_t RtpPacketizer::SetPayloadData(Bytes frame, std::span<const FragmentationInfo> units) {
  if (!GeneratePackets(frame, units)) units_.clear();
  return std::ranges::count(units_, true, &PacketUnit::ends_packet);
}

// Shares the bytes out as if the reduction were data in the last piece. With room for 1198, 2000
// bytes and a reduction of 100 make a total of 2100 and two pieces, 1050 and 950. The returned
// span points into units_ and is valid only until the next unit is added.
std::span<RtpPacketizer::PacketUnit> RtpPacketizer::Split(Bytes bytes, uint8_t prefix_size,
                                                          bool ends_frame, size_t min_pieces) {
  const size_t room = limits_.max_payload_len - prefix_size;
  const size_t total = bytes.size() + Reduction(ends_frame);
  const size_t count = std::max(min_pieces, (total + room - 1) / room);
  for (size_t left = count; left > 0; --left) {
    // A large reduction must not leave the last piece empty.
    const size_t even_size = total / count + (left <= total % count ? 1 : 0);
    // Holds back one byte for each piece still to come: 3 bytes with a reduction of 7 in two
    // pieces would split into 5 and nothing, but become 2 and 1.
    const size_t size = left == 1 ? bytes.size() : std::min(even_size, bytes.size() - (left - 1));
    units_.push_back({.prefix_size = prefix_size, .bytes = bytes.first(size)});
    bytes = bytes.subspan(size);
  }
  return std::span(units_).last(count);
}

bool RtpPacketizer::NextPacket(RtpPacketToSend& packet) {
  if (next_unit_ == units_.size()) return false;
  const size_t first = next_unit_;
  size_t end = first;
  size_t size = 0;
  do {
    size += units_[end].prefix_size + units_[end].bytes.size();
  } while (!units_[end++].ends_packet);

  // next_unit_ has not moved yet, so after a failed allocation the same packet is still the next
  // one.
  uint8_t* out = packet.AllocatePayload(size);
  if (out == nullptr) return false;
  for (; next_unit_ < end; ++next_unit_) {
    const PacketUnit& unit = units_[next_unit_];
    out = std::copy_n(unit.prefix.begin(), unit.prefix_size, out);
    out = std::ranges::copy(unit.bytes, out).out;
  }
  if (end - first > 1) {
    RQSE_LOG(LS_VERBOSE) << "NextAggregatePacket aggregated_size " << size;
  } else if (units_[first].prefix_size > 1) {
    RQSE_LOG(LS_VERBOSE) << "NextFragmentPacket " << size;
  }
  // Tested after the copying has advanced next_unit_, so the marker is set on the frame's last
  // packet and cleared on the others.
  packet.SetMarker(next_unit_ == units_.size());
  return true;
}

}  // namespace rtqos
