// The report and description packets of RFC 3550.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "realtime/rtcp/packets/rtcp_packet.h"

namespace rtqos::rtcp {

// The most blocks, chunks or sources that the header's count field can announce.
inline constexpr size_t kMaxCount = 31;

struct ReportBlock {
  static constexpr size_t kLength = 24;

  bool Parse(rtc::ByteReader& in);
  void Write(rtc::FixedByteWriter& out) const;
  // False if the number does not fit in 24 bits.
  bool AssignCumulativeLost(uint32_t lost);

  uint32_t source_ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;
  uint32_t extended_high_seq = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

// What sender and receiver reports share.
class Report : public SinglePacket {
 public:
  bool AddBlock(const ReportBlock& block);
  const std::vector<ReportBlock>& blocks() const { return blocks_; }

 protected:
  size_t BlocksLength() const { return ReportBlock::kLength * blocks_.size(); }
  bool ReadBlocks(rtc::ByteReader& in, size_t count);
  void WriteBlocks(rtc::FixedByteWriter& out) const;

 private:
  std::vector<ReportBlock> blocks_;
};

struct SenderInfo {
  uint64_t ntp_time = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

class SenderReport : public Report {
 public:
  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kHeaderLength + 24 + BlocksLength(); }

  SenderInfo info;

 private:
  Kind GetKind() const override { return {PacketType::kSenderReport, blocks().size()}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;
};

class ReceiverReport : public Report {
 public:
  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kHeaderLength + 4 + BlocksLength(); }

 private:
  Kind GetKind() const override { return {PacketType::kReceiverReport, blocks().size()}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;
};

// Source descriptions. Only CNAME items are kept; each chunk names its own SSRC.
class Sdes : public SinglePacket {
 public:
  static constexpr size_t kMaxCnameLength = 255;

  struct Chunk {
    uint32_t ssrc;
    std::string cname;
  };

  bool AddCName(uint32_t ssrc, std::string cname);
  const std::vector<Chunk>& chunks() const { return chunks_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override;

 private:
  Kind GetKind() const override { return {PacketType::kSdes, chunks_.size()}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;

  std::vector<Chunk> chunks_;
};

class Bye : public SinglePacket {
 public:
  bool AssignCsrcs(std::span<const uint32_t> csrcs);
  const std::vector<uint32_t>& csrcs() const { return csrcs_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override;

  std::string reason;  // At most 255 bytes.

 private:
  Kind GetKind() const override { return {PacketType::kBye, 1 + csrcs_.size()}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;

  std::vector<uint32_t> csrcs_;
};

// Only written: the signalling that arrives in APP packets has a codec of its own.
class App : public SinglePacket {
 public:
  // Below 32.
  void AssignSubType(uint8_t subtype) { subtype_ = subtype; }
  // Whole 32-bit words.
  void AssignData(std::span<const uint8_t> data) { data_.assign(data.begin(), data.end()); }

  size_t BlockLength() const override { return kHeaderLength + 8 + data_.size(); }

  uint32_t name = 0;  // Four characters.

 private:
  Kind GetKind() const override { return {PacketType::kApp, subtype_}; }
  void WritePayload(rtc::FixedByteWriter& out) const override;

  uint8_t subtype_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace rtqos::rtcp
