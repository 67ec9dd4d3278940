// The QoS engine's periodic report. Rates are bit/s; counts cover the time since the last report.

#pragma once

#include <cstdint>
#include <vector>

namespace rtqos {

struct rqse_stream_status_s {
  uint32_t ssrc = 0;
  bool is_audio = false;
  uint32_t all_bw = 0;      // Sent in all.
  uint32_t alc_src_bw = 0;  // Allocated to media.
  uint32_t src_bw = 0;      // Media sent.
  uint32_t pad_bw = 0;
  uint32_t retr_bw = 0;
  uint32_t nack_ct = 0;
  uint32_t rtp_ct = 0;
  uint32_t rtp_ls = 0;  // Packets reported lost.
  uint32_t enc_ms = 0;

  // Audio.
  uint32_t red_ct = 0;
  uint8_t audio_level = 0;
  uint32_t updly = 0;  // ms from the microphone to the network.

  // Video.
  uint32_t fec_bw = 0;
  uint16_t c_w = 0;  // The advised size.
  uint16_t c_h = 0;
  uint16_t o_f = 0;     // Frames sent.
  uint32_t sfimax = 0;  // The longest and the shortest time between two of them, ms.
  uint32_t sfimin = 0;
};

struct rqse_status_s {
  // The bit sets of the switches.
  uint32_t audio = 0;
  uint32_t video = 0;
  uint32_t audio_ex = 0;
  uint32_t audio_engine = 0;
  uint32_t video_ex = 0;
  uint32_t bbr = 0;
  uint32_t bbr_ex = 0;

  uint32_t twcc_bwe = 0;
  float loss = 0;  // 0 to 1.
  uint16_t rtt = 0;
  uint32_t max_rtt = 0;
  uint32_t snd_pl = 0;  // Packets lost and expected, by the peer's feedback.
  uint32_t snd_ps = 0;
  uint8_t rcv_plr = 0;  // The same of what we receive; this one in percent.
  uint32_t rcv_pl = 0;
  uint32_t rcv_pr = 0;
  uint32_t ab_ms = 0;  // The age of the oldest audio and video packet in the pacer.
  uint32_t vb_ms = 0;
  std::vector<rqse_stream_status_s> streams;  // Video by SSRC, then audio.
};

}  // namespace rtqos
