/*
 * Shifts the pitch of a voice and then puts one effect on it. Process cuts a block into chunks;
 * each goes through the stretcher, or around it for an unshifted voice, into a queue, from which
 * RunEffect gets blocks of the chunk's length. Set picks the voice type, effect and shift, singly
 * or as a preset. The voice type and effect are read at each chunk, while the stretcher gets its
 * settings from Configure and TrackPitch.
 */
#include "audio/effects/voice_changer.h"

#include <algorithm>
#include <array>

#include "audio/effects/effect_support.h"
#include "base/checks.h"

namespace audio {
namespace {

constexpr std::array kSampleRates = {8000, 16000, 24000, 32000, 44100, 48000};
constexpr std::array kVoiceTypes = {-1, 0, 4, 5, 6, 10, 13, 1111};
constexpr std::array kEffectTypes = {-1, 1, 4, 5};

constexpr float kRobotSemitones = -6.7f;
constexpr float kRingModulatorHz = 16.741497f;
// This is 20 * log10(1 / 32768), an amplitude of 1 on the 16-bit scale, fit for multiplying.
constexpr float kUnitAmplitudeDb = -90.309f;

bool Contains(std::span<const int> values, int value) {
  return std::ranges::find(values, value) != values.end();
}

}  // namespace

bool VoiceChanger::Supports(int sample_rate, size_t channels) {
  return Contains(kSampleRates, sample_rate) && (channels == 1 || channels == 2);
}

VoiceChanger::VoiceChanger(int sample_rate, size_t channels, const Shift& shift)
    : sample_rate_(sample_rate),
      channels_(channels),
      shift_(shift),
      stretcher_(sample_rate, channels) {
  NEXO_CHECK(Supports(sample_rate, channels));
  Clear();
  Configure();
}

int VoiceChanger::Set(std::string_view key, int value, int* out_value) {
  if (key == "key") return SelectPreset(value);
  if (key == "robot_AlphaGo") {
    Apply({kFixedShiftVoice, Effect::kRingModulator, kRobotSemitones});
  } else if (key == "vt" && Contains(kVoiceTypes, value)) {
    // In force from the next chunk, but the stretcher's tempo and rate wait for Configure, which
    // "set" calls.
    voice_type_ = value;
  } else if (key == "et" && Contains(kEffectTypes, value)) {
    effect_ = static_cast<Effect>(value);
  } else if (key == "set") {
    Clear();
    Configure();
  } else if (key == "getversion" && out_value) {
    *out_value = kVersion;
  } else {
    // A voice or effect type that is not in its list also ends here, with nothing changed.
    return kUnknownSetting;
  }
  return kEffectOk;
}

int VoiceChanger::SelectPreset(int number) {
  static constexpr Preset kPresets[] = {
      {10, Effect::kRingModulator, kRobotSemitones},
      {4, Effect::kNone, 7},
      {5, Effect::kNone, 7},
      {13, Effect::kReverb, 0},
      {kUnshiftedVoice, Effect::kVibrato, 0},
      {kUnshiftedVoice, Effect::kReverb, 0},
  };
  if (number < 1 || number > std::ssize(kPresets)) return kUnknownSetting;
  Apply(kPresets[number - 1]);
  return kEffectOk;
}

void VoiceChanger::Apply(const Preset& preset) {
  voice_type_ = preset.voice_type;
  effect_ = preset.effect;
  shift_ = {.semitones = preset.semitones};
  Clear();
  Configure();
}

// Forgets the effects' history and what waits for them. Sound still inside the stretcher or in
// shifted_ stays.
void VoiceChanger::Clear() {
  reverb_.Clear();
  vibrato_.Clear();
  ring_modulator_.Reset();
  awaiting_effect_.Clear();
  tracked_frames_ = 0;
}

void VoiceChanger::Configure() {
  ConfigureShifter();
  ConfigureEffects();
}

void VoiceChanger::ConfigureShifter() {
  // Other voices start with the default shift: TrackPitch gives the stretcher their semitones once
  // a chunk's worth of frames has come, and their tempo and rate stay at the defaults.
  const Shift shift = voice_type_ == kFixedShiftVoice ? shift_ : Shift{};
  stretcher_.SetTempoChange(shift.tempo_change);
  stretcher_.SetPitchSemitones(shift.semitones);
  stretcher_.SetRateChange(shift.rate_change);
  if (shift.speech_windows) stretcher_.UseSpeechWindows();
  keeps_length_ = shift.tempo_change == 0 && shift.rate_change == 0;
}

// All three are set up, whichever is chosen, so that "et" can switch between them without
// Configure.
void VoiceChanger::ConfigureEffects() {
  ring_modulator_.Configure({.type = corvyn_apm::SignalType::kSine,
                             .level_db = kUnitAmplitudeDb,
                             .channels = static_cast<int>(channels_),
                             .sample_rate = sample_rate_,
                             .frequency_hz = kRingModulatorHz,
                             .multiply = true});
  reverb_.Configure({.sample_rate = sample_rate_,
                     .channels = channels_,
                     .dry_gain = 0.38f,
                     .wet_gain = 0.09f,
                     .all_pass_ms = {2.3f, 1.2f},
                     .reverberation_ms = 1300});
  vibrato_.Configure({.sample_rate = sample_rate_,
                      .channels = channels_,
                      .wet_gain = 1,
                      .delay_ms = 13,
                      .depth_ms = 11,
                      .modulation_hz = 2.461f});
}

void VoiceChanger::Process(std::vector<int16_t>& samples) {
  output_.clear();
  // Samples after the last whole frame are dropped.
  auto rest = std::span(samples).first(samples.size() / channels_ * channels_);
  while (!rest.empty()) {
    const size_t count = std::min(rest.size(), ChunkFrames() * channels_);
    ProcessChunk(rest.first(count));
    rest = rest.subspan(count);
  }
  samples.assign(output_.begin(), output_.end());
}

void VoiceChanger::ProcessChunk(std::span<const int16_t> chunk) {
  if (voice_type_ == kUnshiftedVoice) {
    awaiting_effect_.Put(chunk);
  } else {
    if (voice_type_ != kFixedShiftVoice) TrackPitch(chunk.size() / channels_);
    ShiftPitch(chunk);
  }
  // The chunk must not be empty, or this loop would not end. What is left, less than a chunk,
  // waits for the next one.
  while (awaiting_effect_.size() >= chunk.size()) {
    output_.resize(output_.size() + chunk.size());
    const auto block = std::span(output_).last(chunk.size());
    awaiting_effect_.Get(block);
    RunEffect(block);
  }
}

void VoiceChanger::TrackPitch(size_t frames) {
  tracked_frames_ += frames;
  if (tracked_frames_ < ChunkFrames()) return;
  // The remainder counts towards the next time: if ChunkFrames() were 480, two calls of 300 frames
  // would set the pitch once and leave 120.
  tracked_frames_ %= ChunkFrames();
  stretcher_.SetPitchSemitones(shift_.semitones);
}

// A pure pitch shift gives as much as it takes, with silence for what is not ready yet.
void VoiceChanger::ShiftPitch(std::span<const int16_t> chunk) {
  stretcher_.Process(chunk, shifted_);
  const size_t wanted = keeps_length_ ? chunk.size() : shifted_.size();
  const size_t ready = std::min(wanted, shifted_.size());
  // If the length is kept, with 480 wanted and 300 ready, 180 zeros follow; with 700 ready, 220
  // stay in shifted_ for the next chunk.
  awaiting_effect_.Put(shifted_.contents().first(ready));
  awaiting_effect_.PutZeros(wanted - ready);
  shifted_.Drop(ready);
}

void VoiceChanger::RunEffect(std::span<int16_t> samples) {
  switch (effect_) {
    case Effect::kNone:
      return;
    case Effect::kReverb:
      return reverb_.Process(samples);
    case Effect::kRingModulator:
      return ring_modulator_.Process(samples, samples);
    case Effect::kVibrato:
      return vibrato_.Process(samples);
  }
}

}  // namespace audio
