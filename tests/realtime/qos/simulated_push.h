#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "realtime/qos/qos_engine.h"
#include "support/manual_clock.h"
#include "support/rtp_receiver_peer.h"
#include "support/simulated_link.h"

namespace nexo::test {

inline constexpr uint32_t kVideoSsrc = 2000;
inline constexpr uint32_t kAudioSsrc = 3000;

// What the pusher publishes: 720p H.264 at 25 frames a second, and 48 kHz sound.
rtqos::rqse_stream_profile_s VideoProfile(uint32_t max_bps = 4'000'000);
rtqos::rqse_stream_profile_s AudioProfile();

// Advances the clock, and waits until an engine with one camera stream has done what fell due.
void AdvanceInStep(ManualClock& clock, int64_t ms);

// The whole sending stack against a receiver, over a simulated path and on a manual clock. The
// engine's threads are real, but time moves only when all of them are idle, so the outcome does not
// depend on the machine's speed.
class SimulatedPush {
 public:
  static constexpr int64_t kStepMs = 5;
  static constexpr int64_t kFrameIntervalMs = 40;

  struct Path {
    int64_t rate_bps = 0;
    int64_t rtt_ms = 60;
    double loss = 0;       // On the way out.
    bool feedback = true;  // Whether what the receiver sends back arrives.
    // How often the receiver reports, 0 never; taken from the path the push is made with.
    int receiver_report_ms = 500;
  };

  // Of one call of Run().
  struct Figures {
    double utilisation = 0;
    double median_queue_ms = 0;
    double p95_queue_ms = 0;
    double mean_estimate_bps = 0;
    double mean_advice_bps = 0;
  };

  // Of the RTP packets lost on the way out, from the start.
  struct Losses {
    struct Recovery {
      int64_t ms;  // From the first loss to the arrival of a copy.
      int copies_lost;
    };
    int64_t media = 0;        // Copies lost of media packets that had not arrived yet.
    int64_t padding = 0;      // Packets of nothing but padding.
    int64_t unrecovered = 0;  // Media packets lost of which no copy has arrived yet.
    std::vector<Recovery> recoveries;
  };

  explicit SimulatedPush(const Path& path, uint32_t max_video_bps = 4'000'000);

  void SetPath(const Path& path);
  // Encodes as the engine advises: equal frames at its bitrate, and a key frame when it asks.
  Figures Run(int64_t duration_ms);
  // Lets time pass without new media.
  void Idle(int64_t duration_ms);
  // Runs until the estimate is at most `bps`, and returns how long that took.
  std::optional<int64_t> MillisUntilEstimateFallsTo(int64_t bps, int64_t limit_ms);
  bool SendVideo(std::vector<uint8_t> annex_b, bool key);

  rtqos::QosEngine& engine() { return engine_; }
  RtpReceiverPeer& peer() { return peer_; }
  // Of a status report every 100 ms.
  uint32_t estimate_bps() const { return estimate_bps_; }
  const rtqos::UpdateStatusResult& advice() const { return advice_; }
  int key_frame_requests() const { return key_frame_requests_; }
  const std::vector<std::vector<uint8_t>>& sent_video() const { return sent_video_; }
  const std::vector<std::vector<uint8_t>>& received_video() const { return received_video_; }
  int sent_audio_frames() const { return sent_audio_frames_; }
  int received_audio_frames() const { return received_audio_frames_; }
  // Video frames that the engine would not take.
  int refused_video_frames() const { return refused_video_frames_; }
  Losses losses() const;

 private:
  rtqos::QosCallbacks MakeCallbacks();
  void OnFrame(RtpReceiverPeer::Frame frame);
  void OnLost(std::span<const uint8_t> datagram, int64_t sent_us);
  void OnArrival(std::span<const uint8_t> datagram, int64_t arrival_us);
  void Step();
  void EncodeVideo();
  void EncodeAudio();

  ManualClock clock_;
  Path path_;
  uint32_t estimate_bps_ = 0;
  // Written by the engine's worker queue, and read only after it has been flushed.
  rtqos::UpdateStatusResult advice_;
  int key_frame_requests_ = 0;
  int key_frame_requests_met_ = -1;

  std::vector<std::vector<uint8_t>> sent_video_, received_video_;
  int sent_audio_frames_ = 0;
  int received_audio_frames_ = 0;
  int refused_video_frames_ = 0;

  // Losses come on the engine's threads.
  mutable std::mutex losses_mutex_;
  Losses losses_;
  struct Missing {
    int64_t first_loss_us;
    int copies_lost;
  };
  // By SSRC and number.
  std::map<std::pair<uint32_t, uint16_t>, Missing> missing_;
  std::set<std::pair<uint32_t, uint16_t>> arrived_;

  SimulatedLink uplink_, downlink_;
  RtpReceiverPeer peer_;
  rtqos::QosEngine engine_;
};

}  // namespace nexo::test
