#include "realtime/signaling/track_translation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "base/bit_buffer.h"
#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

using skein::FecTransport;
using skein::kSdpRateUnit;
using skein::RedConfig;
using skein::SdpAudioCodec;
using skein::SdpVideoCodec;
using skein::TransConfig;
using Payloads = std::vector<TrackSsrcInfo::Payload>;

// Payload types.
constexpr uint8_t kG722Pt = 9;
constexpr uint8_t kDescribedAudioPt = 88;  // The codec is in the codec info.
constexpr uint8_t kVideoRedPt = 98;
constexpr uint8_t kLiveAudioPt = 99;
constexpr uint8_t kLiveVideoPt = 100;
constexpr uint8_t kVideoFecPt = 101;
constexpr uint8_t kOpusFullBandPt = 111;
constexpr uint8_t kAudioRedPt = 127;
constexpr uint8_t kRtcVideoPt = 127;

constexpr std::string_view kLargeCameraLabel = "cygnet_video_camera_large";
constexpr int kAssumedSampleRate = 16000;

struct FixedAudioFormat {
  uint8_t pt;
  Codec codec;
  int sample_rate;
  int channels;
};
constexpr FixedAudioFormat kFixedAudioFormats[] = {
    {0, Codec::kPcmu, 8000, 1},
    {8, Codec::kPcma, 8000, 1},
    {kG722Pt, Codec::kG722, 8000, 1},
    {96, Codec::kOpus, 16000, 1},
    {kOpusFullBandPt, Codec::kOpus, 48000, 1},
    {112, Codec::kOpus, 8000, 1},
    {115, Codec::kOpus, 48000, 2},
};

constexpr std::pair<Codec, SdpAudioCodec> kAudioCodecs[] = {{Codec::kAac, SdpAudioCodec::kAac},
                                                            {Codec::kOpus, SdpAudioCodec::kOpus},
                                                            {Codec::kG722, SdpAudioCodec::kG722}};

// Whether the payload type alone says what the audio is.
bool HasFixedFormats(StreamMode mode, const skein::MiniSdp& sdp) {
  return mode == StreamMode::kRtc && sdp.header.sdp_version <= 1;
}

SdpAudioCodec GetAudioCodecType(Codec codec) {
  for (const auto& [own, wire] : kAudioCodecs) {
    if (own == codec) return wire;
  }
  NETSDK_LOG(kError, "invalid netsdk audio codec=%d", static_cast<int>(codec));
  return SdpAudioCodec::kNone;
}

Codec GetAudioCodecType(SdpAudioCodec codec) {
  for (const auto& [own, wire] : kAudioCodecs) {
    if (wire == codec) return own;
  }
  NETSDK_LOG(kError, "invalid skein audio codec=%d", static_cast<int>(codec));
  return Codec::kNone;
}

SdpVideoCodec GetVideoCodecType(Codec codec, bool scc) {
  if (codec == Codec::kH265) return SdpVideoCodec::kH265;
  if (codec == Codec::kH264) return scc ? SdpVideoCodec::kH264Scc : SdpVideoCodec::kH264;
  NETSDK_LOG(kError, "invalid netsdk video codec=%d", static_cast<int>(codec));
  return SdpVideoCodec::kNone;
}

Codec GetVideoCodecType(SdpVideoCodec codec) {
  if (codec == SdpVideoCodec::kH265) return Codec::kH265;
  if (codec == SdpVideoCodec::kH264 || codec == SdpVideoCodec::kH264Scc) return Codec::kH264;
  NETSDK_LOG(kError, "invalid skein video codec=%d", static_cast<int>(codec));
  return Codec::kNone;
}

uint8_t FixedAudioPayloadType(const AudioTrackParam& track) {
  for (const FixedAudioFormat& format : kFixedAudioFormats) {
    if (format.codec != track.codec) continue;
    // Only Opus has several types, and only at 48 kHz do they differ by channels.
    const bool same_channels = format.sample_rate != 48000 || format.channels == track.channels;
    if (track.codec != Codec::kOpus || (format.sample_rate == track.sample_rate && same_channels)) {
      return format.pt;
    }
  }
  return 0;
}

Payloads DefaultAudioPayloads(StreamMode mode, const AudioTrackParam& track, bool fixed_formats) {
  uint8_t pt = track.codec == Codec::kG722 ? kG722Pt : kLiveAudioPt;
  if (mode == StreamMode::kRtc)
    pt = fixed_formats ? FixedAudioPayloadType(track) : kDescribedAudioPt;
  if (mode == StreamMode::kWend && track.codec == Codec::kAac) return {{PayloadKind::kAudio, pt}};
  return {{PayloadKind::kAudio, pt}, {PayloadKind::kRed, kAudioRedPt}};
}

Payloads DefaultVideoPayloads(StreamMode mode, const VideoTrackParam& track) {
  if (mode == StreamMode::kWend) {
    return {
        {PayloadKind::kVideo, track.track_label == kLargeCameraLabel ? kRtcVideoPt : kLiveVideoPt}};
  }
  return {{PayloadKind::kVideo, kRtcVideoPt},
          {PayloadKind::kFec, kVideoFecPt},
          {PayloadKind::kRed, kVideoRedPt}};
}

constexpr TransConfig OfferedFeatures(bool fec, bool red) {
  return {.direction = TransConfig::kBothDirections, .nack = true, .fec = fec, .red = red};
}

skein::SdpRates OfferedRates(const TrackParam& track) {
  return {.max_rate = static_cast<uint16_t>(track.bitrate_bps / kSdpRateUnit)};
}

void Introduce(const TrackParam& track, skein::MiniSdpTrack& out) {
  out.present = true;
  out.active = track.active;
  out.msid = track.track_label;
  if (!track.ssrc_infos.empty()) out.ssrc = track.ssrc_infos.front().ssrc;
}

struct AacFormat {
  int profile;
  int sample_rate;
  int channels;
};

std::optional<AacFormat> ParseAudioSpecificConfig(std::span<const uint8_t> config) {
  static constexpr std::array<uint32_t, 15> kSampleRates = {
      96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  rtc::BitReader bits(config);
  uint32_t object_type = 0, rate_index = 0, rate = 0, channel_config = 0;
  if (!bits.ReadBits(&object_type, 5) || !bits.ReadBits(&rate_index, 4)) return std::nullopt;
  if (rate_index < kSampleRates.size()) {
    rate = kSampleRates[rate_index];
  } else if (!bits.ReadBits(&rate, 24) || rate == 0) {
    return std::nullopt;
  }
  if (!bits.ReadBits(&channel_config, 4)) return std::nullopt;
  return AacFormat{static_cast<int>(object_type) - 1, static_cast<int>(rate),
                   channel_config == 1 ? 1 : 2};
}

void ReadDescribedFormat(const skein::AudioCodecInfo& info, AudioTrackParam& track) {
  track.codec = GetAudioCodecType(info.codec);
  track.sample_rate = static_cast<int>(info.sample_rate);
  track.channels = info.channels;
  if (track.codec != Codec::kAac) return;

  const AacFormat assumed = {.profile = 1,
                             .sample_rate = track.sample_rate != 0 ? track.sample_rate : 48000,
                             .channels = std::max(track.channels, 1)};
  const AacFormat format = ParseAudioSpecificConfig(track.aac_config).value_or(assumed);
  track.aac_profile = format.profile;
  track.sample_rate = format.sample_rate;
  track.channels = format.channels;
}

void ReadFixedFormat(uint8_t pt, AudioTrackParam& track) {
  const auto* format = std::ranges::find(kFixedAudioFormats, pt, &FixedAudioFormat::pt);
  if (format == std::end(kFixedAudioFormats)) return;
  track.codec = format->codec;
  track.sample_rate = format->sample_rate;
  track.channels = format->channels;
}

// A reader keeps these fields only while their feature is on.
bool HasRed(const skein::MiniSdpTrack& track) {
  return track.red && track.red->type == RedConfig::kSupportedType;
}
bool HasFec(const skein::MiniSdpTrack& track) {
  return track.fec_transport && track.fec_transport->type == FecTransport::kSupportedType;
}

AudioTrackParam ReadAudioTrack(const skein::MiniSdpAudioTrack& in, bool fixed_formats,
                               std::string_view tag) {
  AudioTrackParam track;
  track.track_label = in.msid;
  if (in.aac_config.size() <= kMaxAacConfigBytes) track.aac_config = in.aac_config;
  Payloads payloads = {{PayloadKind::kAudio, in.pt}};
  if (HasRed(in)) payloads.push_back({PayloadKind::kRed, in.red->pt});
  track.ssrc_infos.push_back({in.ssrc, std::move(payloads)});

  fixed_formats ? ReadFixedFormat(in.pt, track) : ReadDescribedFormat(in.format(), track);
  if (in.abps) {
    track.bitrate_bps = in.abps->max_rate * kSdpRateUnit;
  } else {
    NETSDK_LOG_TAG(kWarn, tag, "audio has no rateinfo, track=%s, ssrc=%u", in.msid.c_str(),
                   in.ssrc);
  }
  return track;
}

VideoTrackParam ReadVideoTrack(const skein::MiniSdpVideoTrack& in, std::string_view tag) {
  VideoTrackParam track;
  track.track_label = in.msid;
  track.codec = GetVideoCodecType(in.codec);
  track.scc = in.codec == SdpVideoCodec::kH264Scc;
  track.ltr = in.ltr != 0;
  track.rcc = in.rcc;
  track.sps = in.sps;
  track.pps = in.pps;
  track.vps = in.vps;

  Payloads payloads = {{PayloadKind::kVideo, in.pt}};
  if (HasFec(in)) payloads.push_back({PayloadKind::kFec, in.fec_transport->pt});
  if (HasRed(in)) {
    payloads.push_back({PayloadKind::kRed, in.red->pt});
    NETSDK_LOG_TAG(kInfo, tag, "video red, pt=%u", in.red->pt);
  }
  track.ssrc_infos.push_back({in.ssrc, std::move(payloads)});

  if (in.msid_info) {
    const auto& [priority, type, rates] = *in.msid_info;
    NETSDK_LOG_TAG(
        kInfo, tag,
        "video track, msid info: priority=%u, type=%u, max_rate=%u, min_rate=%u, avg_rate=%u",
        priority, type, rates.max_rate, rates.min_rate, rates.avg_rate);
    track.bitrate_bps = rates.max_rate * kSdpRateUnit;
  }
  return track;
}

template <typename Track>
std::span<const Track> FirstTracks(const std::vector<Track>& tracks) {
  return std::span(tracks).first(std::min(tracks.size(), kMaxTracks));
}

bool IsInUse(const char* media, const skein::MiniSdpTrack& track, std::string_view tag) {
  if (track.present && track.active) return true;
  NETSDK_LOG_TAG(kInfo, tag, "skip %s track lable=%s, enable=%d, active=%d", media,
                 track.msid.c_str(), track.present, track.active);
  return false;
}

}  // namespace

void RtcpAppAddAudioConfig(StreamMode mode, AudioTrackParam& track, skein::MiniSdp& sdp) {
  skein::MiniSdpAudioTrack& out = sdp.audio_tracks.emplace_back();
  Introduce(track, out);
  if (track.ssrc_infos.empty()) {
    NETSDK_LOG(kError, "empty audio track, msid=%s", track.track_label.c_str());
    out.trans_config = OfferedFeatures(/*fec=*/false, /*red=*/true);
    return;
  }

  const bool fixed_formats = HasFixedFormats(mode, sdp);
  Payloads& payloads = track.ssrc_infos.front().payload;
  payloads = DefaultAudioPayloads(mode, track, fixed_formats);
  for (const auto& [kind, pt] : payloads) {
    NETSDK_LOG(kInfo, "audio config, pt type=%d, value=%d", static_cast<int>(kind), pt);
    if (kind == PayloadKind::kAudio) out.pt = pt;
    if (kind == PayloadKind::kRed) out.red = {RedConfig::kSupportedType, pt};
  }

  const int channels = fixed_formats && out.pt == kOpusFullBandPt ? 2 : std::max(track.channels, 1);
  const int sample_rate = track.sample_rate != 0 ? track.sample_rate : kAssumedSampleRate;
  out.codec_info = {GetAudioCodecType(track.codec), static_cast<uint32_t>(sample_rate),
                    static_cast<uint8_t>(channels)};
  out.opus_config = {track.opus_inband_fec, track.opus_dtx};
  out.aac_config = track.aac_config;
  out.trans_config = OfferedFeatures(/*fec=*/false, out.red.has_value());
  out.abps = OfferedRates(track);
}

void RtcpAppAddVideoConfig(StreamMode mode, VideoTrackParam& track, skein::MiniSdp& sdp) {
  skein::MiniSdpVideoTrack& out = sdp.video_tracks.emplace_back();
  Introduce(track, out);
  out.ltr = track.ltr;
  out.rcc = track.rcc;
  if (track.ssrc_infos.empty()) {
    out.trans_config = OfferedFeatures(/*fec=*/true, /*red=*/true);
    return;
  }

  out.codec = GetVideoCodecType(track.codec, track.scc);
  Payloads& payloads = track.ssrc_infos.front().payload;
  payloads = DefaultVideoPayloads(mode, track);
  int fec_position = -1;
  int red_position = -1;
  for (int i = 0; i < std::ssize(payloads); ++i) {
    const auto [kind, pt] = payloads[i];
    NETSDK_LOG(kInfo, "video config, pt type=%d, value=%d", static_cast<int>(kind), pt);
    if (kind == PayloadKind::kVideo) out.pt = pt;
    if (kind == PayloadKind::kFec) fec_position = i;
    if (kind == PayloadKind::kRed) red_position = i;
  }
  NETSDK_LOG(kInfo, "video config, rs fec pos=%d, red pos=%d, bps=%u", fec_position, red_position,
             track.bitrate_bps);

  const bool is_protected = fec_position >= 0 && red_position >= 0;
  if (is_protected) {
    out.fec_algorithms.push_back(static_cast<uint8_t>(skein::FecAlgorithm::kReedSolomon));
    out.fec_transport = {FecTransport::kSupportedType, payloads[fec_position].payload_type,
                         out.ssrc, out.ssrc};
    out.red = {RedConfig::kSupportedType, payloads[red_position].payload_type};
  }
  out.trans_config = OfferedFeatures(is_protected, is_protected);
  out.msid_info = {.rates = OfferedRates(track)};
}

void ParseSdpToStreamParam(const skein::MiniSdp& sdp, StreamParam& param, std::string_view tag) {
  const bool fixed_formats = HasFixedFormats(param.stream_mode, sdp);
  for (const skein::MiniSdpAudioTrack& track : FirstTracks(sdp.audio_tracks)) {
    if (!IsInUse("audio", track, tag)) continue;
    param.audio_tracks.push_back(ReadAudioTrack(track, fixed_formats, tag));
  }
  for (const skein::MiniSdpVideoTrack& track : FirstTracks(sdp.video_tracks)) {
    if (IsInUse("video", track, tag)) param.video_tracks.push_back(ReadVideoTrack(track, tag));
  }
  param.PrintWithTitle("Siganling build stream param with sdp", tag);
}

}  // namespace zorvnet
