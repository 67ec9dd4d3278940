/*
 * Splits each frame into 20 sub-frames, measures a smoothed peak for each, looks up the gain for
 * that peak and scales the samples along a ramp from the gain before. The smoothed level and the
 * last gain carry over between calls, so one stream's frames must pass in order through one
 * object. Samples are floats on the 16-bit scale, not in the range of -1 to 1.
 */
#include "audio/mixing/limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/processing/dsp/sample_math.h"

namespace rtmedia {
namespace {

using corvyn_apm::kFullScale;
// At 2000 sub-frames a second, the level falls in silence to about 0.79 of itself within a second,
// which is 2 dB.
constexpr float kLevelDecay = 0.9998849f;  // Per sub-frame.
constexpr int kAttackPower = 8;

// Levels at which the curve changes its form: -0.75, +0.25 and +1 dB of full scale.
constexpr double kKneeStart = 30057.297;
constexpr double kKneeEnd = 33724.84;
constexpr double kSaturationStart = 36766.3;
constexpr double kLastKnot = 36575.03;
constexpr int kKneeSteps = 20;
constexpr int kStepsAboveKnee = 10;

// The parabola and the line meet at +0.25 dB, where both give -0.15 dB, so the gain has no jump
// there. At +1 dB the line reaches 0 dB, which is full scale.
double ExactGain(double level) {
  const double in_db = 20 * std::log10(level / kFullScale);
  const double out_db =
      level < kKneeEnd ? in_db - 0.4 * (in_db + 0.75) * (in_db + 0.75) : (in_db - 1) / 5;
  return corvyn_apm::DbToAmplitude(out_db - in_db);
}

// The gain for a level, interpolated between 32 knots and the start of saturation.
class GainCurve {
 public:
  GainCurve() {
    auto knot = knots_.begin();
    const auto add = [&](double level) {
      *knot++ = {static_cast<float>(level), static_cast<float>(ExactGain(level))};
    };
    const double knee_step = (kKneeEnd - kKneeStart) / kKneeSteps;
    // The knots must be added in ascending order of level, because the lookup is a binary search.
    add(kKneeStart);
    add(kKneeStart + knee_step / 2);
    for (int i = 1; i <= kKneeSteps; ++i) add(kKneeStart + knee_step * i);
    for (int i = 1; i <= kStepsAboveKnee; ++i) {
      add(std::lerp(kKneeEnd, kLastKnot, static_cast<double>(i) / kStepsAboveKnee));
    }
    add(kSaturationStart);
  }

  float operator()(float level) const {
    // This also answers for silence, so that the division below never sees a level of 0. Past the
    // last knot the output is pinned to full scale: twice full scale gets a gain of one half.
    if (level <= knots_.front().level) return 1;
    if (level >= knots_.back().level) return kFullScale / level;
    // The two returns above leave only levels strictly between the first and last knots, so both
    // neighbours exist.
    const auto above = std::ranges::upper_bound(knots_, level, {}, &Knot::level);
    const auto below = above - 1;
    return std::lerp(below->gain, above->gain,
                     (level - below->level) / (above->level - below->level));
  }

 private:
  struct Knot {
    float level;
    float gain;
  };

  std::array<Knot, 2 + kKneeSteps + kStepsAboveKnee + 1> knots_;
};

// A frame's first sub-frame could not see a rise coming, so its gain falls `steeply`.
void ApplyGain(std::span<float> sub_frame, size_t channels, float from, float to, bool steeply) {
  const size_t length = sub_frame.size() / channels;
  for (size_t i = 0; i < length; ++i) {
    const float remaining = 1 - static_cast<float>(i) / length;
    // Halfway through, the steep weight is 0.5 to the 8th, about 0.004, so the gain has all but
    // reached `to`; the straight ramp is only half way.
    const float weight = steeply ? std::pow(remaining, float{kAttackPower}) : remaining;
    const float gain = to + (from - to) * weight;
    for (float& sample : sub_frame.subspan(i * channels, channels)) {
      // Early in a falling ramp the gain is still above `to`, so a loud sample can go past 16
      // bits.
      sample = std::clamp<float>(sample * gain, INT16_MIN, INT16_MAX);
    }
  }
}

}  // namespace

void Limiter::Process(std::span<float> samples, size_t channels) {
  static const GainCurve gain_for_level;
  const size_t length = samples.size() / kSubFrames;
  const auto levels = MeasureLevels(samples);
  for (size_t i = 0; i < kSubFrames; ++i) {
    const float gain = gain_for_level(levels[i]);
    ApplyGain(samples.subspan(i * length, length), channels, last_gain_, gain,
              i == 0 && gain < last_gain_);
    last_gain_ = gain;
  }
}

std::array<float, Limiter::kSubFrames> Limiter::MeasureLevels(std::span<const float> samples) {
  const size_t length = samples.size() / kSubFrames;
  std::array<float, kSubFrames> levels = {};
  for (size_t i = 0; i < kSubFrames; ++i) {
    for (const float sample : samples.subspan(i * length, length)) {
      levels[i] = std::max(levels[i], std::abs(sample));
    }
  }
  for (size_t i = 0; i < kSubFrames; ++i) {
    // Taking in the next sub-frame's peak lets the gain fall before that peak arrives; the last
    // sub-frame has only its own. Going upwards matters, as `levels[i + 1]` must still be the raw
    // peak when it is read.
    const float peak = std::max(levels[i], levels[std::min(i + 1, kSubFrames - 1)]);
    filtered_level_ =
        peak > filtered_level_ ? peak : kLevelDecay * filtered_level_ + (1 - kLevelDecay) * peak;
    levels[i] = filtered_level_;
  }
  return levels;
}

}  // namespace rtmedia
