/*
 * Prepares microphone frames for the mixer in place: noise suppression and gain control first,
 * then voice effects, then the base class's own step. Both stages are optional. `processing_` is
 * set up in the constructor and stays null if that fails, while `effects_` is created by the first
 * setter that needs it. The stored modes decide for each frame whether the effects run.
 */
#include "audio/mixing/audio_capture_source.h"

#include <algorithm>
#include <utility>

#include "audio/effects/sound_effect.h"
#include "audio/processing/corvyn_apm.h"
#include "base/logging.h"
#include "core/result_codes.h"

namespace audio_process {
namespace {

using corvyn_apm::ApmParameter;

constexpr std::pair<ApmParameter, int> kGainControlSettings[] = {
    {ApmParameter::kGainControl, 1},     {ApmParameter::kAgcMode, 2},
    {ApmParameter::kTargetLevelDbfs, 1}, {ApmParameter::kCompressionGaindB, 9},
    {ApmParameter::kLimiterEnable, 1},   {ApmParameter::kGainAdaptiveMode, 5},
};
constexpr int kNoisePolicy = 2;

// The text is passed as an argument, so a percent sign in it is not taken for a format. The length
// is unused, which means the text must be null-terminated.
void ForwardToLog(const char* text, int /*length*/) {
  NEXO_LOGF(LS_DEBUG, kMixerLogTag, "%s", text);
}

}  // namespace

AudioCaptureSource::AudioCaptureSource(int ssrc, platform::PcmFormat format, int scene)
    : DefaultAudioSource(AudioSourceType::kMicrophone, ssrc, format), scratch_(frame_size()) {
  SetUpProcessing();
  SetDenoise(scene == kDenoisedScene);
}

AudioCaptureSource::~AudioCaptureSource() = default;

void AudioCaptureSource::SetUpProcessing() {
  NEXO_LOGF(LS_INFO, kMixerLogTag, "apm version %s", corvyn_apm::CorvynAP::GetVersion());
  corvyn_apm::CorvynAP::SetLogCallback(ForwardToLog);
  auto processing = std::make_unique<corvyn_apm::CorvynAP>(
      corvyn_apm::ApmModules{.noise_suppression = true, .gain_control = true});

  const int rate = format().sample_rate;
  if (const int result = processing->Init(static_cast<int>(format().channels), 0, rate, rate, rate);
      result != corvyn_apm::kApmOk) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "apm init failed %d", result);
    return;
  }
  for (const auto& [id, value] : kGainControlSettings) processing->SetParameter(id, value);
  // Kept only after a successful `Init`; otherwise the frames skip this stage and `SetDenoise`
  // does nothing.
  processing_ = std::move(processing);
}

void AudioCaptureSource::SetDenoise(bool on) {
  if (!processing_) return;
  denoise_on_ = on;
  NEXO_LOGF(LS_INFO, kMixerLogTag, "apm denoise %d", on);
  processing_->SetParameter(ApmParameter::kNoiseSuppression, on);
  if (on) processing_->SetParameter(ApmParameter::kNoisePolicy, kNoisePolicy);
}

// A failed creation is not remembered, so the next setter tries again.
bool AudioCaptureSource::EnsureEffects() {
  if (effects_) return true;
  NEXO_LOGF(LS_WARNING, "AudioCaptureSource", "init aem,  sampleRate %d channel %zu",
            format().sample_rate, format().channels);
  audio::SoundEffect::SetLogCallback(ForwardToLog);
  effects_ = audio::SoundEffect::Create(format().sample_rate, format().channels);
  if (!effects_) NEXO_LOGF(LS_WARNING, kMixerLogTag, "aem create failed!");
  return effects_ != nullptr;
}

int AudioCaptureSource::SetVoiceChangerPreMode(int mode) {
  if (!EnsureEffects()) return avcore::kErrFailed;
  // Stored only once `effects_` exists. `RunEffects` depends on this, as it uses the pointer
  // without a test whenever a mode is not 0.
  voice_changer_mode_ = mode;
  return effects_->SetVoiceChangerPreMode(mode);
}

int AudioCaptureSource::SetVoiceReverbPreMode(int mode) {
  if (!EnsureEffects()) return avcore::kErrFailed;
  reverb_mode_ = mode;
  return effects_->SetReverbPreMode(mode);
}

int AudioCaptureSource::SetBeautifyPreMode(int mode) {
  return EnsureEffects() ? effects_->SetBeautifyPreMode(mode) : avcore::kErrFailed;
}

// Noise suppression and gain control work on the natural voice, before the effects alter it.
void AudioCaptureSource::ProcessFrame(std::span<int16_t> samples) {
  if (processing_) RunProcessing(samples);
  if (voice_changer_mode_ != 0 || reverb_mode_ != 0) RunEffects(samples);
  DefaultAudioSource::ProcessFrame(samples);
}

// The output goes to `scratch_` first, so an error or a short result leaves the captured samples
// as they were. The copy takes the whole of `scratch_`, so `samples` must hold a frame of
// `frame_size()`.
void AudioCaptureSource::RunProcessing(std::span<int16_t> samples) {
  size_t count = 0;
  const int result = processing_->ProcessCaptureAudio(samples, scratch_, count);
  if (result != corvyn_apm::kApmOk || count != samples.size()) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "apm process error, %d, outlen %zu", result, count);
    return;
  }
  std::ranges::copy(scratch_, samples.begin());
}

// Input and output are the same buffer, and `count` must not exceed its size. If 320 of 960
// samples come back, the last 640 are silenced; with a count of 0 the entire frame is.
void AudioCaptureSource::RunEffects(std::span<int16_t> samples) {
  size_t count = 0;
  if (const int result = effects_->Process(samples, samples, count); result != 0) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "aem process error, %d, outlen %zu", result, count);
  }
  // While the pitch stage fills, the speaker's own voice must not be heard.
  std::ranges::fill(samples.subspan(count), 0);
}

}  // namespace audio_process
