// What the host tells the QoS engine about the streams it publishes and the frames it sends.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtqos {

struct RtpExtension {
  std::string uri;  // One of kRtpExtensionUris.
  int32_t ext_id = 0;
};

struct rqse_stream_profile_s {
  uint32_t ssrc = 0;
  bool is_audio = false;
  std::string msid = {};  // The track label. It decides the stream type.
  std::string cname = {};
  std::string codec = {};  // Video other than "HEVC" is H.264.
  uint16_t pt = 0;
  uint16_t red_pt = 0;
  uint32_t def_bw = 0;  // bit/s: the most the stream is meant to use.
  uint32_t min_bw = 0;
  std::vector<RtpExtension> extensions = {};

  // Audio.
  uint32_t spl_rt = 0;
  uint8_t chn_cnt = 0;

  // Video.
  uint16_t fec_type = 0;
  uint16_t fec_pt = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t fps = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
  uint8_t ltr = 0;
};

enum class StreamOperation {
  kAll = 0,  // Makes the published streams those of the list.
  kAdd = 1,
  kDelete = 2,
  kSuspend = 3,  // The first listed stream that is published, as does kResume.
  kResume = 4,
  kUpdate = 5,  // Video profiles only.
};

// The bytes of a frame are borrowed for the call.

struct rqse_audio_frame_s {
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_us = 0;
  // When the media clock stood at `rtp_timestamp`, on the clock of NTP time; 0 when unknown.
  int64_t capture_ntp_ms = 0;
  int64_t encode_duration_us = 0;
  int8_t payload_type = 0;
  std::span<const uint8_t> payload = {};
  float level_score = 0;
  uint8_t audio_level = 0;
};

// Where a picture stands among the temporal layers and references. -1 stands for none.
struct FramePictureId {
  int8_t temporal_index = -1;
  int16_t picture_id = -1;
  int8_t ref_picture_delta = -1;
  bool is_hardware_encoder = false;
  bool non_stand_scc = false;
  bool non_stand_rcc = false;
};

// The codec of a video frame as the encoder names it.
enum class FrameCodecKind { kVp8 = 0, kVp9 = 1, kH264 = 2, kHevc = 3, kGeneric = 8 };

struct rqse_video_frame_s {
  uint16_t width = 0;
  uint16_t height = 0;
  std::span<const uint8_t> payload = {};  // Annex B.
  int64_t capture_time_us = 0;            // A thousandth of it is the RTP timestamp.
  // When the media clock stood at that RTP timestamp, on the clock of NTP time; 0 when unknown.
  int64_t capture_ntp_ms = 0;
  int16_t encode_duration_ms = 0;
  bool is_hevc = false;
  bool is_key_frame = false;
  FramePictureId picture = {};
  uint8_t qp = 0;
  std::optional<FrameCodecKind> codec_kind = {};  // Unset, `is_hevc` decides.
};

}  // namespace rtqos
