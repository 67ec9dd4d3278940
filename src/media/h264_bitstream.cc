/*
 * Finds NAL units in a byte stream, adds and strips emulation prevention, and rewrites the VUI of
 * an H.264 SPS so that it promises no frame reordering. The rewrite strips the escape bytes,
 * parses up to the VUI flag, and then copies the rest bit by bit from a reader to a writer,
 * changing or adding the bitstream restriction on the way. The parser leaves the reader just
 * behind that flag, and the rewriter derives the writer's position from it, so both must run on
 * the same buffer. Reader and copier remember their first failure, which lets long runs of fields
 * go unchecked until one ok() at the end.
 */
#include "media/h264_bitstream.h"

#include <algorithm>
#include <array>
#include <source_location>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace rtqos {
namespace {

using SpsState = SpsParser::SpsState;
using Outcome = SpsVuiRewriter::RewriteOutcome;

constexpr size_t kStartCodeSize = 3;
// Also the highest byte value that must be escaped after two zeros.
constexpr uint8_t kEmulationPreventionByte = 3;
// An SPS of one of these profiles carries a chroma format and bit depths behind its id. For other
// profiles the fields are absent and 4:2:0 is implied.
constexpr std::array<uint32_t, 12> kProfilesWithChromaFormat = {100, 110, 122, 244, 44,  83,
                                                                86,  118, 128, 134, 138, 139};
enum ChromaFormat : uint32_t { kMonochrome = 0, k420 = 1, k422 = 2, k444 = 3 };
constexpr uint32_t kMacroblockSize = 16;
// The aspect ratio code that is followed by an explicit 16-bit width and 16-bit height.
constexpr uint32_t kExtendedSar = 255;
// In bytes. A VUI made from nothing adds 35 bits plus the code for max_num_ref_frames, which is at
// most 65 bits for a 32-bit value: 100 bits, or 13 bytes.
constexpr size_t kMaxSpsGrowth = 64;

// Reads syntax elements. Once the data has run out, all are 0 and ok() is false.
class SyntaxReader {
 public:
  // Works on the caller's reader, so the position reached here is where the caller goes on.
  explicit SyntaxReader(rtc::BitReader& reader) : reader_(reader) {}

  bool ok() const { return ok_; }
  uint32_t Bits(size_t count) {
    uint32_t value = 0;
    ok_ = ok_ && reader_.ReadBits(&value, count);
    return ok_ ? value : 0;
  }
  uint32_t Golomb() {
    uint32_t value = 0;
    ok_ = ok_ && reader_.ReadUnsignedGolomb(&value);
    return ok_ ? value : 0;
  }
  // `count` can come straight from the stream and be huge; the test of ok_ ends the loop as soon
  // as the data has run out.
  void SkipGolombs(uint32_t count) {
    for (uint32_t i = 0; i < count && ok_; ++i) Golomb();
  }

 private:
  rtc::BitReader& reader_;
  bool ok_ = true;
};

// Nothing if there are scaling lists.
std::optional<uint32_t> ReadChromaFormat(SyntaxReader& in, SpsState& sps) {
  // A read that fails gives format 0 here, not an empty result; the caller notices it through
  // ok().
  const uint32_t format = in.Golomb();
  if (format == k444) sps.separate_colour_plane_flag = in.Bits(1);
  // With separate planes each one is coded like a monochrome picture, hence 0 even though the
  // format is 4:4:4.
  sps.chroma_array_type = sps.separate_colour_plane_flag ? 0 : format;
  in.SkipGolombs(2);  // The bit depths.
  in.Bits(1);         // qpprime_y_zero_transform_bypass_flag
  // One flag says that a matrix follows, then each list has a flag of its own: 12 lists for 4:4:4,
  // otherwise 8. If all of these are 0, no list data follows and parsing can go on.
  if (in.Bits(1) && in.Bits(format == k444 ? 12 : 8)) {
    NEXO_LOG(LS_WARNING) << "<RQSE> SPS contains scaling lists, which are unsupported.";
    return std::nullopt;
  }
  return format;
}

void ReadPictureOrder(SyntaxReader& in, SpsState& sps) {
  // Type 2 has no further fields, so neither branch applies to it.
  sps.pic_order_cnt_type = in.Golomb();
  if (sps.pic_order_cnt_type == 0) {
    sps.log2_max_pic_order_cnt_lsb_minus4 = in.Golomb();
  } else if (sps.pic_order_cnt_type == 1) {
    sps.delta_pic_order_always_zero_flag = in.Bits(1);
    in.SkipGolombs(2);            // Two offsets.
    in.SkipGolombs(in.Golomb());  // The offsets of the cycle.
  }
}

void ReadPictureSize(SyntaxReader& in, uint32_t chroma_format, SpsState& sps) {
  const uint32_t width_in_mbs = in.Golomb() + 1;
  const uint32_t height_in_map_units = in.Golomb() + 1;
  sps.frame_mbs_only_flag = in.Bits(1);
  if (!sps.frame_mbs_only_flag) in.Bits(1);  // mb_adaptive_frame_field_flag
  in.Bits(1);                                // direct_8x8_inference_flag
  // Without frame_mbs_only_flag a map unit covers two macroblock rows, so heights and vertical
  // crop units double.
  const uint32_t fields = 2 - sps.frame_mbs_only_flag;
  sps.width = kMacroblockSize * width_in_mbs;
  sps.height = kMacroblockSize * fields * height_in_map_units;
  if (!in.Bits(1)) return;  // frame_cropping_flag

  // Cropping is counted in chroma samples. For example, 68 map units of progressive 4:2:0 give
  // 1088 rows, and a bottom crop of 4 removes 4 * 2 = 8, leaving 1080. Monochrome and 4:4:4 count
  // single luma samples.
  const uint32_t crop_unit_x = chroma_format == k420 || chroma_format == k422 ? 2 : 1;
  const uint32_t crop_unit_y = (chroma_format == k420 ? 2 : 1) * fields;
  sps.width -= crop_unit_x * (in.Golomb() + in.Golomb());
  sps.height -= crop_unit_y * (in.Golomb() + in.Golomb());
}

// Carries the VUI of H.264 Annex E from a reader to a writer. The first read or write that fails
// is logged with the step it belongs to and the call that failed, and ends all further ones.
class VuiCopier {
 public:
  // Expects `source` just behind vui_parameters_present_flag and `destination` at that flag,
  // because the flag itself is written anew.
  VuiCopier(rtc::BitReader& source, rtc::BitWriter& destination)
      : source_(source), destination_(destination) {}

  bool ok() const { return ok_; }

  // After a failure the result may still be kVuiRewritten, so the caller must test ok() before
  // using what was written.
  Outcome CopyAndRewriteVui(const SpsState& sps) {
    Write(1, 1, "destination->WriteBits(1, 1)");  // vui_parameters_present_flag
    if (sps.vui_params_present) {
      CopyUpToBitstreamRestriction();
    } else {
      // Eight zeros: aspect ratio, overscan, video signal, chroma location, timing, both HRDs and
      // pic_struct.
      Write(0, 8, "destination->WriteBits(0, 8)");  // The presence flags before the restriction.
    }
    const bool has_restriction =
        sps.vui_params_present && Read(1, "source->ReadBits(&bitstream_restriction_flag, 1)");
    // The restriction flag is set in either case: an existing restriction is amended below and a
    // lacking one is added.
    Write(1, 1, "destination->WriteBits(1, 1)");
    if (!has_restriction) {
      // The failing write has already been logged under AddBitstreamRestriction. This adds a line
      // for the calling step, but not if the failure came earlier.
      const bool copied = ok_;
      AddBitstreamRestriction(sps.max_num_ref_frames);
      if (copied && !ok_) Log("AddBitstreamRestriction(destination, sps.max_num_ref_frames)");
      return Outcome::kVuiRewritten;
    }

    Copy(1);         // motion_vectors_over_pic_boundaries_flag
    CopyGolombs(4);  // The limits on sizes and motion vectors.
    const uint32_t max_num_reorder_frames =
        ReadGolomb("source->ReadExponentialGolomb(&max_num_reorder_frames)");
    const uint32_t max_dec_frame_buffering =
        ReadGolomb("source->ReadExponentialGolomb(&max_dec_frame_buffering)");
    // These two fields have been read but not yet written, so the writer's output is incomplete
    // here and the caller has to discard it.
    if (ok_ && max_num_reorder_frames == 0 && max_dec_frame_buffering <= sps.max_num_ref_frames) {
      NEXO_LOG(LS_VERBOSE) << "<RQSE> VUI bitstream already contains an optimal VUI.";
      return Outcome::kVuiAlreadyOptimal;
    }
    WriteGolomb(0, "destination->WriteExponentialGolomb(0)");
    WriteGolomb(sps.max_num_ref_frames,
                "destination->WriteExponentialGolomb(sps.max_num_ref_frames)");
    return Outcome::kVuiRewritten;
  }

  // Up to the stop bit. The zeros behind it are left out: at the new alignment they could make a
  // final zero byte, which no NAL unit may end in.
  void CopyRemainingBits() {
    // Zeros are held back until a 1 follows them. With 0 0 1 0 0 left, 0 0 1 is written and the
    // last two zeros are dropped.
    for (size_t zeros = 0; ok_ && source_.RemainingBits() > 0;) {
      if (Read(1) == 0) {
        ++zeros;
        continue;
      }
      for (; zeros > 0; --zeros) Write(0, 1);
      Write(1, 1);
    }
  }

 private:
  using Where = std::source_location;

  // A null call text stands for the copy of one field.
  uint32_t Read(size_t bits, const char* call = nullptr, Where where = Where::current()) {
    uint32_t value = 0;
    if (ok_ && !source_.ReadBits(&value, bits)) {
      Fail(call ? call : "(source)->ReadBits(&bits_tmp, " + std::to_string(bits) + ")", where);
    }
    return value;
  }
  uint32_t ReadGolomb(const char* call = nullptr, Where where = Where::current()) {
    uint32_t value = 0;
    if (ok_ && !source_.ReadUnsignedGolomb(&value)) {
      Fail(call ? call : "(source)->ReadExponentialGolomb(&golomb_tmp)", where);
    }
    return value;
  }
  void Write(uint32_t value, size_t bits, const char* call = nullptr,
             Where where = Where::current()) {
    if (ok_ && !destination_.WriteBits(value, bits)) {
      Fail(call ? call : "(destination)->WriteBits(bits_tmp, " + std::to_string(bits) + ")", where);
    }
  }
  void WriteGolomb(uint32_t value, const char* call = nullptr, Where where = Where::current()) {
    if (ok_ && !destination_.WriteUnsignedGolomb(value)) {
      Fail(call ? call : "(destination)->WriteExponentialGolomb(golomb_tmp)", where);
    }
  }
  // `where` is handed on because its default is evaluated at the outermost call. Without it the
  // log would name this helper and its line, not the step that wanted the field.
  uint32_t Copy(size_t bits, Where where = Where::current()) {
    const uint32_t value = Read(bits, nullptr, where);
    Write(value, bits, nullptr, where);
    return value;
  }
  void CopyGolombs(int count, Where where = Where::current()) {
    for (int i = 0; i < count; ++i) WriteGolomb(ReadGolomb(nullptr, where), nullptr, where);
  }

  void CopyUpToBitstreamRestriction() {
    // The && keeps the 32 bits of explicit ratio from being read unless the ratio is present and
    // its code is the extended one.
    if (Copy(1) && Copy(8) == kExtendedSar) Copy(32);  // Aspect ratio.
    if (Copy(1)) Copy(1);                              // Overscan.
    if (Copy(1)) {                                     // Video signal type.
      Copy(4);
      if (Copy(1)) Copy(24);  // Colour description.
    }
    if (Copy(1)) CopyGolombs(2);  // Chroma location.
    if (Copy(1)) {                // Timing.
      Copy(32);
      Copy(32);
      Copy(1);
    }
    // Both flags are kept because low_delay_hrd_flag exists if at least one HRD does.
    const bool nal_hrd = Copy(1);
    if (nal_hrd) CopyHrdParameters();
    const bool vcl_hrd = Copy(1);
    if (vcl_hrd) CopyHrdParameters();
    if (nal_hrd || vcl_hrd) Copy(1);  // low_delay_hrd_flag
    Copy(1);                          // pic_struct_present_flag
  }

  void CopyHrdParameters() {
    const uint32_t cpb_cnt_minus1 = ReadGolomb("(source)->ReadExponentialGolomb(&cbp_cnt_minus1)");
    WriteGolomb(cpb_cnt_minus1);
    Copy(8);  // The two scales.
    // The count is stored less one, so 0 still means one entry. The 64-bit index lets the loop end
    // even at the largest 32-bit count, and ok_ ends it early when the data runs out.
    for (uint64_t i = 0; ok_ && i <= cpb_cnt_minus1; ++i) {
      CopyGolombs(2);
      Copy(1);
    }
    for (int i = 0; i < 4; ++i) Copy(5);  // The lengths of three delays and of the time offset.
  }

  void AddBitstreamRestriction(uint32_t max_num_ref_frames) {
    Write(1, 1, "destination->WriteBits(1, 1)");  // motion_vectors_over_pic_boundaries_flag
    WriteGolomb(2, "destination->WriteExponentialGolomb(2)");    // max_bytes_per_pic_denom
    WriteGolomb(1, "destination->WriteExponentialGolomb(1)");    // max_bits_per_mb_denom
    WriteGolomb(16, "destination->WriteExponentialGolomb(16)");  // log2_max_mv_length_horizontal
    WriteGolomb(16, "destination->WriteExponentialGolomb(16)");  // log2_max_mv_length_vertical
    WriteGolomb(0, "destination->WriteExponentialGolomb(0)");    // max_num_reorder_frames
    WriteGolomb(max_num_ref_frames, "destination->WriteExponentialGolomb(max_num_ref_frames)");
  }

  // Clearing ok_ turns further reads and writes into no-ops, so only the first failing call
  // reaches this.
  void Fail(const std::string& call, Where where) {
    ok_ = false;
    Log(call, where);
  }
  // "<step>:  (line:<n>) FAILED: <call>", where the step is one of the rewriter's four.
  static void Log(std::string_view call, Where where = Where::current()) {
    NEXO_LOG(LS_ERROR) << "<RQSE> " << StepName(where.function_name())
                       << ":  (line:" << where.line() << ") FAILED: " << call;
  }
  // The bare name of the function, with the helper counted as part of the step it serves.
  static std::string_view StepName(std::string_view function) {
    function = function.substr(0, function.find('('));
    function = function.substr(function.rfind(':') + 1);
    return function == "CopyUpToBitstreamRestriction" ? "CopyAndRewriteVui" : function;
  }

  rtc::BitReader& source_;
  rtc::BitWriter& destination_;
  bool ok_ = true;
};

}  // namespace

std::vector<h264::NalUnitPosition> h264::FindNalUnits(std::span<const uint8_t> bytes) {
  std::vector<NalUnitPosition> units;
  // A unit's size is known only once the next start code or the end of the buffer is found.
  const auto end_last_unit_at = [&](size_t end) {
    if (!units.empty()) units.back().payload_size = end - units.back().payload_start_offset;
  };
  // A start code counts only with at least one byte behind it.
  for (size_t i = 0; i + kStartCodeSize < bytes.size();) {
    // A byte above 1 cannot be part of a start code, so none can begin at any of these three
    // positions.
    if (bytes[i + 2] > 1) {
      i += kStartCodeSize;
    } else if (bytes[i + 2] == 1 && bytes[i + 1] == 0 && bytes[i] == 0) {
      // A zero in front belongs to a four-byte start code and not to the previous unit. 00 00 00
      // 01 67 42 00 00 01 68 gives units at 0 and 6, with payloads at 4 and 9 of 2 bytes and 1
      // byte.
      const size_t start = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
      end_last_unit_at(start);
      i += kStartCodeSize;
      units.push_back({start, i, 0});
    } else {
      ++i;
    }
  }
  end_last_unit_at(bytes.size());
  return units;
}

std::vector<uint8_t> h264::UnescapeRbsp(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(bytes.size());
  int zeros = 0;
  for (const uint8_t byte : bytes) {
    // 00 00 03 01 becomes 00 00 01. The dropped 3 still resets the count of zeros.
    if (zeros < 2 || byte != kEmulationPreventionByte) rbsp.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

void h264::EscapeRbsp(std::span<const uint8_t> bytes, std::vector<uint8_t>& destination) {
  destination.reserve(destination.size() + bytes.size());
  // Counting starts afresh, so zeros already at the end of `destination` are not taken into
  // account.
  int zeros = 0;
  for (const uint8_t byte : bytes) {
    if (zeros >= 2 && byte <= kEmulationPreventionByte) {
      destination.push_back(kEmulationPreventionByte);
      // The inserted byte breaks the run: 00 00 00 00 becomes 00 00 03 00 00.
      zeros = 0;
    }
    destination.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

std::optional<SpsState> SpsParser::ParseSpsBeforeVui(rtc::BitReader& reader) {
  SyntaxReader in(reader);
  SpsState sps;
  const uint32_t profile_idc = in.Bits(8);
  in.Bits(16);  // The constraint flags and the level.
  sps.id = in.Golomb();
  const std::optional<uint32_t> chroma_format =
      std::ranges::count(kProfilesWithChromaFormat, profile_idc) ? ReadChromaFormat(in, sps) : k420;
  if (!chroma_format) return std::nullopt;
  sps.log2_max_frame_num_minus4 = in.Golomb();
  ReadPictureOrder(in, sps);
  sps.max_num_ref_frames = in.Golomb();
  in.Bits(1);  // gaps_in_frame_num_value_allowed_flag
  ReadPictureSize(in, *chroma_format, sps);
  // Must stay the last read, since the rewriter finds the flag's position by stepping back one
  // bit.
  sps.vui_params_present = in.Bits(1);
  return in.ok() ? std::optional(sps) : std::nullopt;
}

Outcome SpsVuiRewriter::ParseAndRewriteSps(std::span<const uint8_t> payload,
                                           std::optional<SpsState>& sps,
                                           std::vector<uint8_t>& destination) {
  const std::vector<uint8_t> rbsp = h264::UnescapeRbsp(payload);
  rtc::BitReader reader(rbsp);
  // `sps` stays filled for the later outcomes too, including a failure in the VUI.
  sps = SpsParser::ParseSpsBeforeVui(reader);
  if (!sps) return Outcome::kParseFailed;
  // With type 2, output order equals decoding order, so there is no reordering to rule out.
  if (sps->pic_order_cnt_type >= 2) return Outcome::kPocTypeOk;

  // The new SPS parts from the old at the flag that was read last.
  std::vector<uint8_t> rewritten = rbsp;
  // Sized before the writer is made, as it writes in place and cannot grow the buffer.
  rewritten.resize(payload.size() + kMaxSpsGrowth);
  rtc::BitWriter writer(rewritten);
  // With 12 bytes and 6 bits left to read, 96 - 6 - 1 = 89 bits are kept, and the flag at bit 89
  // is the first to be overwritten.
  writer.SkipBits(8 * rbsp.size() - reader.RemainingBits() - 1);

  VuiCopier copier(reader, writer);
  const Outcome outcome = copier.CopyAndRewriteVui(*sps);
  if (outcome == Outcome::kVuiAlreadyOptimal) return outcome;
  copier.CopyRemainingBits();
  if (!copier.ok()) {
    NEXO_LOG(LS_ERROR) << "<RQSE> Failed to parse/copy SPS VUI.";
    return Outcome::kParseFailed;
  }
  // Clears the rest of the last byte, which may still hold bits of the old SPS. With 517 bits
  // left, 5 zeros are written and the next line cuts off 64 unused bytes.
  writer.WriteBits(0, writer.RemainingBits() % 8);
  rewritten.resize(rewritten.size() - writer.RemainingBits() / 8);
  // The new bit alignment can create byte patterns that need escaping where the old had none, so
  // the whole payload is escaped again.
  h264::EscapeRbsp(rewritten, destination);
  return outcome;
}

}  // namespace rtqos
