// The voice-change engine and its pitch shifter in the C interface, over audio::VoiceChanger and
// audio::Stretcher.

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "audio/effects/effect_support.h"
#include "audio/effects/sample_buffers.h"
#include "audio/effects/stretcher.h"
#include "audio/effects/voice_changer.h"
#include "nexo/voice_effects.h"

namespace {

constexpr int kNullEngine = -1;
constexpr int kOutputRoomFactor = 5;  // Times the input: what the caller's output must hold.
// The size given to both sample queues: the engine's `waiting` and the shifter's `reframe`.
constexpr size_t kReframeSamples = AU2_BUF_CAPACITY;

// How far the shifter may speed up or slow down the sound, its pitch or its rate, and the two
// together: beyond, its buffers grow past what it can hold (a rate change of -99.99 % or a pitch
// of -400 semitones crashed it), and the sound is no voice any more.
constexpr double kMaxStretch = 64;
// Slowed down further, the sound would come out faster than the caller's output takes it.
constexpr double kMaxSlowDown = kOutputRoomFactor;
// What the percentages lose on their way to factors: -80 % is 0.2 within it.
constexpr double kRounding = 1e-9;

}  // namespace

// The engine behind the C handle. An empty `changer` marks it as not initialized, and the calls
// that need one then return kNullEngine.
struct vc_channel_memory {
  std::optional<audio::VoiceChanger> changer;  // From init on.
  std::vector<int16_t> block;                  // The block being processed.
  // What a call made beyond the room of its output, for the next call.
  audio::SampleQueue waiting{kReframeSamples};
};

namespace {

// Whether the changes, in percent and semitones, are finite numbers within the shifter's reach.
bool WithinReach(float tempo_change, float pitch_semitones, float rate_change) {
  // Comes first, so that the factors below are computed from finite numbers.
  if (!audio::AllFinite(tempo_change, pitch_semitones, rate_change)) return false;
  const auto within = [](double factor) {
    // A change of -100 % gives the factor 0 and is refused here.
    return factor >= 1 / kMaxStretch && factor <= kMaxStretch;
  };
  constexpr double kSemitonesPerOctave = 12;
  // Percentages become factors around 1: +50 % is 1.5 and -50 % is 0.5. Twelve semitones up double
  // the pitch.
  const double tempo = 1 + tempo_change / 100.0;
  const double rate = 1 + rate_change / 100.0;
  const double pitch = std::exp2(pitch_semitones / kSemitonesPerOctave);
  // Rate and pitch are also tested as a product: a rate of 10 and 36 semitones, a factor of 8,
  // pass singly but make 80. The last test limits the lengthening to five times: tempo and rate
  // both at -60 % give 0.4 * 0.4 * 5 = 0.8 and are refused.
  return within(tempo) && within(rate) && within(pitch) && within(rate * pitch) &&
         tempo * rate * kMaxSlowDown >= 1 - kRounding;
}

// Accepts whole frames, and a length of 0. The engine must have its changer, which is dereferenced
// unchecked.
bool ValidLength(const vc_channel_memory& engine, int length) {
  const auto channels = static_cast<int>(engine.changer->channels());
  return length >= 0 && length % channels == 0;
}

// Runs the engine on `input` and writes what comes out, up to what the caller promised room for.
int RunEngine(vc_channel_memory& engine, const int16_t* input, int length, int16_t* output,
              int* output_count) {
  try {
    // The engine works on its own copy, so the output is not written until the input has been read
    // in full.
    engine.block.assign(input, input + length);
    engine.changer->Process(engine.block);
  } catch (const std::bad_alloc&) {
    return AUDIO_VOICECHANGE_NO_MEMORY;
  }
  // New sound is queued behind what earlier calls left over, which keeps the order. From an input
  // of 960 samples at most 4800 are handed out; the rest waits for the next call.
  engine.waiting.Put(engine.block);
  const size_t count =
      std::min(engine.waiting.size(), static_cast<size_t>(kOutputRoomFactor) * length);
  engine.waiting.Get(std::span(output, count));
  *output_count = static_cast<int>(count);
  return audio::kEffectOk;
}

int ProcessChecked(vc_channel_memory* engine, const int16_t* input, int length, int16_t* output,
                   int* output_count, bool one_chunk) {
  // Zeroed before any check, so that a failing call never leaves an old count with the caller.
  if (output_count) *output_count = 0;
  if (!engine || !engine->changer) return kNullEngine;
  // ValidLength needs the changer, hence its place after the test for one.
  if (!input || !output || !output_count || !ValidLength(*engine, length)) {
    return audio::kEffectBadArgument;
  }
  // One chunk is 20 ms over all channels: 48000 / 50 * 2 = 1920 samples for stereo at 48000 Hz.
  const int chunk =
      engine->changer->sample_rate() / 50 * static_cast<int>(engine->changer->channels());
  if (one_chunk && length > chunk) return audio::kEffectBadArgument;
  return RunEngine(*engine, input, length, output, output_count);
}

// What the pitch shifter keeps between calls.
struct ShifterState {
  // The stretcher is declared first and so built first. It gets the right values because the names
  // in the initializers mean the parameters, not the members that are still unset.
  ShifterState(int sample_rate, size_t channels)
      : stretcher(sample_rate, channels), sample_rate(sample_rate), channels(channels) {}

  audio::Stretcher stretcher;
  audio::SampleQueue reframe{kReframeSamples};
  int sample_rate;
  size_t channels;
};

// Null until AU_st_cfg has built a state. The record must start with a null `state`, as AU_st_init
// does not reset it.
ShifterState* StateOf(VoiceChangerBySoundTouch_channel_memory* shifter) {
  return static_cast<ShifterState*>(shifter->state);
}

}  // namespace

extern "C" {

// The new engine has no changer yet; audio_voicechange_init must succeed before it can process.
int audio_voicechange_create(vc_channel_memory** engine) {
  if (!engine) return audio::kEffectBadArgument;
  *engine = new (std::nothrow) vc_channel_memory;
  return *engine ? audio::kEffectOk : AUDIO_VOICECHANGE_NO_MEMORY;
}

int audio_voicechange_free(vc_channel_memory* engine) {
  if (!engine) return kNullEngine;
  delete engine;
  return audio::kEffectOk;
}

int audio_voicechange_init(vc_channel_memory* engine, int channels, int sample_rate,
                           int custom_sequence, float tempo_change, float pitch_semitones,
                           float rate_change) {
  if (!engine) return kNullEngine;
  // All checks come before any change, so a refused call leaves a running engine as it was.
  if (channels < 1 || !audio::VoiceChanger::Supports(sample_rate, static_cast<size_t>(channels)) ||
      !WithinReach(tempo_change, pitch_semitones, rate_change)) {
    return audio::kEffectBadArgument;
  }
  // Samples left from the former settings must not come out in front of the new sound.
  engine->waiting.Clear();
  try {
    engine->changer.emplace(sample_rate, static_cast<size_t>(channels),
                            audio::VoiceChanger::Shift{.speech_windows = custom_sequence != 0,
                                                       .tempo_change = tempo_change,
                                                       .semitones = pitch_semitones,
                                                       .rate_change = rate_change});
  } catch (const std::bad_alloc&) {
    // The engine is left uninitialized, and later calls return kNullEngine until an init succeeds.
    engine->changer.reset();
    return AUDIO_VOICECHANGE_NO_MEMORY;
  }
  return audio::kEffectOk;
}

int audio_voicechange_set(vc_channel_memory* engine, const char* key, int value, int* out_value) {
  if (!engine || !engine->changer) return kNullEngine;
  if (!key) return AUDIO_VOICECHANGE_UNKNOWN_KEY;
  return engine->changer->Set(key, value, out_value);
}

int audio_voicechange_proc(vc_channel_memory* engine, const int16_t* input, int length,
                           int16_t* output, int* output_count) {
  return ProcessChecked(engine, input, length, output, output_count, false);
}

int AU_vc_clear(vc_channel_memory* engine) {
  if (!engine || !engine->changer) return kNullEngine;
  // Both must be emptied: samples still waiting would otherwise be heard ahead of the next block.
  engine->changer->Clear();
  engine->waiting.Clear();
  return audio::kEffectOk;
}

int AU_vc_cfg(vc_channel_memory* engine) {
  if (!engine || !engine->changer) return kNullEngine;
  engine->changer->Configure();
  return audio::kEffectOk;
}

// Like audio_voicechange_proc, but refuses more than 20 ms of sound in one call.
int AU_vc_proc(vc_channel_memory* engine, const int16_t* input, int length, int16_t* output,
               int* output_count) {
  return ProcessChecked(engine, input, length, output, output_count, true);
}

int AU_st_init(VoiceChangerBySoundTouch_channel_memory* shifter, int channels, int sample_rate,
               int custom_sequence, float tempo_change, float pitch_semitones, float rate_change) {
  if (!shifter) return kNullEngine;
  // The settings are stored before they are checked, so they stay in the record even when
  // AU_st_cfg refuses them.
  shifter->channels = channels;
  shifter->sample_rate = sample_rate;
  shifter->custom_sequence = custom_sequence;
  shifter->tempo_change = tempo_change;
  shifter->pitch_semitones = pitch_semitones;
  shifter->rate_change = rate_change;
  return AU_st_cfg(shifter);
}

int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* shifter) {
  if (!shifter) return kNullEngine;
  const int channels = shifter->channels;
  if ((channels != 1 && channels != 2) || shifter->sample_rate <= 0 ||
      !WithinReach(shifter->tempo_change, shifter->pitch_semitones, shifter->rate_change)) {
    return audio::kEffectBadArgument;
  }
  ShifterState* state = StateOf(shifter);
  // The stretcher is built for one rate and channel count, so a change of either needs a new one,
  // and the queued sound goes with the old. Other changes are applied to the running stretcher and
  // keep the queue.
  if (state && (state->sample_rate != shifter->sample_rate ||
                state->channels != static_cast<size_t>(channels))) {
    AU_st_release(shifter);
    state = nullptr;
  }
  if (!state) {
    try {
      state = new ShifterState(shifter->sample_rate, static_cast<size_t>(channels));
    } catch (const std::bad_alloc&) {
      // The old state is already released and its pointer null, so AU_st_proc would copy its input
      // through.
      return AUDIO_VOICECHANGE_NO_MEMORY;
    }
    shifter->state = state;
  }
  state->stretcher.SetTempoChange(shifter->tempo_change);
  state->stretcher.SetPitchSemitones(shifter->pitch_semitones);
  state->stretcher.SetRateChange(shifter->rate_change);
  if (shifter->custom_sequence) state->stretcher.UseSpeechWindows();
  return audio::kEffectOk;
}

int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* shifter, const int16_t* input, int length,
               int16_t* output, int* output_count) {
  if (output_count) *output_count = 0;
  if (!shifter || !input || !output || !output_count || length < 0) {
    return audio::kEffectBadArgument;
  }
  const auto n = static_cast<size_t>(length);
  ShifterState* state = StateOf(shifter);
  if (!state) {
    std::copy_n(input, n, output);
    *output_count = length;
    return audio::kEffectOk;
  }
  // An incomplete frame at the end is left out: 5 samples in stereo give the stretcher 4.
  const size_t whole = n / state->channels * state->channels;
  state->stretcher.Process(std::span(input, whole), state->reframe);
  // Tempo and rate alter the duration, so the output count varies, up to five times the input. A
  // change of pitch alone keeps the duration, and exactly `length` samples are delivered.
  if (shifter->tempo_change != 0 || shifter->rate_change != 0) {
    const size_t count = std::min(state->reframe.size(), kOutputRoomFactor * n);
    state->reframe.Get(std::span(output, count));
    *output_count = static_cast<int>(count);
    return audio::kEffectOk;
  }
  *output_count = length;
  // On this path the return value is what GetAndFill reports, not a fixed status.
  return static_cast<int>(state->reframe.GetAndFill(std::span(output, n)));
}

void AU_st_clear(VoiceChangerBySoundTouch_channel_memory*) {}

void AU_st_release(VoiceChangerBySoundTouch_channel_memory* shifter) {
  if (!shifter) return;
  delete StateOf(shifter);
  // Lets a second release do nothing and a later AU_st_cfg build a new state.
  shifter->state = nullptr;
}

}  // extern "C"
