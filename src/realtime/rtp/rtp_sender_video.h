#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/rate_statistics.h"
#include "realtime/rtp/rtp_packetizer.h"
#include "realtime/rtp/rtp_sender.h"

namespace rtqos {

// `name` is a payload name in lower case.
VideoCodecType VideoCodecTypeOfName(std::string_view name);

// Turns encoded video frames into packets for its RTP sender. Frames come from one thread at a
// time; everything else may come from any. The RED and FEC settings are kept, but every packet
// leaves as plain media.
class RTPSenderVideo {
 public:
  RTPSenderVideo(const rtmedia::Clock* clock, RTPSender& rtp_sender,
                 const EngineSharedState& engine_state, int32_t protocol_mode);

  void SetVideoCodecType(VideoCodecType type) { video_type_ = type; }
  // False if the frame was refused, dropped for the pacer's backlog, or could not be packetized.
  bool SendVideo(const OutgoingFrame& frame);

  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void SetSecondFecConfig(int red_payload_type, int fec_payload_type);
  void SetFecParameters(const FecParameters& delta, const FecParameters& key);
  bool IsFecPacket(const RtpPacketToSend& packet) const;

  int SelectiveRetransmissions() const { return retransmission_settings_; }
  void SetSelectiveRetransmissions(uint8_t settings) { retransmission_settings_ = settings; }

  void OnChangedNetworkParameters(const FeedbackStats& network) const;
  uint32_t VideoBitrateSent();

 private:
  bool Admits(const OutgoingFrame& frame) const;
  RtpPacketToSend AllocateFramePacket(const OutgoingFrame& frame) const;
  void AddFrameExtensions(const OutgoingFrame& frame, RtpPacketToSend& last);
  bool IsRedEnabled() const;
  std::unique_ptr<RtpPacketizer> CreatePacketizer(const OutgoingFrame& frame, size_t headers_size,
                                                  size_t last_headers_size) const;
  void CountFrame(const OutgoingFrame& frame, size_t packet_count, bool is_first);
  void WritePictureId(const VideoSendHeader& header, size_t index, size_t count,
                      RtpPacketToSend& packet);
  void SendVideoPacket(RtpPacketToSend packet, Storage storage, const VideoSendHeader& header);

  const rtmedia::Clock* const clock_;
  RTPSender& rtp_sender_;
  const EngineSharedState& engine_state_;
  const int32_t protocol_mode_;

  std::atomic<VideoCodecType> video_type_ = VideoCodecType::kGeneric;
  std::atomic<int> retransmission_settings_ = 0xff;
  std::atomic<int> red_payload_type_ = -1;
  std::atomic<int> ulpfec_payload_type_ = -1;
  std::atomic<int> second_fec_payload_type_ = -1;
  std::atomic<int32_t> last_rotation_ = 0;
  std::atomic<bool> first_frame_sent_ = false;

  std::mutex lock_;
  FecParameters delta_fec_params_;
  FecParameters key_fec_params_;
  rtc::RateStatistics video_bitrate_{1000, rtc::RateStatistics::kBpsScale};
  std::array<uint32_t, 4> sent_frames_{};  // By temporal layer.
};

}  // namespace rtqos
