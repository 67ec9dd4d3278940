// What all RTCP packets share. Packets are plain values, used by one thread at a time. Parse()
// takes the header of an incoming packet; if it refuses, the object is to be discarded.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace rtqos::rtcp {

enum class PacketType : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSdes = 202,
  kBye = 203,
  kApp = 204,
  kTransportLayerFeedback = 205,
  kPayloadSpecificFeedback = 206,
  kExtendedReports = 207,
};

inline constexpr size_t kHeaderLength = 4;

// The header of RFC 3550, section 6.4, and a view of what follows it.
struct CommonHeader {
  // Reads the first packet of what remains of a compound.
  bool Parse(std::span<const uint8_t> buffer);
  // The distance to the next packet of the compound.
  size_t packet_size() const { return kHeaderLength + payload.size() + padding_bytes; }

  uint8_t count_or_fmt = 0;
  PacketType packet_type{};
  uint8_t padding_bytes = 0;
  std::span<const uint8_t> payload;  // Without the padding.
};

class RtcpPacket {
 public:
  class PacketReadyCallback {
   public:
    virtual ~PacketReadyCallback() = default;
    virtual void DeliverPacket(std::span<const uint8_t> datagram) = 0;
  };

  virtual ~RtcpPacket() = default;

  // The size on the wire, a multiple of 4.
  virtual size_t BlockLength() const = 0;

  // Writes the packet at `index` and moves that on. If it does not fit, what the buffer holds is
  // delivered first. False if it does not even fit the empty buffer.
  virtual bool Create(std::span<uint8_t> buffer, size_t& index,
                      PacketReadyCallback& callback) const = 0;

  // Delivers the packet in datagrams no larger than `buffer`. False if it was empty or too large.
  bool BuildInto(std::span<uint8_t> buffer, PacketReadyCallback& callback) const;

 protected:
  static bool FlushWhenFull(std::span<uint8_t> buffer, size_t& index,
                            PacketReadyCallback& callback);
  static void WriteHeader(size_t count_or_fmt, PacketType type, size_t block_length, bool padded,
                          rtc::FixedByteWriter& out);
};

// A packet that is written whole, behind one header.
class SinglePacket : public RtcpPacket {
 public:
  bool Create(std::span<uint8_t> buffer, size_t& index,
              PacketReadyCallback& callback) const override;

  uint32_t sender_ssrc = 0;

 protected:
  struct Kind {
    PacketType type;
    size_t count_or_fmt;
    bool padded = false;
  };

  virtual Kind GetKind() const = 0;
  // Writes exactly BlockLength() less the header.
  virtual void WritePayload(rtc::FixedByteWriter& out) const = 0;
};

// The common format of RFC 4585: two SSRCs, then the feedback control information (FCI).
class Feedback : public SinglePacket {
 public:
  uint32_t media_ssrc = 0;

 protected:
  static constexpr size_t kSsrcsLength = 8;
  static constexpr size_t kFciOffset = kHeaderLength + kSsrcsLength;

  // Returns a reader of the FCI.
  rtc::ByteReader ReadFeedbackSsrcs(const CommonHeader& header);
  void WriteFeedbackSsrcs(rtc::FixedByteWriter& out) const;
  virtual void WriteFci(rtc::FixedByteWriter& /*out*/) const {}

 private:
  void WritePayload(rtc::FixedByteWriter& out) const final;
};

template <PacketType kPacketType, uint8_t kFeedbackFormat>
class FeedbackOfKind : public Feedback {
 public:
  static constexpr PacketType kType = kPacketType;
  static constexpr uint8_t kFormat = kFeedbackFormat;

 protected:
  Kind GetKind() const override { return {kType, kFormat}; }
};

template <uint8_t kFormat>
using Rtpfb = FeedbackOfKind<PacketType::kTransportLayerFeedback, kFormat>;
template <uint8_t kFormat>
using Psfb = FeedbackOfKind<PacketType::kPayloadSpecificFeedback, kFormat>;

// Packets in a row, which it does not own. It may leave as several datagrams, cut between packets.
class CompoundPacket : public RtcpPacket {
 public:
  void Append(const RtcpPacket& packet) { packets_.push_back(&packet); }

  size_t BlockLength() const override;
  bool Create(std::span<uint8_t> buffer, size_t& index,
              PacketReadyCallback& callback) const override;

 private:
  std::vector<const RtcpPacket*> packets_;
};

}  // namespace rtqos::rtcp
