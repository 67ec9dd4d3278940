#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ranges>
#include <span>
#include <vector>

#include "audio/mixing/audio_mixer.h"
#include "audio/mixing/default_audio_source.h"
#include "audio/mixing/format_converter.h"
#include "audio/mixing/mix_pacer.h"
#include "media/audio_ring_buffer.h"
#include "media/frame_wrappers.h"

namespace audio_process {

inline constexpr char kProcessLogTag[] = "AudioProcess2";

// All that the audio process plugin has between `Create` and `Destroy`: the sources, their mixer,
// and the two ways out, to the encoder and to the loudspeaker. The plugin's thread only.
//
// One source, the main one, sets the pace: a frame is mixed whenever it has more than one
// buffered. That is the microphone, or without one the source that was added first.
class MixSession final : private AudioSourceCallback {
 public:
  using FrameSink = std::function<void(const std::shared_ptr<wend::WENDAudioFrame>&)>;

  static bool Supports(platform::PcmFormat format);

  explicit MixSession(platform::PcmFormat format);

  void AddSource(int ssrc, AudioSourceType type, int scene);
  bool RemoveSource(int ssrc);
  // Null if there is none.
  DefaultAudioSource* FindSource(int ssrc) const;
  // In the order of their ssrcs.
  auto sources() const { return std::views::values(sources_); }

  void set_output_format(platform::PcmFormat format) { output_format_ = format; }
  void set_ear_back(bool on) { ear_back_ = on; }
  // Begins a stream that owes nothing for the time before. Without a sink mixing goes on for the
  // loudspeaker alone.
  void SetSink(FrameSink sink);

  // Every 10 ms. While capture is `interrupted` the clock sets the pace.
  void Tick(bool interrupted);

  // Gives silence, and takes nothing, unless all of `samples` can be filled.
  void ReadPlayout(platform::PcmFormat format, std::span<int16_t> samples);

 private:
  void SetMainSource(DefaultAudioSource* source);
  void MixOneFrame();
  void SendSilence(int64_t samples_per_channel);
  void SendFrame(std::span<const int16_t> samples);
  void WritePlayout(std::span<const int16_t> samples);
  void OnAudioSourceFrame(int ssrc, const rtmedia::FixedAudioFrame& frame) override;

  const platform::PcmFormat format_;
  std::map<int, std::unique_ptr<DefaultAudioSource>> sources_;
  DefaultAudioSource* main_source_ = nullptr;
  AudioMixerImpl mixer_{format_};
  MixPacer pacer_{format_.sample_rate};
  int64_t frames_to_drop_ = 0;
  // Samples per channel of silence sent for sound that had not come. Sound that comes after all
  // would otherwise go out too and put what follows behind the picture.
  int64_t silence_sent_ = 0;
  std::vector<int16_t> mixed_;  // One frame.

  FrameSink sink_;
  platform::PcmFormat output_format_ = format_;
  FormatConverter output_converter_{kProcessLogTag, "audio frame resample: record output frame to"};

  bool ear_back_ = false;
  platform::PcmFormat playout_format_;  // Of the last request; unsupported until there is one.
  FormatConverter playout_converter_{kProcessLogTag,
                                     "audio  frame resample: playout output frame to"};
  rtmedia::AudioRingBuffer<int16_t> playout_;
};

}  // namespace audio_process
