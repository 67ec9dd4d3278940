#include "realtime/rtp/header_extensions.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rqse_log.h"
#include "realtime/common/transport.h"

namespace rtqos {
namespace {

constexpr size_t kBlockHeaderSize = 4;
constexpr uint16_t kPictureIdMask = 0x7fff;

// The picture-id extension: the picture id, a layer byte, a flags byte and the real sequence
// number; the extended protocol adds the packet's place in its frame.
constexpr size_t kPictureIdValueSize = 6;
constexpr size_t kExtendedPictureIdValueSize = 8;
// The layer byte.
constexpr uint8_t kHasTidBit = 0x80;
constexpr uint8_t kHasRefDeltaBit = 0x40;
constexpr int kTidShift = 4;
constexpr uint8_t kTidMask = 0x03;
constexpr uint8_t kRefDeltaMask = 0x0f;
// The flags byte. The two coding bits end it in the extended protocol; otherwise they stand one
// higher, where the extended protocol has its packet-index bit.
constexpr uint8_t kHasRealSnBit = 0x80;
constexpr uint8_t kHardwareEncoderBit = 0x40;
constexpr uint8_t kLtrBit = 0x20;
constexpr int kExtraBitsShift = 3;
constexpr uint8_t kExtraBitsMask = 0x03;
constexpr uint8_t kHasPacketIndexBit = 0x04;
constexpr uint8_t kSccBit = 0x02;
constexpr uint8_t kRccBit = 0x01;

constexpr uint8_t BitIf(bool set, uint8_t bit) { return set ? bit : 0; }

void LogPictureId(const char* operation, const PictureIdInfo& info) {
  RQSE_LOG(LS_VERBOSE) << "PictureIdForFecH264::" << operation << "  tid " << +info.tid
                       << " refpicid_delta " << +info.refpicid_delta << " picid "
                       << (info.picid & kPictureIdMask) << " real_sn " << info.real_sn
                       << " non_stand_scc " << info.non_stand_scc << " non_stand_rcc "
                       << info.non_stand_rcc;
}

}  // namespace

bool RtpHeaderExtensionMap::RegisterByType(int id, RtpExtensionType type) {
  const std::string_view uri = RtpExtensionUri(type);
  if (uri.empty()) return false;
  RQSE_LOG(LS_VERBOSE) << "RtpHeaderExtensionMap::RegisterByType  id " << id << " type "
                       << static_cast<int>(type) << " uri " << uri;
  if (id < 1 || id > kMaxId) {
    RQSE_LOG(LS_WARNING) << "Failed to register extension uri:'" << uri
                         << "' with invalid id:" << id << ".";
    return false;
  }
  if (type_by_id_[id] == type) {
    RQSE_LOG(LS_VERBOSE) << "Reregistering extension uri:'" << uri << "', id:" << id;
    return true;
  }
  if (type_by_id_[id] != RtpExtensionType::kNone) {
    RQSE_LOG(LS_WARNING) << "Failed to register extension uri:'" << uri << "', id:" << id
                         << ". Id already in use by extension type "
                         << static_cast<int>(type_by_id_[id]);
    return false;
  }
  type_by_id_[id] = type;
  id_by_type_[static_cast<size_t>(type)] = id;
  return true;
}

void RtpHeaderExtensionMap::Deregister(RtpExtensionType type) {
  if (!IsRegistered(type)) return;
  uint8_t& id = id_by_type_[static_cast<size_t>(type)];
  type_by_id_[id] = RtpExtensionType::kNone;
  id = 0;
}

bool RtpHeaderExtensionMap::IsRegistered(RtpExtensionType type) const {
  const auto index = static_cast<size_t>(type);
  return index < id_by_type_.size() && id_by_type_[index] != 0;
}

size_t RtpHeaderExtensionMap::ExtensionBlockSize(std::span<const ExtensionSize> extensions) const {
  size_t size = 0;
  for (const auto [type, value_size] : extensions) {
    if (IsRegistered(type)) size += 1 + value_size;
  }
  return size == 0 ? 0 : RoundUpToMultipleOf4(kBlockHeaderSize + size);
}

ExtensionValue<12> EncodeVideoTiming(const VideoTiming& timing) {
  ExtensionValue<12> value{};
  rtc::FixedByteWriter out(value);
  for (const uint16_t delta_ms : timing.deltas_ms) out.WriteU16(delta_ms);
  return value;
}

void WriteVideoTimingDelta(std::span<uint8_t> value, VideoTimingDelta which, int64_t delta_ms) {
  rtc::StoreBigEndian<2>(&value[2 * static_cast<size_t>(which)],
                         std::clamp<int64_t>(delta_ms, 0, UINT16_MAX));
}

size_t PictureIdForFecH264::ValueSize(int32_t protocol_mode) {
  return IsExtendedProtocolMode(protocol_mode) ? kExtendedPictureIdValueSize : kPictureIdValueSize;
}

void PictureIdForFecH264::Write(std::span<uint8_t> value, const PictureIdInfo& info,
                                int32_t protocol_mode) {
  const bool extended = IsExtendedProtocolMode(protocol_mode);
  const uint8_t coding = BitIf(info.non_stand_scc, kSccBit) | BitIf(info.non_stand_rcc, kRccBit);
  rtc::FixedByteWriter out(value);
  out.WriteU16(info.picid & kPictureIdMask);
  out.WriteU8(
      (info.has_tid ? kHasTidBit | (info.tid & kTidMask) << kTidShift : 0) |
      (info.has_refpicid_delta ? kHasRefDeltaBit | (info.refpicid_delta & kRefDeltaMask) : 0));
  out.WriteU8(BitIf(info.has_real_sn, kHasRealSnBit) |
              BitIf(info.is_hardware_encoder, kHardwareEncoderBit) | BitIf(info.ltr_flag, kLtrBit) |
              (info.extra_bits & kExtraBitsMask) << kExtraBitsShift |
              (extended ? BitIf(info.has_packet_index, kHasPacketIndexBit) | coding : coding << 1));
  out.WriteU16(info.has_real_sn ? info.real_sn : 0);
  if (extended) {
    out.WriteU8(info.has_packet_index ? info.packet_index : 0);
    out.WriteU8(info.has_packet_index ? info.remaining_packets : 0);
  }
  LogPictureId("Write", info);
}

bool PictureIdForFecH264::Parse(std::span<const uint8_t> value, PictureIdInfo& info,
                                int32_t protocol_mode) {
  if (value.size() != ValueSize(protocol_mode)) return false;
  const bool extended = IsExtendedProtocolMode(protocol_mode);
  rtc::ByteReader in(value);
  info.picid = in.ReadU16() & kPictureIdMask;

  const uint8_t layer = in.ReadU8();
  info.has_tid = layer & kHasTidBit;
  info.has_refpicid_delta = layer & kHasRefDeltaBit;
  info.tid = layer >> kTidShift & kTidMask;
  info.refpicid_delta = layer & kRefDeltaMask;

  const uint8_t flags = in.ReadU8();
  const int coding = extended ? flags : flags >> 1;
  info.has_real_sn = flags & kHasRealSnBit;
  info.is_hardware_encoder = flags & kHardwareEncoderBit;
  info.ltr_flag = flags & kLtrBit;
  info.extra_bits = flags >> kExtraBitsShift & kExtraBitsMask;
  info.non_stand_scc = coding & kSccBit;
  info.non_stand_rcc = coding & kRccBit;

  const uint16_t real_sn = in.ReadU16();
  info.real_sn = info.has_real_sn ? real_sn : 0;
  if (extended) info.has_packet_index = flags & kHasPacketIndexBit;
  if (extended && info.has_packet_index) {
    info.packet_index = in.ReadU8();
    info.remaining_packets = in.ReadU8();
  }
  LogPictureId("Parse", info);
  return true;
}

}  // namespace rtqos
