#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/mixing/audio_mixer.h"
#include "audio/mixing/audio_source_type.h"
#include "audio/mixing/format_converter.h"
#include "media/audio_block.h"
#include "media/audio_ring_buffer.h"
#include "platform/sound/pcm_format.h"

namespace audio_process {

inline constexpr char kMixerLogTag[] = "audio_mixer";

// Sees each frame that a source gives to the mixer, after its volume has been applied.
class AudioSourceCallback {
 public:
  virtual void OnAudioSourceFrame(int ssrc, const rtmedia::FixedAudioFrame& frame) = 0;

 protected:
  virtual ~AudioSourceCallback() = default;
};

// Holds the sound of one ssrc, in the mixer's format, from its arrival until it is mixed. Serves
// as it is for music and for the application's streams. One thread at a time.
class DefaultAudioSource : public rtmedia::AudioMixer::Source {
 public:
  static constexpr size_t kBufferFrames = 8 * 1024;

  DefaultAudioSource(AudioSourceType type, int ssrc, platform::PcmFormat format);

  AudioSourceType type() const { return type_; }
  int GetSsrc() const override { return ssrc_; }
  int GetSampleRate() const override { return format_.sample_rate; }
  void set_callback(AudioSourceCallback* callback) { callback_ = callback; }

  // Drops the whole block while paused or if it does not fit. Returns false only for a format that
  // cannot be converted. Blocks of another rate are converted in lengths that convert to a whole
  // number of frames, and the few frames beyond wait for the next block, so that no part of a
  // frame is lost at each block's end; a block of another format first sends them on as they are.
  bool PushData(std::span<const int16_t> samples, platform::PcmFormat format);
  bool HasMoreThanOneFrame() const { return buffer_.AvailableRead() > frame_size(); }
  // How long the sound that waits to be mixed lasts, with what waits to be converted.
  int64_t BufferedMicros() const;
  FetchResult FetchFrame(int preferred_sample_rate, rtmedia::FixedAudioFrame& frame) override;

  // Pausing also discards what is buffered; a muted source is consumed without being heard.
  void SetPause(bool paused);
  void SetMute(bool muted) { muted_ = muted; }
  // From 0 (silent) through 4 (unchanged) to 10. The gain glides there.
  void SetVolume(int step);

 protected:
  platform::PcmFormat format() const { return format_; }
  // Samples of all channels in 10 ms.
  size_t frame_size() const {
    return avbase::SamplesPerBlock(format_.sample_rate) * format_.channels;
  }

  // Changes a frame that is about to be heard.
  virtual void ProcessFrame(std::span<int16_t> samples);

 private:
  static constexpr int kGainBits = 9;

  void ReadFrame(rtmedia::FixedAudioFrame& frame);
  // The frames of `format` that convert to a whole number of frames of this source's rate, or 1
  // where waiting for them would hold back too much sound.
  size_t WholeConversion(platform::PcmFormat format) const;
  // Converts as many whole conversions of `waiting_` as the buffer has room for; false when a
  // whole one is left, so that the frames waiting stay fewer than one whole conversion.
  bool ConvertWaiting(platform::PcmFormat format, uint64_t whole);
  // Before a block of another format: converts all that waits, which loses at most the part of a
  // frame at its end, if the buffer has room for it, and empties `waiting_`.
  void ConvertAllWaiting();

  const AudioSourceType type_;
  const int ssrc_;
  const platform::PcmFormat format_;
  FormatConverter converter_{"DefaultAudioSource", "audio frame resample: record input frame"};
  rtmedia::AudioRingBuffer<int16_t> buffer_;
  // The last frames of the blocks so far, fewer than one whole conversion, in `waiting_format_`.
  std::vector<int16_t> waiting_;
  platform::PcmFormat waiting_format_;
  AudioSourceCallback* callback_ = nullptr;

  bool paused_ = false;
  bool muted_ = false;
  bool has_data_ = false;  // Until the first block an empty buffer is no cause for a warning.
  std::optional<int> target_gain_;
  int gain_ = 1 << kGainBits;
};

}  // namespace audio_process
