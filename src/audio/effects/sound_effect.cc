/*
 * Splits interleaved sound into channels, sends each through its own chain of effects and weaves
 * the results together again. The mode setters check their argument first, then load the settings
 * into the effects of each channel and record in shared stage bits which effects RunStages calls.
 * As the channels get the same settings, the last one answers for all about slowing down and
 * length. The pitch stage may change the length of a block.
 */
#include "audio/effects/sound_effect.h"

#include <algorithm>
#include <optional>

#include "audio/effects/beautify_curves.h"
#include "audio/effects/delay_effects.h"
#include "audio/effects/effect_support.h"
#include "audio/effects/equalizers.h"
#include "audio/effects/room_reverb.h"
#include "audio/effects/tempo_pitch.h"
#include "audio/effects/voice_changer.h"

namespace audio {
namespace {

enum Stage : unsigned {
  kRoomReverb = 1 << 0,
  kPitch = 1 << 1,
  kEqualizer = 1 << 2,
  kEcho = 1 << 3,
  kPhaser = 1 << 4,
  kTremolo = 1 << 5,
  kVoiceChange = 1 << 6,
};

struct VoiceMode {
  unsigned stages = 0;
  std::optional<float> pitch = {};
  int room = 0;  // With `kRoomReverb`.
};

// A ratio of frequencies: a 200 Hz tone comes out at 150 Hz.
constexpr float kLowPitch = 0.75f;
// The mode number is the index, so the order of the entries is part of the interface.
constexpr VoiceMode kVoiceModes[] = {
    {},
    {.stages = kPitch, .pitch = kLowPitch},
    {.stages = kPitch, .pitch = 1.414f},
    {.stages = kPitch, .pitch = 1.6f},
    {.stages = kPhaser},
    {.stages = kPitch | kPhaser | kTremolo, .pitch = kLowPitch},
    {.stages = kRoomReverb, .room = 7},
    {.stages = kEcho},
    {.stages = kVoiceChange, .pitch = 1.f},
    {.stages = kPitch | kRoomReverb, .pitch = kLowPitch, .room = 6},
};

constexpr float kEchoSeconds = 0.2f;
constexpr float kEchoMix = 0.5f;
constexpr float kTremoloHz = 40;
constexpr float kTremoloDepth = 0.5f;
constexpr float kVoiceChangerSemitones = -7;

// A change of tempo or rate, in percent: at most half as fast, at most twice as fast.
constexpr float kSlowestChangePercent = -50;
constexpr float kFastestChangePercent = 100;
float LimitChange(float percent) {
  return std::clamp(percent, kSlowestChangePercent, kFastestChangePercent);
}

}  // namespace

// The effects and the working block of one channel. All effects exist from the start, and a stage
// bit only decides whether one is called.
struct SoundEffect::Channel {
  explicit Channel(int sample_rate)
      : pitch(sample_rate),
        reverb(sample_rate),
        equalizer(sample_rate),
        voice_changer(sample_rate, 1, {.semitones = kVoiceChangerSemitones}) {
    phaser.SetParams({.sample_rate = sample_rate});
    tremolo.SetParams(sample_rate, kTremoloHz, kTremoloDepth);
    // Room for twice the largest block, so that filling the block and doubling it in the pitch
    // stage need no new memory.
    samples.reserve(2 * kMaxBlockSamples);
  }

  TempoPitch pitch;
  RoomReverb reverb;
  BandEqualizer equalizer;
  Echo echo;
  Phaser phaser;
  Tremolo tremolo;
  VoiceChanger voice_changer;
  std::vector<int16_t> samples;  // The block in progress.
};

std::unique_ptr<SoundEffect> SoundEffect::Create(int sample_rate, size_t channels) {
  // This also rules out zero channels: Process divides by their number and reads the last of them.
  if (!VoiceChanger::Supports(sample_rate, channels)) return nullptr;
  return std::unique_ptr<SoundEffect>(new SoundEffect(sample_rate, channels));
}

void SoundEffect::SetLogCallback(corvyn_apm::LogSink sink) { effect_log.InstallSink(sink); }

SoundEffect::SoundEffect(int sample_rate, size_t channels) : sample_rate_(sample_rate) {
  AEM_LOG("SoundEffect_Create \n");
  for (size_t i = 0; i < channels; ++i) channels_.push_back(std::make_unique<Channel>(sample_rate));
}

SoundEffect::~SoundEffect() { AEM_LOG("SoundEffect_Destroy \n"); }

int SoundEffect::SetVoiceChangerPreMode(int mode) {
  if (mode < 0 || mode >= std::ssize(kVoiceModes)) {
    AEM_LOG("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode %d\n", mode);
    return kEffectBadArgument;
  }
  AEM_LOG("SoundEffect_SetVoiceChangerPreMode:mode %d\n", mode);
  const VoiceMode& voice = kVoiceModes[mode];
  for (const auto& channel : channels_) {
    // Only the pitch is given, so tempo and rate go back to 0. Mode 8 sets a ratio of 1 without
    // turning the stage on.
    if (voice.pitch) channel->pitch.SetParams({.pitch = *voice.pitch});
    if (voice.stages & kRoomReverb) channel->reverb.ResetPreMode(voice.room);
    if (voice.stages & kEcho) channel->echo.SetParams(sample_rate_, kEchoSeconds, kEchoMix);
    if (voice.stages & kVoiceChange) {
      channel->voice_changer.Set("key", VoiceChanger::kVibratoPreset);
    }
  }
  // Only the equaliser survives a change of mode: with it on, mode 7 gives kEqualizer | kEcho, and
  // a reverb or tempo stage set before goes off.
  stages_ = voice.stages | (stages_ & kEqualizer);
  return kEffectOk;
}

int SoundEffect::SetReverbPreMode(int mode) {
  if (mode < 0 || mode > RoomReverb::kPresetCount) {
    AEM_LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", mode);
    return kEffectBadArgument;
  }
  AEM_LOG("SoundEffect_SetReverbPreMode:mode %d\n", mode);
  for (const auto& channel : channels_) channel->reverb.ResetPreMode(mode);
  // Mode 0 passes the check because it is the way to turn the stage off.
  stages_ = mode != 0 ? stages_ | kRoomReverb : stages_ & ~kRoomReverb;
  return kEffectOk;
}

int SoundEffect::SetBeautifyPreMode(int mode) {
  if (mode < 1 || mode > std::ssize(kBeautifyCurves)) {
    AEM_LOG("VoiceBeautify PreMode:mode is erro!!! mode %d\n", mode);
    return kEffectBadArgument;
  }
  AEM_LOG("SoundEffect_SetBeautifyPreMode:mode %d\n", mode);
  const BeautifyCurve& curve = kBeautifyCurves[mode - 1];
  for (const auto& channel : channels_) {
    for (size_t band = 0; band < kEqualizerBands; ++band) {
      channel->equalizer.SetBand(band, curve.gain_db[band], curve.q[band]);
    }
  }
  // No setter clears this bit. The gain below has no bit of its own: RunStages applies it whenever
  // it is not 1.
  stages_ |= kEqualizer;
  output_gain_ = curve.output_gain;
  return kEffectOk;
}

void SoundEffect::SetTempoChange(float percent) {
  AEM_LOG("SoundEffect_SetTempoChange,value %1.0f \n", percent);
  // The stage goes on even for a change of 0, and from then on a block may come back empty.
  stages_ |= kPitch;
  for (const auto& channel : channels_) channel->pitch.SetTempoChange(LimitChange(percent));
}

void SoundEffect::SetRateChange(float percent) {
  AEM_LOG("SoundEffect_SetRateChange,value %1.0f \n", percent);
  stages_ |= kPitch;
  for (const auto& channel : channels_) channel->pitch.SetRateChange(LimitChange(percent));
}

int SoundEffect::Process(std::span<const int16_t> input, std::span<int16_t> output,
                         size_t& output_count) {
  output_count = 0;
  if (input.size() > kMaxBlockSamples) {
    AEM_LOG("SoundEffect_Process: input is erro, %zu samples\n", input.size());
    return kEffectBadArgument;
  }
  // A slowed-down block comes back twice as long, and the output holds no more than a block.
  if ((stages_ & kPitch) && channels_.back()->pitch.SlowsDown() &&
      2 * input.size() > kMaxBlockSamples) {
    AEM_LOG("SoundEffect_Process: input is erro, %zu samples slowed down\n", input.size());
    return kEffectBadArgument;
  }
  const size_t stride = channels_.size();
  size_t frames = output.size() / stride;
  for (size_t c = 0; c < stride; ++c) {
    std::vector<int16_t>& samples = channels_[c]->samples;
    samples.resize(input.size() / stride);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = input[i * stride + c];
    RunStages(*channels_[c]);
    frames = std::min(frames, samples.size());
  }
  // Written only now, since the frame count is the least of all channels and of the room in
  // output. Frames beyond it are dropped, as the next call refills the blocks.
  for (size_t c = 0; c < stride; ++c) {
    for (size_t i = 0; i < frames; ++i) output[i * stride + c] = channels_[c]->samples[i];
  }
  output_count = frames * stride;
  return kEffectOk;
}

void SoundEffect::RunStages(Channel& channel) const {
  std::vector<int16_t>& samples = channel.samples;
  // The reverb comes before the pitch stage, so its tail is shifted with the voice. The later
  // stages get the length that the pitch stage leaves, which may be none or double.
  if (stages_ & kRoomReverb) channel.reverb.Process(samples);
  if (stages_ & kPitch) channel.pitch.Process(samples);
  if (stages_ & kEqualizer) channel.equalizer.Process(samples);
  if (stages_ & kEcho) channel.echo.Process(samples);
  if (stages_ & kPhaser) channel.phaser.Process(samples);
  if (stages_ & kTremolo) channel.tremolo.Process(samples);
  if (stages_ & kVoiceChange) channel.voice_changer.Process(samples);
  if (output_gain_ != 1) {
    for (int16_t& sample : samples) sample = ClipSymmetric(sample * output_gain_);
  }
}

void SoundEffect::Clear() {
  // Echoes and reverb tails stay, and finished samples queued in the pitch stage still come out.
  for (const auto& channel : channels_) channel->pitch.Clear();
}

float SoundEffect::GetInputOutputSampleRatio() const {
  return channels_.back()->pitch.GetInputOutputSampleRatio();
}

}  // namespace audio
