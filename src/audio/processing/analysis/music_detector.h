#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/analysis/music_network.h"
#include "audio/processing/analysis/tonality_analysis.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/filters/all_pass.h"

namespace corvyn_apm {

struct MusicDecision {
  float probability = 0;  // Of the latest 20 ms window.
  // The flags are raised only in MusicNetworkMode::kNoiseSuppressor.
  bool music_now = false;   // The last half second was music.
  bool music_held = false;  // That was so at some time during the last 299 calls.
};

// Tells how likely a 16 kHz mono signal is music rather than speech or noise. One thread at a time.
class CorvynMusicDetector {
 public:
  explicit CorvynMusicDetector(MusicNetworkMode mode);

  // Takes an even number of samples, usually 10 ms.
  MusicDecision Process(std::span<const int16_t> samples);

 private:
  static constexpr size_t kAveragedWindows = 25;

  void Append(int16_t first, int16_t second);
  void AnalyzeWindow();
  MusicDecision Decide();

  MusicNetworkMode mode_;
  HalfBandSplitter decimator_;
  Fifo<float> input_{TonalityAnalysis::kStretchLength};  // At 24 kHz.
  TonalityAnalysis analysis_;
  MusicNetwork network_;
  std::array<float, kAveragedWindows> probabilities_{};  // Newest last.
  size_t windows_ = 0;                                   // Counts up to kAveragedWindows.
  int hangover_ = 0;
};

}  // namespace corvyn_apm
