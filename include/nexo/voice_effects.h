/* The voice effects as plain C functions, for hosts that change 16-bit PCM themselves: the sound
 * effect handle with its voice-changer, reverb and beautify modes, the voice-change engine, its
 * pitch shifter and effect kernels, and linear sample buffers and a delay line.
 *
 * Samples are int16; stereo is interleaved, left first. Lengths count the samples of all channels.
 * Nothing here takes a lock or starts a thread: each object belongs to one thread at a time. No
 * function lets an exception out. Log lines go to standard output, each starting "[CorvynAem]: ".
 */

#ifndef NEXO_VOICE_EFFECTS_H_
#define NEXO_VOICE_EFFECTS_H_

#include <stdint.h>

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The sound effect handle ------------------------------------------------------------------
 * Results: 0, -1 for a null handle, -2 for an argument out of range (then nothing changes). A
 * number that is not finite (NaN, an infinity) is out of every range. */

typedef struct SoundEffectHandle SoundEffectHandle;

/* At most this many input samples of all channels per call. */
#define SOUND_EFFECT_MAX_BLOCK_SAMPLES 2048

/* Mono or stereo at 8000, 16000, 24000, 32000, 44100 or 48000 Hz; null otherwise, or when memory
 * is short. */
NEXO_EXPORT SoundEffectHandle* SoundEffect_Create(int sample_rate, int channels);
NEXO_EXPORT int SoundEffect_Destroy(SoundEffectHandle* handle);
/* `output` may be `input`, and must have room for twice `input_length` samples, up to
 * SOUND_EFFECT_MAX_BLOCK_SAMPLES: the pitch stage may give none, or twice as many. While a tempo
 * or rate change slows the sound down, a block of more than half of SOUND_EFFECT_MAX_BLOCK_SAMPLES
 * is out of range, as its output would not fit. */
NEXO_EXPORT int SoundEffect_Process(SoundEffectHandle* handle, const int16_t* input,
                                    int input_length, int16_t* output, int* output_length);
/* In percent, kept within -50 and 100. */
NEXO_EXPORT int SoundEffect_SetTempoChange(SoundEffectHandle* handle, float change);
NEXO_EXPORT int SoundEffect_SetRateChange(SoundEffectHandle* handle, float change);
/* 0 to 9; 0 for none. */
NEXO_EXPORT int SoundEffect_SetVoiceChangerPreMode(SoundEffectHandle* handle, int mode);
/* 0 to 8; 0 for none. */
NEXO_EXPORT int SoundEffect_SetReverbPreMode(SoundEffectHandle* handle, int mode);
/* 1 to 11. From then on blocks must last 10 ms. */
NEXO_EXPORT int SoundEffect_SetBeautifyPreMode(SoundEffectHandle* handle, int mode);
/* Drops what the pitch stage holds. */
NEXO_EXPORT int SoundEffect_Clear(SoundEffectHandle* handle);
/* Samples out for each sample in; 1.0 for a null handle. */
NEXO_EXPORT float SoundEffect_GetInputOutputSampleRatio(SoundEffectHandle* handle);

/* ---- The voice-change engine -------------------------------------------------------------------
 * Results: 0; 6 when memory is short; 10 for a key or preset it does not know; -1 for a null or
 * uninitialised engine; -2 for an argument out of range, as every number that is not finite is. */

typedef struct vc_channel_memory vc_channel_memory;

#define AUDIO_VOICECHANGE_NO_MEMORY 6
#define AUDIO_VOICECHANGE_UNKNOWN_KEY 10

NEXO_EXPORT int audio_voicechange_create(vc_channel_memory** engine);
NEXO_EXPORT int audio_voicechange_free(vc_channel_memory* engine);
/* 1 or 2 channels at 8000, 16000, 24000, 32000, 44100 or 48000 Hz; tempo and rate in percent,
 * pitch in semitones. Each of them, and the rate and pitch together, may speed the sound up or
 * slow it down at most 64 times (a change from -98.4375 % to 6300 %, a pitch within 72 semitones),
 * and the tempo and rate together may make it last at most 5 times as long (the room the output
 * has: a tempo change of -80 % alone, or -50 % with a rate change of -50 %). A non-zero
 * `custom_sequence` uses windows that suit speech. */
NEXO_EXPORT int audio_voicechange_init(vc_channel_memory* engine, int channels, int sample_rate,
                                       int custom_sequence, float tempo_change,
                                       float pitch_semitones, float rate_change);
/* Keys: "key" (preset 1 to 6), "robot_AlphaGo", "vt", "et", "set", "getversion" (into
 * `out_value`, which may otherwise be null). */
NEXO_EXPORT int audio_voicechange_set(vc_channel_memory* engine, const char* key, int value,
                                      int* out_value);
/* `length` is a multiple of the channel count. `output` must have room for 5 times `length`
 * samples; a slowed-down voice gives more than it takes, and what a call has no room for comes
 * out in the next. */
NEXO_EXPORT int audio_voicechange_proc(vc_channel_memory* engine, const int16_t* input, int length,
                                       int16_t* output, int* output_count);
/* Clears the effects' history, and applies the engine's settings again. */
NEXO_EXPORT int AU_vc_clear(vc_channel_memory* engine);
NEXO_EXPORT int AU_vc_cfg(vc_channel_memory* engine);
/* As audio_voicechange_proc for at most 20 ms. */
NEXO_EXPORT int AU_vc_proc(vc_channel_memory* engine, const int16_t* input, int length,
                           int16_t* output, int* output_count);

/* ---- The pitch shifter -------------------------------------------------------------------------
 * Start from a zeroed record; AU_st_release frees what the functions keep in it. */

typedef struct VoiceChangerBySoundTouch_channel_memory {
  float pitch_semitones;
  float tempo_change; /* Percent. */
  float rate_change;  /* Percent. */
  int32_t custom_sequence;
  int32_t sample_rate;
  int32_t channels;
  void* state; /* The library's own. */
} VoiceChangerBySoundTouch_channel_memory;

NEXO_EXPORT int AU_st_init(VoiceChangerBySoundTouch_channel_memory* shifter, int channels,
                           int sample_rate, int custom_sequence, float tempo_change,
                           float pitch_semitones, float rate_change);
/* Applies the record's settings, whose changes are held as audio_voicechange_init holds them. 0,
 * -2 for settings out of range, 6 when memory is short. */
NEXO_EXPORT int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* shifter);
/* A pure pitch shift writes `length` samples, silent while the shifter fills, and returns how many
 * of them are that silence. With a tempo or rate change it writes what is ready, up to 5 times
 * `length`, and returns 0. An unconfigured shifter copies. */
NEXO_EXPORT int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* shifter, const int16_t* input,
                           int length, int16_t* output, int* output_count);
NEXO_EXPORT void AU_st_clear(VoiceChangerBySoundTouch_channel_memory* shifter);
NEXO_EXPORT void AU_st_release(VoiceChangerBySoundTouch_channel_memory* shifter);

/* ---- The effect kernels ------------------------------------------------------------------------
 * Each starts from a zeroed record whose settings the host fills in before configuring; the
 * *_release functions free what the others keep in it. Configuring keeps the history, clearing
 * forgets it. A kernel that was never configured copies its input. `output` may be `input`, and
 * gets as many samples as were given. The configure functions return 0, or -2 and change nothing
 * when a setting is out of range or not a finite number. */

/* Four combs of 30 to 45 ms side by side, then two all-passes. */
typedef struct AU_reverb_record {
  int32_t channels;    /* 1 or 2. */
  int32_t sample_rate; /* Up to 48000 Hz. */
  float dry;
  float wet;
  float ap1_ms; /* Above ap2_ms, and at most 5. */
  float ap2_ms; /* Above 0. */
  int32_t reverberation_ms;
  int32_t comb_form; /* 0: the comb feeds back onto its input; 1: onto its delayed input. */
  void* state;
} AU_reverb_record;

NEXO_EXPORT void AU_reverb_clear(AU_reverb_record* reverb);
NEXO_EXPORT int AU_reverb_cfg(AU_reverb_record* reverb);
NEXO_EXPORT void AU_reverb_proc(AU_reverb_record* reverb, const int16_t* input, int length,
                                int16_t* output);
/* With a dry and a wet gain for each frame in place of the configured ones; nothing when one of
 * them is not a finite number. */
NEXO_EXPORT void reverbforPLC_proc(AU_reverb_record* reverb, const int16_t* input, int length,
                                   int16_t* output, const float* dry, const float* wet);
NEXO_EXPORT void AU_reverb_release(AU_reverb_record* reverb);

/* An echo whose delay may swing with a sine: y = x(t - d) + feedback y(t - d), out = dry x +
 * wet y, where d swings by `depth_ms` around `delay_ms` (no swing: out = x + wet y). */
typedef struct AU_echo_record {
  int32_t channels;
  int32_t sample_rate;
  float wet;
  float feedback;
  float dry;
  float delay_ms; /* Below 13440 samples. */
  float depth_ms; /* 0, or below delay_ms. */
  float modulation_hz;
  void* state;
} AU_echo_record;

NEXO_EXPORT void AU_echo_clear(AU_echo_record* echo);
NEXO_EXPORT int AU_echo_cfg(AU_echo_record* echo);
NEXO_EXPORT void AU_echo_proc(AU_echo_record* echo, const int16_t* input, int length,
                              int16_t* output);
NEXO_EXPORT void AU_echo_release(AU_echo_record* echo);

/* Noise or a sine. Types: 0 noise summed from twelve uniform draws, 1 uniform noise, 8 sine. */
typedef struct AU2_gr_record {
  int32_t type;
  float level_db; /* -90.309 gives an amplitude of 1.0 in sample units. */
  float frequency_hz;
  float initial_phase; /* Radians. */
  int32_t sample_rate;
  int32_t channels; /* Stereo gets one value for both samples of a frame. */
  int32_t mode;     /* For a sine with input: 0 adds, 1 multiplies. */
  void* state;
} AU2_gr_record;

NEXO_EXPORT void AU2_gr_clear(AU2_gr_record* generator);
/* Returns the type. Other types than 0, 1 and 8 configure nothing, nor do a level, frequency or
 * phase that are not finite numbers. */
NEXO_EXPORT int AU2_gr_cfg(AU2_gr_record* generator);
/* Without input, writes the signal alone. */
NEXO_EXPORT void AU2_gr_proc(AU2_gr_record* generator, const int16_t* input, int length,
                             int16_t* output);
/* `count` values of the sine plus `offset`, truncated to integers, saturating; nothing for an
 * offset that is not a finite number. */
NEXO_EXPORT void AU2_gr_sinmono_f_proc(AU2_gr_record* generator, int32_t* values, int count,
                                       float offset);
NEXO_EXPORT void AU2_gr_release(AU2_gr_record* generator);

/* ---- Linear sample buffers and the delay line --------------------------------------------------
 * They append at the end and take from the front. Appends beyond capacity are cut. */

#define AU2_BUF_CAPACITY 96000
#define AU2_MAXDELAY 105600

typedef struct AU2_buf16 {
  int16_t samples[AU2_BUF_CAPACITY];
  int32_t count; /* Held, from the front. */
} AU2_buf16;

typedef struct AU2_buf32u {
  uint32_t entries[AU2_BUF_CAPACITY];
  int32_t count;
} AU2_buf32u;

typedef struct AU2_bufloc {
  int16_t* data; /* Owned. */
  int32_t count;
  int32_t capacity;
} AU2_bufloc;

typedef struct AU2_delay {
  int16_t line[AU2_MAXDELAY];
  int32_t tao; /* The delay in samples of all channels. */
  int32_t delay_frames;
  float delay_ms;
  int32_t channels;
  int32_t sample_rate;
} AU2_delay;

/* Zeroes the samples; the count is left alone. */
NEXO_EXPORT void bufclear2(AU2_buf16* buffer);
NEXO_EXPORT void putinbuf2(AU2_buf16* buffer, const int16_t* source, int count);
/* Scales values of ±1 to samples, saturating and truncating toward zero; NaN gives silence. */
NEXO_EXPORT void putinbuf_iNormalize2(AU2_buf16* buffer, const float* source, int count);
/* Takes `count` samples, zeros where the buffer runs short, and returns how many zeros. */
NEXO_EXPORT int putoutbuf2(AU2_buf16* buffer, int16_t* destination, int count);
/* Takes `count` samples and returns 1, or returns 0 and changes nothing when fewer are held. */
NEXO_EXPORT int putoutAPI_ForReframe2(AU2_buf16* buffer, int16_t* destination, int count);
/* As putoutAPI_ForReframe2, but a shortage writes `count` zeros. */
NEXO_EXPORT int putout_forReframe_02(AU2_buf16* buffer, int16_t* destination, int count);

NEXO_EXPORT void buf_32uint_clear2(AU2_buf32u* buffer);
/* Returns how many entries went in. */
NEXO_EXPORT int putin_32uint2(AU2_buf32u* buffer, const int32_t* source, int count);
NEXO_EXPORT void putout_32uint_nottooutput2(AU2_buf32u* buffer, int count);

/* Returns the capacity, or 0 when it is not above 0 or memory is short. */
NEXO_EXPORT int Bufcreateloc2(AU2_bufloc* buffer, int capacity);
/* Returns 1 when it freed the data, else 0. */
NEXO_EXPORT int Buffreeloc2(AU2_bufloc* buffer);
NEXO_EXPORT void putinloc2(AU2_bufloc* buffer, const int16_t* source, int count);
NEXO_EXPORT void putout_onlymoveloc2(AU2_bufloc* buffer, int count);
NEXO_EXPORT void discardloc2(AU2_bufloc* buffer);

NEXO_EXPORT void AU2_delay_clear(AU2_delay* delay);
/* From `delay_frames`, or from `delay_ms` at `sample_rate`. They return the delay in samples, or
 * -1 and change nothing when it would not stay below AU2_MAXDELAY. */
NEXO_EXPORT int AU2_delay_cfg(AU2_delay* delay);
NEXO_EXPORT int AU2_delay_timein_cfg(AU2_delay* delay);
/* Delays `count` samples by the configured delay. `output` may be `input`. */
NEXO_EXPORT void AU2_delay_proc(AU2_delay* delay, const int16_t* input, int count, int16_t* output);

#ifdef __cplusplus
}
#endif

#endif /* NEXO_VOICE_EFFECTS_H_ */
