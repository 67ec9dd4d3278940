#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/windowed_filter.h"

namespace rtqos {

// One report on the network. Losses are 0 to 1, times ms and rates bit/s.
struct AudioDynamicInfo {
  uint32_t ssrc = 0;
  // The way to the server.
  float loss = 0;
  int32_t rtt = 0;
  uint32_t bw = 0;
  // The way on from there, as the server reports it; these defaults while it does not.
  float r_loss = 0;
  int32_t drtt = -1;
  int32_t dbw = -1;  // kbit/s.
  // The audio's share of `bw`, and the rest.
  uint32_t a_av_bw = 0;
  uint32_t v_av_bw = 0;
};

// Chooses the audio encoder's bitrate and its RED level, the number of earlier frames that each
// packet repeats. Under the engine's lock.
class AudioDynamicControl {
 public:
  struct CodecConfig {
    uint32_t def_brt = 0;
    uint32_t smpl_rt = 0;
    uint8_t chnl_cnt = 0;
    int32_t cfg_eng_mode = 0;
  };

  struct UpdateResult {
    uint32_t ssrc = 0;
    uint32_t tar_br = 0;
    int32_t tar_red = 0;
    uint32_t tar_red_br = 0;  // What the stream needs with its copies and packet headers.
  };

  AudioDynamicControl(const CodecConfig& config, const EngineSharedState& state);
  ~AudioDynamicControl();
  AudioDynamicControl(const AudioDynamicControl&) = delete;
  AudioDynamicControl& operator=(const AudioDynamicControl&) = delete;

  int32_t GetEngineMode() const { return eng_mode_; }
  // Answers only when the bitrate or the RED level has changed.
  std::optional<UpdateResult> UpdateAudioDynamicInfo(const AudioDynamicInfo& info);
  // The most bandwidth that the stream could use at present.
  int32_t GetMaxBitrate();
  // Without the SSRC.
  UpdateResult GetCurrentResult() const;

 private:
  // The largest recent sample, over the window that a switch selects.
  template <typename T>
  class Peak {
   public:
    // Nothing if no window is selected.
    std::optional<T> Update(T sample, int64_t now_ms) {
      short_.Update(sample, now_ms);
      long_.Update(sample, now_ms);
      const int32_t window = Gray().enable_audio_red_use_max_lr_window;
      if (window != 1 && window != 2) return std::nullopt;
      return (window == 1 ? short_ : long_).GetBest();
    }
    T ShortTerm() const { return short_.GetBest(); }

   private:
    WindowedMaxFilter<T> short_{5'000, 0, rtc::NowMillis()};
    WindowedMaxFilter<T> long_{10'000, 0, rtc::NowMillis()};
  };

  void SetUplinkLoss(float loss);
  void SetRtt(int32_t rtt_ms);
  void SetRemoteLoss(float loss);
  void SetAudioAvailableBandwidth(int32_t bps);
  void UpdateTarget();
  void LogChange(int32_t old_bitrate);
  void LogReport(const AudioDynamicInfo& info);

  bool IsHighQuality() const;
  bool CombinesLosses() const;
  float LossInUse();
  bool IsDownlinkLimited();
  bool CheckStale();
  int32_t RedLevelFor(int32_t rtt_ms, float loss);
  int32_t MaxBitrateAt(float loss);
  int32_t ClampBitrate(int32_t bps) const;
  int32_t BitrateWithin(int32_t bandwidth_bps, int32_t red) const;
  // The level to use, given the one that the loss asks for and the one that fills the bandwidth.
  int32_t AllowOverUseRed(int32_t wanted_red, int32_t full_use_red);

  const CodecConfig config_;
  const EngineSharedState& state_;
  const int32_t eng_mode_;
  bool adapts_to_bandwidth_ = false;

  // Negative until there is a value.
  float uplink_loss_ = -1;
  float combined_loss_ = -1;
  float downlink_loss_ = 0;
  float short_period_loss_ = 0;
  std::deque<float> remote_losses_;
  int32_t rtt_ms_ = 0;
  int32_t downlink_rtt_ms_ = -1;
  int32_t downlink_kbps_ = -1;
  int32_t audio_bps_;
  int32_t video_bps_ = 0;
  int32_t total_bps_ = 0;
  WindowedMaxFilter<float> loss_20s_{20'000, 0, rtc::NowMillis()};
  Peak<float> loss_peak_, remote_loss_peak_;
  Peak<int32_t> rtt_peak_, downlink_rtt_peak_;

  int32_t target_bps_;
  int32_t target_red_ = 0;
  int32_t target_with_red_bps_ = 0;
  UpdateResult delivered_;
  std::pair<int32_t, int32_t> logged_{-1, -1};  // The rate with RED, and the level.

  int64_t last_report_ms_ = 0;
  int64_t last_target_update_ms_ = 0;
  int64_t last_rtt_sample_ms_ = 0;
  int64_t last_change_log_ms_ = 0;
  int64_t last_overuse_log_ms_ = 0;
  int64_t last_report_log_ms_ = 0;
};

}  // namespace rtqos
