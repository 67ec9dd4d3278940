/*
 * Implements the filters that the resampler chains together. The all-pass stages change the rate
 * by fixed factors, the ARMA stage filters at an unchanged rate, and the two FIR stages fit their
 * input to a requested length through one shared polyphase routine. Samples carry extra fraction
 * bits inside a filter and are rounded and saturated on the way out. Filter states and the
 * windows' tails survive between calls, so blocks must arrive in order.
 */
#include "media/audio_resampler_stages.h"

#include <algorithm>

#include "media/audio_kernels.h"

namespace rtmedia::resampler {
namespace {

// Fraction bits of the samples inside the recursive filters, and of the coefficient tables.
constexpr int kAllPassBits = 10;
constexpr int kPoleBits = 8;
constexpr int kTableBits = 14;
constexpr int kGainBits = 16;
constexpr int kInterpolationBits = 15;

// Adds half a unit before the shift, so ties go up: with one fraction bit, 3 gives 2 and -3 gives
// -1. At least one fraction bit is required.
int16_t RoundToSample(int64_t value, int fraction_bits) {
  return SaturateToInt16((value + (int64_t{1} << (fraction_bits - 1))) >> fraction_bits);
}

// Spreads `output` evenly over the new samples of `window`, which follow the history that a filter
// of two rows needs, and leaves the history for the next block in `window`.
template <typename Sample, size_t kRowTaps>
void FilterPolyphase(std::vector<Sample>& window,
                     std::span<const std::array<int16_t, kRowTaps>> rows, int fraction_bits,
                     std::span<int16_t> output) {
  constexpr size_t kHistory = 2 * kRowTaps - 1;
  // The window must already hold the full history, or this unsigned subtraction would wrap.
  const uint64_t input_length = window.size() - kHistory;
  if (input_length == 0 || output.empty()) {
    std::ranges::fill(output, int16_t{0});
  } else {
    // In Q32, and rounded up so that a position on a phase boundary gets the later phase.
    const uint64_t step = ((input_length << 32) + output.size() - 1) / output.size();
    uint64_t position = 0;
    for (int16_t& sample : output) {
      // The upper 32 bits of the position select the first sample and the lower 32 are the
      // fraction between samples. For 3 inputs and 2 outputs the step is 1.5, so the second output
      // starts at x[1] with a fraction of one half.
      const Sample* const x = &window[position >> 32];
      // Scaling the fraction by the row count gives an index below that count: one half with two
      // rows selects row 1.
      const size_t phase = static_cast<uint32_t>(position) * uint64_t{rows.size()} >> 32;
      const auto& head = rows[phase];
      // The filter is symmetric, so its second half is the mirrored row, applied from the newest
      // sample inwards.
      const auto& tail = rows[rows.size() - 1 - phase];
      int64_t sum = 0;
      for (size_t i = 0; i < kRowTaps; ++i) {
        sum += int64_t{x[i]} * head[i] + int64_t{x[kHistory - i]} * tail[i];
      }
      sample = RoundToSample(sum, fraction_bits);
      position += step;
    }
  }
  // The newest samples stay behind as the history, so the next block continues without a gap.
  window.erase(window.begin(), window.end() - kHistory);
}

}  // namespace

void AllPassDecimator::Process(Samples input, size_t, std::vector<int16_t>& output) {
  const size_t half = factor_ / 2;
  // The mean of the first and last of `half` samples, which are the same one for a factor of 2.
  const auto mean = [&](size_t i) {
    return (input[i] + input[i + half - 1]) << (kAllPassBits - 1);
  };
  // Samples beyond a whole group are dropped: 7 samples at a factor of 2 give 3.
  output.resize(input.size() / factor_);
  for (size_t i = 0; i < output.size(); ++i) {
    const int32_t sum =
        earlier_.Filter(mean(i * factor_)) + later_.Filter(mean(i * factor_ + half));
    // The one extra fraction bit halves the sum of the two branches.
    output[i] = RoundToSample(sum, kAllPassBits + 1);
  }
}

void AllPassInterpolator::Process(Samples input, size_t, std::vector<int16_t>& output) {
  output.resize(input.size() * factor_);
  auto next = output.begin();
  for (const int16_t sample : input) {
    const int32_t x = sample << kAllPassBits;
    // Both filters see each input sample and supply one half of its outputs; at a factor of 4 each
    // result is written twice.
    next = std::fill_n(next, factor_ / 2, RoundToSample(earlier_.Filter(x), kAllPassBits));
    next = std::fill_n(next, factor_ / 2, RoundToSample(later_.Filter(x), kAllPassBits));
  }
}

void HighQualityInterpolator::Process(Samples input, size_t, std::vector<int16_t>& output) {
  output.resize(input.size() * 2);
  for (size_t i = 0; i < input.size(); ++i) {
    const int32_t x = input[i] << kAllPassBits;
    // Each of the two outputs per sample passes through its own pair of filters in series.
    output[2 * i] = RoundToSample(earlier_[1].Filter(earlier_[0].Filter(x)), kAllPassBits);
    output[2 * i + 1] = RoundToSample(later_[1].Filter(later_[0].Filter(x)), kAllPassBits);
  }
}

void ArmaLowPass::Process(Samples input, size_t, std::vector<int16_t>& output) {
  output.resize(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // The gain has 16 fraction bits, which the value keeps through all sections until the final
    // rounding.
    int64_t x = int64_t{input[i]} * table_.gain;
    for (size_t k = 0; k < states_.size(); ++k) {
      const ArmaTable::Section& section = table_.sections[k];
      std::array<int64_t, 2>& state = states_[k];
      const int64_t y = x + state[0];
      // This must precede the update of state[1], whose old value it uses.
      state[0] = state[1] + ((section.b1 * x - section.a1 * y) >> kTableBits);
      state[1] = x - (section.a2 * y >> kTableBits);
      x = y;
    }
    output[i] = RoundToSample(x, kGainBits);
  }
}

void DownFir::Process(Samples input, size_t core_length, std::vector<int16_t>& output) {
  // Growing the window keeps the filtered tail of the last block in front. The feedback below
  // reads two samples back, so that tail also serves as the recursive filter's memory.
  window_.resize(kHistory + input.size());
  for (size_t i = kHistory; i < window_.size(); ++i) {
    const int64_t feedback =
        int64_t{window_[i - 1]} * table_.poles[0] + int64_t{window_[i - 2]} * table_.poles[1];
    window_[i] = (input[i - kHistory] << kPoleBits) + static_cast<int32_t>(feedback >> kTableBits);
  }
  output.resize(core_length);
  // Only the rows in use may be passed, since both the phase and its mirrored row follow from the
  // span's size.
  FilterPolyphase(window_, std::span(table_.rows).first(table_.phases), kPoleBits + kTableBits,
                  output);
}

void FractionalFir::Process(Samples input, size_t core_length, std::vector<int16_t>& output) {
  // No recursion is needed here, so plain samples are appended after the history.
  window_.insert(window_.end(), input.begin(), input.end());
  output.resize(core_length);
  FilterPolyphase<int16_t, 3>(window_, kInterpolation, kInterpolationBits, output);
}

}  // namespace rtmedia::resampler
