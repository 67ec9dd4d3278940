#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/analysis/envelope.h"

namespace corvyn_apm {

// Tracks the background level of a signal from the peaks of its frames. The estimate falls at once
// to a quieter frame, and rises by at most 7 dB after each full history of louder ones.
class NoiseLevelEstimator {
 public:
  static constexpr float kDefaultSpeechGateDb = -56;
  static constexpr int kDefaultHistoryFrames = 100;
  static constexpr int kMaxHistoryFrames = 200;

  // While the estimate is above `speech_gate_db`, frames that look like speech are ignored.
  NoiseLevelEstimator(size_t channels, int rate, float speech_gate_db = kDefaultSpeechGateDb,
                      int history_frames = kDefaultHistoryFrames);

  void Reset();
  // Measures one frame, updates the estimate with it and returns the measurement.
  FrameLevels Process(std::span<const int16_t> samples);
  // The update rule alone. Returns whether the estimate was set.
  bool Update(float frame_peak_db);

  float noise_level_db() const { return noise_level_db_; }

 private:
  void RestartHistory();

  EnvelopeMeter meter_;
  float speech_gate_db_;
  int history_frames_;
  float noise_level_db_ = 0;
  int frames_collected_ = 0;
  float history_minimum_db_ = 0;
};

}  // namespace corvyn_apm
