#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_order.h"

namespace rtc {

// The bounds-checked reader through which all outside bytes are parsed. A read past the end
// returns zero or an empty view and fails the reader for good, so a parser reads a whole record
// and asks ok() once:
//
//   ByteReader reader(packet);
//   const uint16_t type = reader.ReadU16();
//   const auto value = reader.ReadBytes(reader.ReadU16());
//   if (!reader.ok()) return std::nullopt;
//
// Numbers are big-endian unless the name ends in Le. Views point into the bytes given.
class ByteReader {
 public:
  constexpr explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  constexpr bool ok() const { return ok_; }
  constexpr size_t position() const { return position_; }
  // A failed reader has nothing left, which ends any loop over it.
  constexpr size_t remaining() const { return bytes_.size() - position_; }
  constexpr bool empty() const { return remaining() == 0; }
  // What is left, without consuming it.
  constexpr std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }

  constexpr uint8_t ReadU8() { return ReadBig<uint8_t>(); }
  constexpr uint16_t ReadU16() { return ReadBig<uint16_t>(); }
  constexpr uint32_t ReadU24() { return ReadBig<uint32_t, 3>(); }
  constexpr uint32_t ReadU32() { return ReadBig<uint32_t>(); }
  constexpr uint64_t ReadU64() { return ReadBig<uint64_t>(); }
  constexpr int16_t ReadI16() { return static_cast<int16_t>(ReadU16()); }
  constexpr int32_t ReadI24() { return static_cast<int32_t>(ReadU24() << 8) >> 8; }
  constexpr int32_t ReadI32() { return static_cast<int32_t>(ReadU32()); }
  constexpr double ReadDouble() { return std::bit_cast<double>(ReadU64()); }

  constexpr uint16_t ReadU16Le() { return ReadLittle<uint16_t>(); }
  constexpr uint32_t ReadU24Le() { return ReadLittle<uint32_t, 3>(); }
  constexpr uint32_t ReadU32Le() { return ReadLittle<uint32_t>(); }
  constexpr uint64_t ReadU64Le() { return ReadLittle<uint64_t>(); }

  constexpr std::span<const uint8_t> ReadBytes(size_t count) {
    if (count > remaining()) {
      Fail();
      return {};
    }
    position_ += count;
    return bytes_.subspan(position_ - count, count);
  }
  constexpr std::span<const uint8_t> ReadRest() { return ReadBytes(remaining()); }
  std::string_view ReadString(size_t length) { return AsText(ReadBytes(length)); }

  // A reader over the next `count` bytes, for a nested record. If they are missing, both fail.
  constexpr ByteReader ReadBlock(size_t count) {
    ByteReader block(ReadBytes(count));
    block.ok_ = ok_;
    return block;
  }

  // Returns ok().
  constexpr bool Skip(size_t count) {
    ReadBytes(count);
    return ok_;
  }

  // The next byte, or 0 at the end; neither moves nor fails.
  constexpr uint8_t PeekU8() const { return empty() ? 0 : bytes_[position_]; }

  // For a parser that finds a value it cannot accept.
  constexpr void Fail() {
    ok_ = false;
    position_ = bytes_.size();
  }

 private:
  template <typename T, size_t kBytes = sizeof(T)>
  constexpr T ReadBig() {
    const std::span<const uint8_t> field = ReadBytes(kBytes);
    return field.empty() ? T{0} : LoadBigEndian<T, kBytes>(field.data());
  }

  template <typename T, size_t kBytes = sizeof(T)>
  constexpr T ReadLittle() {
    const std::span<const uint8_t> field = ReadBytes(kBytes);
    return field.empty() ? T{0} : LoadLittleEndian<T, kBytes>(field.data());
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace rtc
