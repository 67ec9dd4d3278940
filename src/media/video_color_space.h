#pragma once

#include <cstdint>

namespace avbase {

// The colour description of a picture. Primaries, transfer and matrix are ITU-T H.273 code points.
class VideoColorSpace {
 public:
  enum class RangeId { kInvalid = 0, kLimited = 1, kFull = 2, kDerived = 3 };
  static constexpr uint8_t kUnspecified = 2;

  uint8_t Primaries() const { return primaries_; }
  uint8_t Transfer() const { return transfer_; }
  uint8_t Matrix() const { return matrix_; }
  RangeId Range() const { return range_; }

  // These return false, changing nothing, for a code without a meaning.
  bool SetMatrixFromCode(uint8_t code) {
    if (code > kLastMatrix || code == kReservedMatrix) return false;
    matrix_ = code;
    return true;
  }
  bool SetRangeFromCode(uint8_t code) {
    if (code > static_cast<uint8_t>(RangeId::kDerived)) return false;
    range_ = static_cast<RangeId>(code);
    return true;
  }

  bool operator==(const VideoColorSpace&) const = default;

 private:
  static constexpr uint8_t kReservedMatrix = 3;
  static constexpr uint8_t kLastMatrix = 14;

  uint8_t primaries_ = kUnspecified;
  uint8_t transfer_ = kUnspecified;
  uint8_t matrix_ = kUnspecified;
  RangeId range_ = RangeId::kInvalid;
};

}  // namespace avbase
