#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Bit-level access to bytes that the caller keeps alive, most significant bit first, with the
// Exp-Golomb codes of H.264. An operation that returns false has not moved the position.
namespace rtc {

class BitCursor {
 public:
  uint64_t RemainingBits() const { return bit_count_ - position_; }
  void GetPosition(size_t* out_byte_offset, size_t* out_bit_offset) const;
  bool SeekTo(size_t byte_offset, size_t bit_offset);
  bool SkipBits(uint64_t count);
  bool SkipBytes(size_t count) { return count <= RemainingBits() / 8 && SkipBits(count * 8); }

 protected:
  explicit BitCursor(size_t byte_count) : bit_count_(uint64_t{byte_count} * 8) {}
  uint64_t position() const { return position_; }

 private:
  uint64_t bit_count_;
  uint64_t position_ = 0;
};

class BitReader : public BitCursor {
 public:
  BitReader(const uint8_t* data, size_t length) : BitCursor(length), data_(data) {}
  explicit BitReader(std::span<const uint8_t> bytes) : BitReader(bytes.data(), bytes.size()) {}

  // `count` is at most 32.
  bool PeekBits(uint32_t* out, size_t count) const;
  bool ReadBits(uint32_t* out, size_t count) { return PeekBits(out, count) && SkipBits(count); }
  bool ReadByte(uint8_t* out);

  // ue(v) and se(v).
  bool ReadUnsignedGolomb(uint32_t* out);
  bool ReadUnsignedGolombWithLength(uint32_t* out, uint32_t* bits_consumed);
  bool ReadSignedGolomb(int32_t* out);

 private:
  const uint8_t* data_;
};

class BitWriter : public BitCursor {
 public:
  BitWriter(uint8_t* data, size_t length) : BitCursor(length), data_(data) {}
  explicit BitWriter(std::span<uint8_t> bytes) : BitWriter(bytes.data(), bytes.size()) {}

  // Writes the low `count` bits of `value`, at most 64, and keeps the bits around them.
  bool WriteBits(uint64_t value, size_t count);
  // The largest 32-bit value has no code.
  bool WriteUnsignedGolomb(uint32_t value);

 private:
  uint8_t* data_;
};

}  // namespace rtc
