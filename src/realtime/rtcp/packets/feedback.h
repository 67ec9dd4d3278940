// The standard feedback messages: RFC 4585, RFC 5104, RFC 6051 and the REMB draft.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "realtime/rtcp/packets/rtcp_packet.h"

namespace rtqos::rtcp {

// Generic NACK. A long list is written as several packets, an empty one as none.
class Nack : public Rtpfb<1> {
 public:
  // In ascending order.
  void AssignIds(std::span<const uint16_t> ids);
  void AssignIdsWithExtra(std::span<const uint16_t> ids, uint16_t extra);
  const std::vector<uint16_t>& ids() const { return ids_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset + kItemLength * fci_items_.size(); }
  bool Create(std::span<uint8_t> buffer, size_t& index,
              PacketReadyCallback& callback) const override;

 private:
  static constexpr size_t kItemLength = 4;

  struct Item {
    uint16_t pid;
    uint16_t blp;  // Bit i stands for pid + 1 + i.
  };

  void PackItems();
  void UnpackItems();

  std::vector<Item> fci_items_;
  std::vector<uint16_t> ids_;
};

// A temporary maximum media bitrate.
struct TmmbItem {
  static constexpr size_t kLength = 8;

  bool Parse(rtc::ByteReader& in);
  void Write(rtc::FixedByteWriter& out) const;
  bool operator==(const TmmbItem&) const = default;

  uint32_t ssrc = 0;
  uint64_t bitrate_bps = 0;
  uint16_t overhead = 0;  // Bytes for each packet; 9 bits.
};

// The format that a request and its notification share.
template <uint8_t kFormat>
class TmmbMessage : public Rtpfb<kFormat> {
 public:
  void AddItem(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& items() const { return items_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override {
    return Feedback::kFciOffset + TmmbItem::kLength * items_.size();
  }

 private:
  void WriteFci(rtc::FixedByteWriter& out) const override {
    for (const TmmbItem& item : items_) item.Write(out);
  }

  std::vector<TmmbItem> items_;
};

using Tmmbr = TmmbMessage<3>;
using Tmmbn = TmmbMessage<4>;

class RapidResyncRequest : public Rtpfb<5> {
 public:
  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset; }
};

// Picture loss indication.
class Pli : public Psfb<1> {
 public:
  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset; }
};

// Reference picture selection indication. The low 48 bits of the picture id are written.
class Rpsi : public Psfb<3> {
 public:
  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset + 8; }

  uint8_t payload_type = 0;
  uint64_t picture_id = 0;

 private:
  void WriteFci(rtc::FixedByteWriter& out) const override;
};

// Full intra request.
class Fir : public Psfb<4> {
 public:
  struct Entry {
    uint32_t ssrc;
    uint8_t sequence_number;
  };

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset + kEntryLength * entries.size(); }

  std::vector<Entry> entries;

 private:
  static constexpr size_t kEntryLength = 8;

  void WriteFci(rtc::FixedByteWriter& out) const override;
};

// The receiver's estimate of the maximum bitrate.
class Remb : public Psfb<15> {
 public:
  // At most 255.
  bool AssignSsrcs(std::span<const uint32_t> ssrcs);
  const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override { return kFciOffset + 8 + 4 * ssrcs_.size(); }

  uint64_t bitrate_bps = 0;

 private:
  void WriteFci(rtc::FixedByteWriter& out) const override;

  std::vector<uint32_t> ssrcs_;
};

}  // namespace rtqos::rtcp
