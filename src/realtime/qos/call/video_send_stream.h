#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "realtime/common/stats_counter.h"
#include "realtime/qos/call/rtp_stream.h"
#include "realtime/qos/call/send_stream_config.h"
#include "realtime/qos/control/video_dynamic_control.h"

namespace rtqos {

// One published video stream. Under the engine's lock.
class VideoSendStream final : private FrameCountObserver {
 public:
  struct Stats {
    SendRates rates;
    // Of the period.
    RtpStream::PacketCounts packets;
    int32_t frames = 0;  // Handed in.
    int32_t sent_kbits = 0;
    int32_t avg_qp = 0;  // Of the last period that had a frame.
    uint32_t key_frames_sent = 0;
    uint32_t delta_frames_sent = 0;
    // Milliseconds between the frames handed in, and between those sent.
    SampleInterval::Stats encode_interval;
    SampleInterval::Stats send_interval;
  };

  explicit VideoSendStream(SendStreamConfig config);

  bool onEncodedFrame(const rqse_video_frame_s& frame);
  // Takes the size, the frame rate and the bitrates.
  void UpdateProfile(const rqse_stream_profile_s& profile);
  // `restart` begins a new period.
  Stats GetStats(bool restart);

  const SendStreamConfig& config() const { return config_; }
  // For the codec flags, which nothing of the stream depends on.
  rqse_stream_profile_s& mutable_profile() { return config_.profile; }
  VideoDynamicControl& dynamic_control() { return dynamic_control_; }
  RtpStream& rtp() { return rtp_; }

 private:
  // The times between events.
  class IntervalMeter {
   public:
    void OnEvent(int64_t now_ms);
    SampleInterval::Stats GetStats(bool restart);

   private:
    std::optional<int64_t> last_ms_;
    SampleInterval intervals_;
  };

  struct FrameCounts {
    uint32_t key = 0;
    uint32_t delta = 0;
  };

  void FrameCountUpdated(uint32_t key_frames, uint32_t delta_frames, uint32_t ssrc) override;

  RtpRtcpModuleConfig MakeModuleConfig();
  void CountFrame(const rqse_video_frame_s& frame);

  SendStreamConfig config_;
  VideoDynamicControl dynamic_control_;
  std::vector<FragmentationInfo> fragmentation_;  // Kept for its capacity.

  int32_t frames_ = 0;
  int64_t qp_sum_ = 0;
  int64_t byte_sum_ = 0;
  int32_t avg_qp_ = 0;
  IntervalMeter encode_intervals_;

  std::mutex sent_lock_;  // The module reports from whichever thread sends.
  FrameCounts sent_frames_;
  FrameCounts sent_frames_at_period_start_;
  IntervalMeter send_intervals_;

  RtpStream rtp_;  // Last, because it calls the others.
};

}  // namespace rtqos
