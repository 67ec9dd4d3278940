/*
 * Plays the receiving end of RTP streams. OnPacket splits datagrams into RTCP, which feeds the
 * round trip and the sender report times, and RTP, which Insert sorts by number within each SSRC,
 * HandOn releases in order and Assemble joins into frames. Process, called with the current time,
 * gives up old gaps and sends what is due: NACKs, reports, key frame requests and transport
 * feedback. Time enters only through the now_us arguments, so the caller's clock drives
 * everything. Between calls, each number from a stream's next to its highest is either in waiting
 * or in gaps, and next itself is never in waiting.
 */
#include "support/rtp_receiver_peer.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nexo::test {
namespace {

using Bytes = RtpReceiverPeer::Bytes;
using Media = RtpReceiverPeer::Media;
using View = std::span<const uint8_t>;

constexpr int kSenderReport = 200, kReceiverReport = 201, kBye = 203;
constexpr int kTransportLayerFeedback = 205, kPayloadFeedback = 206, kExtendedReport = 207;
constexpr int kLastRtcpType = kExtendedReport;
constexpr int kReferenceTimeBlock = 4, kDelaySinceReferenceTimeBlock = 5;
constexpr int kNackFormat = 1, kPliFormat = 1, kTransportWideFormat = 15;
constexpr int kH264Sei = 6, kH264Sps = 7, kH264Delimiter = 9, kStapA = 24, kFuA = 28;
constexpr int kHevcVps = 32, kHevcFu = 49;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// Streams are numbered from 0, so one first seen below this has lost its beginning.
constexpr int kStartOfStream = 256;
constexpr size_t kMaxNackItems = 250;
constexpr int64_t kMaxStatusesInFeedback = 350;
constexpr int64_t kTickUs = 250;
constexpr int64_t kReferenceTickUs = 64'000;

// Takes bytes off the front of a view. Running out yields nothing, and is remembered.
struct Input {
  // After one failed Take, rest stays empty and ok stays false, so loops that run until rest is
  // empty end on cut-off input too.
  View Take(size_t count) {
    ok = ok && count <= rest.size();
    const View taken = ok ? rest.first(count) : View();
    rest = ok ? rest.subspan(count) : View();
    return taken;
  }
  // Big-endian. Yields 0 when too few bytes are left, so callers that must tell this from a real 0
  // check ok.
  uint32_t Number(size_t bytes) {
    uint32_t number = 0;
    for (const uint8_t byte : Take(bytes)) number = number << 8 | byte;
    return number;
  }

  View rest;
  bool ok = true;
};

// Writes the low `bytes` bytes of the number, highest first. Higher bits are dropped, which cuts
// unwrapped sequence numbers back to their field, and negative numbers come out in two's
// complement.
void Put(Bytes& out, int bytes, int64_t number) {
  while (bytes-- > 0) out.push_back(static_cast<uint8_t>(number >> 8 * bytes));
}

void Append(Bytes& out, View bytes) { std::ranges::copy(bytes, std::back_inserter(out)); }

// Extends a 16-bit number to the 64-bit one closest to `near`, so that counting goes on past the
// wrap: 2 near 65534 gives a difference of 4 in 16 bits, hence 65538.
int64_t Unwrap(uint16_t number, int64_t near) { return near + static_cast<int16_t>(number - near); }

// Our times, as the 64-bit NTP format counts them and in its middle 32 bits.
uint64_t NtpTime(int64_t us) {
  // Seconds in the upper half, the fraction in units of 1/2^32 s in the lower: 1,500,000 us gives
  // 0x1'8000'0000, and 0x18000 in the compact form.
  return static_cast<uint64_t>(us / 1'000'000) << 32 | ((us % 1'000'000) << 32) / 1'000'000;
}
uint32_t CompactNtp(int64_t us) { return static_cast<uint32_t>(NtpTime(us) >> 16); }

// The next time is counted from this call, not from the time that was due, so a late call is not
// followed by a burst. An interval of 0 switches the action off.
bool IsDue(int64_t& next_us, int interval_ms, int64_t now_us) {
  if (interval_ms == 0 || now_us < next_us) return false;
  next_us = now_us + interval_ms * 1000;
  return true;
}

// RFC 6184.
void DepacketizeH264(View payload, Bytes& frame) {
  Input in{payload};
  const uint8_t header = in.Number(1);
  if ((header & 0x1f) == kStapA) {
    // An aggregate: each unit stands behind its 16-bit size and gets a start code of its own.
    while (!in.rest.empty()) {
      Append(frame, kStartCode);
      Append(frame, in.Take(in.Number(2)));
    }
    return;
  }
  if ((header & 0x1f) != kFuA) {
    Append(frame, kStartCode);
    frame.push_back(header);
  } else if (const uint8_t fu = in.Number(1); fu & 0x80) {
    Append(frame, kStartCode);
    frame.push_back((header & 0xe0) | (fu & 0x1f));
  }
  Append(frame, in.rest);
}

// RFC 7798, without aggregation.
void DepacketizeHevc(View payload, Bytes& frame) {
  Input in{payload};
  const uint32_t header = in.Number(2);
  if ((header >> 9 & 0x3f) != kHevcFu) {
    Append(frame, kStartCode);
    Put(frame, 2, header);
  } else if (const uint8_t fu = in.Number(1); fu & 0x80) {
    Append(frame, kStartCode);
    // Keeps all of the two-byte header but the six type bits, which come from the fragment header:
    // 0x6201 with type 19 becomes 0x2601.
    Put(frame, 2, (header & 0x81ff) | (fu & 0x3f) << 9);
  }
  Append(frame, in.rest);
}

// Tells a key frame by its first unit. In H.264, delimiters and SEI units may come first and are
// stepped over by recursion; when no further start code follows, the view is empty and the answer
// is false.
bool StartsWithParameterSets(Media media, View frame) {
  Input in{frame};
  if (!std::ranges::equal(in.Take(4), kStartCode)) return false;
  if (media == Media::kHevc) return (in.Number(1) >> 1 & 0x3f) == kHevcVps;
  const int type = in.Number(1) & 0x1f;
  if (type != kH264Delimiter && type != kH264Sei) return type == kH264Sps;
  const auto next_unit = std::ranges::search(in.rest, kStartCode).begin();
  return StartsWithParameterSets(media, View(next_unit, in.rest.end()));
}

}  // namespace

void RtpReceiverPeer::OnPacket(View datagram, int64_t now_us) {
  const bool is_version_2 = datagram.size() >= 2 && datagram[0] >> 6 == 2;
  // An RTP packet with its marker set and a payload type from 72 to 79 has the same second byte,
  // so streams must not use those types.
  const bool is_rtcp = is_version_2 && datagram[1] >= kSenderReport && datagram[1] <= kLastRtcpType;
  if (!is_version_2 || !(is_rtcp ? OnRtcp(datagram, now_us) : OnRtp(datagram, now_us))) {
    ++stats_.malformed;
  }
}

bool RtpReceiverPeer::OnRtcp(View datagram, int64_t now_us) {
  Input in{datagram};
  while (!in.rest.empty()) {
    const int type = in.Number(2) & 0xff;
    // The length field counts 32-bit words after the first four bytes. A length beyond the
    // datagram clears in.ok, which ends the loop and makes the datagram count as malformed.
    Input body{in.Take(4 * in.Number(2))};
    if (type == kBye) ++stats_.byes;
    if (type == kExtendedReport) {
      body.Take(4);
      ReadDelaysSinceReferenceTime(body.rest, now_us);
    }
    if (type != kSenderReport) continue;
    const uint32_t ssrc = body.Number(4);
    // Read in a statement of its own because the operands of | have no fixed order of evaluation.
    const uint64_t seconds = body.Number(4);
    const uint64_t ntp_time = seconds << 32 | body.Number(4);
    const uint32_t rtp_timestamp = body.Number(4);
    sender_reports_[ssrc] = {static_cast<uint32_t>(ntp_time >> 16), now_us};
    ++stats_.sender_reports;
    if (options_.on_sender_report && body.ok) {
      options_.on_sender_report({ssrc, ntp_time, rtp_timestamp});
    }
  }
  return in.ok;
}

// A round trip is the time since a reference time of ours, less the delay the sender adds to it.
void RtpReceiverPeer::ReadDelaysSinceReferenceTime(View blocks, int64_t now_us) {
  for (Input in{blocks}; !in.rest.empty() && in.ok;) {
    const int type = in.Number(1);
    in.Take(1);
    Input block{in.Take(4 * in.Number(2))};
    if (type != kDelaySinceReferenceTimeBlock) continue;
    while (block.rest.size() >= 12) {
      const uint32_t ssrc = block.Number(4);
      const uint32_t reference = block.Number(4);
      const uint32_t delay = block.Number(4);
      if (ssrc != options_.ssrc || reference == 0) continue;
      // Unsigned arithmetic in 1/65536 s, correct across the wrap. With now at 0x50000, the
      // reference at 0x40000 and a delay of 0xc000, the trip is 0x4000, or 250,000 us.
      const uint32_t round_trip = CompactNtp(now_us) - reference - delay;
      if (round_trip >= 0x8000'0000u) continue;  // Before the reference time: not ours.
      const int64_t sample_us = (int64_t{round_trip} * 1'000'000) >> 16;
      int64_t& smoothed_us = stats_.round_trip_us;
      // 0 stands for no sample yet, so the first one is taken whole. Later ones weigh an eighth:
      // 80,000 followed by 160,000 gives 90,000.
      smoothed_us = smoothed_us == 0 ? sample_us : (7 * smoothed_us + sample_us) / 8;
    }
  }
}

std::optional<RtpReceiverPeer::RtpView> RtpReceiverPeer::ReadRtp(View datagram) {
  Input in{datagram};
  const uint8_t flags = in.Number(1);
  const uint8_t marker_and_type = in.Number(1);
  // Braced initializers are evaluated left to right, so the fields take their bytes in the order
  // of the header.
  RtpView rtp{.marker = marker_and_type >= 0x80,
              .payload_type = static_cast<uint8_t>(marker_and_type & 0x7f),
              .sequence_number = static_cast<uint16_t>(in.Number(2)),
              .timestamp = in.Number(4),
              .ssrc = in.Number(4)};
  in.Take(4 * (flags & 0x0f));
  if (flags & 0x10) {
    // Only extensions with one-byte element headers are accepted, the sole form ReadExtensions can
    // walk.
    if (in.Number(2) != 0xbede) return std::nullopt;
    rtp.extensions = in.Take(4 * in.Number(2));
  }
  // The last byte gives the padding's length, itself included. OnPacket has checked that the
  // datagram is not empty.
  const size_t padding = flags & 0x20 ? datagram.back() : 0;
  if (!in.ok || flags >> 6 != 2 || padding > in.rest.size()) return std::nullopt;
  rtp.payload = in.rest.first(in.rest.size() - padding);
  return rtp;
}

bool RtpReceiverPeer::OnRtp(View datagram, int64_t now_us) {
  const std::optional<RtpView> rtp = ReadRtp(datagram);
  if (!rtp) return false;
  ++stats_.rtp_packets;
  stats_.rtp_bytes += datagram.size();
  // Comes before the padding test so that packets of padding alone are acknowledged in the
  // transport feedback as well.
  ReadExtensions(rtp->extensions, rtp->ssrc, now_us);
  // A packet of nothing but padding is set aside before its number is looked at: it shares the
  // number of the media packet that follows it, and no sender keeps it to be sent again.
  if (rtp->payload.empty()) {
    ++stats_.padding_packets;
    return true;
  }
  Insert(rtp->ssrc, rtp->sequence_number,
         {.marker = rtp->marker,
          .payload_type = rtp->payload_type,
          .timestamp = rtp->timestamp,
          .payload = {rtp->payload.begin(), rtp->payload.end()}},
         now_us);
  return true;
}

void RtpReceiverPeer::ReadExtensions(View block, uint32_t ssrc, int64_t now_us) {
  for (Input in{block}; !in.rest.empty();) {
    const int header = in.Number(1);
    // A zero byte is filler between elements and has no length or value.
    if (header == 0) continue;
    Input value{in.Take(1 + (header & 0x0f))};
    if (header >> 4 != options_.transport_sequence_id || options_.feedback_interval_ms == 0)
      continue;
    const uint16_t number = value.Number(2);
    // The first number seen anchors the unwrapping of all later ones, across all streams, since
    // they share one transport numbering.
    if (!next_unreported_) next_unreported_ = number;
    unreported_arrivals_us_.emplace(Unwrap(number, *next_unreported_), now_us);
    feedback_ssrc_ = ssrc;
  }
}

void RtpReceiverPeer::Insert(uint32_t ssrc, uint16_t sequence_number, Packet packet,
                             int64_t now_us) {
  const auto [it, is_new] = streams_.try_emplace(ssrc);
  Stream& stream = it->second;
  if (is_new) {
    const auto media = options_.payload_types.find(packet.payload_type);
    if (media != options_.payload_types.end()) stream.media = media->second;
    // A stream first seen at number 3 starts at 0, so the loop below notes 0 to 2 as gaps and they
    // are asked for. One first seen at 256 or above starts where it is.
    stream.next = sequence_number < kStartOfStream ? 0 : sequence_number;
    stream.highest = stream.next - 1;
  }
  const int64_t number = Unwrap(sequence_number, stream.highest);
  // A number below next was handed on or given up already, so a packet that arrives after its gap
  // was abandoned counts as a duplicate too.
  if (number < stream.next || !stream.waiting.emplace(number, std::move(packet)).second) {
    ++stats_.duplicates;
    return;
  }
  if (const auto gap = stream.gaps.find(number); gap != stream.gaps.end()) {
    ++stats_.recovered_packets;
    stats_.longest_recovery_us =
        std::max(stats_.longest_recovery_us, now_us - gap->second.noticed_us);
    stream.gaps.erase(gap);
  }
  while (stream.highest < number) {
    // Both times are now, so the next SendNack asks for the number at once. The arriving number
    // gets an entry as well, which is erased after the loop.
    stream.gaps[++stream.highest] = {now_us, now_us};
    ++stream.expected_in_interval;
    stream.skipped_in_interval += stream.highest != number;
  }
  stream.gaps.erase(number);
  HandOn(ssrc, stream, now_us);
}

void RtpReceiverPeer::HandOn(uint32_t ssrc, Stream& stream, int64_t now_us) {
  // Extracting a number that is not waiting yields an empty node, which ends the loop at the first
  // gap.
  while (const auto node = stream.waiting.extract(stream.next)) {
    ++stream.next;
    Assemble(ssrc, stream, node.mapped(), now_us);
  }
}

void RtpReceiverPeer::Assemble(uint32_t ssrc, Stream& stream, const Packet& packet,
                               int64_t now_us) {
  const bool is_video = stream.media != Media::kAudio;
  if (is_video) {
    // A picture whose marked end never came is over once the next one begins.
    if (stream.picture && *stream.picture != packet.timestamp) DropPicture(stream);
    if (!stream.picture) {
      stream.picture = packet.timestamp;
      ++stats_.pictures;
    }
  }
  // Units are collected even when the picture lacks a packet; the whole frame is thrown away at
  // its marker.
  if (stream.media == Media::kH264) DepacketizeH264(packet.payload, stream.frame);
  if (stream.media == Media::kHevc) DepacketizeHevc(packet.payload, stream.frame);
  if (is_video && !packet.marker) return;

  if (is_video) {
    stream.picture.reset();
    // needs_key_frame was set when the gap was given up, so the pictures after this one are held
    // back as well.
    if (std::exchange(stream.picture_lacks_a_packet, false)) {
      ++stats_.incomplete_pictures;
      stream.frame.clear();
      return;
    }
  }
  Bytes data = is_video ? std::exchange(stream.frame, {}) : packet.payload;
  const bool key = is_video && StartsWithParameterSets(stream.media, data);
  if (stream.needs_key_frame && !key) {
    ++stats_.pictures_behind_a_loss;
    return;
  }
  stream.needs_key_frame = false;
  ++stats_.frames;
  if (options_.on_frame) {
    options_.on_frame(
        {stream.media, ssrc, packet.payload_type, packet.timestamp, key, std::move(data), now_us});
  }
}

void RtpReceiverPeer::Process(int64_t now_us) {
  // Asked once ahead of the loop because IsDue moves the due time: asked per stream, only the
  // first would report.
  const bool report = IsDue(next_report_us_, options_.report_interval_ms, now_us);
  for (auto& [ssrc, stream] : streams_) {
    // Goes before SendNack so that numbers just given up are not asked for again.
    GiveUpGaps(ssrc, stream, now_us - options_.give_up_ms * int64_t{1000}, now_us);
    SendNack(ssrc, stream, now_us);
    if (report) SendReport(ssrc, stream, now_us);
    // Repeated with each report until a key frame gets through.
    if (report && stream.needs_key_frame) SendPli(ssrc);
  }
  if (report && !streams_.empty()) SendReferenceTime(now_us);
  if (IsDue(next_feedback_us_, options_.feedback_interval_ms, now_us)) {
    while (!unreported_arrivals_us_.empty()) SendTransportFeedback();
  }
}

void RtpReceiverPeer::Flush(int64_t now_us) {
  for (auto& [ssrc, stream] : streams_) {
    // The limit is exclusive, so now_us + 1 takes in gaps noticed at this very moment. Giving up
    // gaps first releases the waiting packets, which may still complete pictures.
    GiveUpGaps(ssrc, stream, now_us + 1, now_us);
    if (stream.picture) DropPicture(stream);
  }
}

void RtpReceiverPeer::DropPicture(Stream& stream) {
  ++stats_.incomplete_pictures;
  stream.frame.clear();
  stream.picture.reset();
  stream.picture_lacks_a_packet = false;
  stream.needs_key_frame = true;
}

void RtpReceiverPeer::GiveUpGaps(uint32_t ssrc, Stream& stream, int64_t noticed_before_us,
                                 int64_t now_us) {
  // Gaps are noted in rising order, so the lowest is the oldest and the loop can stop at the first
  // one that is young enough.
  while (!stream.gaps.empty() && stream.gaps.begin()->second.noticed_us < noticed_before_us) {
    // The lowest gap is always stream.next. HandOn at the end of each pass restores this by moving
    // next to the following gap or past the highest number.
    stream.gaps.erase(stream.next++);
    ++stream.abandoned;
    ++stats_.abandoned_packets;
    stream.frame.clear();
    // A packet lost between two pictures may have been the end of the one before or the start of
    // the next: the next is handed on only if it is a key frame.
    if (stream.picture) stream.picture_lacks_a_packet = true;
    stream.needs_key_frame = stream.media != Media::kAudio;
    HandOn(ssrc, stream, now_us);
  }
}

void RtpReceiverPeer::RequestKeyFrame() {
  for (const auto& [ssrc, stream] : streams_) {
    if (stream.media != Media::kAudio) SendPli(ssrc);
  }
}

int64_t RtpReceiverPeer::NackRepeatUs() const {
  // Leaves a resent packet time to arrive before it is asked for again: with an interval of 20 ms
  // and a round trip of 40 ms, 50 ms.
  return std::max(int64_t{options_.nack_interval_ms} * 1000, stats_.round_trip_us * 5 / 4);
}

void RtpReceiverPeer::SendNack(uint32_t ssrc, Stream& stream, int64_t now_us) {
  if (options_.nack_interval_ms == 0) return;
  std::vector<std::pair<int64_t, uint16_t>> items;  // A number, and a mask of the 16 behind it.
  for (auto& [number, gap] : stream.gaps) {
    // Gaps that do not fit keep their due time and are asked for in the next call.
    if (items.size() == kMaxNackItems) break;
    if (now_us < gap.next_nack_us) continue;
    gap.next_nack_us = now_us + NackRepeatUs();
    ++stats_.nacked_packets;
    if (!items.empty() && number - items.back().first <= 16) {
      // Bit 0 stands for the number right after the item's own. Gaps 10, 11, 14 and 30 give item
      // 10 with mask 0b1001, and a new item for 30, which is 20 away.
      items.back().second |= 1 << (number - items.back().first - 1);
    } else {
      items.emplace_back(number, 0);
    }
  }
  Bytes body;
  for (const auto& [number, mask] : items) Put(body, 4, number << 16 | mask);
  if (!body.empty()) Send(kNackFormat, kTransportLayerFeedback, ssrc, std::move(body));
}

void RtpReceiverPeer::SendReport(uint32_t ssrc, Stream& stream, int64_t now_us) {
  const int64_t expected = std::exchange(stream.expected_in_interval, 0);
  const int64_t skipped = std::exchange(stream.skipped_in_interval, 0);
  const SenderReport last = sender_reports_[ssrc];
  Bytes body;
  // Lost share in 1/256: 1 skipped of 4 gives 64. A packet that raises the highest number is
  // itself never skipped, so the result stays below 256. Packets recovered later still count here,
  // but not in the total that follows.
  Put(body, 1, expected == 0 ? 0 : 256 * skipped / expected);
  Put(body, 3, stream.abandoned + std::ssize(stream.gaps));
  Put(body, 4, stream.highest);
  Put(body, 4, 0);  // Jitter is not measured.
  Put(body, 4, last.compact_ntp);
  // The time since the last sender report in 1/65536 s, so half a second is 32768. A compact time
  // of 0 is taken as no report yet.
  Put(body, 4, last.compact_ntp == 0 ? 0 : ((now_us - last.arrival_us) << 16) / 1'000'000);
  Send(1, kReceiverReport, ssrc, std::move(body));
}

void RtpReceiverPeer::SendReferenceTime(int64_t now_us) {
  Bytes packet;
  Put(packet, 1, 0x80);
  Put(packet, 1, kExtendedReport);
  // Four words follow the first: our SSRC, the block header and the 8-byte time. Send does not fit
  // here, as it would add a media SSRC.
  Put(packet, 2, 4);
  Put(packet, 4, options_.ssrc);
  Put(packet, 1, kReferenceTimeBlock);
  Put(packet, 1, 0);
  Put(packet, 2, 2);
  Put(packet, 8, static_cast<int64_t>(NtpTime(now_us)));
  if (options_.send_rtcp) options_.send_rtcp(packet);
}

void RtpReceiverPeer::SendPli(uint32_t ssrc) {
  ++stats_.plis;
  Send(kPliFormat, kPayloadFeedback, ssrc, {});
}

// Uses two-bit status vectors only. A packet that turns up after it was reported lost is reported
// again in a message that ends before the first number not yet reported.
void RtpReceiverPeer::SendTransportFeedback() {
  auto& arrivals = unreported_arrivals_us_;
  const auto [first, first_us] = *arrivals.begin();
  // Such a packet was already passed over as lost in an earlier message.
  const bool is_late = first < *next_unreported_;
  const int64_t base =
      is_late ? first : std::max(*next_unreported_, first - kMaxStatusesInFeedback);
  // Rounded down, so the first delta is 0 to 255 ticks and always fits. Each call therefore takes
  // at least one arrival, which the loop in Process needs to end.
  const int64_t reference = first_us / kReferenceTickUs;

  std::vector<int> symbols;
  Bytes deltas;
  int64_t time_us = reference * kReferenceTickUs;
  for (; !arrivals.empty(); arrivals.erase(arrivals.begin())) {
    const auto [number, arrival_us] = *arrivals.begin();
    const int64_t ticks = (arrival_us - time_us) / kTickUs;
    if (number - base > kMaxStatusesInFeedback || !std::in_range<int16_t>(ticks)) break;
    // A late message covers consecutive numbers only, since a hole in it would report as lost
    // packets that may have been reported as received.
    if (is_late && (number >= *next_unreported_ || number != base + std::ssize(symbols))) break;
    // Fills the numbers missing before this one with 0, not received: base 100 and number 105 give
    // five zeros first.
    symbols.resize(number - base);
    symbols.push_back(std::in_range<uint8_t>(ticks) ? 1 : 2);
    // The symbol, 1 or 2, is also the size of its delta in bytes. Negative deltas, from packets
    // that overtook others, take two.
    Put(deltas, symbols.back(), ticks);
    // Advances by whole ticks, not to the arrival itself, so rounding errors do not add up over
    // the message.
    time_us += ticks * kTickUs;
  }
  if (!is_late) next_unreported_ = base + std::ssize(symbols);

  Bytes body;
  Put(body, 2, base);
  Put(body, 2, std::ssize(symbols));
  Put(body, 3, reference);
  Put(body, 1, feedback_count_++);
  for (size_t i = 0; i < symbols.size(); i += 7) {
    // Two leading ones mark a vector of two-bit symbols; seven symbols fill the 16 bits. Symbols
    // 1, 0, 2 give 0xd200, the unused places being zero.
    int chunk = 0b11;
    for (size_t j = i; j < i + 7; ++j) chunk = chunk << 2 | (j < symbols.size() ? symbols[j] : 0);
    Put(body, 2, chunk);
  }
  Append(body, deltas);
  Send(kTransportWideFormat, kTransportLayerFeedback, feedback_ssrc_, std::move(body));
}

// Pads the body with zeros to whole words. The length field leaves out the first word, hence 2 for
// the two SSRCs plus the body. In a receiver report, media_ssrc is the start of the report block.
void RtpReceiverPeer::Send(int count_or_format, int type, uint32_t media_ssrc, Bytes body) {
  body.resize((body.size() + 3) / 4 * 4);
  Bytes packet;
  Put(packet, 1, 0x80 | count_or_format);
  Put(packet, 1, type);
  Put(packet, 2, 2 + std::ssize(body) / 4);
  Put(packet, 4, options_.ssrc);
  Put(packet, 4, media_ssrc);
  Append(packet, body);
  if (options_.send_rtcp) options_.send_rtcp(packet);
}

}  // namespace nexo::test
