#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/processing/gain/band_activity_detector.h"
#include "audio/processing/gain/corvyn_pitch_analysis.h"

namespace corvyn_apm {

// Tells the gain control which frames are voiced speech.
class VoicingEstimator {
 public:
  static constexpr size_t kFrameLength = BandActivityDetector::kFrameLength;

  VoicingEstimator();

  // Takes 10 ms at 16 kHz, or at 8 kHz. Returns the pitch period in ms, or 0 when unvoiced.
  float Process(std::span<const int16_t> samples);

 private:
  static constexpr size_t kLpcOrder = 10;
  using Predictor = std::array<float, kLpcOrder>;

  float Threshold(const BandActivityDetector::Result& activity) const;
  Predictor AnalyzeLpc() const;

  BandActivityDetector detector_;
  std::vector<float> lpc_window_;
  // The pitch frame, then 5 ms of look-ahead.
  std::array<float, kPitchFrameLength + kFrameLength / 2> history_{};
  Pitch pitch_;
};

}  // namespace corvyn_apm
