/*
 * Splits a frame by running twelve sparse filters, each on one of three interleaved phases of the
 * input, and adding each result to the three bands with cosine weights. Merging applies the
 * weights first, then the filters, and interleaves the results. Both directions share the two work
 * buffers but keep separate filter histories, so frames must come in sequence.
 */
#include "audio/processing/filters/three_band_filter_bank.h"

#include <cmath>
#include <numbers>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr size_t kSparsity = 4;
constexpr size_t kNumRows = ThreeBandFilterBank::kNumBands * kSparsity;

// The prototype is symmetric: row 11 - r is row r backwards.
constexpr std::array<float, 4> kPrototypeFirstHalf[kNumRows / 2] = {
    {-0.00047749f, -0.00496888f, +0.16547118f, +0.00425496f},
    {-0.00173287f, -0.01585778f, +0.14989004f, +0.00994113f},
    {-0.00304815f, -0.02536082f, +0.12154542f, +0.01157993f},
    {-0.00383509f, -0.02982767f, +0.08543175f, +0.00983212f},
    {-0.00346946f, -0.02587886f, +0.04760441f, +0.00607594f},
    {-0.00154717f, -0.01136076f, +0.01387458f, +0.00186353f},
};

std::array<float, 4> PrototypeRow(size_t row) {
  if (row < kNumRows / 2) return kPrototypeFirstHalf[row];
  std::array<float, 4> taps = kPrototypeFirstHalf[kNumRows - 1 - row];
  std::ranges::reverse(taps);
  return taps;
}

}  // namespace

ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(length / kNumBands), out_buffer_(length / kNumBands) {
  NEXO_CHECK(length % kNumBands == 0);
  for (size_t r = 0; r < kNumRows; ++r) {
    // Row r holds the prototype's taps r, r + 12, r + 24 and r + 36. At a third of the rate, r % 3
    // of the delay becomes the phase and r / 3 the offset: row 7 has phase 1 and offset 2.
    const SparseFirFilter filter(PrototypeRow(r), kSparsity, r / kNumBands);
    Row& row = rows_.emplace_back(Row{filter, filter, {}});
    for (size_t band = 0; band < kNumBands; ++band) {
      // The bands centre on 1/12, 3/12 and 5/12 of the sample rate. Twelve samples are then a
      // whole number of turns, so one factor serves all four taps of a row.
      const double turns = static_cast<double>(r * (2 * band + 1)) / kNumRows;
      row.modulation[band] = static_cast<float>(2 * std::cos(2 * std::numbers::pi * turns));
    }
  }
}

void ThreeBandFilterBank::Analysis(std::span<const float> in, FloatBands& out) {
  NEXO_CHECK(in.size() == kNumBands * in_buffer_.size());
  out = FloatBands({kNumBands, in_buffer_.size()});
  for (size_t phase = 0; phase < kNumBands; ++phase) {
    for (size_t k = 0; k < in_buffer_.size(); ++k) {
      // Phase 0 is the newest of each three samples; a higher phase means more delay.
      in_buffer_[k] = in[kNumBands * k + kNumBands - 1 - phase];
    }
    for (size_t r = phase; r < kNumRows; r += kNumBands) {
      rows_[r].analysis.Filter(in_buffer_, out_buffer_);
      for (size_t band = 0; band < kNumBands; ++band) {
        AddScaled(out_buffer_, rows_[r].modulation[band], out[band]);
      }
    }
  }
}

void ThreeBandFilterBank::Synthesis(const FloatBands& in, std::span<float> out) {
  NEXO_CHECK(in.length() == in_buffer_.size() && out.size() == kNumBands * in.length());
  std::ranges::fill(out, 0.f);
  for (size_t r = 0; r < kNumRows; ++r) {
    std::ranges::fill(in_buffer_, 0.f);
    for (size_t band = 0; band < kNumBands; ++band) {
      AddScaled(in[band], rows_[r].modulation[band], in_buffer_);
    }
    rows_[r].synthesis.Filter(in_buffer_, out_buffer_);
    for (size_t k = 0; k < out_buffer_.size(); ++k) {
      // Rows with equal r % 3 add up in the same output samples. The factor makes up for the level
      // lost by spreading one sample over three.
      out[kNumBands * k + r % kNumBands] += kNumBands * out_buffer_[k];
    }
  }
}

}  // namespace corvyn_apm
