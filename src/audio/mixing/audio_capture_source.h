#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/mixing/default_audio_source.h"

namespace audio {
class SoundEffect;
}
namespace corvyn_apm {
class CorvynAP;
}

namespace audio_process {

// The microphone's source. Each frame passes through gain control, noise suppression if that is
// on, and the voice effects, before its volume is applied. If processing cannot run in the format,
// the sound passes unprocessed.
class AudioCaptureSource final : public DefaultAudioSource {
 public:
  static constexpr int kDenoisedScene = 1;

  AudioCaptureSource(int ssrc, platform::PcmFormat format, int scene);
  ~AudioCaptureSource() override;

  void SetDenoise(bool on);
  bool IsDenoiseOn() const { return denoise_on_; }

  // As those of `audio::SoundEffect`, or -1 if the effects cannot run in the format. They run only
  // while one of the first two modes is not 0.
  int SetVoiceChangerPreMode(int mode);
  int SetVoiceReverbPreMode(int mode);
  int SetBeautifyPreMode(int mode);

 private:
  void SetUpProcessing();
  bool EnsureEffects();
  void ProcessFrame(std::span<int16_t> samples) override;
  void RunProcessing(std::span<int16_t> samples);
  void RunEffects(std::span<int16_t> samples);

  std::unique_ptr<corvyn_apm::CorvynAP> processing_;  // Null if it refused the format.
  bool denoise_on_ = false;
  std::vector<int16_t> scratch_;  // One frame.

  std::unique_ptr<audio::SoundEffect> effects_;  // From their first use.
  int voice_changer_mode_ = 0;
  int reverb_mode_ = 0;
};

}  // namespace audio_process
