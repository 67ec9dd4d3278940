#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

// Integers of `kBytes` bytes at an address whose bounds the caller has already established. Bytes
// from outside go through ByteReader instead.
namespace rtc {

template <typename T, size_t kBytes = sizeof(T)>
constexpr T LoadBigEndian(const uint8_t* bytes) {
  static_assert(std::is_unsigned_v<T> && kBytes <= sizeof(T));
  T value = 0;
#pragma GCC unroll 8
  for (size_t i = 0; i < kBytes; ++i) value = static_cast<T>(value << 8 | bytes[i]);
  return value;
}

template <typename T, size_t kBytes = sizeof(T)>
constexpr T LoadLittleEndian(const uint8_t* bytes) {
  static_assert(std::is_unsigned_v<T> && kBytes <= sizeof(T));
  T value = 0;
#pragma GCC unroll 8
  for (size_t i = 0; i < kBytes; ++i) value = static_cast<T>(value | T{bytes[i]} << 8 * i);
  return value;
}

// These store the low `kBytes` bytes of `value`.
template <size_t kBytes>
constexpr void StoreBigEndian(uint8_t* bytes, uint64_t value) {
#pragma GCC unroll 8
  for (size_t i = 0; i < kBytes; ++i)
    bytes[i] = static_cast<uint8_t>(value >> 8 * (kBytes - 1 - i));
}

template <size_t kBytes>
constexpr void StoreLittleEndian(uint8_t* bytes, uint64_t value) {
#pragma GCC unroll 8
  for (size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<uint8_t>(value >> 8 * i);
}

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace rtc
