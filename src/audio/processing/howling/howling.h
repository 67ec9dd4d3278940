#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/processing/delay/ec_delay.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/echo/corvyn_aec.h"
#include "audio/processing/howling/estpitch.h"
#include "audio/processing/howling/howling_cues.h"
#include "media/audio_block.h"
#include "media/audio_resampler.h"

namespace corvyn_apm {

enum class HowlingMode {
  kDetectOnly = 1,
  kCancelFeedback = 2,  // Runs an echo canceller against the detector's own earlier output.
  kAttenuateWhenLoud = 3,
  kAttenuate = 4,
};

constexpr bool IsHowlingMode(int value) { return value >= 1 && value <= 4; }

// Detects acoustic feedback on one channel: a tone that persists, or sound that keeps coming back
// after a delay, without the moving pitch of speech. Once it has, it suppresses for the rest of its
// life. One thread at a time.
class HowlingDetector {
 public:
  struct Config {
    int samplerate = kBandRate;  // Of band 0: 8000 or 16000.
    int delaymin = 120;          // The shortest loop that is searched for, 101 to 299 ms.
    HowlingMode workmode = HowlingMode::kCancelFeedback;
    // Keeps searching for the loop while suppressing, and attenuates more when it is there.
    bool alwaysdetect = false;
    // With 1 the thresholds are fixed; with 0 or 2 they rise as loud sound goes by without howling.
    int sensitivity = 1;
    // Sound that stays loud, such as music, needs a higher score: with 1 after two seconds and more
    // so after nine, with 0 never, and otherwise after nine only.
    int long_loud_rule = 1;
  };

  // How the loop is searched for: how many fingerprints are compared, the share of equal bits
  // that makes a match, the share of compared frames that must be loud, and the span searched.
  struct LoopSearch {
    size_t length;
    float similarity;
    float activity_ratio;
    int span_ms;
  };

  explicit HowlingDetector(const Config& config);

  const Config& config() const { return config_; }
  void SetWorkMode(HowlingMode mode) { config_.workmode = mode; }

  // Takes 10 ms. Returns 0 when there is no howling, else the number of the work mode.
  int Process(FloatBands& frame);
  // Detection alone; the decision changes with every second frame.
  bool Detect(std::span<const int16_t> frame);

  // In ms, once a loop has been found. Call once per frame.
  std::optional<float> GetLoopDelay();
  AecInfo GetEchoInfo() const { return canceller_.GetInfo(); }

 private:
  using Block = std::array<int16_t, 2 * kMaxBandLength>;

  size_t frame_length() const {
    return static_cast<size_t>(avbase::SamplesPerBlock(config_.samplerate));
  }
  void SearchWith(const LoopSearch& search);
  bool DetectBlock(std::span<const int16_t> block);
  int TrackPitch(std::span<const int16_t> block);
  bool FindLoop(std::span<const int16_t> reference, std::span<const int16_t> samples);
  int ScoreThreshold();
  void Suppress(std::span<const int16_t> samples, FloatBands& frame);
  float LevelGatedGain(std::span<const int16_t> samples, bool loop);

  Config config_;
  Aec canceller_;
  rtmedia::AudioResampler resampler_;
  ECDelay loop_estimator_;
  SampleFifo history_;  // The output, delayed by `delaymin`.

  Block block_{};
  bool block_half_full_ = false;
  bool last_decision_ = false;
  bool memneedhowling_ = false;

  LevelFloor floor_;
  PitchEstimator pitch_;
  PitchTrackChecker pitch_checker_;
  SpeechTracker speech_;
  PeakHistory peaks_;
  int loud_blocks_ = 0;
  int score_ = 0;
  int attenuation_frames_ = 0;
};

}  // namespace corvyn_apm
