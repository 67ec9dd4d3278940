// Appends syntax elements to a raw byte sequence payload. Bits gather in a 32-bit word that goes to
// memory when it is full. Nothing here checks for room: callers do, with BytesLeft, and must allow
// for four bytes of scratch past the last byte written. A copy of the writer is a snapshot that can
// be assigned back to undo later writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace h264 {

struct SBitWriter {
  SBitWriter() = default;
  explicit SBitWriter(std::span<uint8_t> buffer)
      : pBufStart(buffer.data()), pBufEnd(buffer.data() + buffer.size()), pWritePos(pBufStart) {}

  uint8_t* pBufStart = nullptr;
  uint8_t* pBufEnd = nullptr;
  uint8_t* pWritePos = nullptr;  // Where the cache will be stored.
  uint32_t uiCache = 0;          // The pending bits, right-aligned.
  int32_t iFreeBits = 32;        // 1 to 32.
};

inline void StoreBigEndian(uint8_t* destination, uint32_t word) {
  destination[0] = static_cast<uint8_t>(word >> 24);
  destination[1] = static_cast<uint8_t>(word >> 16);
  destination[2] = static_cast<uint8_t>(word >> 8);
  destination[3] = static_cast<uint8_t>(word);
}

// Appends `count` bits, 0 to 32. `value` must have no bit set above them.
inline void AppendBits(SBitWriter& writer, int count, uint32_t value) {
  if (count < writer.iFreeBits) {
    writer.uiCache = (writer.uiCache << count) | value;
    writer.iFreeBits -= count;
    return;
  }
  const int left_over = count - writer.iFreeBits;
  const uint64_t word = (uint64_t{writer.uiCache} << writer.iFreeBits) | (value >> left_over);
  uint8_t* const position = writer.pWritePos;
  writer.pWritePos = position + 4;
  writer.uiCache = value & ((1u << left_over) - 1);
  writer.iFreeBits = 32 - left_over;
  StoreBigEndian(position, static_cast<uint32_t>(word));
}

inline void AppendBit(SBitWriter& writer, bool bit) { AppendBits(writer, 1, bit ? 1 : 0); }

// Length in bits of ue(value).
constexpr int UeCodeLength(uint32_t value) {
  return 2 * static_cast<int>(std::bit_width(value + 1)) - 1;
}

// The code number that se(value) writes as ue.
constexpr uint32_t SeCodeNumber(int32_t value) {
  return static_cast<uint32_t>(value > 0 ? 2 * value - 1 : -2 * value);
}

// ue(v), for any value below 2^32 - 1.
inline void AppendUe(SBitWriter& writer, uint32_t value) {
  int length = UeCodeLength(value);
  if (length > 32) [[unlikely]] {
    AppendBits(writer, length - 32, 0);
    length = 32;
  }
  AppendBits(writer, length, value + 1);
}

inline void AppendSe(SBitWriter& writer, int32_t value) { AppendUe(writer, SeCodeNumber(value)); }

// te(v), where `range` is the largest possible value.
inline void AppendTe(SBitWriter& writer, uint32_t range, uint32_t value) {
  if (range == 1) {
    AppendBit(writer, value == 0);
  } else {
    AppendUe(writer, value);
  }
}

// Stores the pending bits, padded with zeros to a whole byte.
inline void FlushToByte(SBitWriter& writer) {
  StoreBigEndian(writer.pWritePos,
                 static_cast<uint32_t>(uint64_t{writer.uiCache} << writer.iFreeBits));
  writer.pWritePos += 4 - writer.iFreeBits / 8;
  writer.uiCache = 0;
  writer.iFreeBits = 32;
}

inline void AppendTrailingBits(SBitWriter& writer) {
  AppendBit(writer, true);
  FlushToByte(writer);
}

// Bits written since the start of the buffer.
inline int32_t BitPosition(const SBitWriter& writer) {
  return static_cast<int32_t>(writer.pWritePos - writer.pBufStart) * 8 + 32 - writer.iFreeBits;
}

inline int32_t RbspBytesWritten(const SBitWriter& writer) { return BitPosition(writer) / 8; }

inline std::ptrdiff_t BytesLeft(const SBitWriter& writer) {
  return writer.pBufEnd - writer.pWritePos;
}

}  // namespace h264
