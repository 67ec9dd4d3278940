// The pitch analysis of the howling detector: speech has a pitch that moves, a howl has not.

#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/filters/filters.h"

namespace corvyn_apm {

// An open-loop pitch search on 20 ms blocks at 8 kHz.
class PitchEstimator {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kBlockLength = 160;

  PitchEstimator();

  // Returns a lag from 20 to 147 samples, or 0 when the block is quiet or has no pitch.
  int Process(std::span<const int16_t, kBlockLength> block);

 private:
  struct Peak {
    float correlation = -1;
    int lag = 0;
  };

  Peak FindPeak(int first_lag, int last_lag) const;

  SampleFilter low_pass_;
  SampleFilter smoother_;
  std::array<float, 2 * kBlockLength> history_{};  // Filtered.
};

// Passes on a lag only after it has been part of a continuous track for three blocks.
class PitchTrackChecker {
 public:
  // Returns the lag of the block before, or 0.
  int Process(int lag);

 private:
  std::array<int, 3> lags_{};  // Newest last.
  bool after_break_ = false;
  int run_ = 0;
};

// Watches a checked pitch track for the movement of a voice.
class SpeechTracker {
 public:
  // `long_loud` makes a smaller variety of pitches pass for speech.
  void Update(int lag, float level_db, bool long_loud);
  // Counts down from 29 after each block that was speech.
  int speech_hold() const { return speech_hold_; }

 private:
  // Since the track was last interrupted.
  struct Track {
    void Add(int lag);
    bool LooksLikeSpeech(bool long_loud) const;

    int blocks = 0;
    int changes = 0;
    int rising_run = 0;
    int falling_run = 0;
    int last_lag = 0;
    std::bitset<PitchEstimator::kBlockLength> lags_seen;
  };

  Track track_;
  int level_hold_ = 0;
  int speech_hold_ = 0;
};

}  // namespace corvyn_apm
