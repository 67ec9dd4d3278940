#include <algorithm>
#include <utility>

#include "base/string_format.h"
#include "realtime/signaling/wire/mini_sdp.h"

namespace zorvnet::skein {
namespace {

using rtc::StringPrintf;

// What is printed for a feature that is on although its field is missing.
struct Placeholders {
  FecTransport fec;
  RedConfig red;
};
constexpr Placeholders kAudioPlaceholders = {{2, 98, 333, 334}, {1, 96}};
constexpr Placeholders kVideoPlaceholders = {{2, 96, 666, 667}, {1, 98}};

std::string IdentityText(const MiniSdpTrack& track) {
  return StringPrintf("active:%d, pt:%d, ssrc:%u, msid:%s", track.active, track.pt, track.ssrc,
                      track.msid.c_str());
}

std::string TransConfigText(const TransConfig& config) {
  return StringPrintf(", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d red:%d",
                      config.direction, config.nack, config.rtx, config.fec, config.red);
}

std::string FecText(const Bytes& algorithms, const FecTransport& fec) {
  constexpr std::pair<FecAlgorithm, const char*> kNames[] = {{FecAlgorithm::kXor, "xor, "},
                                                             {FecAlgorithm::kReedSolomon, "rs, "},
                                                             {FecAlgorithm::kZorv, "zorv, "}};
  std::string text = ". FEC: { Alg: ";
  for (const auto& [algorithm, name] : kNames) {
    if (std::ranges::count(algorithms, static_cast<uint8_t>(algorithm)) > 0) text += name;
  }
  return text + StringPrintf("Trans: type:%d, pt:%d, prime_ssrc:%u, fec_ssrc:%u }", fec.type,
                             fec.pt, fec.prime_ssrc, fec.fec_ssrc);
}

std::string ProtectionText(const MiniSdpTrack& track, const Placeholders& placeholders) {
  std::string text;
  if (track.features().rtx) {
    const RtxConfig rtx = track.rtx.value_or(RtxConfig{});
    text += StringPrintf(", RTX: { pt:%d apt:%d ssrc:%u }", rtx.pt, rtx.apt, rtx.ssrc);
  }
  if (track.features().fec) {
    text += FecText(track.fec_algorithms, track.fec_transport.value_or(placeholders.fec));
  }
  if (track.features().red) {
    const RedConfig red = track.red.value_or(placeholders.red);
    text += StringPrintf(", RED: { type:%d pt:%d }", red.type, red.pt);
  }
  return text;
}

std::string AudioCodecText(const MiniSdpAudioTrack& track) {
  const SdpAudioCodec codec = track.format().codec;
  if (codec == SdpAudioCodec::kOpus) {
    const OpusConfig opus = track.opus_config.value_or(OpusConfig{});
    return StringPrintf(", codec:opus, opus_config: use_inband_fec:%d use_dtx:%d", opus.inband_fec,
                        opus.dtx);
  }
  const char* name = "aac";
  if (codec == SdpAudioCodec::kG722) name = "g722";
  if (codec == SdpAudioCodec::kPcma) name = "PCMA";
  return StringPrintf(", codec:%s, aac_config len:%zu", name, track.aac_config.size());
}

std::string AudioText(const MiniSdpAudioTrack& track) {
  std::string text = IdentityText(track);
  text += StringPrintf(", sample_rate:%u, channle:%d", track.format().sample_rate,
                       track.format().channels);
  text += AudioCodecText(track) + TransConfigText(track.features()) + " }";
  text += ProtectionText(track, kAudioPlaceholders);
  if (track.abps) {
    text += StringPrintf(", abps:{ max:%d min:%d avg:%d}", track.abps->max_rate,
                         track.abps->min_rate, track.abps->avg_rate);
  }
  return text;
}

const char* VideoCodecName(SdpVideoCodec codec) {
  switch (codec) {
    case SdpVideoCodec::kH264:
      return "H264";
    case SdpVideoCodec::kH265:
      return "H265";
    case SdpVideoCodec::kH264Scc:
      return "H264_SCC";
    default:
      return "UNKNOWN";
  }
}

std::string VideoText(const MiniSdpVideoTrack& track) {
  std::string text = IdentityText(track) + ", codec: " + VideoCodecName(track.codec);
  text += TransConfigText(track.features()) + "}";
  text += ProtectionText(track, kVideoPlaceholders) + "} ";
  text += StringPrintf(", sps_size:%zu, pps_size:%zu, vps_size:%zu, ltr:%d, ", track.sps.size(),
                       track.pps.size(), track.vps.size(), track.ltr);
  for (const auto& [msid, info] : track.correlative_msids) {
    text += StringPrintf(" Correlative Msid: { %s, priority: %d, type: %d, max_rate %d },",
                         msid.c_str(), info.priority, info.type, info.rates.max_rate);
  }
  const MsidInfo info = track.msid_info.value_or(MsidInfo{});
  return text + StringPrintf(" msid_info : { priority: %d, type: %d, max_rate: %d } ",
                             info.priority, info.type, info.rates.max_rate);
}

}  // namespace

std::string ToString(const MiniSdp& sdp) {
  std::string text = StringPrintf("mini_sdp:{ sdp_version:%d rtp_ext: { num:%zu ",
                                  sdp.header.sdp_version, sdp.header.rtp_ext.size());
  for (const auto& [type, id] : sdp.header.rtp_ext) text += StringPrintf(" |%d:%d|", type, id);
  text += " } ";
  for (size_t i = 0; i < sdp.audio_tracks.size(); ++i) {
    text += StringPrintf("AUDIO[%zu]: { %s} ", i, AudioText(sdp.audio_tracks[i]).c_str());
  }
  for (size_t i = 0; i < sdp.video_tracks.size(); ++i) {
    text += StringPrintf("VIDEO[%zu]: { %s} ", i, VideoText(sdp.video_tracks[i]).c_str());
  }
  return text + "} ";
}

}  // namespace zorvnet::skein
