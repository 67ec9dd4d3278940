/*
 * Feeds 16-bit sound to SoundTouch as floats within ±1 and turns what comes back into 16 bits
 * again. The setters pass straight to the library, which buffers inside, so a call to Process may
 * append nothing or more than it took in.
 */
#include "audio/effects/stretcher.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <array>

#include "audio/processing/dsp/sample_math.h"

namespace audio {
namespace {

constexpr size_t kScratchSamples = 2048;
constexpr int kSequenceMs = 40;
constexpr int kSeekWindowMs = 15;
constexpr int kOverlapMs = 8;

}  // namespace

Stretcher::Stretcher(int sample_rate, size_t channels)
    : channels_(channels), sound_touch_(std::make_unique<soundtouch::SoundTouch>()) {
  sound_touch_->setSampleRate(sample_rate);
  sound_touch_->setChannels(channels);
  // The full search costs more time than the quick one but finds better joins; the filter keeps a
  // rate change from aliasing.
  sound_touch_->setSetting(SETTING_USE_QUICKSEEK, 0);
  sound_touch_->setSetting(SETTING_USE_AA_FILTER, 1);
}

Stretcher::~Stretcher() = default;

void Stretcher::SetTempoChange(float change) { sound_touch_->setTempoChange(change); }

void Stretcher::SetRateChange(float change) { sound_touch_->setRateChange(change); }

void Stretcher::SetPitch(float pitch) { sound_touch_->setPitch(pitch); }

void Stretcher::SetPitchSemitones(float semitones) { sound_touch_->setPitchSemiTones(semitones); }

void Stretcher::UseSpeechWindows() {
  sound_touch_->setSetting(SETTING_SEQUENCE_MS, kSequenceMs);
  sound_touch_->setSetting(SETTING_SEEKWINDOW_MS, kSeekWindowMs);
  sound_touch_->setSetting(SETTING_OVERLAP_MS, kOverlapMs);
}

void Stretcher::Process(std::span<const int16_t> input, SampleQueue& output) {
  std::array<float, kScratchSamples> scratch;
  while (!input.empty()) {
    // The scratch size is a multiple of 1 and of 2, so each piece of a mono or stereo block holds
    // whole frames.
    const size_t count = std::min(input.size(), scratch.size());
    std::ranges::transform(input.first(count), scratch.begin(),
                           [](int16_t sample) { return sample / corvyn_apm::kFullScale; });
    sound_touch_->putSamples(scratch.data(), count / channels_);
    input = input.subspan(count);
  }
  // SoundTouch counts frames, not samples of all channels, and returns 0 once nothing is ready,
  // which ends the loop.
  while (const size_t frames =
             sound_touch_->receiveSamples(scratch.data(), scratch.size() / channels_)) {
    PutNormalized(std::span(scratch).first(frames * channels_), output);
  }
}

void Stretcher::Clear() { sound_touch_->clear(); }

double Stretcher::OutputRatio() const { return sound_touch_->getInputOutputSampleRatio(); }

}  // namespace audio
