/*
 * Records where raw payloads lie in a bit writer's buffer and later packs them as Annex B units.
 * OpenNalRecord and CloseNalRecord bracket whatever is written between them. PackNalAnnexB then
 * reads those bytes, so the buffer must stay unchanged until it has run.
 */
#include "h264/encoder/syntax/nal_unit.h"

#include <algorithm>
#include <cstring>

namespace h264 {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr uint8_t kEmulationPrevention = 3;

// For example, dependency 1, temporal layer 2, IDR and discardable give C0 90 4F. No byte here can
// be zero, so escaping can start afresh at the payload.
uint8_t* WriteScalableExtension(const SNalHeader& header, uint8_t* out) {
  // svc_extension_flag, idr_flag, priority_id 0.
  *out++ = static_cast<uint8_t>(0x80 | header.bIdrFlag << 6);
  // no_inter_layer_pred_flag, dependency_id, quality_id 0.
  *out++ = static_cast<uint8_t>(0x80 | header.uiDependencyId << 4);
  // temporal_id, use_ref_base_pic_flag 0, discardable_flag, output_flag, reserved_three_2bits.
  *out++ = static_cast<uint8_t>(header.uiTemporalId << 5 | header.bDiscardableFlag << 3 | 7);
  return out;
}

// Zero bytes are rare in coded data, so it is copied in runs from one to the next.
uint8_t* CopyEscaped(const uint8_t* in, const uint8_t* end, uint8_t* out) {
  while (in != end) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(in, 0, end - in));
    if (zero == nullptr || end - zero < 3) return std::copy(in, end, out);
    out = std::copy(in, zero + 2, out);
    in = zero + 2;
    // 00 00 01 becomes 00 00 03 01. The third byte is not copied yet, so it can begin the next
    // run: 00 00 00 00 becomes 00 00 03 00 00.
    if (zero[1] == 0 && zero[2] <= kEmulationPrevention) *out++ = kEmulationPrevention;
  }
  // Reached only for an empty payload, as each pass leaves at least one byte.
  return out;
}

}  // namespace

SNalRecord OpenNalRecord(const SBitWriter& writer, NalUnitType type, uint8_t ref_idc) {
  // Counted from the bit position, which includes bytes still pending in the cache; pWritePos does
  // not.
  const int32_t start = RbspBytesWritten(writer);
  return {.pRbsp = writer.pBufStart + start,
          .uiNalRefIdc = ref_idc,
          .iNalUnitType = type,
          .iRbspStart = start};
}

void CloseNalRecord(const SBitWriter& writer, SNalRecord& nal) {
  nal.iRbspSize = RbspBytesWritten(writer) - nal.iRbspStart;
}

SNalRecord WritePrefixNal(SBitWriter& writer, uint8_t ref_idc) {
  SNalRecord nal = OpenNalRecord(writer, kNalPrefix, ref_idc);
  // A disposable unit has an empty payload. Otherwise the bits 0, 0 and the stop bit make one
  // byte, 0x20.
  if (ref_idc != kNalRefDisposable) {
    AppendBit(writer, false);  // store_ref_base_pic_flag
    AppendBit(writer, false);  // additional_prefix_nal_unit_extension_flag
    AppendTrailingBits(writer);
  }
  CloseNalRecord(writer, nal);
  return nal;
}

EncResult PackNalAnnexB(const SNalRecord& nal, const SNalHeader& extension,
                        std::span<uint8_t> destination, int32_t& length) {
  const bool extended = nal.iNalUnitType == kNalPrefix || nal.iNalUnitType == kNalScalableSlice;
  // Checked before the sum below, where a negative size would wrap to a huge unsigned one.
  if (nal.iRbspSize < 0) return EncResultInconsistent;
  const size_t plain_size = sizeof(kStartCode) + (extended ? 4 : 1) + nal.iRbspSize;
  // Escaping adds at most one byte for every two of payload. A 100-byte payload with a one-byte
  // header makes 105, so 157 bytes are required.
  if (plain_size + plain_size / 2 > destination.size()) return EncResultNoResources;

  uint8_t* out = std::ranges::copy(kStartCode, destination.data()).out;
  *out++ = static_cast<uint8_t>(nal.uiNalRefIdc << 5 | nal.iNalUnitType);
  if (extended) out = WriteScalableExtension(extension, out);
  out = CopyEscaped(nal.pRbsp, nal.pRbsp + nal.iRbspSize, out);
  length = static_cast<int32_t>(out - destination.data());
  return EncResultOk;
}

}  // namespace h264
