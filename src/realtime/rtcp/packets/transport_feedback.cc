/*
 * Builds, parses and writes transport-wide feedback: packet statuses packed into two-byte chunks,
 * then one arrival delta per received packet. AddPacket() and ReadStatuses() fill the same
 * members, so a parsed packet can be extended and written again. The newest statuses wait in a
 * PendingChunk until its encoding is settled, while older ones are already encoded. size_bytes_ is
 * kept up to date along the way and counts the pending chunk too. The base fields must be set
 * before packets are added, because the deltas start from the base time.
 */
#include "realtime/rtcp/packets/transport_feedback.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/trace.h"
#include "realtime/common/rqse_log.h"
#include "realtime/common/sequence_number.h"
#include "realtime/common/transport.h"

namespace rtqos::rtcp {
namespace {

constexpr uint8_t kNotReceived = 0;
constexpr uint8_t kSmallDelta = 1;
constexpr uint8_t kLargeDelta = 2;

constexpr size_t kChunkLength = 2;
constexpr uint16_t kVectorBit = 0x8000;
constexpr uint16_t kTwoBitSymbolsBit = 0x4000;
constexpr size_t kVectorBits = 14;
constexpr int kRunSymbolShift = 13;
constexpr size_t kMaxRunLength = 0x1fff;

// Two SSRCs (8 bytes), the fixed fields (8) and one chunk (2).
constexpr size_t kMinPayloadLength = 18;
constexpr size_t kMaxPacketLength = 4 << 16;  // What the RTCP length field can say.

// A delta of 0 to 255 ticks takes one byte; a negative one, or 256 and more, takes two.
uint8_t SymbolOfDelta(int64_t ticks) {
  return std::in_range<uint8_t>(ticks) ? kSmallDelta : kLargeDelta;
}

}  // namespace

// Seven statuses fit in whatever mix, fourteen if none is a large delta, and more only as a run of
// one value.
bool TransportFeedback::PendingChunk::Fits(Symbol symbol) const {
  return count_ < kTwoBitCapacity ||
         (count_ < kOneBitCapacity && symbol != kLargeDelta && !has_large_) ||
         (count_ < kMaxRunLength && all_same_ && symbol == symbols_[0]);
}

void TransportFeedback::PendingChunk::Push(Symbol symbol) {
  // Statuses past the fourteenth are just counted: Fits() lets them in only when they equal the
  // first.
  if (count_ < symbols_.size()) symbols_[count_] = symbol;
  ++count_;
  all_same_ = all_same_ && symbol == symbols_[0];
  has_large_ = has_large_ || symbol == kLargeDelta;
}

uint16_t TransportFeedback::PendingChunk::TakeChunk() {
  const PendingChunk full = std::exchange(*this, {});
  if (full.all_same_ || full.count_ == kOneBitCapacity) return full.EncodeTail();
  // With ten mixed small and lost statuses and a large one waiting, seven leave as a two-bit
  // vector and three stay. At most six can stay, so the waiting status then fits.
  for (size_t i = kTwoBitCapacity; i < full.count_; ++i) Push(full.symbols_[i]);
  return full.EncodeVector(2, kTwoBitCapacity);
}

uint16_t TransportFeedback::PendingChunk::EncodeTail() const {
  // Three small deltas give 1 << 13 | 3, which is 0x2003.
  if (all_same_) return symbols_[0] << kRunSymbolShift | count_;
  return EncodeVector(count_ > kTwoBitCapacity ? 1 : 2, count_);
}

uint16_t TransportFeedback::PendingChunk::EncodeVector(size_t symbol_bits, size_t count) const {
  uint16_t chunk = kVectorBit | (symbol_bits == 2 ? kTwoBitSymbolsBit : 0);
  // The first status takes the highest bits: small, lost, small at two bits each gives 0xd100.
  for (size_t i = 0; i < count; ++i) chunk |= symbols_[i] << (kVectorBits - symbol_bits * (i + 1));
  return chunk;
}

// The last chunk may have room for more statuses than the packet covers, so max_count cuts off the
// surplus.
void TransportFeedback::PendingChunk::Load(uint16_t chunk, size_t max_count) {
  all_same_ = !(chunk & kVectorBit);
  if (all_same_) {
    symbols_.fill(chunk >> kRunSymbolShift);
    count_ = std::min(max_count, chunk & kMaxRunLength);
    has_large_ = symbols_[0] >= kLargeDelta;
    return;
  }
  has_large_ = chunk & kTwoBitSymbolsBit;
  const size_t symbol_bits = has_large_ ? 2 : 1;
  count_ = std::min(max_count, kVectorBits / symbol_bits);
  for (size_t i = 0; i < count_; ++i) {
    symbols_[i] = chunk >> (kVectorBits - symbol_bits * (i + 1)) & ((1 << symbol_bits) - 1);
  }
}

void TransportFeedback::PendingChunk::ExpandInto(std::vector<Symbol>& symbols) const {
  if (all_same_) {
    symbols.insert(symbols.end(), count_, symbols_[0]);
  } else {
    symbols.insert(symbols.end(), symbols_.begin(), symbols_.begin() + count_);
  }
}

void TransportFeedback::SetBaseFields(uint16_t base_sequence, int64_t reference_time_us) {
  base_sequence_ = base_sequence;
  // Rounds down to 64 ms: 130000 us becomes 2 ticks, and a packet arriving at that very time gets
  // a delta of 2000 us.
  base_time_ticks_ = static_cast<int32_t>(reference_time_us % kTimeWrapPeriodUs / kBaseTickUs);
  last_arrival_us_ = BaseTimeUs();
}

bool TransportFeedback::AddPacket(uint16_t sequence_number, int64_t arrival_us) {
  int64_t delta_us = (arrival_us - last_arrival_us_) % kTimeWrapPeriodUs;
  // The stored time is wrapped, so a step back of 1 ms can show up as a whole period less 1 ms; it
  // becomes -1000 us here.
  if (delta_us > kTimeWrapPeriodUs / 2) delta_us -= kTimeWrapPeriodUs;
  // Rounds to the nearest tick, halves away from zero: 375 us gives 2 and -375 us gives -2.
  const int64_t ticks =
      (delta_us + (delta_us < 0 ? -kDeltaTickUs : kDeltaTickUs) / 2) / kDeltaTickUs;
  if (!std::in_range<int16_t>(ticks)) {
    RQSE_LOG(LS_WARNING) << "Delta value too large ( >= 2^16 ticks )";
    return false;
  }

  uint16_t next = base_sequence_ + status_count_;
  // Comparing with the number before `next` lets `next` itself through, and so the base number as
  // the first packet.
  if (!IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(next - 1))) return false;
  for (; next != sequence_number; ++next) {
    if (!AddStatus(kNotReceived)) return false;
  }

  const Symbol symbol = SymbolOfDelta(ticks);
  if (!AddStatus(symbol)) return false;
  AddDelta(sequence_number, static_cast<int16_t>(ticks));
  size_bytes_ += symbol;
  return true;
}

bool TransportFeedback::AddStatus(Symbol symbol) {
  if (status_count_ == std::numeric_limits<uint16_t>::max()) return false;
  const bool fits = pending_chunk_.Fits(symbol);
  const size_t growth = pending_chunk_.empty() || !fits ? kChunkLength : 0;
  if (size_bytes_ + growth + symbol > kMaxPacketLength) return false;
  if (!fits) encoded_chunks_.push_back(pending_chunk_.TakeChunk());
  size_bytes_ += growth;
  pending_chunk_.Push(symbol);
  ++status_count_;
  return true;
}

void TransportFeedback::AddDelta(uint16_t sequence_number, int16_t ticks) {
  received_packets_.push_back({sequence_number, ticks});
  // Advances by the rounded delta, not the true one, so rounding errors do not add up: arrivals
  // 300, 600 and 900 us after the base give 1, 1 and 2 ticks.
  last_arrival_us_ += ticks * kDeltaTickUs;
}

void TransportFeedback::ClearStatuses() {
  status_count_ = 0;
  // Needs the base time in place, so Parse() reads it before calling this.
  last_arrival_us_ = BaseTimeUs();
  received_packets_.clear();
  encoded_chunks_.clear();
  pending_chunk_ = {};
  size_bytes_ = kFixedLength;
}

bool TransportFeedback::Parse(const CommonHeader& header) {
  const rtc::TraceScope trace(kTraceCategory, "TransportFeedback::Parse");
  if (header.payload.size() < kMinPayloadLength) {
    RQSE_LOG(LS_WARNING) << "Buffer too small (" << header.payload.size()
                         << " bytes) to fit a FeedbackPacket. Minimum size = " << kMinPayloadLength;
    return false;
  }
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  base_sequence_ = in.ReadU16();
  const uint16_t count = in.ReadU16();
  base_time_ticks_ = in.ReadI24();
  feedback_count_ = in.ReadU8();
  ClearStatuses();
  if (count == 0) {
    RQSE_LOG(LS_WARNING) << "Empty feedback messages not allowed.";
    return false;
  }
  if (ReadStatuses(in, count)) return true;
  // Leaves no half-read statuses behind; Create() then refuses the packet.
  ClearStatuses();
  return false;
}

// `count` must not be zero, as the last chunk is popped after the loop.
bool TransportFeedback::ReadStatuses(rtc::ByteReader& in, uint16_t count) {
  std::vector<Symbol> symbols;
  symbols.reserve(count);
  while (in.ok() && symbols.size() < count) {
    encoded_chunks_.push_back(in.ReadU16());
    pending_chunk_.Load(encoded_chunks_.back(), count - symbols.size());
    pending_chunk_.ExpandInto(symbols);
  }
  encoded_chunks_.pop_back();  // It lives on as the pending chunk.

  size_bytes_ = kHeaderLength + in.position();
  for (size_t i = 0; in.ok() && i < symbols.size(); ++i) {
    const uint16_t sequence_number = base_sequence_ + i;
    if (symbols[i] == kNotReceived) continue;
    if (symbols[i] > kLargeDelta) {
      RQSE_LOG(LS_WARNING) << "Invalid delta_size for seq_no " << sequence_number;
      return false;
    }
    const int16_t ticks = symbols[i] == kSmallDelta ? in.ReadU8() : in.ReadI16();
    AddDelta(sequence_number, ticks);
    size_bytes_ += symbols[i];
  }
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Buffer overflow while parsing packet.";
    return false;
  }
  status_count_ = count;
  return true;
}

size_t TransportFeedback::BlockLength() const { return RoundUpToMultipleOf4(size_bytes_); }

bool TransportFeedback::Create(std::span<uint8_t> buffer, size_t& index,
                               PacketReadyCallback& callback) const {
  return status_count_ > 0 && SinglePacket::Create(buffer, index, callback);
}

void TransportFeedback::WriteFci(rtc::FixedByteWriter& out) const {
  out.WriteU16(base_sequence_);
  out.WriteU16(status_count_);
  out.WriteU24(static_cast<uint32_t>(base_time_ticks_));
  out.WriteU8(feedback_count_);

  // A peer may spend two bytes on a small delta, so the statuses decide the width, not the value.
  std::vector<Symbol> symbols;
  symbols.reserve(status_count_);
  // Decoding what was just written recovers the statuses, which are not stored on their own.
  const auto write_chunk = [&](uint16_t chunk) {
    out.WriteU16(chunk);
    PendingChunk decoded;
    decoded.Load(chunk, status_count_ - symbols.size());
    decoded.ExpandInto(symbols);
  };
  std::ranges::for_each(encoded_chunks_, write_chunk);
  write_chunk(pending_chunk_.EncodeTail());

  auto packet = received_packets_.begin();
  for (const Symbol symbol : symbols) {
    // The iterator moves on only for received packets, so the list must hold one entry for each
    // non-zero status.
    if (symbol == kSmallDelta) out.WriteU8(static_cast<uint8_t>(packet++->delta_ticks));
    if (symbol == kLargeDelta) out.WriteU16(static_cast<uint16_t>(packet++->delta_ticks));
  }
  out.WriteZeros(BlockLength() - size_bytes_);
}

}  // namespace rtqos::rtcp
