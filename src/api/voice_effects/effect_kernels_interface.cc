// The voice-change engine's effect kernels in the C interface, over audio::CombReverb,
// audio::ModulatedEcho and corvyn_apm::SignalGenerator. Each record's state is made on first use,
// so that a host needs only zero the record and fill in its settings.

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "audio/effects/effect_support.h"
#include "audio/effects/voice_change_kernels.h"
#include "audio/processing/dsp/signal_generator.h"
#include "nexo/voice_effects.h"

namespace {

// Bounds the reverb and the echo, which go through ValidChannels; the generator's settings are
// checked without it.
constexpr int kMaxKernelRate = 48000;
constexpr float kMaxAllPassMs = 5;

// What a record's `state` points to. The flag is apart from the pointer because a clear call can
// create the state before any settings have arrived; processing must still copy the input then,
// not run a kernel that was never configured.
template <typename Kernel>
struct KernelState {
  Kernel kernel;
  bool configured = false;
};

// Null when memory is short.
template <typename Kernel, typename Record>
KernelState<Kernel>* StateOf(Record* record) {
  // Any non-null `state` is taken for a KernelState of this Kernel, since the pointer carries no
  // type. A record must therefore start zeroed and be used with one kernel type throughout, in
  // StateOf, RunInPlace and Release alike.
  if (!record->state) record->state = new (std::nothrow) KernelState<Kernel>;
  return static_cast<KernelState<Kernel>*>(record->state);
}

// Kernel must be the type the state was created with, or the wrong destructor runs. Setting the
// pointer to null makes a second release do nothing and lets the next configuration start with a
// new state.
template <typename Kernel, typename Record>
void Release(Record* record) {
  if (!record) return;
  delete static_cast<KernelState<Kernel>*>(record->state);
  record->state = nullptr;
}

// A positive length is also what makes the later cast to size_t sound: a negative one would turn
// into a huge span.
bool ValidBlock(const int16_t* input, int length, const int16_t* output) {
  return input && output && length > 0;
}

// Runs `process` on the block in `output`, or copies when the kernel has no settings yet.
template <typename Kernel, typename Record, typename Process>
void RunInPlace(Record* record, const int16_t* input, int length, int16_t* output,
                Process process) {
  if (!record || !ValidBlock(input, length, output)) return;
  const std::span block(output, static_cast<size_t>(length));
  std::copy_n(input, block.size(), block.begin());
  // The state is read directly and not through StateOf, so processing does not create one.
  auto* state = static_cast<KernelState<Kernel>*>(record->state);
  if (state && state->configured) process(state->kernel, block);
}

bool ValidChannels(int32_t channels, int32_t sample_rate) {
  return (channels == 1 || channels == 2) && sample_rate > 0 && sample_rate <= kMaxKernelRate;
}

// Call only after the settings were checked: the cast of `type` relies on KnownGenerator, and
// `mode`, by then 0 or 1, becomes the multiply flag.
corvyn_apm::SignalGenerator::Config GeneratorConfig(const AU2_gr_record& record) {
  return {.type = static_cast<corvyn_apm::SignalType>(record.type),
          .level_db = record.level_db,
          .channels = record.channels,
          .sample_rate = record.sample_rate,
          .frequency_hz = record.frequency_hz,
          .start_phase = record.initial_phase,
          .multiply = record.mode == 1};
}

// Toward zero, and to the nearest end of int32_t's range beyond it.
int32_t Truncated(double value) {
  // A double holds both ends of int32_t exactly, where a float would round 2147483647 up to
  // 2147483648 and let the clamp pass a value that the cast cannot represent. So 2.7 gives 2, -2.7
  // gives -2 and 3e9 gives 2147483647.
  constexpr double kLowest = std::numeric_limits<int32_t>::min();
  constexpr double kHighest = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(value, kLowest, kHighest));
}

// Compares the plain integer with each accepted enumerator, so that a host's number becomes a
// SignalType only when it names one of these three.
bool KnownGenerator(int32_t type) {
  using corvyn_apm::SignalType;
  return type == static_cast<int>(SignalType::kGaussianNoise) ||
         type == static_cast<int>(SignalType::kUniformNoise) ||
         type == static_cast<int>(SignalType::kSine);
}

}  // namespace

extern "C" {

// Creates the state if there is none, but leaves it unconfigured, so AU_reverb_proc goes on
// copying until AU_reverb_cfg succeeds.
void AU_reverb_clear(AU_reverb_record* reverb) {
  if (!reverb) return;
  if (auto* state = StateOf<audio::CombReverb>(reverb)) state->kernel.Clear();
}

int AU_reverb_cfg(AU_reverb_record* reverb) {
  if (!reverb) return audio::kEffectBadArgument;
  // The all-pass times must satisfy 0 < ap2_ms < ap1_ms <= 5, comparisons that a NaN fails by
  // itself. The two gains have no range, so they need the explicit test for finite values.
  const bool valid = ValidChannels(reverb->channels, reverb->sample_rate) &&
                     audio::AllFinite(reverb->dry, reverb->wet) &&
                     reverb->ap1_ms > reverb->ap2_ms && reverb->ap2_ms > 0 &&
                     reverb->ap1_ms <= kMaxAllPassMs && reverb->reverberation_ms > 0 &&
                     (reverb->comb_form == 0 || reverb->comb_form == 1);
  // Refused before the state is touched, so a kernel configured earlier keeps running with its
  // former settings.
  if (!valid) return audio::kEffectBadArgument;
  auto* state = StateOf<audio::CombReverb>(reverb);
  if (!state) return AUDIO_VOICECHANGE_NO_MEMORY;
  state->kernel.Configure(
      {.sample_rate = reverb->sample_rate,
       .channels = static_cast<size_t>(reverb->channels),
       .dry_gain = reverb->dry,
       .wet_gain = reverb->wet,
       .all_pass_ms = {reverb->ap1_ms, reverb->ap2_ms},
       .reverberation_ms = reverb->reverberation_ms,
       .comb_form = static_cast<audio::CombReverb::CombForm>(reverb->comb_form)});
  // Set only once Configure has returned; from here on RunInPlace hands blocks to the kernel.
  state->configured = true;
  return audio::kEffectOk;
}

void AU_reverb_proc(AU_reverb_record* reverb, const int16_t* input, int length, int16_t* output) {
  RunInPlace<audio::CombReverb>(
      reverb, input, length, output,
      [](audio::CombReverb& kernel, std::span<int16_t> block) { kernel.Process(block); });
}

// The reverb with its own dry and wet gain for each frame, shared by the frame's channels: a
// stereo block of 960 samples reads 480 values from each array.
void reverbforPLC_proc(AU_reverb_record* reverb, const int16_t* input, int length, int16_t* output,
                       const float* dry, const float* wet) {
  if (!dry || !wet) return;
  // A gain that is not a finite number would drive the block to full scale.
  if (reverb && reverb->channels > 0 && length > 0) {
    // Guarded by the channel test above, which keeps a zeroed record from causing a division by
    // zero.
    const size_t frames = static_cast<size_t>(length) / static_cast<size_t>(reverb->channels);
    for (size_t i = 0; i < frames; ++i) {
      // One bad gain drops the whole call before the copy, so the output keeps what it held.
      if (!audio::AllFinite(dry[i], wet[i])) return;
    }
  }
  RunInPlace<audio::CombReverb>(
      reverb, input, length, output, [&](audio::CombReverb& kernel, std::span<int16_t> block) {
        const size_t frames = block.size() / static_cast<size_t>(reverb->channels);
        // Only whole frames have gains. With 481 samples in stereo the kernel gets 480 samples and
        // 240 gains of each kind, and the last sample stays as copied.
        kernel.Process(block.first(frames * reverb->channels), std::span(dry, frames),
                       std::span(wet, frames));
      });
}

void AU_reverb_release(AU_reverb_record* reverb) { Release<audio::CombReverb>(reverb); }

void AU_echo_clear(AU_echo_record* echo) {
  if (!echo) return;
  if (auto* state = StateOf<audio::ModulatedEcho>(echo)) state->kernel.Clear();
}

int AU_echo_cfg(AU_echo_record* echo) {
  if (!echo) return audio::kEffectBadArgument;
  // The delay in samples at the record's rate, to compare with the kernel's limit: 250 ms at 16000
  // Hz is 4000.
  const float delay = echo->sample_rate * echo->delay_ms / 1000;
  // The modulation depth has to stay below the delay itself, or the swing could reach past the
  // present sample. A depth of 0 is let through separately, so that a delay of 0 remains valid.
  const bool valid = ValidChannels(echo->channels, echo->sample_rate) &&
                     audio::AllFinite(echo->wet, echo->feedback, echo->dry, echo->modulation_hz) &&
                     echo->delay_ms >= 0 && delay < audio::ModulatedEcho::kMaxDelay &&
                     echo->depth_ms >= 0 &&
                     (echo->depth_ms == 0 || echo->depth_ms < echo->delay_ms);
  if (!valid) return audio::kEffectBadArgument;
  auto* state = StateOf<audio::ModulatedEcho>(echo);
  if (!state) return AUDIO_VOICECHANGE_NO_MEMORY;
  state->kernel.Configure({.sample_rate = echo->sample_rate,
                           .channels = static_cast<size_t>(echo->channels),
                           .wet_gain = echo->wet,
                           .feedback = echo->feedback,
                           .dry_gain = echo->dry,
                           .delay_ms = echo->delay_ms,
                           .depth_ms = echo->depth_ms,
                           .modulation_hz = echo->modulation_hz});
  state->configured = true;
  return audio::kEffectOk;
}

void AU_echo_proc(AU_echo_record* echo, const int16_t* input, int length, int16_t* output) {
  RunInPlace<audio::ModulatedEcho>(
      echo, input, length, output,
      [](audio::ModulatedEcho& kernel, std::span<int16_t> block) { kernel.Process(block); });
}

void AU_echo_release(AU_echo_record* echo) { Release<audio::ModulatedEcho>(echo); }

void AU2_gr_clear(AU2_gr_record* generator) {
  if (!generator) return;
  if (auto* state = StateOf<corvyn_apm::SignalGenerator>(generator)) state->kernel.Reset();
}

// Returns the record's type whether or not the settings were taken; the error code is returned for
// a null record alone. When the settings are refused or memory is short, the `configured` flag
// stays as it was.
int AU2_gr_cfg(AU2_gr_record* generator) {
  if (!generator) return audio::kEffectBadArgument;
  const bool valid =
      KnownGenerator(generator->type) && generator->sample_rate > 0 &&
      audio::AllFinite(generator->level_db, generator->frequency_hz, generator->initial_phase) &&
      (generator->channels == 1 || generator->channels == 2) &&
      (generator->mode == 0 || generator->mode == 1);
  if (!valid) return generator->type;
  if (auto* state = StateOf<corvyn_apm::SignalGenerator>(generator)) {
    state->kernel.Configure(GeneratorConfig(*generator));
    state->configured = true;
  }
  return generator->type;
}

// With an input, the generator works on a copy of it in the output; without one, it fills the
// output by itself. Unconfigured, the first case passes the input through and the second gives
// silence.
void AU2_gr_proc(AU2_gr_record* generator, const int16_t* input, int length, int16_t* output) {
  if (!generator || !output || length <= 0) return;
  const std::span block(output, static_cast<size_t>(length));
  auto* state = static_cast<KernelState<corvyn_apm::SignalGenerator>*>(generator->state);
  const bool ready = state && state->configured;
  if (input) {
    std::copy_n(input, block.size(), block.begin());
    if (ready) state->kernel.Process(block, block);
  } else if (ready) {
    state->kernel.Generate(block);
  } else {
    std::ranges::fill(block, 0);
  }
}

// Writes generated values plus `offset` as integers. An unconfigured generator leaves the zeros of
// the vector, so each value is then the truncated offset, the same result as when memory is short.
void AU2_gr_sinmono_f_proc(AU2_gr_record* generator, int32_t* values, int count, float offset) {
  if (!generator || !values || count <= 0 || !audio::AllFinite(offset)) return;
  auto* state = static_cast<KernelState<corvyn_apm::SignalGenerator>*>(generator->state);
  try {
    std::vector<float> sines(static_cast<size_t>(count), 0.f);
    if (state && state->configured) state->kernel.Generate(std::span(sines));
    std::ranges::transform(sines, values, [&](float sine) { return Truncated(sine + offset); });
  } catch (const std::bad_alloc&) {
    std::fill_n(values, count, Truncated(offset));
  }
}

void AU2_gr_release(AU2_gr_record* generator) { Release<corvyn_apm::SignalGenerator>(generator); }

}  // extern "C"
