#include "rtmp/client/amf.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/url_mask.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

enum Marker : uint8_t {
  kNumberMarker = 0,
  kBooleanMarker = 1,
  kStringMarker = 2,
  kObjectMarker = 3,
  kMovieClipMarker = 4,
  kNullMarker = 5,
  kUndefinedMarker = 6,
  kReferenceMarker = 7,
  kEcmaArrayMarker = 8,
  kObjectEndMarker = 9,
  kStrictArrayMarker = 10,
  kDateMarker = 11,
  kLongStringMarker = 12,
  kUnsupportedMarker = 13,
  kRecordSetMarker = 14,
  kXmlMarker = 15,
  kTypedObjectMarker = 16,
};

constexpr std::array<uint8_t, 3> kObjectEnd = {0, 0, kObjectEndMarker};

const AMFProp& InvalidProp() {
  static const auto* const invalid = new AMFProp;
  return *invalid;
}

// Encoding.

bool AMFProp_Encode(const AMFProp& prop, rtc::ByteWriter& out);

bool EncodeList(const AMFPropList& list, bool named, rtc::ByteWriter& out) {
  for (size_t index = 0; index < list.size(); ++index) {
    if (named) {
      out.WriteU16(static_cast<uint16_t>(list[index].name.size()));
      out.WriteString(list[index].name);
    }
    if (!AMFProp_Encode(list[index], out)) {
      RTMP_Trace(kError, "AMF_Encode - failed to encode property in index %zu", index);
      return false;
    }
  }
  if (named) out.WriteBytes(kObjectEnd);
  return true;
}

void EncodeString(const std::string& text, rtc::ByteWriter& out) {
  if (text.size() <= UINT16_MAX) {
    out.WriteU8(kStringMarker);
    out.WriteU16(static_cast<uint16_t>(text.size()));
  } else {
    out.WriteU8(kLongStringMarker);
    out.WriteU32(static_cast<uint32_t>(text.size()));
  }
  out.WriteString(text);
}

bool AMFProp_Encode(const AMFProp& prop, rtc::ByteWriter& out) {
  if (prop.type != AMFType::kString) out.WriteU8(static_cast<uint8_t>(prop.type));
  switch (prop.type) {
    case AMFType::kNumber:
      out.WriteDouble(prop.number);
      return true;
    case AMFType::kBoolean:
      out.WriteU8(prop.number != 0);
      return true;
    case AMFType::kString:
      EncodeString(prop.string, out);
      return true;
    case AMFType::kNull:
      return true;
    case AMFType::kObject:
      return EncodeList(prop.members, /*named=*/true, out);
    case AMFType::kEcmaArray:
    case AMFType::kStrictArray:
      out.WriteU32(static_cast<uint32_t>(prop.members.size()));
      return EncodeList(prop.members, /*named=*/prop.type == AMFType::kEcmaArray, out);
    default:
      RTMP_Trace(kError, "%s, invalid type. %d", __func__, static_cast<int>(prop.type));
      return false;
  }
}

// Decoding.

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> body) : in_(body) {}

  std::optional<AMFPropList> DecodeAll() {
    AMFPropList values;
    while (in_.remaining() > 0) {
      if (!AMFProp_Decode(values.emplace_back(), /*named=*/false)) return std::nullopt;
    }
    return values;
  }

 private:
  bool AMFProp_Decode(AMFProp& prop, bool named) {
    if (++values_ > kMaxAmfValues) over_limit_ = true;
    if (over_limit_) return false;
    if (in_.remaining() == 0) {
      RTMP_Trace(kDebug, "%s: Empty buffer/no buffer pointer!", __func__);
      return false;
    }
    if (named && !DecodeName(prop.name)) return false;
    const uint8_t marker = in_.ReadU8();
    return in_.ok() && DecodeValue(marker, prop) && in_.ok();
  }

  bool DecodeName(std::string& name) {
    const size_t available = in_.remaining();
    if (available < 4) {
      RTMP_Trace(kDebug, "%s: Not enough data for decoding with name, less than 4 bytes!",
                 __func__);
      return false;
    }
    const uint16_t size = in_.ReadU16();
    name = in_.ReadString(size);
    if (!in_.ok()) {
      RTMP_Trace(kDebug, "%s: Name size out of range: namesize (%d) > len (%zu) - 2", __func__,
                 size, available);
    }
    return in_.ok();
  }

  bool DecodeValue(uint8_t marker, AMFProp& prop) {
    prop.type = static_cast<AMFType>(marker);
    switch (marker) {
      case kNumberMarker:
        prop.number = in_.ReadDouble();
        return true;
      case kBooleanMarker:
        prop.number = in_.ReadU8() != 0;
        return true;
      case kStringMarker:
      case kLongStringMarker:
      case kXmlMarker:
        prop.type = AMFType::kString;
        prop.string = in_.ReadString(marker == kStringMarker ? in_.ReadU16() : in_.ReadU32());
        return true;
      case kNullMarker:
      case kUndefinedMarker:
      case kUnsupportedMarker:
        prop.type = AMFType::kNull;
        return true;
      case kDateMarker:
        RTMP_Trace(kDebug, "AMF_DATE");
        prop.number = in_.ReadDouble();
        prop.utc_offset = in_.ReadI16();
        return true;
      case kObjectMarker:
      case kEcmaArrayMarker:
      case kStrictArrayMarker:
        return DecodeContainer(marker, prop.members);
      default:
        TraceRefusal(marker);
        return false;
    }
  }

  bool DecodeContainer(uint8_t marker, AMFPropList& members) {
    if (depth_ == kMaxAmfDepth) over_limit_ = true;
    const uint32_t count = marker == kObjectMarker ? 0 : in_.ReadU32();
    if (over_limit_ || !in_.ok()) return false;
    ++depth_;
    const bool decoded =
        marker == kStrictArrayMarker ? DecodeElements(count, members) : DecodeMembers(members);
    --depth_;
    return decoded;
  }

  bool DecodeElements(uint32_t count, AMFPropList& elements) {
    while (elements.size() < count) {
      if (!AMFProp_Decode(elements.emplace_back(), /*named=*/false)) return false;
    }
    return true;
  }

  // A member that cannot be decoded costs the rest of its object, not the whole message.
  bool DecodeMembers(AMFPropList& members) {
    while (true) {
      const std::span<const uint8_t> rest = in_.rest();
      if (rest.size() >= kObjectEnd.size() && std::ranges::equal(rest.first<3>(), kObjectEnd)) {
        in_.Skip(kObjectEnd.size());
        return true;
      }
      if (AMFProp_Decode(members.emplace_back(), /*named=*/true)) continue;
      if (over_limit_) return false;

      members.pop_back();
      RTMP_Trace(kError, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
      const auto end = std::ranges::search(rest, kObjectEnd);
      in_ = rtc::ByteReader(std::span(end.end(), rest.end()));
      return !end.empty();
    }
  }

  void TraceRefusal(uint8_t marker) const {
    switch (marker) {
      case kMovieClipMarker:
        return RTMP_Trace(kError, "AMF_MOVIECLIP reserved!");
      case kReferenceMarker:
        return RTMP_Trace(kError, "AMF_REFERENCE not supported!");
      case kRecordSetMarker:
        return RTMP_Trace(kError, "AMF_RECORDSET reserved!");
      case kTypedObjectMarker:
        return RTMP_Trace(kError, "AMF_TYPED_OBJECT not supported!");
      case kObjectEndMarker:
        return;
      default:
        return RTMP_Trace(kDebug, "%s - unknown datatype 0x%02x, @%p", "AMFProp_Decode", marker,
                          static_cast<const void*>(in_.rest().data()));
    }
  }

  rtc::ByteReader in_;
  int depth_ = 0;
  int values_ = 0;
  bool over_limit_ = false;
};

// Dumping.

void DumpProp(const AMFProp& prop, const std::function<bool(std::string_view)>& is_secret) {
  constexpr int kLongestName = 25;
  const auto shown = [&](const std::string& text) {
    return is_secret(text) ? rtc::kMaskedText.data() : text.c_str();
  };
  char name[64] = "no-name. ";
  if (!prop.name.empty()) {
    std::snprintf(name, sizeof name, "Name: %18.*s, ", kLongestName, shown(prop.name));
  }

  switch (prop.type) {
    case AMFType::kInvalid:
      return RTMP_Trace(kDebug, "Property: INVALID");
    case AMFType::kNull:
      return RTMP_Trace(kDebug, "Property: NULL");
    case AMFType::kNumber:
      return RTMP_Trace(kDebug, "Property: <%sNUMBER:\t%.2f>", name, prop.number);
    case AMFType::kBoolean:
      return RTMP_Trace(kDebug, "Property: <%sBOOLEAN:\t%s>", name,
                        prop.number != 0 ? "TRUE" : "FALSE");
    case AMFType::kString:
      return RTMP_Trace(kDebug, "Property: <%sSTRING:\t%s>", name, shown(prop.string));
    case AMFType::kDate:
      return RTMP_Trace(kDebug, "Property: <%sDATE:\ttimestamp: %.2f, UTC offset: %d>", name,
                        prop.number, prop.utc_offset);
    case AMFType::kObject:
      RTMP_Trace(kDebug, "Property: <%sOBJECT>", name);
      break;
    case AMFType::kEcmaArray:
      RTMP_Trace(kDebug, "Property: <%sECMA_ARRAY>", name);
      break;
    case AMFType::kStrictArray:
      RTMP_Trace(kDebug, "Property: <%sSTRICT_ARRAY>", name);
      break;
  }
  AMF_Dump(prop.members, is_secret);
}

}  // namespace

const AMFProp& PropAt(const AMFPropList& list, size_t index) {
  return index < list.size() ? list[index] : InvalidProp();
}

const AMFProp& FindProp(const AMFPropList& list, std::string_view name) {
  const auto found = std::ranges::find(list, name, &AMFProp::name);
  return found != list.end() ? *found : InvalidProp();
}

std::optional<std::vector<uint8_t>> AMF_Encode(const AMFPropList& values) {
  std::vector<uint8_t> body;
  rtc::ByteWriter out(body);
  if (!EncodeList(values, /*named=*/false, out)) return std::nullopt;
  return body;
}

std::optional<AMFPropList> AMF_Decode(std::span<const uint8_t> body) {
  return Decoder(body).DecodeAll();
}

void AMF_Dump(const AMFPropList& values, const std::function<bool(std::string_view)>& is_secret) {
  RTMP_Trace(kDebug, "(object begin)");
  for (const AMFProp& prop : values) DumpProp(prop, is_secret);
  RTMP_Trace(kDebug, "(object end)");
}

}  // namespace rtmp
