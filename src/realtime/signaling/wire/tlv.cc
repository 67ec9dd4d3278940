#include "realtime/signaling/wire/tlv.h"

#include <limits>

#include "base/byte_writer.h"

namespace zorvnet::skein {
namespace {

constexpr size_t kTypicalMessageSize = 1200;
constexpr size_t kItemHeaderSize = 3;
constexpr uint8_t kMsgTypeMask = 0x0F;

}  // namespace

TLVWriter::TLVWriter(MsgType msgtype, uint16_t msgid, uint8_t version) {
  bytes_.reserve(kTypicalMessageSize);
  rtc::ByteWriter writer(bytes_);
  writer.WriteU8(version);
  writer.WriteU8(static_cast<uint8_t>(msgtype) & kMsgTypeMask);
  writer.WriteU16(msgid);
}

void TLVWriter::WriteBytes(uint8_t tag, ByteView value) {
  if (value.empty()) return;
  if (value.size() > std::numeric_limits<uint16_t>::max()) {
    ok_ = false;
    return;
  }
  rtc::ByteWriter writer(bytes_);
  writer.WriteU8(tag);
  writer.WriteU16(static_cast<uint16_t>(value.size()));
  writer.WriteBytes(value);
}

void TLVWriter::WriteList(uint8_t tag, const TLVWriter& list) {
  ok_ = ok_ && list.ok();
  WriteBytes(tag, list.Data());
}

TLVReader TLVReader::WithHeader(ByteView message) {
  rtc::ByteReader reader(message);
  const uint8_t version = reader.ReadU8();
  const uint8_t flags_and_type = reader.ReadU8();
  const uint16_t msgid = reader.ReadU16();
  if (!reader.ok()) return TLVReader(message);

  TLVReader result(reader.rest());
  result.header_ = {.version = version,
                    .flags = static_cast<uint8_t>(flags_and_type >> 4),
                    .msgtype = static_cast<MsgType>(flags_and_type & kMsgTypeMask),
                    .msgid = msgid};
  return result;
}

template <std::invocable<const TLVReader::Item&> Visitor>
void TLVReader::ForEach(uint8_t tag, Visitor visit) const {
  rtc::ByteReader reader(items_);
  while (reader.remaining() >= kItemHeaderSize) {
    const uint8_t item_tag = reader.ReadU8();
    const size_t length = reader.ReadU16();
    if (item_tag == tag) visit(Item{length, reader.rest()});
    reader.Skip(length);
  }
}

TLVReader::Item TLVReader::Find(uint8_t tag, size_t n) const {
  Item found;
  size_t occurrence = 0;
  ForEach(tag, [&](const Item& item) {
    if (occurrence++ == n) found = item;
  });
  return found;
}

size_t TLVReader::Count(uint8_t tag) const {
  size_t count = 0;
  ForEach(tag, [&](const Item&) { ++count; });
  return count;
}

Bytes TLVReader::ReadBytes(uint8_t tag, size_t n) const {
  const ByteView value = Value(tag, n);
  return {value.begin(), value.end()};
}

std::string TLVReader::ReadString(uint8_t tag, size_t n) const {
  return std::string(rtc::AsText(Value(tag, n)));
}

std::vector<TLVReader> TLVReader::ReadLists(uint8_t tag) const {
  std::vector<TLVReader> lists;
  ForEach(tag, [&](const Item& item) {
    if (item.length <= item.rest.size()) lists.emplace_back(item.value());
  });
  return lists;
}

std::vector<std::string> TLVReader::ReadStrings(uint8_t tag) const {
  std::vector<std::string> texts;
  ForEach(tag, [&](const Item& item) {
    if (!item.value().empty()) texts.emplace_back(rtc::AsText(item.value()));
  });
  return texts;
}

bool TLVReader::ReadBool(uint8_t tag, bool& out, size_t n) const {
  uint8_t byte = 0;
  if (!ReadU8(tag, byte, n)) return false;
  out = byte != 0;
  return true;
}

}  // namespace zorvnet::skein
