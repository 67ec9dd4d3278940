#include "base/bit_buffer.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/checks.h"

namespace rtc {
namespace {

constexpr uint64_t LowBits(size_t count) { return (uint64_t{1} << count) - 1; }

}  // namespace

void BitCursor::GetPosition(size_t* out_byte_offset, size_t* out_bit_offset) const {
  NEXO_CHECK(out_byte_offset != nullptr);
  NEXO_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = position_ / 8;
  *out_bit_offset = position_ % 8;
}

bool BitCursor::SeekTo(size_t byte_offset, size_t bit_offset) {
  if (bit_offset > 7 || byte_offset > bit_count_ / 8) return false;
  const uint64_t target = uint64_t{byte_offset} * 8 + bit_offset;
  if (target > bit_count_) return false;
  position_ = target;
  return true;
}

bool BitCursor::SkipBits(uint64_t count) {
  if (count > RemainingBits()) return false;
  position_ += count;
  return true;
}

bool BitReader::PeekBits(uint32_t* out, size_t count) const {
  if (out == nullptr || count > 32 || count > RemainingBits()) return false;
  const uint64_t end = position() + count;
  const uint64_t end_byte = (end + 7) / 8;
  uint64_t window = 0;
  for (uint64_t i = position() / 8; i < end_byte; ++i) window = window << 8 | data_[i];
  *out = static_cast<uint32_t>(window >> (end_byte * 8 - end) & LowBits(count));
  return true;
}

bool BitReader::ReadByte(uint8_t* out) {
  uint32_t bits;
  if (out == nullptr || !ReadBits(&bits, 8)) return false;
  *out = static_cast<uint8_t>(bits);
  return true;
}

bool BitReader::ReadUnsignedGolomb(uint32_t* out) {
  uint32_t bits_consumed;
  return ReadUnsignedGolombWithLength(out, &bits_consumed);
}

bool BitReader::ReadUnsignedGolombWithLength(uint32_t* out, uint32_t* bits_consumed) {
  if (out == nullptr || bits_consumed == nullptr) return false;
  const size_t window_bits = std::min<uint64_t>(32, RemainingBits());
  uint32_t window;
  if (!PeekBits(&window, window_bits) || window == 0) return false;

  const uint32_t zeros = static_cast<uint32_t>(window_bits - std::bit_width(window));
  const uint32_t length = 2 * zeros + 1;
  if (length > RemainingBits()) return false;
  uint32_t code = 0;
  SkipBits(zeros);
  ReadBits(&code, zeros + 1);
  *out = code - 1;
  *bits_consumed = length;
  return true;
}

bool BitReader::ReadSignedGolomb(int32_t* out) {
  uint32_t code;
  if (out == nullptr || !ReadUnsignedGolomb(&code)) return false;
  const auto magnitude = static_cast<int32_t>((code + 1) / 2);
  *out = code % 2 == 1 ? magnitude : -magnitude;
  return true;
}

bool BitWriter::WriteBits(uint64_t value, size_t count) {
  if (count > 64 || count > RemainingBits()) return false;
  while (count > 0) {
    const size_t room = 8 - position() % 8;
    const size_t taken = std::min(room, count);
    count -= taken;
    const uint64_t mask = LowBits(taken) << (room - taken);
    uint8_t& byte = data_[position() / 8];
    byte = static_cast<uint8_t>((byte & ~mask) | (value >> count << (room - taken) & mask));
    SkipBits(taken);
  }
  return true;
}

bool BitWriter::WriteUnsignedGolomb(uint32_t value) {
  if (value == std::numeric_limits<uint32_t>::max()) return false;
  const uint32_t code = value + 1;
  return WriteBits(code, 2 * std::bit_width(code) - 1);
}

}  // namespace rtc
