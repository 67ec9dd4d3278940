// Turns any number of sources into one 10 ms frame at a time. One thread at a time.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "audio/mixing/limiter.h"
#include "media/fixed_audio_frame.h"
#include "platform/sound/pcm_format.h"

namespace rtmedia {

// Mixes the three loudest sources that are not muted. A source fades in over its first frame. A
// lone source is copied; as soon as two are registered their sum passes through the limiter.
class AudioMixer {
 public:
  class Source {
   public:
    enum class FetchResult { kNormal = 0, kMuted = 1, kError = 2 };

    virtual ~Source() = default;

    // Writes the next 10 ms into `frame`, which is the same object each time.
    virtual FetchResult FetchFrame(int preferred_sample_rate, FixedAudioFrame& frame) = 0;
    virtual int GetSsrc() const = 0;
    // At most 48000 Hz.
    virtual int GetSampleRate() const = 0;
  };

  static constexpr size_t kMaxMixedSources = 3;

  // `source` is not owned.
  void AddMixSource(Source& source);
  void RemoveMixSource(Source& source);

  // The frame has the lowest of 8, 16, 32 and 48 kHz that no source exceeds. Nothing is resampled:
  // the frame of a source at another rate is followed by silence.
  void MixFrame(size_t channels, FixedAudioFrame& output);

 private:
  struct SourceRecord {
    Source* source;
    float gain = 0;
    int loudness = 0;
    FixedAudioFrame frame = {};
  };

  int ChooseOutputRate() const;
  void SelectLoudest(int sample_rate);
  void Sum(FixedAudioFrame& output);

  std::list<SourceRecord> sources_;      // In the order added.
  std::vector<SourceRecord*> selected_;  // For the frame in progress, loudest first.
  std::array<float, FixedAudioFrame::kMaxSamples> sum_;
  Limiter limiter_;
};

}  // namespace rtmedia

namespace audio_process {

// The mixer for sources that all run in one format.
class AudioMixerImpl {
 public:
  explicit AudioMixerImpl(platform::PcmFormat format) : format_(format) {}

  void AddMixSource(rtmedia::AudioMixer::Source& source) { mixer_.AddMixSource(source); }
  void RemoveMixSource(rtmedia::AudioMixer::Source& source) { mixer_.RemoveMixSource(source); }

  // Mixes the next frame into `samples`, which hold 10 ms.
  void MixInto(std::span<int16_t> samples);

 private:
  const platform::PcmFormat format_;
  rtmedia::AudioMixer mixer_;
  rtmedia::FixedAudioFrame output_;
};

}  // namespace audio_process
