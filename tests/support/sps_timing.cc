#include "support/sps_timing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/bit_buffer.h"
#include "media/h264_bitstream.h"

namespace nexo::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSpsType = 7;
constexpr uint8_t kLastSliceType = 5;
constexpr double kWholeRateTolerance = 0.002;
constexpr size_t kScalingListsOf420 = 8;
constexpr size_t kScalingListsOf444 = 12;
constexpr uint32_t kExtendedSar = 255;
constexpr uint32_t kChroma444 = 3;

// The profiles whose parameter sets name their chroma format and bit depths.
constexpr std::array<uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                    118, 128, 138, 139, 134, 135};

// Reads the fields that come before the place where timing goes, and knows where it is.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> rbsp) : reader_(rbsp) {}

  uint32_t Bits(size_t count) {
    uint32_t value = 0;
    ok_ = ok_ && reader_.ReadBits(&value, count);
    return value;
  }
  uint32_t Ue() {
    uint32_t value = 0;
    ok_ = ok_ && reader_.ReadUnsignedGolomb(&value);
    return value;
  }
  int32_t Se() {
    int32_t value = 0;
    ok_ = ok_ && reader_.ReadSignedGolomb(&value);
    return value;
  }
  void ScalingList(int size) {
    int last = 8, next = 8;
    for (int i = 0; i < size && ok_; ++i) {
      if (next != 0) next = (last + Se() + 256) % 256;
      last = next == 0 ? last : next;
    }
  }
  size_t position() const {
    size_t byte = 0, bit = 0;
    reader_.GetPosition(&byte, &bit);
    return byte * 8 + bit;
  }
  bool ok() const { return ok_; }

 private:
  rtc::BitReader reader_;
  bool ok_ = true;
};

// Skips the fields up to vui_parameters_present_flag.
void SkipToVui(Fields& sps) {
  const uint32_t profile = sps.Bits(8);
  sps.Bits(16);  // Constraint flags and level.
  sps.Ue();      // seq_parameter_set_id
  if (std::ranges::find(kHighProfiles, profile) != kHighProfiles.end()) {
    const uint32_t chroma_format = sps.Ue();
    if (chroma_format == kChroma444) sps.Bits(1);
    sps.Ue();  // Bit depths.
    sps.Ue();
    sps.Bits(1);
    if (sps.Bits(1) != 0) {
      const size_t lists = chroma_format == kChroma444 ? kScalingListsOf444 : kScalingListsOf420;
      for (size_t i = 0; i < lists && sps.ok(); ++i) {
        if (sps.Bits(1) != 0) sps.ScalingList(i < 6 ? 16 : 64);
      }
    }
  }
  sps.Ue();  // log2_max_frame_num_minus4
  const uint32_t order_type = sps.Ue();
  if (order_type == 0) {
    sps.Ue();
  } else if (order_type == 1) {
    sps.Bits(1);
    sps.Se();
    sps.Se();
    const uint32_t cycle = sps.Ue();
    for (uint32_t i = 0; i < cycle && sps.ok(); ++i) sps.Se();
  }
  sps.Ue();  // max_num_ref_frames
  sps.Bits(1);
  sps.Ue();  // Width and height.
  sps.Ue();
  if (sps.Bits(1) == 0) sps.Bits(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  sps.Bits(1);
  if (sps.Bits(1) != 0) {  // Cropping.
    for (int i = 0; i < 4; ++i) sps.Ue();
  }
}

// Skips the VUI fields up to timing_info_present_flag.
void SkipToTiming(Fields& vui) {
  if (vui.Bits(1) != 0 && vui.Bits(8) == kExtendedSar) vui.Bits(32);
  if (vui.Bits(1) != 0) vui.Bits(1);  // Overscan.
  if (vui.Bits(1) != 0) {             // Video signal type.
    vui.Bits(4);
    if (vui.Bits(1) != 0) vui.Bits(24);
  }
  if (vui.Bits(1) != 0) {  // Chroma sample location.
    vui.Ue();
    vui.Ue();
  }
}

// Bits `from` to `to` of `source`, appended.
void CopyBits(std::span<const uint8_t> source, size_t from, size_t to, rtc::BitWriter& out) {
  rtc::BitReader reader(source);
  reader.SkipBits(from);
  for (size_t left = to - from; left > 0;) {
    const size_t count = std::min<size_t>(left, 32);
    uint32_t bits = 0;
    reader.ReadBits(&bits, count);
    out.WriteBits(bits, count);
    left -= count;
  }
}

// Where the stop bit of the payload is, counted from its first bit; nothing if there is none.
std::optional<size_t> StopBit(std::span<const uint8_t> rbsp) {
  for (size_t i = rbsp.size(); i-- > 0;) {
    if (rbsp[i] == 0) continue;
    return i * 8 + 7 - static_cast<size_t>(__builtin_ctz(rbsp[i]));
  }
  return std::nullopt;
}

// Where the start code at or after `from` ends, or the end of the stream.
size_t NextUnit(std::span<const uint8_t> stream, size_t from) {
  for (size_t i = from; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) return i + 3;
  }
  return stream.size();
}

}  // namespace

std::optional<Bytes> WithFrameTiming(std::span<const uint8_t> nal, FrameRate rate) {
  if (nal.empty() || (nal[0] & 0x1f) != kSpsType || rate.pictures == 0 || rate.seconds == 0) {
    return std::nullopt;
  }
  const Bytes rbsp = rtqos::h264::UnescapeRbsp(nal.subspan(1));
  const std::optional<size_t> stop = StopBit(rbsp);
  Fields fields(rbsp);
  SkipToVui(fields);
  const bool has_vui = fields.Bits(1) != 0;
  if (has_vui) SkipToTiming(fields);
  const size_t place = fields.position();  // Of the VUI flag, or of the timing flag after it.
  if (!fields.ok() || !stop || *stop < place || (has_vui && fields.Bits(1) != 0)) {
    return std::nullopt;
  }

  Bytes out(rbsp.size() + 16, 0);
  rtc::BitWriter writer(out);
  CopyBits(rbsp, 0, has_vui ? place : place - 1, writer);
  if (!has_vui) writer.WriteBits(0b1'0000, 5);  // VUI, without aspect, overscan, signal, chroma.
  writer.WriteBits(1, 1);                       // timing_info_present_flag
  writer.WriteBits(rate.seconds, 32);           // num_units_in_tick
  writer.WriteBits(uint64_t{2} * rate.pictures, 32);  // time_scale: two ticks a picture.
  writer.WriteBits(0, 1);                // fixed_frame_rate_flag: the push may change its rate.
  if (!has_vui) writer.WriteBits(0, 4);  // No HRD, picture structure or restrictions.
  CopyBits(rbsp, has_vui ? place + 1 : place, *stop + 1, writer);  // The rest, and the stop bit.
  size_t byte = 0, bit = 0;
  writer.GetPosition(&byte, &bit);
  out.resize(byte + (bit != 0 ? 1 : 0));

  Bytes result = {nal[0]};
  rtqos::h264::EscapeRbsp(out, result);
  return result;
}

Bytes StampFrameTiming(std::span<const uint8_t> annex_b, FrameRate rate) {
  Bytes result;
  size_t copied = 0;
  for (size_t begin = NextUnit(annex_b, 0); begin < annex_b.size();) {
    const size_t next = NextUnit(annex_b, begin);
    size_t end = next == annex_b.size() ? next : next - 3;
    while (end > begin && annex_b[end - 1] == 0) --end;  // The zero of a 4-byte start code.
    const uint8_t type = annex_b[begin] & 0x1f;
    if (type >= 1 && type <= kLastSliceType) break;  // Parameter sets come before the slices.
    if (const auto stamped = WithFrameTiming(annex_b.subspan(begin, end - begin), rate)) {
      result.insert(result.end(), annex_b.begin() + copied, annex_b.begin() + begin);
      result.insert(result.end(), stamped->begin(), stamped->end());
      copied = end;
    }
    begin = next;
  }
  result.insert(result.end(), annex_b.begin() + copied, annex_b.end());
  return result;
}

FrameRate ReceivedFrameRate(std::span<const uint32_t> timestamps) {
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < timestamps.size(); ++i) {
    const auto step = static_cast<int32_t>(timestamps[i] - timestamps[i - 1]);
    if (step > 0) steps.push_back(static_cast<uint32_t>(step));
  }
  if (steps.empty()) return {0, 1};
  std::vector<uint32_t> sorted = steps;
  std::ranges::nth_element(sorted, sorted.begin() + sorted.size() / 2);
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  int count = 0;
  for (const uint32_t step : steps) {
    if (step < median / 2 || step > median * 3 / 2) continue;
    sum += step;
    ++count;
  }
  const double mean = sum / count;
  const double per_second = kVideoClockHz / mean;
  // A whole number a second, or one of the rates of 1000 in 1001 of that.
  std::optional<FrameRate> nearest;
  double nearest_distance = kWholeRateTolerance;
  for (const uint32_t seconds : {1u, 1001u}) {
    const double pictures =
        std::round(per_second * seconds / (seconds == 1 ? 1 : 1000)) * (seconds == 1 ? 1 : 1000);
    const double distance = std::fabs(per_second * seconds / pictures - 1);
    if (pictures >= 1 && distance <= nearest_distance) {
      nearest = FrameRate{static_cast<uint32_t>(pictures), seconds};
      nearest_distance = distance;
    }
  }
  return nearest.value_or(FrameRate{kVideoClockHz, static_cast<uint32_t>(std::lround(mean))});
}

}  // namespace nexo::test
