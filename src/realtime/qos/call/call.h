#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "base/critical_section.h"
#include "base/thread.h"
#include "realtime/common/call_stats.h"
#include "realtime/common/process_thread.h"
#include "realtime/common/stats_counter.h"
#include "realtime/qos/call/audio_send_stream.h"
#include "realtime/qos/call/rtp_transport_controller_send.h"
#include "realtime/qos/call/video_send_stream.h"
#include "realtime/qos/call/worker_queue.h"
#include "realtime/qos/media_kind.h"
#include "realtime/rtp/remote_estimator_proxy.h"

namespace rtqos {

struct PathEstimate {
  bool operator==(const PathEstimate&) const = default;

  uint32_t bitrate_bps = 0;
  float loss = 0;  // 0 to 1.
  int64_t rtt_ms = 0;
};

// The send streams of one push, and the threads that pace them and run congestion control. The
// engine's lock guards the streams; DeliverPacket() and OnSentPacket() do without it.
class Call final : private SendSideCongestionController::Observer,
                   private SendSideCongestionController::PacketArrivedObserver {
 public:
  using VideoStreams = std::map<uint32_t, std::unique_ptr<VideoSendStream>>;  // By SSRC.
  // Called on the worker queue.
  using NetworkObserver = std::function<void(const PathEstimate&)>;

  struct Stats {
    int32_t send_bandwidth_bps = 0;
    int64_t max_rtt_ms = 0;  // Since the last call.
    int64_t padding_bps = 0;
    // By the peer's feedback.
    int8_t twcc_loss_rate = -1;  // Percent.
    int64_t twcc_lost_packets = 0;
    int64_t twcc_expected_packets = 0;
    TransportLossStats received;
    int64_t audio_queue_age_ms = 0;
    int64_t video_queue_age_ms = 0;
  };

  // Of a kind of media, and of the call as a whole: up while a stream of a kind that is up exists.
  enum class NetworkState { kUp = 0, kDown = 1 };

  Call(EngineSharedState& state, WorkerQueue& worker, NetworkObserver network_observer);
  ~Call() override;

  // Once each. The worker queue must have been stopped before Stop().
  void Start();
  void Stop();
  // Forgets the packets in flight and in the pacer.
  void Reset();

  void CreateAudioSendStream(SendStreamConfig config);
  void DestroyAudioSendStream();
  VideoSendStream& CreateVideoSendStream(SendStreamConfig config);
  void DestroyVideoSendStream(uint32_t ssrc);

  // Null if there is none.
  AudioSendStream* audio_stream() const { return audio_stream_.get(); }
  AudioSendStream* FindAudioStream(uint32_t ssrc) const;
  VideoSendStream* FindVideoStream(uint32_t ssrc) const;
  const VideoStreams& video_streams() const { return video_streams_; }
  RtpTransportControllerSend& transport_controller() { return transport_; }

  // Other kinds change nothing but the aggregate.
  void SetMediaNetworkState(MediaKind kind, NetworkState state);
  NetworkState network_state() const;
  bool is_running() const { return running_; }
  // Started with the call, for the video streams' protection work.
  const rtc::Thread* fec_thread() const { return fec_thread_.get(); }

  void SetAllocatedBitrates(uint32_t min_send_bps, uint32_t max_padding_bps);
  void OnSentPacket(const SentPacketReport& report);
  // RTCP. Returns whether a stream could parse it.
  bool DeliverPacket(MediaKind kind, std::span<const uint8_t> packet);
  Stats GetStats();

 private:
  void OnNetworkChanged(const NetworkEstimate& network) override;
  void OnPacketsArrived(const ReceivedPacketsByStream& arrivals) override;

  SendSideCongestionController& controller() { return transport_.congestion_controller(); }
  bool DeliverTo(RtpStream& stream, std::span<const uint8_t> packet);
  int64_t MeasurePaddingRate();
  void CountReceivedBytes(size_t bytes);

  EngineSharedState& state_;
  WorkerQueue& worker_;
  const NetworkObserver network_observer_;
  RtpTransportControllerSend transport_;
  CallStats call_stats_;
  RemoteEstimatorProxy receive_side_feedback_;

  // Held, inside the engine's lock, to change the tables, and alone while RTCP is delivered.
  mutable CriticalSection streams_lock_;
  std::unique_ptr<AudioSendStream> audio_stream_;
  VideoStreams video_streams_;
  Stats feedback_stats_;

  std::atomic<bool> running_ = false;
  std::unique_ptr<rtc::Thread> fec_thread_ = std::make_unique<rtc::Thread>();
  NetworkState audio_network_state_ = NetworkState::kDown;
  NetworkState video_network_state_ = NetworkState::kDown;
  // Received bytes, in all and of RTCP. RTCP counts only once the first holds a sample, which
  // only received media would give it, and a call that only sends receives none.
  CriticalSection received_bytes_lock_;
  RateCounter received_bytes_{rtmedia::UnixRealTimeClock::Instance(), {}, true};
  RateCounter received_rtcp_bytes_{rtmedia::UnixRealTimeClock::Instance(), {}, true};

  int64_t last_padding_bytes_ = 0;
  int64_t last_stats_time_ms_ = 0;

  ProcessThreadImpl module_thread_{"RQSE_ModuleProcessThread"};
  ProcessThreadImpl pacer_thread_{"RQSE_PacerThread"};
};

}  // namespace rtqos
