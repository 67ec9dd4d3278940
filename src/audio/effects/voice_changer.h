#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/effects/sample_buffers.h"
#include "audio/effects/stretcher.h"
#include "audio/effects/voice_change_kernels.h"
#include "audio/processing/dsp/signal_generator.h"

namespace audio {

// A pitch shifter followed by one effect: a reverb, a ring modulator or a vibrato. It starts with
// the pitch it is given and no effect.
class VoiceChanger {
 public:
  static constexpr int kUnknownSetting = 10;
  static constexpr int kVersion = 5;
  static constexpr int kVibratoPreset = 5;

  struct Shift {
    bool speech_windows = true;
    float tempo_change = 0;  // Percent.
    float semitones = 0;
    float rate_change = 0;  // Percent.
  };

  // Mono or stereo at 8, 16, 24, 32, 44.1 or 48 kHz.
  static bool Supports(int sample_rate, size_t channels);

  VoiceChanger(int sample_rate, size_t channels, const Shift& shift);

  // Returns 0, or `kUnknownSetting` and changes nothing. The keys:
  //   "key"            preset 1 to 6
  //   "robot_AlphaGo"  a deep, ring-modulated voice
  //   "vt", "et"       the voice type and the effect alone; follow them with "set"
  //   "set"            clears the effects and applies the settings
  //   "getversion"     stores `kVersion` in `out_value`
  int Set(std::string_view key, int value, int* out_value = nullptr);

  // Replaces the whole frames in `samples`. Their number changes only with the tempo or the rate.
  void Process(std::vector<int16_t>& samples);

  // The two halves of "set": forget the effects' history (the pitch shifter keeps what it holds),
  // and apply the settings to the shifter and the effects.
  void Clear();
  void Configure();

  int sample_rate() const { return sample_rate_; }
  size_t channels() const { return channels_; }

 private:
  enum class Effect { kNone = -1, kReverb = 1, kRingModulator = 4, kVibrato = 5 };

  struct Preset {
    int voice_type;
    Effect effect;
    float semitones;
  };

  // Any other voice type sets the pitch anew for each 20 ms.
  static constexpr int kUnshiftedVoice = -1;
  static constexpr int kFixedShiftVoice = 0;
  static constexpr size_t kQueueSamples = 96000;

  int SelectPreset(int number);
  void Apply(const Preset& preset);
  void ConfigureShifter();
  void ConfigureEffects();
  void ProcessChunk(std::span<const int16_t> chunk);
  void TrackPitch(size_t frames);
  void ShiftPitch(std::span<const int16_t> chunk);
  void RunEffect(std::span<int16_t> samples);
  size_t ChunkFrames() const { return sample_rate_ / 50; }

  const int sample_rate_;
  const size_t channels_;
  int voice_type_ = kFixedShiftVoice;
  Effect effect_ = Effect::kNone;
  Shift shift_;

  Stretcher stretcher_;
  bool keeps_length_ = true;  // As the stretcher was last configured.
  size_t tracked_frames_ = 0;
  SampleQueue shifted_{kQueueSamples};
  SampleQueue awaiting_effect_{kQueueSamples};
  std::vector<int16_t> output_;

  corvyn_apm::SignalGenerator ring_modulator_;
  CombReverb reverb_;
  ModulatedEcho vibrato_;
};

}  // namespace audio
