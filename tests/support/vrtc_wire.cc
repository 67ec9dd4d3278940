/*
 * Builds and reads the signalling messages of the test server: a 16-byte header in an RTCP APP
 * packet, followed by tagged items that can hold nested lists. Parse and Pack mirror each other,
 * and Answer and Accept derive a response from a parsed request. Numbers are big-endian
 * throughout.
 */
#include "support/vrtc_wire.h"

#include <algorithm>
#include <iterator>

namespace nexo::test::vrtc {
namespace {

constexpr uint8_t kAppPacketType = 204;
constexpr uint8_t kVersion = 2;
constexpr uint32_t kServerSsrc = 0x5e5e5e5e;
constexpr size_t kItemsOffset = 16;

// Writes the low `size` bytes, highest first: 0x1234 with size 2 gives 0x12, 0x34.
void Append(Bytes& bytes, uint32_t value, int size) {
  while (size-- > 0) bytes.push_back(static_cast<uint8_t>(value >> 8 * size));
}

// Empty input gives 0, which is how Number reports a missing item. Beyond four bytes only the last
// four count.
uint32_t ToNumber(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (const uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

}  // namespace

// The length field has two bytes, so a value must not exceed 65535 bytes.
Items& Items::Add(uint8_t tag, std::span<const uint8_t> value) {
  bytes_.push_back(tag);
  Append(bytes_, static_cast<uint32_t>(value.size()), 2);
  std::ranges::copy(value, std::back_inserter(bytes_));
  return *this;
}

Items& Items::AddText(uint8_t tag, std::string_view text) {
  return Add(tag, Bytes(text.begin(), text.end()));
}

Items& Items::AddNumber(uint8_t tag, uint32_t value, int size) {
  Bytes field;
  Append(field, value, size);
  return Add(tag, field);
}

Bytes Items::Get(uint8_t tag) const {
  for (std::span<const uint8_t> rest = bytes_; rest.size() >= 3;) {
    // Three bytes of tag and length precede the value, so a 2-byte value ends at 5. An item that
    // claims more than is left ends the search.
    const size_t end = 3 + ToNumber(rest.subspan(1, 2));
    if (end > rest.size()) break;
    if (rest[0] == tag) return Bytes(rest.data() + 3, rest.data() + end);
    rest = rest.subspan(end);
  }
  return {};
}

std::string Items::Text(uint8_t tag) const {
  const Bytes value = Get(tag);
  return {value.begin(), value.end()};
}

uint32_t Items::Number(uint8_t tag) const { return ToNumber(Get(tag)); }

std::optional<Signal> Signal::Parse(std::span<const uint8_t> packet) {
  // The top three bits must be RTP version 2 without padding. The length field counts 32-bit words
  // less one, so 24 bytes carry a 5. Handle treats whatever fails here as possible media.
  if (packet.size() < kItemsOffset || packet[0] >> 5 != 4 || packet[1] != kAppPacketType ||
      (ToNumber(packet.subspan(2, 2)) + 1) * 4 != packet.size() || packet[12] != kVersion) {
    return std::nullopt;
  }
  return Signal{.subtype = static_cast<uint8_t>(packet[0] & 0x1F),
                .form = static_cast<uint8_t>(packet[13] & 0x0F),
                .msgid = static_cast<uint16_t>(ToNumber(packet.subspan(14, 2))),
                .items = Items(Bytes(packet.begin() + kItemsOffset, packet.end()))};
}

Bytes Signal::Pack() const {
  static constexpr char kNames[][5] = {"CON",  "PUB",  "SUB",  "PUBU", "SUBU",
                                       "STOP", "DISC", "HEBT", "MTUD", "MTUE",
                                       "CTRL", "NOTI", "UNKN", "UNKN", "NWRF"};
  // Rounds up to whole words: 5 bytes of items make 21, hence 6 words or 24 bytes.
  const size_t words = (kItemsOffset + items.bytes().size() + 3) / 4;
  // The subtype shares this byte with the version bits, so it must stay below 32.
  Bytes packet = {static_cast<uint8_t>(0x80 | subtype), kAppPacketType};
  Append(packet, static_cast<uint32_t>(words - 1), 2);
  Append(packet, kServerSsrc, 4);
  std::copy_n(subtype < std::size(kNames) ? kNames[subtype] : "UNKN", 4,
              std::back_inserter(packet));
  packet.push_back(kVersion);
  packet.push_back(form);
  Append(packet, msgid, 2);
  std::ranges::copy(items.bytes(), std::back_inserter(packet));
  // The filler is not stripped by Parse, but Get stops there: fewer than three bytes cannot be an
  // item, and three claim a length of 65535.
  packet.resize(words * 4, 0xFF);
  return packet;
}

// Keeps the subtype and message id, by which the sender can match the response to its request.
Signal Signal::Answer(uint16_t code) const {
  return {subtype, kFinal, msgid, Items().AddNumber(kCodeTag, code, 2)};
}

// Returns the proposed lists unchanged; one that the request lacks becomes an empty item.
Signal Signal::Accept(std::string_view trace_id) const {
  Signal answer = Answer(200);
  answer.items.AddText(kTraceIdTag, trace_id)
      .Add(kTracksTag, items.Get(kTracksTag))
      .Add(kCommonTag, items.Get(kCommonTag));
  return answer;
}

}  // namespace nexo::test::vrtc
