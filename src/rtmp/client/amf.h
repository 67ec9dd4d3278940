// AMF0, the encoding of RTMP commands and metadata.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtmp {

// The values are the markers on the wire.
enum class AMFType : uint8_t {
  kNumber = 0,
  kBoolean = 1,
  kString = 2,
  kObject = 3,
  kNull = 5,
  kEcmaArray = 8,
  kStrictArray = 10,
  kDate = 11,
  kInvalid = 255,
};

struct AMFProp;
using AMFPropList = std::vector<AMFProp>;

// One value, with its name when it is a member of an object.
struct AMFProp {
  static AMFProp Number(double value) { return {.type = AMFType::kNumber, .number = value}; }
  static AMFProp Boolean(bool value) { return {.type = AMFType::kBoolean, .number = 1.0 * value}; }
  static AMFProp String(std::string value) {
    return {.type = AMFType::kString, .string = std::move(value)};
  }
  static AMFProp Null() { return {.type = AMFType::kNull}; }
  static AMFProp Object(AMFPropList members) {
    return {.type = AMFType::kObject, .members = std::move(members)};
  }

  AMFProp Named(std::string new_name) && {
    name = std::move(new_name);
    return std::move(*this);
  }

  std::string name;
  AMFType type = AMFType::kInvalid;
  double number = 0;  // Also a boolean, and a date's time stamp.
  int16_t utc_offset = 0;
  std::string string;
  AMFPropList members;
};

// Both give an invalid property, with every field empty, when there is no such one.
const AMFProp& PropAt(const AMFPropList& list, size_t index);
const AMFProp& FindProp(const AMFPropList& list, std::string_view name);

// A message body holding `values` one after another. Nothing if one of them cannot be written.
std::optional<std::vector<uint8_t>> AMF_Encode(const AMFPropList& values);

// A server decides how deep and how many, and each value costs far more memory than bytes.
inline constexpr int kMaxAmfDepth = 64;
inline constexpr int kMaxAmfValues = 65536;

// The values of a message body. Nothing if it is malformed or exceeds the limits above.
std::optional<AMFPropList> AMF_Decode(std::span<const uint8_t> body);

// Logs `values` at debug level, masking every string for which `is_secret` holds.
void AMF_Dump(const AMFPropList& values, const std::function<bool(std::string_view)>& is_secret);

}  // namespace rtmp
