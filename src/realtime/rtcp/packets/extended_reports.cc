/*
 * Turns RTCP extended reports into fields and back. Parse() walks the blocks by their length
 * fields and hands each body to ReadBlock(), which fills the same members that the Assign methods
 * set. WritePayload() then puts out whichever members are filled, in a fixed order. BlockLength()
 * has to count exactly the words that WritePayload() writes, so a change to a block's layout
 * concerns ReadBlock() and both of these.
 */
#include "realtime/rtcp/packets/extended_reports.h"

#include <utility>

#include "realtime/common/rqse_log.h"

namespace rtqos::rtcp {
namespace {

enum BlockType : uint8_t { kRrtr = 4, kDlrr = 5, kVoipMetric = 7, kTargetBitrate = 42 };

constexpr size_t kWord = 4;
constexpr size_t kRrtrWords = 2;
constexpr size_t kDlrrItemWords = 3;
constexpr size_t kVoipMetricWords = 8;

// `words` leaves out this header, itself one word: an RRTR block takes 12 bytes on the wire and
// states a length of 2.
void WriteBlockHeader(BlockType type, size_t words, rtc::FixedByteWriter& out) {
  out.WriteU8(type);
  out.WriteU8(0);
  out.WriteU16(words);
}

}  // namespace

void ExtendedReports::AssignRrtr(uint64_t ntp_time) {
  if (rrtr_) RQSE_LOG(LS_WARNING) << "Rrtr already set, overwriting.";
  rrtr_ = ntp_time;
}

void ExtendedReports::AssignVoipMetric(const VoipMetricBlock& block) {
  if (voip_metric_) RQSE_LOG(LS_WARNING) << "Voip metric already set, overwriting.";
  voip_metric_ = block;
}

void ExtendedReports::AssignTargetBitrate(TargetBitrate targets) {
  if (target_bitrate_) RQSE_LOG(LS_WARNING) << "TargetBitrate already set, overwriting.";
  target_bitrate_ = std::move(targets);
}

// Starts from an empty object, so nothing of an earlier packet survives. When a block overruns the
// packet, those read before it stay set, so the fields mean something only after a return of true.
bool ExtendedReports::Parse(const CommonHeader& header) {
  *this = {};
  rtc::ByteReader in(header.payload);
  sender_ssrc = in.ReadU32();
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Packet is too small to be an ExtendedReports packet.";
    return false;
  }
  while (in.remaining() >= kWord) {
    const uint8_t type = in.ReadU8();
    in.Skip(1);
    // The body is cut out by its stated length, so a block that ReadBlock() rejects does not shift
    // where the next one starts.
    const rtc::ByteReader body = in.ReadBlock(kWord * in.ReadU16());
    if (!in.ok()) {
      RQSE_LOG(LS_WARNING) << "Report block in extended report packet is too big.";
      return false;
    }
    ReadBlock(type, body);
  }
  return true;
}

void ExtendedReports::ReadBlock(uint8_t type, rtc::ByteReader body) {
  const size_t words = body.remaining() / kWord;
  switch (type) {
    case kRrtr:
      if (words != kRrtrWords) {
        RQSE_LOG(LS_WARNING) << "Incorrect rrtr block size " << words << " Should be "
                             << kRrtrWords;
      } else if (rrtr_) {
        RQSE_LOG(LS_WARNING) << "Two rrtr blocks found in same Extended Report packet";
      } else {
        rrtr_ = body.ReadU64();
      }
      break;
    case kDlrr:
      // A DLRR block without items leaves the list empty, so a later one is still taken.
      if (!dlrr_.empty()) {
        RQSE_LOG(LS_WARNING) << "Two Dlrr blocks found in same Extended Report packet";
      } else if (words % kDlrrItemWords != 0) {
        RQSE_LOG(LS_WARNING) << "Invalid size for dlrr block.";
      } else {
        while (!body.empty()) dlrr_.push_back({body.ReadU32(), body.ReadU32(), body.ReadU32()});
      }
      break;
    case kVoipMetric:
      if (words != kVoipMetricWords) {
        RQSE_LOG(LS_WARNING) << "Incorrect voip metric block size " << words << " Should be "
                             << kVoipMetricWords;
      } else if (voip_metric_) {
        RQSE_LOG(LS_WARNING) << "Two Voip Metric blocks found in same Extended Report packet";
      } else {
        // The size check guarantees 32 bytes here: 4 of SSRC and the 28 of `metric`.
        voip_metric_ = {.ssrc = body.ReadU32()};
        for (uint8_t& byte : voip_metric_->metric) byte = body.ReadU8();
      }
      break;
    case kTargetBitrate:
      // One word per target: the bytes 21 00 01 f4 (hex) give spatial layer 2, temporal layer 1
      // and 500 kbit/s.
      for (LayerTarget& target : target_bitrate_.emplace(words)) {
        const uint8_t layers = body.ReadU8();
        target.spatial_layer = layers >> 4;
        target.temporal_layer = layers & 0x0f;
        target.bitrate_kbps = body.ReadU24();
      }
      break;
    default:
      RQSE_LOG(LS_WARNING) << "Unknown extended report block type " << +type;
  }
}

size_t ExtendedReports::BlockLength() const {
  // The first word is the sender's SSRC. With an RRTR and two DLRR items the sum is 1 + 3 + 7 = 11
  // words, 44 bytes after the common header.
  size_t words = 1;
  if (rrtr_) words += 1 + kRrtrWords;
  if (!dlrr_.empty()) words += 1 + kDlrrItemWords * dlrr_.size();
  if (voip_metric_) words += 1 + kVoipMetricWords;
  if (target_bitrate_) words += 1 + target_bitrate_->size();
  return kHeaderLength + kWord * words;
}

void ExtendedReports::WritePayload(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  if (rrtr_) {
    WriteBlockHeader(kRrtr, kRrtrWords, out);
    out.WriteU64(*rrtr_);
  }
  // The items share one block, because ReadBlock() ignores further DLRR blocks once it has items.
  if (!dlrr_.empty()) WriteBlockHeader(kDlrr, kDlrrItemWords * dlrr_.size(), out);
  for (const DlrrItem& item : dlrr_) {
    out.WriteU32(item.ssrc);
    out.WriteU32(item.last_rr);
    out.WriteU32(item.delay_since_last_rr);
  }
  if (voip_metric_) {
    WriteBlockHeader(kVoipMetric, kVoipMetricWords, out);
    out.WriteU32(voip_metric_->ssrc);
    out.WriteBytes(voip_metric_->metric);
  }
  if (target_bitrate_) {
    WriteBlockHeader(kTargetBitrate, target_bitrate_->size(), out);
    for (const LayerTarget& target : *target_bitrate_) {
      // A temporal layer above 15 would spill into the bits of the spatial layer.
      out.WriteU8(target.spatial_layer << 4 | target.temporal_layer);
      out.WriteU24(target.bitrate_kbps);
    }
  }
}

}  // namespace rtqos::rtcp
