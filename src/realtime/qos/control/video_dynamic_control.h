#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/task_queue.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rtcp_observers.h"
#include "realtime/qos/control/adaptive_resolution_framerate.h"
#include "realtime/qos/control/encoder_advice.h"
#include "realtime/qos/control/encoder_policy.h"
#include "realtime/qos/control/media_optimization.h"
#include "realtime/qos/control/overuse_frame_detector.h"
#include "realtime/qos/control/quality_scaler.h"
#include "realtime/qos/control/video_control_types.h"
#include "realtime/qos/control/video_source_proxy.h"

namespace rtqos {

struct VideoBitrateInfo {
  float twcc_lossrate = 0;
  int32_t twcc_rtt = 0;
  uint32_t twcc_bandwidth = 0;
  uint8_t background_lossrate = 0;
  uint32_t video_avaliable_bandwidth = 0;  // The stream's share, bit/s; 0 suspends it.
};

struct VideoFrameInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t qp = 0;
  uint32_t data_length = 0;
  uint32_t timestamp = 0;  // ms.
  int32_t encode_cost_ms = 0;
  uint32_t codec_preset_index = 0;  // 1 and 2 are the slower, more efficient H.264 presets.
};

// Advises the encoder of one video stream. From the stream's share of the bandwidth, the frames it
// has encoded and the receivers' requests, it works out the bitrate, size, frame rate and QP range
// to use, and when to drop a frame or send a key frame.
//
// Any thread may call it: the work is done, and the observer called, on a queue of its own.
class VideoDynamicControl final : public RtcpIntraFrameObserver,
                                  private CpuOveruseMetricsObserver,
                                  private AdaptationObserverInterface {
 public:
  struct Stats {
    // As last advised. The bitrate is -1 until then.
    int32_t bitrate_bps = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    // As encoded.
    uint16_t actual_width = 0;
    uint16_t actual_height = 0;
    uint16_t input_framerate = 0;
    uint16_t sent_framerate = 0;
    int32_t encode_ms = 0;  // 0 if there was no frame since the last call.
  };

  VideoDynamicControl(EncoderConfig config, EngineSharedState& state);
  ~VideoDynamicControl() override;

  void RegistVideoDynamicObserver(VideoDynamicObserver* observer);
  // Takes full effect with the next report.
  void ConfigureEncoder(EncoderConfig config);
  void UpdateVidoDynamicInfo(const VideoBitrateInfo& info);
  void UpdateVidoDynamicInfo(const VideoFrameInfo& info);
  // Asks for a key frame now, and then at that interval for that long.
  void SetGopInfo(int64_t duration_ms, int64_t interval_ms);

  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool from_nack) override;
  void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool self_initiated) override;
  void OnReceivedVBCM(uint32_t ssrc, uint8_t value) override;

  Stats GetStats();
  // Whether the last advice was a bitrate of 0.
  bool IsStopped() const;
  // Waits until the calls so far have been acted upon.
  void Flush() { queue_.Flush(); }

 private:
  struct GopTimer {
    int64_t deadline_ms = 0;
    int64_t interval_ms = 0;
    int64_t last_key_ms = 0;
  };

  void AdaptUp(AdaptReason reason) override;
  void AdaptDown(AdaptReason reason) override;
  void OnEncodeMetrics(int32_t encode_ms, int32_t encode_usage_percent) override;

  void LogConfiguration() const;
  // Returns whether it was due.
  bool ReconfigureEncoderIfDue();
  void UpdateAdaptiveResolutionParam(bool force);
  void OnBitrateUpdated(const VideoBitrateInfo& info);
  void OnFrame(const VideoFrameInfo& frame);
  void NoteFrameSize(PictureSize size);
  void ReportToScaler(const VideoFrameInfo& frame);
  void DecideOnDrop(const VideoFrameInfo& frame);
  void TakeStep(VideoSourceProxy::Step step);

  // In video_dynamic_control_advice.cc.
  void UpdateStatusAndEvent(bool force);
  void UpdateStatus(UpdateStatusResult status, bool force);
  void UpdateEvent(UpdateEventResult event);
  void LogStatus(const UpdateStatusResult& status, const UpdateStatusResult& previous);
  void LogEvent(const UpdateEventResult& event);
  void StartPushOnRequest(uint32_t ssrc);

  EncoderConfig config_;
  EngineSharedState& state_;
  VideoDynamicObserver* observer_ = nullptr;
  bool needs_reconfiguration_ = true;
  uint32_t active_ssrc_ = 0;  // 0 until the first report.

  AdaptiveResolutionAndFramerate resolutions_;
  VideoSourceProxy source_{config_, resolutions_};
  QpPolicy qp_policy_{config_, state_};
  MediaOptimization media_optimization_{state_};
  OveruseFrameDetector overuse_detector_{CpuOveruseOptions{}, *this,
                                         static_cast<AdaptationObserverInterface*>(this)};
  std::optional<QualityScaler> quality_scaler_;  // Cameras only.
  int32_t cur_video_quality_param_ = -1;         // The switches that `resolutions_` was set by.

  uint32_t current_bitrate_bps_ = 0;
  uint32_t bitrate_at_last_step_bps_ = 0;
  uint32_t bitrate_before_suspension_bps_ = 0;
  uint32_t codec_preset_index_ = 0;
  PictureSize largest_frame_size_;
  GopTimer gop_;

  bool frame_dropper_enabled_ = true;
  bool drop_next_frame_ = false;
  uint16_t continue_drop_cnt_ = 0;
  uint16_t total_drop_cnt_ = 0;
  int64_t last_status_log_ms_ = 0;
  int64_t last_event_log_ms_ = 0;

  // Read from other threads. The queue needs the lock only to write.
  mutable std::mutex stats_lock_;
  std::string stats_label_;  // The stream's label, as of the last reconfiguration.
  UpdateStatusResult last_status_{.br = -1};
  std::optional<PictureSize> last_frame_size_;
  std::atomic<int32_t> encode_ms_ = 0;
  std::atomic<uint32_t> drop_frame_count_ = 0;

  rtc::TaskQueue queue_{"rqse_vdc_queue"};  // Last: it runs its tasks while it is destroyed.
};

}  // namespace rtqos
