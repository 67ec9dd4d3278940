// Audio fingerprints: 32 bits for every hop, which survive the room, the loudspeaker and a change
// of level. Each bit tells whether the energy difference of two neighbouring bands grew.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/processing/analysis/envelope.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/dsp/real_fft.h"
#include "audio/processing/dsp/windows.h"
#include "audio/processing/filters/resample.h"

namespace corvyn_apm {

// The length of an analysis frame.
enum class FingerprintMode { k16Ms = 0, k46Ms = 1, k370Ms = 2 };

// What one call yields. During warm-up there are more levels than words.
struct Fingerprints {
  static constexpr size_t kMaxHops = 15;

  bool complete() const { return word_count == level_count; }

  size_t word_count = 0;
  size_t level_count = 0;
  std::array<uint32_t, kMaxHops> words{};
  std::array<float, kMaxHops> levels{};  // dBFS
};

class FingerprintExtractor {
 public:
  static constexpr size_t kFrameLength = 256;
  static constexpr size_t kHop = 64;
  static constexpr size_t kBands = 33;
  // A fingerprint has a bit for each pair of neighbouring bands.
  static constexpr int kBits = kBands - 1;

  FingerprintExtractor(FingerprintMode mode, int input_rate);

  void Reset();
  // `samples` may complete at most Fingerprints::kMaxHops hops.
  Fingerprints Process(std::span<const int16_t> samples);

  int analysis_rate() const { return analysis_rate_; }
  // Edge 0 is the lower one of the first band, edge kBands the upper one of the last.
  float EdgeFrequency(size_t edge) const;
  const std::array<size_t, kBands + 1>& edge_bins() const { return edge_bins_; }
  // Of the last frame; the upper half mirrors the lower.
  const std::array<float, kFrameLength>& power_spectrum() const { return power_; }

 private:
  uint32_t Fingerprint(std::array<float, kFrameLength>& frame);

  int input_rate_;
  int analysis_rate_;
  double upper_frequency_;
  RationalResampler resampler_;
  std::vector<int16_t> resampled_;
  Fifo<int16_t> pending_;
  EnvelopeMeter meter_;
  OverlapWindow window_{WindowType::kHann, kFrameLength, kHop};
  RealFft fft_{kFrameLength};
  std::array<size_t, kBands + 1> edge_bins_;

  size_t samples_seen_ = 0;  // Counts up to one frame.
  std::array<float, kFrameLength> power_{};
  std::array<float, kBands> previous_energies_{};
};

}  // namespace corvyn_apm
