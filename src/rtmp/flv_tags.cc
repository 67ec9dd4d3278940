#include "rtmp/flv_tags.h"

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/logging.h"
#include "rtmp/client/amf.h"

namespace rtmp {
namespace {

using avcore::VideoPacketCodec;
using ParameterSet = std::span<const uint8_t>;

constexpr uint8_t kKeyFrame = 0x10;
constexpr uint8_t kInterFrame = 0x20;
constexpr uint8_t kCodecH264 = 7;
constexpr uint8_t kCodecH265 = 12;  // Not in the FLV standard, but widely agreed on.
constexpr uint8_t kSequenceHeader = 0;
constexpr uint8_t kNalUnits = 1;

constexpr size_t kMaxParameterSetSize = 1024;
// The NAL header, profile, compatibility flags and level.
constexpr size_t kSpsHeadSize = 4;
// The fields of the AVC decoder configuration record that are not copied from the SPS. The
// reserved bits are ones.
constexpr uint8_t kAvcRecordVersion = 1;
constexpr uint8_t kFourByteLengths = 0xFC | 3;  // The size of a length, less one.
constexpr uint8_t kOneSps = 0xE0 | 1;
constexpr uint8_t kOnePps = 1;
constexpr char kSpsLengthError[] = "sps len error, len=%d";
constexpr char kPpsLengthError[] = "pps len error, len=%d";

// Decoders take the real values from the parameter sets that follow.
constexpr uint8_t kHevcRecordHead[] = {
    0x01,                                // Version.
    0x01,                                // Main profile, main tier.
    0x60, 0x00, 0x00, 0x00,              // Compatibility flags.
    0x90, 0x00, 0x00, 0x00, 0x00, 0x00,  // Constraint flags.
    0x5A,                                // Level 3.
    0xF0, 0x00,                          // Minimum spatial segmentation.
    0xFC,                                // Parallelism.
    0xFD,                                // 4:2:0.
    0xF8, 0xF8,                          // 8-bit luma and chroma.
    0x00, 0x00,                          // Average frame rate.
    0x0F,                                // One temporal layer, nested, 4-byte lengths.
    0x03,                                // Three arrays follow.
};

uint8_t CodecId(VideoPacketCodec codec) {
  return codec == VideoPacketCodec::kH265 ? kCodecH265 : kCodecH264;
}

// `length_error` is logged, with the length, when that is impossible.
std::optional<ParameterSet> ReadParameterSet(rtc::ByteReader& in, const char* length_error,
                                             size_t least_size = 0) {
  const uint32_t size = in.ReadU32();
  const ParameterSet set = in.ReadBytes(size);
  if (in.ok() && size >= least_size && size <= kMaxParameterSetSize) return set;
  NEXO_LOGF(LS_ERROR, "RTMPPusher", length_error, size);
  return std::nullopt;
}

void WriteParameterSet(ParameterSet set, rtc::ByteWriter& out) {
  out.WriteU16(static_cast<uint16_t>(set.size()));
  out.WriteBytes(set);
}

bool WriteAvcRecord(rtc::ByteReader in, rtc::ByteWriter& out) {
  const auto sps = ReadParameterSet(in, kSpsLengthError, kSpsHeadSize);
  const auto pps = sps ? ReadParameterSet(in, kPpsLengthError) : std::nullopt;
  if (!pps) return false;
  out.WriteU8(kAvcRecordVersion);
  out.WriteBytes(sps->first(kSpsHeadSize).subspan(1));
  out.WriteU8(kFourByteLengths);
  out.WriteU8(kOneSps);
  WriteParameterSet(*sps, out);
  out.WriteU8(kOnePps);
  WriteParameterSet(*pps, out);
  return true;
}

bool WriteHevcRecord(rtc::ByteReader in, rtc::ByteWriter& out) {
  constexpr struct {
    const char* length_error;
    uint8_t nal_type;
  } kArrays[] = {{"vps len error, len=%d", 32}, {kSpsLengthError, 33}, {kPpsLengthError, 34}};
  out.WriteBytes(kHevcRecordHead);
  for (const auto& array : kArrays) {
    const auto set = ReadParameterSet(in, array.length_error);
    if (!set) return false;
    out.WriteU8(array.nal_type);
    out.WriteU16(1);  // One unit.
    WriteParameterSet(*set, out);
  }
  return true;
}

}  // namespace

std::array<uint8_t, 5> VideoFrameHead(VideoPacketCodec codec, bool key_frame,
                                      int64_t composition_offset_ms) {
  std::array<uint8_t, 5> head{};
  rtc::FixedByteWriter out(head);
  out.WriteU8((key_frame ? kKeyFrame : kInterFrame) | CodecId(codec));
  out.WriteU8(kNalUnits);
  out.WriteU24(static_cast<uint32_t>(composition_offset_ms));
  return head;
}

std::optional<std::vector<uint8_t>> VideoSequenceHeader(VideoPacketCodec codec,
                                                        std::span<const uint8_t> key_frame) {
  std::vector<uint8_t> body;
  rtc::ByteWriter out(body);
  out.WriteU8(kKeyFrame | CodecId(codec));
  out.WriteU8(kSequenceHeader);
  out.WriteU24(0);
  const auto write_record = codec == VideoPacketCodec::kH265 ? WriteHevcRecord : WriteAvcRecord;
  if (!write_record(rtc::ByteReader(key_frame), out)) return std::nullopt;
  return body;
}

std::vector<uint8_t> MetaDataBody(const StreamMetaData& stream) {
  AMFPropList fields = {
      AMFProp::Number(stream.fps).Named("fps"),
      AMFProp::Number(stream.width).Named("width"),
      AMFProp::Number(stream.height).Named("height"),
      AMFProp::Number(stream.video_data_rate).Named("videodatarate"),
      AMFProp::Number(stream.audio_data_rate).Named("audiodatarate"),
      AMFProp::Number(kCodecH264).Named("videocodecid"),
  };
  return *AMF_Encode({AMFProp::String("@setDataFrame"), AMFProp::String("onMetaData"),
                      AMFProp::Object(std::move(fields))});
}

}  // namespace rtmp
