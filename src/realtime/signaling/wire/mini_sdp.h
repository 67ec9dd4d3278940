#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "realtime/signaling/wire/tlv.h"

// The compact description of a stream's tracks that publish and subscribe messages carry in place
// of SDP text. An optional field is empty if it is not sent, or arrived shorter than its layout.
namespace zorvnet::skein {

enum class SdpAudioCodec : uint8_t { kNone = 0, kAac = 1, kOpus = 2, kG722 = 3, kPcma = 4 };
enum class SdpVideoCodec : uint8_t { kNone = 0, kH264 = 1, kH265 = 2, kH264Scc = 3 };
enum class FecAlgorithm : uint8_t { kXor = 1, kReedSolomon = 2, kZorv = 3 };

// Bitrates travel in units of this many bit/s.
inline constexpr uint32_t kSdpRateUnit = 1024;

struct TransConfig {
  static constexpr uint8_t kBothDirections = 3;

  uint8_t direction = 0;
  bool nack = false;
  bool rtx = false;
  bool fec = false;
  bool red = false;
};

struct FecTransport {
  static constexpr uint8_t kSupportedType = 2;

  uint8_t type = 0;
  uint8_t pt = 0;
  uint32_t prime_ssrc = 0;
  uint32_t fec_ssrc = 0;
};

struct RtxConfig {
  uint8_t pt = 0;
  uint8_t apt = 0;
  uint32_t ssrc = 0;
};

struct RedConfig {
  static constexpr uint8_t kSupportedType = 1;

  uint8_t type = 0;
  uint8_t pt = 0;
};

struct AudioCodecInfo {
  SdpAudioCodec codec = SdpAudioCodec::kNone;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
};

struct OpusConfig {
  bool inband_fec = false;
  bool dtx = false;
};

struct SdpRates {
  uint16_t max_rate = 0;
  uint16_t min_rate = 0;
  uint16_t avg_rate = 0;
};

struct MsidInfo {
  uint8_t priority = 0;  // 4 bits
  uint8_t type = 0;      // 4 bits
  SdpRates rates;
};

struct CorrelativeMsid {
  std::string msid;
  MsidInfo info;
};

struct MiniSdpTrack {
  // All features are off if the field is missing.
  TransConfig features() const { return trans_config.value_or(TransConfig{}); }

  bool present = false;
  bool active = true;
  uint8_t pt = 0;
  std::string msid;
  uint32_t ssrc = 0;
  std::optional<TransConfig> trans_config;
  // These travel only while `trans_config` has their feature on.
  Bytes fec_algorithms;
  std::optional<FecTransport> fec_transport;
  std::optional<RtxConfig> rtx;
  std::optional<RedConfig> red;
};

struct MiniSdpAudioTrack : MiniSdpTrack {
  AudioCodecInfo format() const { return codec_info.value_or(AudioCodecInfo{}); }

  std::optional<AudioCodecInfo> codec_info;
  std::optional<SdpRates> abps;
  Bytes aac_config;  // An AudioSpecificConfig.
  std::optional<OpusConfig> opus_config;
};

struct MiniSdpVideoTrack : MiniSdpTrack {
  SdpVideoCodec codec = SdpVideoCodec::kH264;
  Bytes sps;
  Bytes pps;
  Bytes vps;
  std::vector<CorrelativeMsid> correlative_msids;
  std::optional<MsidInfo> msid_info;
  Bytes field16;  // Opaque to the client; never read.
  uint8_t ltr = 0;
  bool rcc = false;
};

// Only the server knows what the attributes and the numbered fields mean.
struct MiniSdpHeader {
  struct Extension {
    uint8_t type = 0;
    uint8_t id = 0;
  };
  struct Attributes {
    std::string text;
    uint8_t value = 0;
    std::array<Bytes, 4> fields;
  };

  // Does nothing if `rtp_ext` already has the type.
  void AddExtension(uint8_t type, uint8_t id);

  bool present = false;
  uint8_t sdp_version = 0;
  std::vector<Extension> rtp_ext;
  Attributes attributes;
  Bytes field4;
  Bytes field5;
  uint8_t field6 = 0;
};

struct MiniSdp {
  MiniSdpHeader header;
  std::vector<MiniSdpAudioTrack> audio_tracks;
  std::vector<MiniSdpVideoTrack> video_tracks;
};

// A request sends the header in its common list and the tracks in a list of their own.
TLVWriter WriteMiniSdpHeader(const MiniSdpHeader& header);
TLVWriter WriteMiniSdpTracks(const MiniSdp& sdp);
MiniSdpHeader ReadMiniSdpHeader(const TLVReader& list);
MiniSdp ReadMiniSdp(const TLVReader& list);

// One line for the log.
std::string ToString(const MiniSdp& sdp);

}  // namespace zorvnet::skein
