/*
 * Adds the reverberation of a room to one channel in place. A sample passes through a pre-delay,
 * then eight combs in parallel, four all-passes in series and two tone filters, and is mixed with
 * the dry sound. `ResetPreMode` derives the lengths, gains and filter coefficients from a preset,
 * and the constructor loads the first one so that `Process` can run at once. Changing the preset
 * does not clear the loops, so what still rings goes on under the new settings.
 */
#include "audio/effects/room_reverb.h"

#include <cmath>
#include <numbers>
#include <ranges>

#include "audio/effects/effect_support.h"
#include "audio/processing/dsp/sample_math.h"

namespace audio {
namespace {

// Percentages, unless the name says otherwise.
struct Preset {
  double room_size;
  double pre_delay_ms;
  double reverberance;
  double damping;
  double tone_low;
  double tone_high;
  double wet_db;
  double dry_db;
};

constexpr std::array<Preset, RoomReverb::kPresetCount> kPresets = {{
    {70, 20, 40, 99, 100, 50, -12, -5},
    {50, 0, 50, 99, 50, 100, -6, -5},
    {16, 8, 80, 0, 0, 100, -6, -5},
    {30, 10, 50, 50, 50, 100, -1, -5},
    {30, 10, 50, 50, 100, 0, -1, -5},
    {75, 10, 40, 50, 100, 70, -1, -5},
    {85, 10, 40, 50, 100, 80, 0, -6},
    {90, 32, 60, 50, 100, 50, 0, -12},
}};

// In samples at the reference rate.
constexpr double kReferenceRate = 44100;
constexpr std::array kCombLengths = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array kAllPassLengths = {225, 341, 441, 556};

constexpr float kAllPassFeedback = 0.5f;
// Scales the wet path on top of the preset's decibels, as the outputs of eight combs add up.
constexpr double kNetworkGain = 0.015;

// The tone controls move their corners up to four octaves away from the C above A 440.
constexpr double kToneCentreNote = 72;
constexpr double kToneRangeNotes = 48;

double NoteToHz(double midi_note) { return 440 * std::exp2((midi_note - 69) / 12); }

// 0.3 at 0 %, 0.98 at 100 %.
double FeedbackFor(double reverberance) {
  // Rises steeply at first: 50 % already gives 0.88.
  return 1 - std::exp((reverberance + 10.032065) / -28.12663);
}

}  // namespace

void RoomReverb::Loop::WriteAndStep(float value) {
  storage[position] = FlushTiny(value);
  // Walks downwards and wraps to the last slot: with a length of 3 the positions run 2, 1, 0, 2.
  // After a shortening, a position beyond the new length counts down until it is inside.
  position = (position == 0 ? length : position) - 1;
}

float RoomReverb::OnePole::Process(float input) {
  last_output = FlushTiny(b0 * input + b1 * last_input - a1 * last_output);
  last_input = input;
  return last_output;
}

RoomReverb::RoomReverb(int sample_rate) : sample_rate_(sample_rate) { ResetPreMode(1); }

int RoomReverb::ResetPreMode(int preset_number) {
  // Presets count from 1. A number out of range leaves the current settings in place.
  if (preset_number < 1 || preset_number > kPresetCount) {
    AEM_LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", preset_number);
    return kEffectBadArgument;
  }
  const Preset& preset = kPresets[preset_number - 1];
  feedback_ = static_cast<float>(FeedbackFor(preset.reverberance));
  // Damping of 0 to 100 % maps to 0.2 to 0.5, so 50 % gives 0.35.
  damping_ = static_cast<float>(std::lerp(0.2, 0.5, preset.damping / 100));
  wet_gain_ = static_cast<float>(corvyn_apm::DbToAmplitude(preset.wet_db) * kNetworkGain);
  dry_gain_ = static_cast<float>(corvyn_apm::DbToAmplitude(preset.dry_db));
  SetPreDelay(std::lround(preset.pre_delay_ms / 1000 * sample_rate_));
  SetRoomScale(preset.room_size / 100 * 0.9 + 0.1);
  SetTone(preset.tone_low, preset.tone_high);
  return kEffectOk;
}

// Leaves exactly `samples` values queued, which is the delay that `Process` then keeps by adding
// one and dropping one. Trimming first keeps the subtraction from wrapping below zero. With 0, the
// sample just put in is read straight back.
void RoomReverb::SetPreDelay(size_t samples) {
  pre_delay_.KeepNewest(samples);
  pre_delay_.PutZeros(samples - pre_delay_.size());
}

void RoomReverb::SetRoomScale(double scale) {
  const double rate_ratio = sample_rate_ / kReferenceRate;
  for (size_t i = 0; i < combs_.size(); ++i) {
    // Only the combs follow the room size; the all-passes below follow the sample rate alone. A
    // room of 70 % gives a scale of 0.73, so at 44100 the first comb has 815 samples.
    combs_[i].loop.length = std::lround(scale * rate_ratio * kCombLengths[i]);
  }
  for (size_t i = 0; i < all_passes_.size(); ++i) {
    all_passes_[i].length = std::lround(rate_ratio * kAllPassLengths[i]);
  }
}

void RoomReverb::SetTone(double low_percent, double high_percent) {
  const auto pole = [this](double percent) {
    const double corner_hz = NoteToHz(kToneCentreNote + percent / 100 * kToneRangeNotes);
    return static_cast<float>(std::exp(-2 * std::numbers::pi * corner_hz / sample_rate_));
  };
  // The low control is negated, so raising it lowers the high-pass corner and lets more bass
  // through: 100 % means note 24, about 33 Hz. For the low-pass, 100 % means note 120, about 8372
  // Hz.
  high_pass_.a1 = -pole(-low_percent);
  high_pass_.b0 = (1 - high_pass_.a1) / 2;
  // Opposite coefficients cancel a constant input, while the halving above gives a gain of 1 at
  // half the sample rate.
  high_pass_.b1 = -high_pass_.b0;
  low_pass_.a1 = -pole(high_percent);
  low_pass_.b0 = 1 + low_pass_.a1;
}

void RoomReverb::Process(std::span<int16_t> samples) {
  for (int16_t& sample : samples) {
    const float dry = sample;
    pre_delay_.Put(dry);
    const float wet = Reverberate(pre_delay_.contents().front());
    pre_delay_.Drop(1);
    sample = ClipSymmetric(dry_gain_ * dry + wet_gain_ * wet);
  }
}

float RoomReverb::Reverberate(float input) {
  float signal = 0;
  for (Comb& comb : combs_ | std::views::reverse) {
    const float delayed = comb.loop.Read();
    // A low-pass inside the loop, so high tones die away sooner. With a damping of 0.35 and a
    // previous value of 0, a delayed 100 becomes 65.
    comb.damped = FlushTiny(delayed + (comb.damped - delayed) * damping_);
    comb.loop.WriteAndStep(input + comb.damped * feedback_);
    // The sum takes the undamped value; damping is heard from the next round on.
    signal += delayed;
  }
  for (Loop& all_pass : all_passes_ | std::views::reverse) {
    const float delayed = all_pass.Read();
    // Has to come before `signal` is replaced, as the loop stores the stage's input, not its
    // output.
    all_pass.WriteAndStep(signal + kAllPassFeedback * delayed);
    signal = delayed - signal;
  }
  return low_pass_.Process(high_pass_.Process(signal));
}

}  // namespace audio
