#pragma once

#include <array>
#include <optional>
#include <span>

#include "audio/processing/analysis/music_detector.h"
#include "audio/processing/analysis/vadlevel.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/noise/ns_core.h"

namespace corvyn_apm {

inline constexpr int kNsOk = 0;
inline constexpr int kNsBadPolicy = -1;
inline constexpr int kNsBadFormat = -2;

// The noise suppressor of one channel. It fits 10 ms frames to the blocks of the core and tells the
// core about voice and music.
//
// For every frame call Analyze before echo cancellation, which would disturb the noise estimate,
// and Process after it. One thread at a time.
class CorvynNs {
 public:
  CorvynNs();
  ~CorvynNs();
  CorvynNs(const CorvynNs&) = delete;
  CorvynNs& operator=(const CorvynNs&) = delete;

  // `rate` is a processing rate. Forgets the noise and the policy.
  int Init(int rate);
  // 0 before Init.
  int rate() const { return rate_; }

  // `mode` is an NsPolicy; `level` is only logged.
  int SetPolicy(int mode, float level = 1);
  // Blocks of 20 ms, the default, resolve frequencies better and add 10 ms of delay. At 8000 Hz
  // blocks are always that long.
  void SetFrameMode(bool use_20ms);

  void Analyze(std::span<const float> low_band);
  int Process(FloatBands& frame);

  bool IsMusic() const { return music_.music_now; }

 private:
  bool two_frames_per_block() const { return core_.block_length() > layout_.length; }
  void DetectVoiceAndMusic(std::span<const float> low_band);

  int rate_ = 0;
  BandLayout layout_;
  std::optional<NsPolicy> policy_;  // The core's may differ.
  bool use_20ms_ = true;
  NsCore core_;

  bool analysis_half_full_ = false;
  bool input_half_full_ = false;
  std::array<float, NsCore::kLongBlock> analysis_block_{};
  NsCore::Block input_block_{};
  NsCore::Block output_block_{};

  LevelVad vad_{1, kBandRate, LevelVadPreset::kMinus36};
  bool voice_active_ = false;
  CorvynMusicDetector music_detector_{MusicNetworkMode::kNoiseSuppressor};
  MusicDecision music_;
};

}  // namespace corvyn_apm
