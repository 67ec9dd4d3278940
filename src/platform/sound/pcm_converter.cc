/*
 * Changes channels first, then rate, by a windowed-sinc filter stored as a table of phases.
 * `Convert` either appends remixed samples directly or queues them in `history_`, from which
 * `Resample` computes each output frame whose full span of taps has arrived. `position_` counts
 * from the front of `history_`, so the two must always be trimmed together.
 */
#include "platform/sound/pcm_converter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace platform {
namespace {

constexpr size_t kPhases = 128;        // Positions between them are interpolated.
constexpr double kZeroCrossings = 24;  // On each side of the filter's centre.
constexpr double kPassband = 0.92;     // Cut-off, as a share of the lower Nyquist frequency.

// A sinc under a Blackman window, with a gain of 1 at 0 Hz in every phase. The extra last row is
// the first one shifted by a frame.
std::vector<float> DesignFilter(size_t taps, double cutoff) {
  constexpr double kPi = std::numbers::pi;
  const double half = static_cast<double>(taps) / 2;
  std::vector<float> filter((kPhases + 1) * taps);
  for (size_t phase = 0; phase <= kPhases; ++phase) {
    const std::span row = std::span(filter).subspan(phase * taps, taps);
    for (size_t tap = 0; tap < taps; ++tap) {
      const double x = static_cast<double>(tap) - (half - 1) - static_cast<double>(phase) / kPhases;
      const double sinc = x == 0 ? 1 : std::sin(kPi * cutoff * x) / (kPi * cutoff * x);
      const double window =
          0.42 + 0.5 * std::cos(kPi * x / half) + 0.08 * std::cos(2 * kPi * x / half);
      row[tap] = static_cast<float>(sinc * window);
    }
    // The sum differs a little from phase to phase; left in, it would make a steady level ripple.
    const float gain = std::accumulate(row.begin(), row.end(), 0.0f);
    for (float& coefficient : row) coefficient /= gain;
  }
  return filter;
}

}  // namespace

PcmConverter::PcmConverter(PcmFormat from, PcmFormat to) : from_(from), to_(to) {
  if (from.sample_rate == to.sample_rate) return;
  const double cutoff =
      kPassband * std::min(1.0, static_cast<double>(to.sample_rate) / from.sample_rate);
  // From 48000 to 16000 Hz the cut-off is 0.307, which gives 158 taps; from 16000 to 48000 Hz it
  // is 0.92, which gives 54.
  taps_ = 2 * static_cast<size_t>(std::ceil(kZeroCrossings / cutoff));
  filter_ = DesignFilter(taps_, cutoff);
  Restart();
}

void PcmConverter::Convert(std::span<const int16_t> input, std::vector<int16_t>& output) {
  const size_t frames = input.size() / from_.channels;
  for (size_t frame = 0; frame < frames; ++frame) {
    for (size_t channel = 0; channel < to_.channels; ++channel) {
      const int16_t sample = Remix(&input[frame * from_.channels], channel);
      if (taps_ == 0) {
        output.push_back(sample);
      } else {
        history_[channel].push_back(sample);
      }
    }
  }
  if (taps_ != 0) Resample(output);
}

void PcmConverter::Flush(std::vector<int16_t>& output) {
  if (taps_ == 0) return;
  // Half a filter of silence lets the last input frame reach the centre: 480 frames at 48000 Hz
  // yield 160 at 16000 Hz in all.
  for (std::vector<float>& channel : history_) channel.resize(channel.size() + taps_ / 2);
  Resample(output);
  Restart();
}

int16_t PcmConverter::Remix(const int16_t* frame, size_t channel) const {
  if (from_.channels == 1) return frame[0];
  if (to_.channels == 1) {
    // The sum is an `int`, which eight 16-bit samples cannot overflow.
    return static_cast<int16_t>(std::accumulate(frame, frame + from_.channels, 0) /
                                static_cast<int>(from_.channels));
  }
  return channel < from_.channels ? frame[channel] : int16_t{0};
}

void PcmConverter::Resample(std::vector<int16_t>& output) {
  const auto first_frame = [this] { return static_cast<size_t>(position_ / to_.sample_rate); };
  for (; first_frame() + taps_ <= history_[0].size(); position_ += from_.sample_rate) {
    // From 44100 to 48000 Hz the second output lies at 44100 / 48000 of a frame, phase 117.6: rows
    // 117 and 118 are mixed with a share of 0.6. Phase 127 needs the extra last row.
    const double phase =
        static_cast<double>(position_ % to_.sample_rate) * kPhases / to_.sample_rate;
    const float* below = &filter_[static_cast<size_t>(phase) * taps_];
    const float* above = below + taps_;
    const auto share = static_cast<float>(phase - std::floor(phase));
    for (const std::vector<float>& channel : history_) {
      const float* samples = &channel[first_frame()];
      const float value =
          std::lerp(std::transform_reduce(below, above, samples, 0.0f),
                    std::transform_reduce(above, above + taps_, samples, 0.0f), share);
      // The filter can overshoot near full scale, and a plain cast would wrap to the opposite
      // sign.
      output.push_back(
          static_cast<int16_t>(std::clamp<long>(std::lrint(value), INT16_MIN, INT16_MAX)));
    }
  }
  // An output step is shorter than the filter, so this cannot pass the end of the history.
  const auto used = static_cast<int64_t>(first_frame());
  for (std::vector<float>& channel : history_)
    channel.erase(channel.begin(), channel.begin() + used);
  // The fraction of a frame stays in `position_`, so the split into blocks does not alter the
  // result.
  position_ -= used * to_.sample_rate;
}

// Needs a nonzero `taps_`, or the length below would wrap around; both callers return early
// between equal rates.
void PcmConverter::Restart() {
  // Silence before the stream puts its first frame under the centre of the filter.
  history_.assign(to_.channels, std::vector<float>(taps_ / 2 - 1));
  position_ = 0;
}

}  // namespace platform
