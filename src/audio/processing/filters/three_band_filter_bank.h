#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/filters/sparse_fir_filter.h"

namespace corvyn_apm {

// Splits 48 kHz into three critically sampled bands of 8 kHz and merges them again: a polyphase
// low-pass prototype, cosine-modulated to each band. The round trip delays and slightly colours the
// signal. One channel, one thread at a time.
class ThreeBandFilterBank {
 public:
  static constexpr size_t kNumBands = 3;

  // `length` is that of a full-band frame, and divisible by three.
  explicit ThreeBandFilterBank(size_t length);

  void Analysis(std::span<const float> in, FloatBands& out);
  void Synthesis(const FloatBands& in, std::span<float> out);

 private:
  // One polyphase component of the prototype.
  struct Row {
    SparseFirFilter analysis;
    SparseFirFilter synthesis;
    std::array<float, kNumBands> modulation;
  };

  std::vector<Row> rows_;
  std::vector<float> in_buffer_;
  std::vector<float> out_buffer_;
};

}  // namespace corvyn_apm
