/*
 * Converts RTCP feedback messages between wire bytes and fields. The parsers take the leading
 * SSRCs through ReadFeedbackSsrcs() and check the size of the rest before they fill their lists,
 * while the writers lay the fields out in the order the parsers expect. TMMBR, TMMBN and REMB
 * share one bitrate coding with different mantissa widths. Nack holds its list twice, as ids and
 * as packed items, and both must change together. A failed parse can leave fields partly updated.
 */
#include "realtime/rtcp/packets/feedback.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

#include "realtime/common/rqse_log.h"

namespace rtqos::rtcp {
namespace {

constexpr int kNackMaskBits = 16;
constexpr int kTmmbMantissaBits = 17;
constexpr int kTmmbOverheadBits = 9;
constexpr int kRembMantissaBits = 18;
constexpr std::string_view kRembIdentifier = "REMB";
constexpr uint8_t kPayloadTypeMask = 0x7f;

// `count` must stay below 32, as a shift by the full width is undefined.
constexpr uint32_t LowBits(uint32_t value, int count) { return value & ((1u << count) - 1); }

// A bitrate on the wire is a 6-bit exponent followed by a mantissa.
uint32_t EncodeBitrate(uint64_t bitrate_bps, int mantissa_bits) {
  // The exponent is the number of low bits that must go for the rest to fit the mantissa, so the
  // rate is rounded down. With 18 mantissa bits, 1,000,003 is 20 bits wide: the exponent is 2, the
  // mantissa 250,000, and the receiver decodes 1,000,000.
  const int exponent = std::max(0, static_cast<int>(std::bit_width(bitrate_bps)) - mantissa_bits);
  return exponent << mantissa_bits | bitrate_bps >> exponent;
}

bool DecodeBitrate(uint32_t field, int mantissa_bits, const char* kind, uint64_t& bitrate_bps) {
  const uint64_t mantissa = LowBits(field, mantissa_bits);
  const uint32_t exponent = field >> mantissa_bits;
  bitrate_bps = mantissa << exponent;
  // Shifting back shows whether high bits were lost: mantissa 3 with exponent 63 comes back as 1
  // and is refused. `bitrate_bps` has been overwritten by then.
  if (bitrate_bps >> exponent == mantissa) return true;
  RQSE_LOG(LS_ERROR) << "Invalid " << kind << " bitrate value : " << mantissa << "*2^" << exponent;
  return false;
}

}  // namespace

void Nack::AssignIds(std::span<const uint16_t> ids) {
  ids_.assign(ids.begin(), ids.end());
  PackItems();
}

void Nack::AssignIdsWithExtra(std::span<const uint16_t> ids, uint16_t extra) {
  ids_.assign(ids.begin(), ids.end());
  ids_.push_back(extra);
  PackItems();
}

// Each id is compared with the newest item only, so ascending ids pack best. 10, 12 and 30 become
// {10, mask 0x2} and {30, mask 0}.
void Nack::PackItems() {
  fci_items_.clear();
  for (const uint16_t id : ids_) {
    // The distance is cut to 16 bits, which carries it over the wrap of sequence numbers: id 1
    // after pid 65534 gives bit 2. A repeat of the pid gives 65535 and so opens a new item, as
    // does the first id, for which 16 is chosen.
    const uint16_t bit = fci_items_.empty() ? kNackMaskBits : id - fci_items_.back().pid - 1;
    if (bit < kNackMaskBits) {
      fci_items_.back().blp |= 1 << bit;
    } else {
      fci_items_.push_back({id, 0});
    }
  }
}

void Nack::UnpackItems() {
  ids_.clear();
  for (const auto [pid, blp] : fci_items_) {
    ids_.push_back(pid);
    for (int bit = 0; bit < kNackMaskBits; ++bit) {
      // The sum is cut to 16 bits when stored, undoing the wrap that PackItems() allows.
      if (blp >> bit & 1) ids_.push_back(pid + 1 + bit);
    }
  }
}

bool Nack::Parse(const CommonHeader& header) {
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  if (in.remaining() < kItemLength) {
    RQSE_LOG(LS_WARNING) << "Payload length " << header.payload.size()
                         << " is too small for a Nack.";
    return false;
  }
  // Bytes at the end that do not make up a whole item are ignored.
  fci_items_.resize(in.remaining() / kItemLength);
  for (Item& item : fci_items_) item = {in.ReadU16(), in.ReadU16()};
  UnpackItems();
  return true;
}

// Spreads the items over as many packets as needed, each with its own header and SSRCs. With room
// for 10 items a packet, 25 go out as 10, 10 and 5. Without items nothing is written and the
// result is still true. The last packet stays in the buffer, with `index` behind it.
bool Nack::Create(std::span<uint8_t> buffer, size_t& index, PacketReadyCallback& callback) const {
  for (std::span<const Item> left = fci_items_; !left.empty();) {
    rtc::FixedByteWriter out(buffer.subspan(index));
    if (out.remaining() < kFciOffset + kItemLength) {
      // The same items are tried again after this, so the flush must either make room or return
      // false for the loop to end.
      if (!FlushWhenFull(buffer, index, callback)) return false;
      continue;
    }
    const size_t count = std::min(left.size(), (out.remaining() - kFciOffset) / kItemLength);
    WriteHeader(kFormat, kType, kFciOffset + count * kItemLength, /*padded=*/false, out);
    WriteFeedbackSsrcs(out);
    for (const Item& item : left.first(count)) {
      out.WriteU16(item.pid);
      out.WriteU16(item.blp);
    }
    index += out.size();
    left = left.subspan(count);
  }
  return true;
}

// The second word holds 6 bits of exponent, 17 of mantissa and 9 of overhead. Only the bitrate is
// checked here; the caller makes sure that the bytes are there.
bool TmmbItem::Parse(rtc::ByteReader& in) {
  ssrc = in.ReadU32();
  const uint32_t word = in.ReadU32();
  overhead = LowBits(word, kTmmbOverheadBits);
  return DecodeBitrate(word >> kTmmbOverheadBits, kTmmbMantissaBits, "tmmb", bitrate_bps);
}

void TmmbItem::Write(rtc::FixedByteWriter& out) const {
  out.WriteU32(ssrc);
  // An overhead above 511 would run into the mantissa.
  out.WriteU32(EncodeBitrate(bitrate_bps, kTmmbMantissaBits) << kTmmbOverheadBits | overhead);
}

template <uint8_t kFormat>
bool TmmbMessage<kFormat>::Parse(const CommonHeader& header) {
  constexpr bool kIsRequest = kFormat == Tmmbr::kFormat;
  constexpr std::string_view kName = kIsRequest ? "a TMMBR." : "TMMBN.";
  rtc::ByteReader in = this->ReadFeedbackSsrcs(header);
  // A request needs at least one item, whereas a notification may have none.
  if (!in.ok() || (kIsRequest && in.remaining() < TmmbItem::kLength)) {
    RQSE_LOG(LS_WARNING) << "Payload length " << header.payload.size() << " is too small for "
                         << kName;
    return false;
  }
  if (in.remaining() % TmmbItem::kLength != 0) {
    RQSE_LOG(LS_WARNING) << "Payload length " << header.payload.size() << " is not valid for "
                         << kName;
    return false;
  }
  items_.resize(in.remaining() / TmmbItem::kLength);
  // Stops at the first item whose bitrate overflows, leaving those after it unread.
  return std::ranges::all_of(items_, [&](TmmbItem& item) { return item.Parse(in); });
}

// The template's body is visible only here, so other source files link against these
// instantiations.
template bool Tmmbr::Parse(const CommonHeader& header);
template bool Tmmbn::Parse(const CommonHeader& header);

bool RapidResyncRequest::Parse(const CommonHeader& header) {
  if (header.payload.size() != kSsrcsLength) {
    RQSE_LOG(LS_WARNING) << "Packet payload size should be " << kSsrcsLength << " instead of "
                         << header.payload.size()
                         << " to be a valid Rapid Resynchronisation Request";
    return false;
  }
  return ReadFeedbackSsrcs(header).ok();
}

bool Pli::Parse(const CommonHeader& header) {
  // Unlike the resync request above, bytes after the SSRCs are tolerated.
  if (ReadFeedbackSsrcs(header).ok()) return true;
  RQSE_LOG(LS_WARNING) << "Packet is too small to be a valid PLI packet";
  return false;
}

bool Rpsi::Parse(const CommonHeader& header) {
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  if (in.remaining() < 4) {
    RQSE_LOG(LS_WARNING) << "Packet is too small to be a valid RPSI packet.";
    return false;
  }
  const size_t padding_bits = in.ReadU8();
  if (padding_bits % 8 != 0) {
    RQSE_LOG(LS_WARNING) << "Unknown rpsi packet with fractional number of bytes.";
    return false;
  }
  payload_type = in.ReadU8() & kPayloadTypeMask;
  // At least one byte of picture id must remain in front of the padding. With 6 bytes left and 16
  // padding bits, the loop below reads 4.
  if (padding_bits / 8 >= in.remaining()) {
    RQSE_LOG(LS_WARNING) << "Too many padding bytes in a RPSI packet.";
    return false;
  }
  picture_id = 0;
  while (in.remaining() > padding_bits / 8) picture_id = picture_id << 8 | in.ReadU8();
  return true;
}

// The id goes out as 6 bytes, leading zeros included, which with the two bytes before it fills two
// words and needs no padding. Bits above the 48th are not sent.
void Rpsi::WriteFci(rtc::FixedByteWriter& out) const {
  RQSE_LOG(LS_VERBOSE) << "Rpsi::Create() picture_id_= " << picture_id
                       << ", BlockLength()= " << BlockLength() << ", pt=" << +payload_type;
  out.WriteU8(0);  // Padding bits.
  out.WriteU8(payload_type);
  out.WriteU16(picture_id >> 32);
  out.WriteU32(picture_id);
}

bool Fir::Parse(const CommonHeader& header) {
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  if (in.remaining() < kEntryLength) {
    RQSE_LOG(LS_WARNING) << "Packet is too small to be a valid FIR packet.";
    return false;
  }
  if (in.remaining() % kEntryLength != 0) {
    RQSE_LOG(LS_WARNING) << "Invalid size for a valid FIR packet.";
    return false;
  }
  entries.resize(in.remaining() / kEntryLength);
  for (Entry& entry : entries) {
    // Taking the entry as a block also steps over its three reserved bytes, which WriteFci() sends
    // as zeros.
    rtc::ByteReader fields = in.ReadBlock(kEntryLength);
    entry = {fields.ReadU32(), fields.ReadU8()};
  }
  return true;
}

void Fir::WriteFci(rtc::FixedByteWriter& out) const {
  for (const Entry& entry : entries) {
    out.WriteU32(entry.ssrc);
    out.WriteU8(entry.sequence_number);
    out.WriteU24(0);
  }
}

bool Remb::AssignSsrcs(std::span<const uint32_t> ssrcs) {
  // The count travels in one byte, so more than 255 are refused and the earlier list stays.
  if (ssrcs.size() > std::numeric_limits<uint8_t>::max()) {
    RQSE_LOG(LS_WARNING) << "Not enough space for all given SSRCs.";
    return false;
  }
  ssrcs_.assign(ssrcs.begin(), ssrcs.end());
  return true;
}

bool Remb::Parse(const CommonHeader& header) {
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  const std::string_view identifier = in.ReadString(kRembIdentifier.size());
  const size_t count = in.ReadU8();
  const uint32_t bitrate = in.ReadU24();
  // One check covers all the reads above, so none of their values may be used before it.
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Payload length " << header.payload.size()
                         << " is too small for Remb packet.";
    return false;
  }
  if (identifier != kRembIdentifier) {
    RQSE_LOG(LS_WARNING) << "REMB identifier not found, not a REMB packet.";
    return false;
  }
  // The count must match exactly: 2 SSRCs require 8 bytes, no more and no fewer.
  if (in.remaining() != 4 * count) {
    RQSE_LOG(LS_WARNING) << "Payload size " << header.payload.size() << " does not match " << count
                         << " ssrcs.";
    return false;
  }
  ssrcs_.resize(count);
  for (uint32_t& ssrc : ssrcs_) ssrc = in.ReadU32();
  return DecodeBitrate(bitrate, kRembMantissaBits, "remb", bitrate_bps);
}

void Remb::WriteFci(rtc::FixedByteWriter& out) const {
  out.WriteString(kRembIdentifier);
  out.WriteU8(ssrcs_.size());
  // The 6-bit exponent and 18-bit mantissa fill the 24 bits exactly.
  out.WriteU24(EncodeBitrate(bitrate_bps, kRembMantissaBits));
  for (const uint32_t ssrc : ssrcs_) out.WriteU32(ssrc);
}

}  // namespace rtqos::rtcp
