#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The signalling packets of the real-time protocol as a server sees them. Written apart from the
// client's codec, so that each checks the other.
namespace nexo::test::vrtc {

using Bytes = std::vector<uint8_t>;

enum Subtype : uint8_t {
  kPub = 1,
  kSub = 2,
  kPubUpdate = 3,
  kSubUpdate = 4,
  kStop = 5,
  kDisc = 6,
  kHeartbeat = 7,
  kNotify = 11,
  kRefresh = 14,
};

enum Form : uint8_t { kRequest = 0, kFinal = 1, kTemporary = 2, kAck = 3 };

// Items of a message.
inline constexpr uint8_t kCodeTag = 1;
inline constexpr uint8_t kTextTag = 2;
inline constexpr uint8_t kUrlTag = 3;
inline constexpr uint8_t kTracksTag = 4;
inline constexpr uint8_t kTraceIdTag = 6;
inline constexpr uint8_t kCommonTag = 23;
// Items of the common list.
inline constexpr uint8_t kCookieTag = 1;
inline constexpr uint8_t kSdpHeaderTag = 7;

// A list of [tag][length][value] items.
class Items {
 public:
  Items() = default;
  explicit Items(Bytes bytes) : bytes_(std::move(bytes)) {}

  Items& Add(uint8_t tag, std::span<const uint8_t> value);
  Items& Add(uint8_t tag, const Items& list) { return Add(tag, list.bytes()); }
  Items& AddText(uint8_t tag, std::string_view text);
  Items& AddNumber(uint8_t tag, uint32_t value, int size);

  // The first item with the tag; empty or 0 if there is none.
  Bytes Get(uint8_t tag) const;
  Items List(uint8_t tag) const { return Items(Get(tag)); }
  std::string Text(uint8_t tag) const;
  uint32_t Number(uint8_t tag) const;

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// One version-2 message in its RTCP APP packet.
struct Signal {
  static std::optional<Signal> Parse(std::span<const uint8_t> packet);
  Bytes Pack() const;

  // The final response to this request, with the code as its first item.
  Signal Answer(uint16_t code) const;
  // Answer(200) that agrees to the tracks and header extensions of this publish request.
  Signal Accept(std::string_view trace_id) const;

  uint8_t subtype = 0;
  uint8_t form = kRequest;
  uint16_t msgid = 0;
  Items items;
};

}  // namespace nexo::test::vrtc
