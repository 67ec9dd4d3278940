#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/module.h"
#include "realtime/common/rtp_packet_sender.h"
#include "realtime/pacing/alr_detector.h"
#include "realtime/pacing/bitrate_prober.h"
#include "realtime/pacing/interval_budget.h"
#include "realtime/pacing/paced_sender_stats.h"
#include "realtime/pacing/packet_queue.h"

namespace rtqos {

// Lets queued packets go at a controlled rate, every 5 ms, and fills what is left with padding.
//
// While `enable_bbr` is on, packets wait in six queues by kind, audio ahead of video ahead of
// screen, and nothing leaves while the congestion window is full. Otherwise there is one queue,
// which is drained within two seconds whatever the estimate.
//
// Any thread; Process() on one thread only.
class PacedSender final : public Module, public RtpPacketSender {
 public:
  // Called from Process() without the pacer's lock, so it may call back.
  class PacketSender {
   public:
    virtual ~PacketSender() = default;

    // False keeps the packet queued.
    virtual bool SendPacedPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                 bool retransmission, const PaceInfo& pace_info) = 0;
    // Returns the bytes sent.
    virtual size_t SendPaddingBytes(size_t bytes, const PaceInfo& pace_info) = 0;
  };

  static constexpr int64_t kNoCongestionWindow = -1;

  PacedSender(const rtmedia::Clock* clock, PacketSender* packet_sender,
              const EngineSharedState* shared_state);

  // Module.
  int64_t TimeToNextProcess() override;
  void Process() override;

  // RtpPacketSender.
  void InsertPacket(const PacedPacket& packet) override;
  void InsertPacket(const PacedPacket& packet, const PacedFrameInfo& frame) override;
  void CleanPacedAllVideoBuffer() override;
  void RequestTemporalLayerDrop(bool is_screen, int32_t tid) override;
  void CountVideoFrameNotSent(uint32_t ssrc, int64_t capture_time_ms) override;
  int64_t AudioRetransmissionQueueTimeMs() const override { return QueueTimeMs(kAudioResends); }
  int64_t VideoRetransmissionQueueTimeMs() const override { return QueueTimeMs(kVideoResends); }
  int64_t ScreenRetransmissionQueueTimeMs() const override { return QueueTimeMs(kScreenResends); }
  int64_t AudioQueueTimeMs() const override { return QueueTimeMs(kAudio); }
  int64_t VideoQueueTimeMs() const override { return QueueTimeMs(kVideo); }
  int64_t ScreenQueueTimeMs() const override { return QueueTimeMs(kScreen); }
  int64_t AudioOldestPacketAgeMs() const override { return OldestPacketAgeMs(kAudio); }
  int64_t VideoOldestPacketAgeMs() const override { return OldestPacketAgeMs(kVideo); }
  int64_t ScreenOldestPacketAgeMs() const override { return OldestPacketAgeMs(kScreen); }
  int64_t GetLastQueueDeleteTimeMs() const override;

  // Turns padding off until the next SetPacingRates().
  void SetEstimatedBitrate(uint32_t bitrate_bps);
  // On a good network the pacer runs at a multiple of the given rate. A rate of 0 keeps the last.
  void SetPacingRates(uint32_t pacing_bps, uint32_t padding_bps);
  void SetMinPacingBitrate(uint32_t bitrate_bps);
  // What queue times are worked out from; 0 is ignored.
  void SetMaxBandwidthKbps(uint32_t bandwidth_kbps);
  void SetPaceGain(double gain);
  void AddProbeCluster(int32_t bitrate_bps);

  void SetCongestionWindow(int64_t bytes);
  // Between two of these the pacer adds what it sends, and takes off what the drain rate delivers.
  void SetOutstandingBytes(int64_t bytes);
  void SetOutstandingDrainRate(uint32_t rate_bps);
  bool Congested() const;
  void ResetNetworkState();

  int64_t OldestQueuedPacketAgeMs() const;
  size_t QueuedPacketCount() const;
  // Of these streams, in every queue; not 0 while FinishStreams() for one of them is pending.
  size_t QueuedPacketCount(std::span<const uint32_t> ssrcs) const;
  // For streams that end: the next run sends at once, whatever the budget, the rest of each of
  // their video frames that has begun to leave, and drops all else that they have queued. So a
  // receiver gets whole frames only.
  void FinishStreams(std::span<const uint32_t> ssrcs);
  // Until the run that serves FinishStreams() for one of them has ended.
  bool IsFinishing(std::span<const uint32_t> ssrcs) const;
  // At the pacing rate, leaving out the screen queues.
  int64_t ExpectedQueueTimeMs() const;
  int64_t PaddingBytesSent() const;
  // Video frames of which the pacer has thrown a first send away, since it was made, and those
  // named by CountVideoFrameNotSent(): each frame counts once. Such a frame never reaches the
  // receiver whole. A frame of which only resends were thrown out has left, and is not counted.
  // Any thread.
  int64_t VideoFramesThrownOut() const { return video_frames_thrown_out_; }
  // Video frames that left but need one that never reached the receiver whole: a frame of the
  // base layer, or without layers, that is counted above makes every later frame of its stream
  // useless up to the next key frame, and the receiver drops them. Each frame once, and none also
  // counted above. Only frames queued with what they are. Any thread.
  int64_t VideoFramesNeedingALostOne() const { return video_frames_needing_a_lost_one_; }
  // -1 until then.
  int64_t FirstMediaSendTimeMs() const;
  std::optional<int64_t> AlrStartTimeMs() const;
  // Starts a new period.
  PacedSenderStats GetStats();

 private:
  using PacketQueue = paced_sender::PacketQueue;
  using QueuedPacket = paced_sender::QueuedPacket;

  // In the order in which they are served.
  enum Kind { kAudioResends, kAudio, kVideoResends, kVideo, kScreenResends, kScreen, kKindCount };

  // The state of one call of Process().
  struct Run {
    bool ProbeIsComplete() const { return probing && bytes_sent > probe_bytes_wanted; }

    int64_t now_ms = 0;
    bool probing = false;
    PaceInfo pace_info = {};
    int64_t probe_bytes_wanted = 0;
    int64_t bytes_sent = 0;
  };

  enum class RunEnd { kFinished, kOutOfBudget };
  using LayerFlags = std::array<bool, paced_sender::kTemporalLayerCount>;

  static constexpr int32_t kLeastMinPacingKbps = 100;
  static constexpr uint32_t kDefaultDrainRateBps = 800'000;

  static std::optional<Kind> KindOf(const QueuedPacket& packet);
  QueuedPacket Accept(const PacedPacket& packet, const PacedFrameInfo& frame);
  bool IsResendOfDroppedPacket(const QueuedPacket& packet);
  uint32_t PacingKbpsFor(uint32_t pacing_bps) const;
  int64_t WindowFor(int64_t bytes) const;
  bool SharesScreenOnGoodNetwork() const;
  bool AllKindsEmpty() const;
  int64_t QueueTimeMs(Kind kind) const;
  int64_t OldestPacketAgeMs(Kind kind) const;

  // The steps of Process(), in paced_sender_process.cc.
  void DrainOutstandingBytes(int64_t elapsed_ms);
  void WatchInterval(int64_t now_us, int64_t elapsed_ms);
  int32_t MediaRateKbps(int64_t now_ms) const;
  void IncreaseBudgets(int64_t elapsed_ms);
  RunEnd SendByKind(Run& run);
  RunEnd SendOnePass(Run& run, bool& sent_any);
  RunEnd SendFromGeneralQueue(Run& run);
  void ProcessCleanRequest(int64_t now_ms);
  void ProcessFinishRequest();
  bool IsFinishingLocked(std::span<const uint32_t> ssrcs) const;
  void ProcessDropRequests(LayerFlags& requests, Kind first_sends, Kind resends, int64_t now_ms);
  void CountThrownOut(std::span<const paced_sender::DiscardedFrame> frames);
  // Of a video packet that is no resend, as it is queued.
  void NoteQueuedFrame(const QueuedPacket& packet);
  // The frames queued after a lost one of the base layer, up to the next that needs no earlier.
  void CountFramesNeedingLostOne(const paced_sender::DiscardedFrame& lost);
  void CountNeedingALostOne(uint32_t ssrc, int64_t capture_time_ms);
  void CountThrownOutOfQueues();
  bool SendFromQueue(PacketQueue& queue, Run& run);
  bool SendQueuedPacket(const QueuedPacket& packet, const PaceInfo& pace_info);
  void LogIfFirstFrame(const QueuedPacket& packet) const;
  void PadOnceWorthwhile(int64_t allowance, int64_t threshold, Run& run);
  int64_t SendPadding(size_t bytes, const PaceInfo& pace_info);
  void ChargeSentBytes(size_t bytes);

  const rtmedia::Clock* const clock_;
  PacketSender* const packet_sender_;
  const EngineSharedState* const shared_state_;
  mutable CriticalSection lock_;

  uint32_t pacing_bitrate_kbps_ = 0;
  int32_t min_pacing_bitrate_kbps_ = kLeastMinPacingKbps;
  uint32_t max_bandwidth_kbps_ = 0;
  double pace_gain_ = 1.0;
  IntervalBudget media_budget_{0};
  IntervalBudget padding_budget_{0};
  IntervalBudget min_pacing_budget_{kLeastMinPacingKbps};
  int64_t padding_needed_sum_ = 0;  // Allowance too small to be sent yet.
  int64_t last_budget_update_us_;

  int64_t congestion_window_bytes_ = kNoCongestionWindow;
  int64_t outstanding_bytes_ = 0;  // May fall below 0 between feedbacks.
  uint32_t outstanding_drain_rate_bps_ = kDefaultDrainRateBps;

  PacketQueue general_queue_;
  std::array<PacketQueue, kKindCount> queues_;
  uint64_t packet_counter_ = 0;
  bool clean_all_requested_ = false;
  std::vector<uint32_t> finishing_ssrcs_;  // Until the run that finishes them has ended.
  std::set<uint32_t> open_frames_;         // Streams whose last video packet sent ended no frame.
  LayerFlags video_drop_requests_{};
  LayerFlags screen_drop_requests_{};
  int64_t last_queue_delete_time_ms_;

  BitrateProber prober_;
  bool probing_send_failure_ = false;
  AlrDetector alr_detector_;

  int64_t first_media_send_time_ms_ = -1;
  std::map<uint32_t, int64_t> first_capture_times_ms_;  // By SSRC.
  // The capture times of the frames counted as thrown out, by SSRC: the recent ones only.
  std::map<uint32_t, std::set<int64_t>> thrown_out_frames_;
  std::atomic<int64_t> video_frames_thrown_out_ = 0;
  // The video frames queued lately, by SSRC and capture time, as the chains of frames that each
  // needs the one before them see them.
  struct QueuedFrame {
    bool needs_no_earlier = false;  // A key frame.
    bool base_layer = false;        // Of temporal layer 0, or without layers.
  };
  std::map<uint32_t, std::map<int64_t, QueuedFrame>> queued_frames_;
  // The streams whose newest frames need one that is lost.
  std::set<uint32_t> broken_chains_;
  std::map<uint32_t, std::set<int64_t>> frames_needing_a_lost_one_;
  std::atomic<int64_t> video_frames_needing_a_lost_one_ = 0;
  int64_t padding_bytes_sent_ = 0;
  int64_t padding_bytes_at_last_stats_ = 0;
  int64_t interval_report_time_us_;
  int64_t max_interval_ms_ = 0;
};

}  // namespace rtqos
