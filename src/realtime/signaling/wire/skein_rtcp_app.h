#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "realtime/signaling/wire/messages.h"

namespace zorvnet::skein {

// The RTCP header, the sender's SSRC and the name. The TLV message starts here, with its version.
inline constexpr size_t kAppHeaderSize = 12;

// Wraps `data` in an RTCP APP packet, named after the subtype and padded with 0xFF to whole words.
Bytes WriteAppPacket(Subtype subtype, uint32_t ssrc, ByteView data);

// What the first byte of an APP packet says.
Subtype SubtypeOf(ByteView packet);

// Receives parsed messages. A message and its body live only for the call.
class SkeinRtcpAppHandlerInterface {
 public:
  virtual ~SkeinRtcpAppHandlerInterface() = default;

  virtual void OnRequest(const Message& message) = 0;
  virtual void OnFinalResponse(const Message& message) = 0;
  virtual void OnTempResponse(const Message& message) = 0;
  // The server saw our public address change. The nonce is four bytes, or empty if it was missing.
  virtual void OnMobility(const std::string& nonce) = 0;
};

// Packs signalling messages into RTCP APP packets, one each, and parses them back. Callable from
// any thread; the handler may pack a reply from inside its call.
class SkeinRtcpApp {
 public:
  static constexpr size_t kMaxPacketSize = 4096;

  SkeinRtcpApp();

  void SetHandler(SkeinRtcpAppHandlerInterface* handler);
  void RemoveHandler() { SetHandler(nullptr); }

  // Returns whether the packet was understood, with or without a handler.
  bool OnReceivePacket(ByteView packet);

  // Empty if the packet would be larger than kMaxPacketSize.
  Bytes PackMessage(const Message& message, uint8_t version) const;

  // Never 0.
  uint32_t GetSsrc() const { return ssrc_; }
  // The state of the packing itself, which has none to report yet: always 0.
  uint32_t GetStatus() const { return status_; }

  // For a packed version-2 message. False if the packet is too short to hold an id.
  static bool RewriteMsgId(std::span<uint8_t> packet, uint16_t msgid);

 private:
  void Dispatch(const Message& message);
  void DispatchMobility(const std::string& nonce);

  const uint32_t ssrc_;
  const uint32_t status_ = 0;
  std::recursive_mutex mutex_;
  SkeinRtcpAppHandlerInterface* handler_ = nullptr;
};

}  // namespace zorvnet::skein
