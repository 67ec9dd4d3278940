#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/common/audio_plugin.h"
#include "audio/common/wend_audio_transport.h"
#include "audio/mixing/audio_source_type.h"

namespace audio_process {
class MixSession;
}

namespace avcore {

// The hub of a push's sound. It buffers the microphone, the music and the application's streams,
// mixes 10 ms of them at a time in step with the clock, and sends the result downstream as
// `wend::WENDAudioFrame`s. It also supplies the loudspeaker: with the mix while ear-back is on,
// otherwise with the music alone.
//
// An incoming frame is routed by its source id, which must be an ssrc from `AddAudioSource`. It
// may have any rate, and one or two channels. Each source buffers 8192 samples per channel; a
// block that does not fit is dropped.
//
// Any thread may call; the operations block until the plugin's queue has run them. Before `Create`
// and for an unknown ssrc they do nothing.
class AudioProcessPlugin2 : public AudioPlugin, public WENDAudioTransport {
 public:
  static constexpr int kNoSsrc = -111;

  AudioProcessPlugin2(MicroCoreHandler* handler, int id);
  ~AudioProcessPlugin2() override;

  // Starts mixing in this format: 8000 to 48000 Hz, mono or stereo, else `kErrInvalidParam`. A
  // second call changes nothing.
  int Create(int sample_rate, int channels);
  // Removes every source.
  int Destroy();
  // The format of the frames sent downstream; at first that of `Create`.
  void ChangeOutAudioFormat(int sample_rate, int channels);

  // Returns the source's ssrc, never used before, or `kNoSsrc`. `scene` 1 makes a microphone start
  // with noise suppression on.
  int AddAudioSource(audio_process::AudioSourceType type, int scene);
  bool RemoveAudioSource(int ssrc);

  void SetPaused(int ssrc, bool paused);
  void SetMute(int ssrc, bool muted);
  // Every source that exists now.
  void SetMute(bool muted);
  // A step from 0 to 10, of which 4 leaves the level alone. A negative one is ignored.
  void SetVolume(int ssrc, int volume);

  void SetHeadSetOn(bool on);
  // Takes effect only with a headset.
  void SetEarBackOn(bool on);

  // These concern the microphone. The modes are those of audio/effects/sound_effect.h; the result
  // is 0, -2 for an unknown mode, or -1 if no effect can run.
  void SetDenoise(bool on);
  bool IsDenoiseOn();
  int SetVoiceChangerPreMode(int mode);
  int SetVoiceReverbPreMode(int mode);

  // The largest magnitudes in the last block captured and the last one sent. These do not block.
  int capture_peak() const { return capture_peak_.load(std::memory_order_relaxed); }
  int output_peak() const { return output_peak_.load(std::memory_order_relaxed); }

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link) override;
  int RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link) override;

  int NeedMorePlayData(int channels, int sample_rate, std::span<int16_t> samples) override;
  int RecordedDataIsAvailable(std::shared_ptr<PluginData> data) override;
  void OnCaptureInterrupt(bool interrupted) override;
  void OnCaptureInterruptSecondary(bool interrupted) override;

 private:
  template <typename Action>
  void WithSource(const rtc::Location& location, int ssrc, Action action);
  template <typename Action>
  int WithMicrophone(const rtc::Location& location, Action action);
  int PushFrame(const PluginData* data);
  void ConnectSink();
  void Tick();

  std::unique_ptr<audio_process::MixSession> session_;  // From `Create` to `Destroy`.
  LooperHandle looper_;
  int last_ssrc_ = -1;
  bool headset_on_ = false;
  bool ear_back_on_ = false;

  std::atomic<bool> capture_interrupted_ = false;
  std::atomic<bool> secondary_interrupted_ = false;
  std::atomic<int> capture_peak_ = 0;
  std::atomic<int> output_peak_ = 0;
};

}  // namespace avcore
