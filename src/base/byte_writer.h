#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_order.h"

namespace rtc {

// The operations of the two writers below. Numbers are big-endian unless the name ends in Le.
// `Writer` supplies Extend(), which appends room and returns it or null, and written().
template <typename Writer>
class ByteWriterBase {
 public:
  void WriteU8(uint8_t value) { WriteBig<1>(value); }
  void WriteU16(uint16_t value) { WriteBig<2>(value); }
  void WriteU24(uint32_t value) { WriteBig<3>(value); }
  void WriteU32(uint32_t value) { WriteBig<4>(value); }
  void WriteU64(uint64_t value) { WriteBig<8>(value); }
  void WriteDouble(double value) { WriteU64(std::bit_cast<uint64_t>(value)); }

  void WriteU16Le(uint16_t value) { WriteLittle<2>(value); }
  void WriteU32Le(uint32_t value) { WriteLittle<4>(value); }
  void WriteU64Le(uint64_t value) { WriteLittle<8>(value); }

  // `bytes` must not lie in the storage being written.
  void WriteBytes(std::span<const uint8_t> bytes) {
    if (uint8_t* room = self().Extend(bytes.size())) std::ranges::copy(bytes, room);
  }
  void WriteString(std::string_view text) { WriteBytes(AsBytes(text)); }
  void WriteZeros(size_t count) {
    if (uint8_t* room = self().Extend(count)) std::fill_n(room, count, uint8_t{0});
  }

  // These overwrite a field written earlier, such as a length that was not known yet. They do
  // nothing if the field has not been written.
  void PatchU8(size_t offset, uint8_t value) { Patch<1>(offset, value); }
  void PatchU16(size_t offset, uint16_t value) { Patch<2>(offset, value); }
  void PatchU24(size_t offset, uint32_t value) { Patch<3>(offset, value); }
  void PatchU32(size_t offset, uint32_t value) { Patch<4>(offset, value); }

 private:
  Writer& self() { return static_cast<Writer&>(*this); }

  template <size_t kBytes>
  void WriteBig(uint64_t value) {
    if (uint8_t* room = self().Extend(kBytes)) StoreBigEndian<kBytes>(room, value);
  }

  template <size_t kBytes>
  void WriteLittle(uint64_t value) {
    if (uint8_t* room = self().Extend(kBytes)) StoreLittleEndian<kBytes>(room, value);
  }

  template <size_t kBytes>
  void Patch(size_t offset, uint64_t value) {
    const std::span<uint8_t> bytes = self().written();
    if (offset <= bytes.size() && kBytes <= bytes.size() - offset) {
      StoreBigEndian<kBytes>(bytes.data() + offset, value);
    }
  }
};

// Appends to a vector, which keeps what it held. Offsets count from the start of the vector.
class ByteWriter : public ByteWriterBase<ByteWriter> {
 public:
  explicit ByteWriter(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  std::span<uint8_t> written() const { return bytes_; }

  uint8_t* Extend(size_t count) {
    const size_t start = bytes_.size();
    bytes_.resize(start + count);
    return bytes_.data() + start;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

// Fills storage of a fixed size. A write that does not fit is dropped and fails the writer for
// good.
class FixedByteWriter : public ByteWriterBase<FixedByteWriter> {
 public:
  explicit FixedByteWriter(std::span<uint8_t> storage) : storage_(storage) {}

  bool ok() const { return ok_; }
  size_t size() const { return size_; }
  size_t remaining() const { return storage_.size() - size_; }
  std::span<uint8_t> written() const { return storage_.first(size_); }

  uint8_t* Extend(size_t count) {
    ok_ = ok_ && count <= remaining();
    if (!ok_) return nullptr;
    size_ += count;
    return storage_.data() + (size_ - count);
  }

 private:
  std::span<uint8_t> storage_;
  size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace rtc
