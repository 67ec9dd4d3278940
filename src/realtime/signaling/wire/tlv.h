#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/byte_reader.h"

// The tag-length-value encoding of signalling messages: a 4-byte header, then items of
// [tag][16-bit length][value]. A nested list is a run of items without header.
namespace zorvnet::skein {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kPlainVersion = 2;
inline constexpr uint8_t kReliableVersion = 3;

enum class MsgType : uint8_t {
  kRequest = 0,
  kFinalResponse = 1,
  kTempResponse = 2,
  kFinalResponseAck = 3,
};

struct TLVHeader {
  uint8_t version = kPlainVersion;
  uint8_t flags = 0;
  MsgType msgtype = MsgType::kRequest;
  uint16_t msgid = 0;
};

class TLVWriter {
 public:
  TLVWriter() = default;  // A nested list.
  TLVWriter(MsgType msgtype, uint16_t msgid, uint8_t version);

  // An empty value is left out. One that the length field cannot hold fails the writer.
  void WriteBytes(uint8_t tag, ByteView value);
  void WriteString(uint8_t tag, std::string_view text) { WriteBytes(tag, rtc::AsBytes(text)); }
  void WriteList(uint8_t tag, const TLVWriter& list);
  void WriteBool(uint8_t tag, bool value) { WriteU8(tag, value ? 1 : 0); }
  void WriteU8(uint8_t tag, uint8_t value) { WriteNumber(tag, value); }
  void WriteU16(uint8_t tag, uint16_t value) { WriteNumber(tag, value); }
  void WriteU32(uint8_t tag, uint32_t value) { WriteNumber(tag, value); }

  bool ok() const { return ok_; }
  const Bytes& Data() const { return bytes_; }

 private:
  template <typename T>
  void WriteNumber(uint8_t tag, T value) {
    uint8_t field[sizeof(T)];
    rtc::StoreBigEndian<sizeof(T)>(field, value);
    WriteBytes(tag, field);
  }

  Bytes bytes_;
  bool ok_ = true;
};

// Finds items by tag in bytes that the caller keeps alive. `n` counts the occurrences of a
// repeated tag from 0. An item that runs past the end of the data ends the list.
class TLVReader {
 public:
  explicit TLVReader(ByteView list) : items_(list) {}
  // A message too short for a header is read as items under the default header.
  static TLVReader WithHeader(ByteView message);

  const TLVHeader& header() const { return header_; }
  bool empty() const { return items_.empty(); }
  size_t Count(uint8_t tag) const;

  // These are empty for an item that is missing or cut short.
  Bytes ReadBytes(uint8_t tag, size_t n = 0) const;
  std::string ReadString(uint8_t tag, size_t n = 0) const;
  TLVReader ReadList(uint8_t tag, size_t n = 0) const { return TLVReader(Value(tag, n)); }

  // Every occurrence in order; ReadStrings() skips the empty ones.
  std::vector<TLVReader> ReadLists(uint8_t tag) const;
  std::vector<std::string> ReadStrings(uint8_t tag) const;

  // These take the first bytes of the value whatever its stated length. They return false and
  // leave `out` alone if the item is missing.
  bool ReadBool(uint8_t tag, bool& out, size_t n = 0) const;
  bool ReadU8(uint8_t tag, uint8_t& out, size_t n = 0) const { return ReadNumber(tag, out, n); }
  bool ReadU16(uint8_t tag, uint16_t& out, size_t n = 0) const { return ReadNumber(tag, out, n); }
  bool ReadU32(uint8_t tag, uint32_t& out, size_t n = 0) const { return ReadNumber(tag, out, n); }

 private:
  struct Item {
    size_t length = 0;  // As stated.
    ByteView rest;      // From the start of the value to the end of the list.

    ByteView value() const { return rtc::ByteReader(rest).ReadBytes(length); }
  };

  template <std::invocable<const Item&> Visitor>
  void ForEach(uint8_t tag, Visitor visit) const;
  Item Find(uint8_t tag, size_t n) const;
  ByteView Value(uint8_t tag, size_t n) const { return Find(tag, n).value(); }

  template <typename T>
  bool ReadNumber(uint8_t tag, T& out, size_t n) const {
    const ByteView field = rtc::ByteReader(Find(tag, n).rest).ReadBytes(sizeof(T));
    if (field.empty()) return false;
    out = rtc::LoadBigEndian<T>(field.data());
    return true;
  }

  TLVHeader header_;
  ByteView items_;
};

}  // namespace zorvnet::skein
