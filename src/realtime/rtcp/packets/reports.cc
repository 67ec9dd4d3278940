#include "realtime/rtcp/packets/reports.h"

#include <optional>
#include <string_view>
#include <utility>

#include "realtime/common/rqse_log.h"
#include "realtime/common/transport.h"

namespace rtqos::rtcp {
namespace {

constexpr uint32_t kMaxCumulativeLost = 0xffffff;
constexpr uint8_t kEndOfItems = 0;
constexpr uint8_t kCnameItem = 1;
constexpr size_t kMinChunkLength = 8;

// The item's type and length bytes, its text, and at least one terminating zero.
size_t CnameItemsLength(std::string_view cname) {
  return RoundUpToMultipleOf4(2 + cname.size() + 1);
}

// Reads one chunk's items, up to the start of the next chunk.
bool ReadSdesItems(rtc::ByteReader& in, size_t chunk_number, std::optional<std::string>& cname) {
  for (uint8_t type = in.ReadU8(); type != kEndOfItems; type = in.ReadU8()) {
    if (in.empty()) {
      RQSE_LOG(LS_WARNING) << "Unexpected end of packet while reading chunk #" << chunk_number
                           << ". Expected to find size of the text.";
      return false;
    }
    const size_t length = in.ReadU8();
    const std::string_view text = in.ReadString(length);
    if (in.empty()) {
      RQSE_LOG(LS_WARNING) << "Unexpected end of packet while reading chunk #" << chunk_number
                           << ". Expected to find text of size " << length;
      return false;
    }
    if (type != kCnameItem) continue;
    if (cname) {
      RQSE_LOG(LS_WARNING) << "Found extra CNAME for same ssrc in chunk #" << chunk_number;
      return false;
    }
    cname = text;
  }
  return in.Skip(in.remaining() % 4);
}

}  // namespace

bool ReportBlock::Parse(rtc::ByteReader& in) {
  source_ssrc = in.ReadU32();
  fraction_lost = in.ReadU8();
  cumulative_lost = in.ReadU24();
  extended_high_seq = in.ReadU32();
  jitter = in.ReadU32();
  last_sr = in.ReadU32();
  delay_since_last_sr = in.ReadU32();
  if (!in.ok()) RQSE_LOG(LS_ERROR) << "Report Block should be 24 bytes long";
  return in.ok();
}

void ReportBlock::Write(rtc::FixedByteWriter& out) const {
  out.WriteU32(source_ssrc);
  out.WriteU8(fraction_lost);
  out.WriteU24(cumulative_lost);
  out.WriteU32(extended_high_seq);
  out.WriteU32(jitter);
  out.WriteU32(last_sr);
  out.WriteU32(delay_since_last_sr);
}

bool ReportBlock::AssignCumulativeLost(uint32_t lost) {
  if (lost > kMaxCumulativeLost) {
    RQSE_LOG(LS_WARNING) << "Cumulative lost is too big to fit into Report Block";
    return false;
  }
  cumulative_lost = lost;
  return true;
}

bool Report::AddBlock(const ReportBlock& block) {
  if (blocks_.size() == kMaxCount) {
    RQSE_LOG(LS_WARNING) << "Max report blocks reached.";
    return false;
  }
  blocks_.push_back(block);
  return true;
}

bool Report::ReadBlocks(rtc::ByteReader& in, size_t count) {
  if (!in.ok() || in.remaining() < count * ReportBlock::kLength) {
    RQSE_LOG(LS_WARNING) << "Packet is too small to contain all the data.";
    return false;
  }
  blocks_.resize(count);
  for (ReportBlock& block : blocks_) block.Parse(in);
  return true;
}

void Report::WriteBlocks(rtc::FixedByteWriter& out) const {
  for (const ReportBlock& block : blocks_) block.Write(out);
}

bool SenderReport::Parse(const CommonHeader& header) {
  rtc::ByteReader in(header.payload);
  sender_ssrc = in.ReadU32();
  info = {in.ReadU64(), in.ReadU32(), in.ReadU32(), in.ReadU32()};
  return ReadBlocks(in, header.count_or_fmt);
}

void SenderReport::WritePayload(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  out.WriteU64(info.ntp_time);
  out.WriteU32(info.rtp_timestamp);
  out.WriteU32(info.packet_count);
  out.WriteU32(info.octet_count);
  WriteBlocks(out);
}

bool ReceiverReport::Parse(const CommonHeader& header) {
  rtc::ByteReader in(header.payload);
  sender_ssrc = in.ReadU32();
  return ReadBlocks(in, header.count_or_fmt);
}

void ReceiverReport::WritePayload(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  WriteBlocks(out);
}

bool Sdes::AddCName(uint32_t ssrc, std::string cname) {
  if (chunks_.size() == kMaxCount) {
    RQSE_LOG(LS_WARNING) << "Max SDES chunks reached.";
    return false;
  }
  chunks_.push_back({ssrc, std::move(cname)});
  return true;
}

bool Sdes::Parse(const CommonHeader& header) {
  if (header.payload.size() % 4 != 0) {
    RQSE_LOG(LS_WARNING) << "Invalid payload size " << header.payload.size()
                         << " bytes for a valid Sdes packet. Size should be multiple of 4 bytes";
  }
  rtc::ByteReader in(header.payload);
  std::vector<Chunk> chunks;
  for (int i = 0; i < header.count_or_fmt; ++i) {
    const size_t chunk_number = chunks.size() + 1;
    if (in.remaining() < kMinChunkLength) {
      RQSE_LOG(LS_WARNING) << "Not enough space left for chunk #" << chunk_number;
      return false;
    }
    const uint32_t ssrc = in.ReadU32();
    std::optional<std::string> cname;
    if (!ReadSdesItems(in, chunk_number, cname)) return false;
    if (cname) {
      chunks.push_back({ssrc, std::move(*cname)});
    } else {
      RQSE_LOG(LS_WARNING) << "CNAME not found for ssrc " << ssrc;
    }
  }
  chunks_ = std::move(chunks);
  return true;
}

size_t Sdes::BlockLength() const {
  size_t length = kHeaderLength;
  for (const Chunk& chunk : chunks_) length += 4 + CnameItemsLength(chunk.cname);
  return length;
}

void Sdes::WritePayload(rtc::FixedByteWriter& out) const {
  for (const auto& [ssrc, cname] : chunks_) {
    out.WriteU32(ssrc);
    out.WriteU8(kCnameItem);
    out.WriteU8(cname.size());
    out.WriteString(cname);
    out.WriteZeros(CnameItemsLength(cname) - 2 - cname.size());
  }
}

bool Bye::AssignCsrcs(std::span<const uint32_t> csrcs) {
  if (csrcs.size() >= kMaxCount) {
    RQSE_LOG(LS_WARNING) << "Too many CSRCs for Bye packet.";
    return false;
  }
  csrcs_.assign(csrcs.begin(), csrcs.end());
  return true;
}

bool Bye::Parse(const CommonHeader& header) {
  rtc::ByteReader in(header.payload);
  rtc::ByteReader sources = in.ReadBlock(4 * size_t{header.count_or_fmt});
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Packet is too small to contain CSRCs it promise to have.";
    return false;
  }
  const size_t reason_length = in.empty() ? 0 : in.ReadU8();
  reason = in.ReadString(reason_length);
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Invalid reason length: " << reason_length;
    return false;
  }
  sender_ssrc = sources.ReadU32();
  csrcs_.clear();
  while (!sources.empty()) csrcs_.push_back(sources.ReadU32());
  return true;
}

size_t Bye::BlockLength() const {
  const size_t reason_length = reason.empty() ? 0 : RoundUpToMultipleOf4(1 + reason.size());
  return kHeaderLength + 4 * (1 + csrcs_.size()) + reason_length;
}

void Bye::WritePayload(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  for (const uint32_t csrc : csrcs_) out.WriteU32(csrc);
  if (reason.empty()) return;
  out.WriteU8(reason.size());
  out.WriteString(reason);
  out.WriteZeros(out.remaining());
}

void App::WritePayload(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  out.WriteU32(name);
  out.WriteBytes(data_);
}

}  // namespace rtqos::rtcp
