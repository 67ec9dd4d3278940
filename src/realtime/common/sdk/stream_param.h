#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The description of a stream as it travels between the host, the engine, the signalling and the
// QoS adapter. Plain values.
namespace zorvnet {

enum class Codec {
  kNone = 0,
  kH264 = 3,
  kH265 = 4,
  kOpus = 1000,
  kG722 = 1001,
  kPcma = 1002,  // These two only name what a payload type stands for; the SDK carries neither.
  kPcmu = 1003,
  kAac = 1006,
  kPcm = 1007,
};
constexpr bool IsVideoCodec(Codec codec) { return codec == Codec::kH264 || codec == Codec::kH265; }
constexpr bool IsAudioCodec(Codec codec) {
  using enum Codec;
  return codec == kOpus || codec == kG722 || codec == kAac || codec == kPcm;
}
// Empty for a number that is no codec.
const char* CodecName(Codec codec);

enum class TrackType { kNone = 0, kAudio = 1, kVideo = 2 };
enum class PayloadKind { kNone = 0, kRed = 2, kAudio = 3, kVideo = 4, kFec = 5 };
enum class StreamMode {
  kRtc = 0,   // Real-time communication.
  kWend = 1,  // Low-latency live streaming.
};

inline constexpr size_t kMaxTracks = 8;  // Of each type in a stream.
inline constexpr size_t kMaxPayloads = 8;
inline constexpr size_t kMaxAacConfigBytes = 24;

struct TrackSsrcInfo {
  struct Payload {
    PayloadKind kind = PayloadKind::kNone;
    uint8_t payload_type = 0;
  };

  uint32_t ssrc = 0;
  std::vector<Payload> payload = {};
};

struct TrackParam {
  std::string track_label;
  std::vector<TrackSsrcInfo> ssrc_infos;  // The first is the track's own source.
  Codec codec = Codec::kNone;
  TrackType type;
  uint32_t bitrate_bps;
  bool active = true;

 protected:
  TrackParam(TrackType track_type, uint32_t bps) : type(track_type), bitrate_bps(bps) {}
};

struct AudioTrackParam : TrackParam {
  AudioTrackParam() : TrackParam(TrackType::kAudio, 24576) {}

  int sample_rate = 0;
  int aac_profile = 0;  // The audio object type minus one.
  int channels = 0;
  std::vector<uint8_t> aac_config;
  bool opus_inband_fec = false;
  bool opus_dtx = false;
};

struct VideoTrackParam : TrackParam {
  VideoTrackParam() : TrackParam(TrackType::kVideo, 524288) {}

  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> vps;
  int width = 720;
  int height = 1280;
  int fps = 30;
  int min_bitrate_bps = 0;
  bool ltr = false;  // Long-term reference frames.
  bool scc = false;  // Screen-content coding.
  bool rcc = false;
};

struct StreamParam {
  std::string url;
  std::vector<VideoTrackParam> video_tracks;
  std::vector<AudioTrackParam> audio_tracks;
  StreamMode stream_mode = StreamMode::kRtc;
  int stream_id = -1;
  std::string trace_id;

  // For logs and reports: the URL is masked.
  std::string ToString() const;
  void PrintWithTitle(const char* title, std::string_view tag) const;
};

// Gives each video track of `target` the rate and size of the track of its label in `source`.
void UpdateTrackParam(StreamParam& target, const StreamParam& source);

// An RTP header extension as it is asked for, `type` being the signalling's number for it.
struct RtpExtensionRequest {
  int type = 0;
  uint8_t id = 0;
};

// One that the server has accepted.
struct RtpExtensionAnswer {
  uint8_t id = 0;
  std::string uri;

  bool operator==(const RtpExtensionAnswer&) const = default;
};

// Whether the server has accepted exactly the ids that were asked for.
bool VerifyRtpHeaderExtentionResponse(std::span<const RtpExtensionRequest> request,
                                      std::span<const RtpExtensionAnswer> response);

}  // namespace zorvnet
