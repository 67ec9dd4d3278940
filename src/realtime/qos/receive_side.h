// What a receiving side of the QoS engine would be handed and would hand back. This engine only
// sends: it takes these records and does nothing with them, and it never has a received frame.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rtqos {

enum class ReceiveStreamOperation { kAdd = 1, kRemove = 2 };

// Where a received RTP packet came from, as far as the host knows.
struct rqse_rtp_packet_kind_s {
  enum class Source { kUnknown = 0, kAudio = 1, kVideo = 2 };

  Source source = Source::kUnknown;
  uint8_t flag = 0;
  bool cached = false;  // It waited for its stream to be subscribed.
};

// What the decoder tells of a received picture.
struct ReceivedPictureInfo {
  uint16_t picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t value = 0;
  bool complete = false;
  bool non_stand_scc = false;  // It used a coding tool that only this system's decoder knows.
  bool non_stand_rcc = false;
};

// A received video frame, as a receiving engine would pull it out.
struct rqse_recv_video_frame_s {
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload = {};
  int64_t time_us = 0;
  int32_t codec_kind = 0;
  bool is_intra = false;
  ReceivedPictureInfo picture = {};
};

struct rqse_recv_audio_frame_s {
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload = {};
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

// What the host's decoder made of a received video frame.
struct rqse_video_decoded_result_s {
  int32_t rsult = 0;
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi_time = 0;
  bool send_rpsi = false;
  bool hardware_decoding = false;
  int32_t decode_cost_ms = 0;
  ReceivedPictureInfo picture = {};
};

}  // namespace rtqos
