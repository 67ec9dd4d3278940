/*
 * Packs mini-SDP headers and tracks into nested tagged lists and reads them back. Small records
 * with a fixed layout have a Put and Get pair chosen by overload, which WriteField and ReadField
 * wrap into one optional item. Tracks are built in layers: identity and transport options are
 * shared by audio and video, with tags passed in, and the codec parts are added by the functions
 * for each type. Reading depends on order, because the transport switches and the codec must be
 * known before the items that hang on them.
 */
#include "realtime/signaling/wire/mini_sdp.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace zorvnet::skein {
namespace {

namespace sdp_tag {
enum : uint8_t { kHeader = 1, kAudio = 2, kVideo = 3 };
}
namespace header_tag {
enum : uint8_t { kVersion = 1, kRtpExt, kAttributes, kField4, kField5, kField6 };
}
namespace attribute_tag {
enum : uint8_t { kText = 1, kValue = 2, kFirstField = 3 };
}
namespace track_tag {
enum : uint8_t { kPt = 1, kMsid = 2, kSsrc = 3, kCodec = 4 };
}
namespace audio_tag {
// Tag numbers count within their own list, so 14 is the active flag in an audio track but the msid
// info in a video track. The transport tags below fill some of the gaps: 7 to 11 for audio, and 5
// to 7, 11 and 12 for video. Check them before adding a tag.
enum : uint8_t { kAacConfig = 5, kOpusConfig = 6, kAbps = 12, kActive = 14 };
}
namespace video_tag {
enum : uint8_t {
  kSps = 8,
  kPps = 9,
  kVps = 10,
  kCorrelativeMsid = 13,
  kMsidInfo = 14,
  kLtr = 15,
  kField16 = 16,
  kActive = 18,
  kRcc = 19,
};
}

// Audio and video tracks have the same transport options under different tags.
struct TransportTags {
  uint8_t config, fec_algorithms, fec_transport, rtx, red;
};
constexpr TransportTags kAudioTransport = {
    .config = 7, .fec_algorithms = 8, .fec_transport = 10, .rtx = 9, .red = 11};
constexpr TransportTags kVideoTransport = {
    .config = 5, .fec_algorithms = 6, .fec_transport = 11, .rtx = 7, .red = 12};

// Applied to field5 and field16 when writing only: a shorter value is left out of the list.
constexpr size_t kMinOpaqueFieldSize = 5;

// Switches take two bits each: written as 01, on when not 00.
constexpr uint8_t Switch(bool on, int shift) { return static_cast<uint8_t>(on << shift); }
// The shift binds tighter than the mask, so 0x10 with shift 4 becomes 1 and is on. The patterns 10
// and 11 count as on too, although Switch writes neither.
constexpr bool IsOn(uint8_t byte, int shift) { return (byte >> shift & 3) != 0; }

// The fixed layouts, each as a pair of Put and Get.
void Put(rtc::FixedByteWriter& out, const TransConfig& c) {
  // Direction takes the top two bits and loses anything above 3 in the cast. Direction 3 with nack
  // and rtx on and fec off gives 0xC0 + 0x10 + 0x04 = 0xD4. The red switch has a second byte to
  // itself, 0x40 when on.
  out.WriteU8(static_cast<uint8_t>(c.direction << 6 | Switch(c.nack, 4) | Switch(c.rtx, 2) |
                                   Switch(c.fec, 0)));
  out.WriteU8(Switch(c.red, 6));
}
void Get(rtc::ByteReader& in, TransConfig& c) {
  const uint8_t first = in.ReadU8();
  c = {static_cast<uint8_t>(first >> 6), IsOn(first, 4), IsOn(first, 2), IsOn(first, 0),
       IsOn(in.ReadU8(), 6)};
}

void Put(rtc::FixedByteWriter& out, const FecTransport& f) {
  out.WriteU8(f.type);
  out.WriteU8(f.pt);
  out.WriteU32(f.prime_ssrc);
  out.WriteU32(f.fec_ssrc);
}
void Get(rtc::ByteReader& in, FecTransport& f) {
  // Braces guarantee that the reads run from left to right, so they match the order of Put. The
  // arguments of an ordinary function call would not have that guarantee. The other Get functions
  // rely on this too.
  f = {in.ReadU8(), in.ReadU8(), in.ReadU32(), in.ReadU32()};
}

void Put(rtc::FixedByteWriter& out, const RtxConfig& r) {
  out.WriteU8(r.pt);
  out.WriteU8(r.apt);
  out.WriteU32(r.ssrc);
}
void Get(rtc::ByteReader& in, RtxConfig& r) { r = {in.ReadU8(), in.ReadU8(), in.ReadU32()}; }

void Put(rtc::FixedByteWriter& out, const RedConfig& r) {
  out.WriteU8(r.type);
  out.WriteU8(r.pt);
}
void Get(rtc::ByteReader& in, RedConfig& r) { r = {in.ReadU8(), in.ReadU8()}; }

void Put(rtc::FixedByteWriter& out, const AudioCodecInfo& i) {
  out.WriteU8(static_cast<uint8_t>(i.codec));
  out.WriteU32(i.sample_rate);
  out.WriteU8(i.channels);
}
void Get(rtc::ByteReader& in, AudioCodecInfo& i) {
  i = {static_cast<SdpAudioCodec>(in.ReadU8()), in.ReadU32(), in.ReadU8()};
}

void Put(rtc::FixedByteWriter& out, const OpusConfig& o) {
  out.WriteU8(Switch(o.inband_fec, 6) | Switch(o.dtx, 4));
}
void Get(rtc::ByteReader& in, OpusConfig& o) {
  const uint8_t byte = in.ReadU8();
  o = {IsOn(byte, 6), IsOn(byte, 4)};
}

void Put(rtc::FixedByteWriter& out, const SdpRates& r) {
  out.WriteU16(r.max_rate);
  out.WriteU16(r.min_rate);
  out.WriteU16(r.avg_rate);
}
void Get(rtc::ByteReader& in, SdpRates& r) { r = {in.ReadU16(), in.ReadU16(), in.ReadU16()}; }

void Put(rtc::FixedByteWriter& out, const MsidInfo& i) {
  // Priority is the high nibble and type the low one: priority 5 and type 3 give 0x53. The mask
  // keeps a type above 15 from spilling into the priority.
  out.WriteU8(static_cast<uint8_t>(i.priority << 4 | (i.type & 0x0F)));
  Put(out, i.rates);
}
void Get(rtc::ByteReader& in, MsidInfo& i) {
  const uint8_t nibbles = in.ReadU8();
  i.priority = nibbles >> 4;
  i.type = nibbles & 0x0F;
  Get(in, i.rates);
}

// The length prefix lets the reader find where the msid ends and the info starts: "ab" takes 2 + 2
// + 7 = 11 bytes. There is no matching Get, since this item repeats; ReadCorrelativeMsids does the
// reading.
void Put(rtc::FixedByteWriter& out, const CorrelativeMsid& c) {
  out.WriteU16(static_cast<uint16_t>(c.msid.size()));
  out.WriteString(c.msid);
  Put(out, c.info);
}

// No layout is larger than its record.
size_t SizeLimit(const auto& field) { return sizeof(field); }
size_t SizeLimit(const CorrelativeMsid& entry) { return sizeof(entry) + entry.msid.size(); }

template <typename Field>
void WriteField(TLVWriter& list, uint8_t tag, const std::optional<Field>& field) {
  if (!field) return;
  // This is an upper limit, not the length of the item: a TransConfig gets 5 bytes but fills 2,
  // and only the written part is sent.
  Bytes storage(SizeLimit(*field));
  rtc::FixedByteWriter out(storage);
  Put(out, *field);
  list.WriteBytes(tag, out.written());
}

template <typename Field>
void ReadField(const TLVReader& list, uint8_t tag, std::optional<Field>& field) {
  const Bytes bytes = list.ReadBytes(tag);
  rtc::ByteReader in(bytes);
  // The record is filled in place and dropped again if the bytes ran out, so callers never see one
  // that is half read. Bytes beyond the layout are not looked at.
  Get(in, field.emplace());
  if (!in.ok()) field.reset();
}

void WriteIdentity(TLVWriter& list, uint8_t active_tag, const MiniSdpTrack& track) {
  list.WriteBool(active_tag, track.active);
  list.WriteU8(track_tag::kPt, track.pt);
  list.WriteString(track_tag::kMsid, track.msid);
  list.WriteU32(track_tag::kSsrc, track.ssrc);
}

void ReadIdentity(const TLVReader& list, uint8_t active_tag, MiniSdpTrack& track) {
  // A track that has a list in the message counts as present, whatever items the list holds.
  track.present = true;
  list.ReadBool(active_tag, track.active);
  list.ReadU8(track_tag::kPt, track.pt);
  track.msid = list.ReadString(track_tag::kMsid);
  list.ReadU32(track_tag::kSsrc, track.ssrc);
}

void WriteTransport(TLVWriter& list, const TransportTags& tags, const MiniSdpTrack& track) {
  WriteField(list, tags.config, track.trans_config);
  // The switches in `trans_config` decide what follows. An rtx or red record that is set while its
  // switch is off, or while there is no `trans_config`, is not written.
  if (track.features().fec) {
    list.WriteBytes(tags.fec_algorithms, track.fec_algorithms);
    WriteField(list, tags.fec_transport, track.fec_transport);
  }
  if (track.features().rtx) WriteField(list, tags.rtx, track.rtx);
  if (track.features().red) WriteField(list, tags.red, track.red);
}

void ReadTransport(const TLVReader& list, const TransportTags& tags, MiniSdpTrack& track) {
  // Must come first, since features() looks at the field read here. If it is missing or cut to one
  // byte, all features are off and the options below are not read.
  ReadField(list, tags.config, track.trans_config);
  if (track.features().fec) {
    track.fec_algorithms = list.ReadBytes(tags.fec_algorithms);
    ReadField(list, tags.fec_transport, track.fec_transport);
  }
  if (track.features().rtx) ReadField(list, tags.rtx, track.rtx);
  if (track.features().red) ReadField(list, tags.red, track.red);
}

TLVWriter WriteAudioTrack(const MiniSdpAudioTrack& track) {
  TLVWriter list;
  WriteIdentity(list, audio_tag::kActive, track);
  WriteField(list, track_tag::kCodec, track.codec_info);
  WriteField(list, audio_tag::kAbps, track.abps);
  // The codec comes from `codec_info`; without that it is kNone, and neither config is sent even
  // if it is set.
  if (track.format().codec == SdpAudioCodec::kAac) {
    list.WriteBytes(audio_tag::kAacConfig, track.aac_config);
  } else if (track.format().codec == SdpAudioCodec::kOpus) {
    WriteField(list, audio_tag::kOpusConfig, track.opus_config);
  }
  WriteTransport(list, kAudioTransport, track);
  return list;
}

MiniSdpAudioTrack ReadAudioTrack(const TLVReader& list) {
  MiniSdpAudioTrack track;
  ReadIdentity(list, audio_tag::kActive, track);
  // Must precede the codec test below, which would otherwise see kNone and skip both configs.
  ReadField(list, track_tag::kCodec, track.codec_info);
  ReadField(list, audio_tag::kAbps, track.abps);
  if (track.format().codec == SdpAudioCodec::kAac) {
    track.aac_config = list.ReadBytes(audio_tag::kAacConfig);
  } else if (track.format().codec == SdpAudioCodec::kOpus) {
    ReadField(list, audio_tag::kOpusConfig, track.opus_config);
  }
  ReadTransport(list, kAudioTransport, track);
  return track;
}

TLVWriter WriteVideoTrack(const MiniSdpVideoTrack& track) {
  TLVWriter list;
  WriteIdentity(list, video_tag::kActive, track);
  // Under the same tag an audio track has a whole AudioCodecInfo record, while video has just this
  // one byte.
  list.WriteU8(track_tag::kCodec, static_cast<uint8_t>(track.codec));
  WriteTransport(list, kVideoTransport, track);
  // kH264Scc is not included, so its parameter sets are not written. ReadVideoTrack takes sps and
  // pps whatever the codec is.
  if (track.codec == SdpVideoCodec::kH264 || track.codec == SdpVideoCodec::kH265) {
    list.WriteBytes(video_tag::kSps, track.sps);
    list.WriteBytes(video_tag::kPps, track.pps);
  }
  if (track.codec == SdpVideoCodec::kH265) list.WriteBytes(video_tag::kVps, track.vps);
  for (const CorrelativeMsid& entry : track.correlative_msids) {
    // Each entry becomes an item of its own under the same tag. The optional is there only because
    // WriteField expects one.
    WriteField(list, video_tag::kCorrelativeMsid, std::optional(entry));
  }
  WriteField(list, video_tag::kMsidInfo, track.msid_info);
  if (track.field16.size() >= kMinOpaqueFieldSize) {
    list.WriteBytes(video_tag::kField16, track.field16);
  }
  list.WriteU8(video_tag::kLtr, track.ltr);
  list.WriteBool(video_tag::kRcc, track.rcc);
  return list;
}

std::vector<CorrelativeMsid> ReadCorrelativeMsids(const TLVReader& list) {
  std::vector<CorrelativeMsid> entries;
  for (const std::string& value : list.ReadStrings(video_tag::kCorrelativeMsid)) {
    rtc::ByteReader in(rtc::AsBytes(value));
    CorrelativeMsid entry;
    entry.msid = in.ReadString(in.ReadU16());
    Get(in, entry.info);
    // An entry that is cut short is skipped without giving up the ones after it.
    if (in.ok()) entries.push_back(std::move(entry));
  }
  return entries;
}

MiniSdpVideoTrack ReadVideoTrack(const TLVReader& list) {
  MiniSdpVideoTrack track;
  ReadIdentity(list, video_tag::kActive, track);
  // Without a codec item the track keeps its default, kH264. This has to be settled before the vps
  // test below.
  if (uint8_t codec = 0; list.ReadU8(track_tag::kCodec, codec)) {
    track.codec = static_cast<SdpVideoCodec>(codec);
  }
  ReadTransport(list, kVideoTransport, track);
  track.sps = list.ReadBytes(video_tag::kSps);
  track.pps = list.ReadBytes(video_tag::kPps);
  if (track.codec == SdpVideoCodec::kH265) track.vps = list.ReadBytes(video_tag::kVps);
  track.correlative_msids = ReadCorrelativeMsids(list);
  ReadField(list, video_tag::kMsidInfo, track.msid_info);
  list.ReadU8(video_tag::kLtr, track.ltr);
  list.ReadBool(video_tag::kRcc, track.rcc);
  return track;
}

}  // namespace

void MiniSdpHeader::AddExtension(uint8_t type, uint8_t id) {
  // The first id given for a type stands: adding type 3 with id 7 after type 3 with id 5 leaves 5.
  // Only this method checks for duplicates; ReadMiniSdpHeader keeps pairs as they arrive.
  if (std::ranges::find(rtp_ext, type, &Extension::type) == rtp_ext.end()) {
    rtp_ext.push_back({type, id});
  }
}

TLVWriter WriteMiniSdpHeader(const MiniSdpHeader& header) {
  Bytes pairs;
  // The pairs are laid end to end without a count: {1, 3} and {5, 7} become 1 3 5 7.
  for (const auto& [type, id] : header.rtp_ext) {
    pairs.push_back(type);
    pairs.push_back(id);
  }

  TLVWriter attributes;
  attributes.WriteString(attribute_tag::kText, header.attributes.text);
  attributes.WriteU8(attribute_tag::kValue, header.attributes.value);
  uint8_t tag = attribute_tag::kFirstField;
  // The tag follows from the position, so the four fields have tags 3 to 6. It advances for an
  // empty field too, which keeps the later ones in place.
  for (const Bytes& field : header.attributes.fields) attributes.WriteBytes(tag++, field);

  TLVWriter list;
  list.WriteU8(header_tag::kVersion, header.sdp_version);
  list.WriteBytes(header_tag::kRtpExt, pairs);
  list.WriteList(header_tag::kAttributes, attributes);
  list.WriteBytes(header_tag::kField4, header.field4);
  if (header.field5.size() >= kMinOpaqueFieldSize) {
    list.WriteBytes(header_tag::kField5, header.field5);
  }
  list.WriteU8(header_tag::kField6, header.field6);
  return list;
}

MiniSdpHeader ReadMiniSdpHeader(const TLVReader& list) {
  MiniSdpHeader header;
  // An empty list means no header. WriteCommon checks this flag, so a header that was read as
  // absent is not sent on.
  header.present = !list.empty();
  list.ReadU8(header_tag::kVersion, header.sdp_version);

  const Bytes pairs = list.ReadBytes(header_tag::kRtpExt);
  // Stops when less than a pair is left, so 5 bytes give two pairs and the odd byte is ignored.
  for (rtc::ByteReader in(pairs); in.remaining() >= 2;) {
    header.rtp_ext.push_back({in.ReadU8(), in.ReadU8()});
  }

  const TLVReader attributes = list.ReadList(header_tag::kAttributes);
  header.attributes.text = attributes.ReadString(attribute_tag::kText);
  attributes.ReadU8(attribute_tag::kValue, header.attributes.value);
  uint8_t tag = attribute_tag::kFirstField;
  for (Bytes& field : header.attributes.fields) field = attributes.ReadBytes(tag++);

  header.field4 = list.ReadBytes(header_tag::kField4);
  header.field5 = list.ReadBytes(header_tag::kField5);
  list.ReadU8(header_tag::kField6, header.field6);
  return header;
}

// Leaves out `sdp.header`, and skips tracks that are not present, so a track's place in the list
// can differ from its index in the vector.
TLVWriter WriteMiniSdpTracks(const MiniSdp& sdp) {
  TLVWriter list;
  for (const MiniSdpAudioTrack& track : sdp.audio_tracks) {
    if (track.present) list.WriteList(sdp_tag::kAudio, WriteAudioTrack(track));
  }
  for (const MiniSdpVideoTrack& track : sdp.video_tracks) {
    if (track.present) list.WriteList(sdp_tag::kVideo, WriteVideoTrack(track));
  }
  return list;
}

// Unlike the list that WriteMiniSdpTracks makes, the one read here may have the header next to the
// tracks. Order is kept within audio and within video, but not between the two.
MiniSdp ReadMiniSdp(const TLVReader& list) {
  MiniSdp sdp;
  sdp.header = ReadMiniSdpHeader(list.ReadList(sdp_tag::kHeader));
  for (const TLVReader& track : list.ReadLists(sdp_tag::kAudio)) {
    sdp.audio_tracks.push_back(ReadAudioTrack(track));
  }
  for (const TLVReader& track : list.ReadLists(sdp_tag::kVideo)) {
    sdp.video_tracks.push_back(ReadVideoTrack(track));
  }
  return sdp;
}

}  // namespace zorvnet::skein
