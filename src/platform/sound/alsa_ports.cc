#include "platform/sound/alsa_ports.h"

extern "C" {  // ALSA's header leaves a few declarations outside its own block.
#include <alsa/asoundlib.h>
}

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace platform {
namespace {

// The device's ring holds this many transfers. Playback starts when it is full, and stays so.
constexpr int64_t kCaptureRingTransfers = 8;
constexpr int64_t kPlaybackRingTransfers = 3;

// A device that moves nothing for this long has stalled. It also bounds the wait for a stop.
constexpr int kStallTimeoutMs = 500;
constexpr int kMaxRecoveriesPerTransfer = 3;

// Keeps ALSA from writing to the application's standard error from this thread.
class ScopedQuietAlsa {
 public:
  ScopedQuietAlsa() : previous_(snd_lib_error_set_local(&Ignore)) {}
  ~ScopedQuietAlsa() { snd_lib_error_set_local(previous_); }

 private:
  static void Ignore(const char*, int, const char*, int, const char*, va_list) {}

  snd_local_error_handler_t previous_;
};

// What capture and playback have in common. `Port` is `SoundSource` or `SoundSink`.
template <typename Port, snd_pcm_stream_t kStream>
class AlsaPort : public Port {
 public:
  explicit AlsaPort(std::string name) : name_(std::move(name)) {}

  SoundStatus Open() override {
    ScopedQuietAlsa quiet;
    snd_pcm_t* pcm = nullptr;
    const int error = snd_pcm_open(&pcm, name_.c_str(), kStream, SND_PCM_NONBLOCK);
    if (error < 0) {
      return {SoundStatus::kNoSuchDevice, "ALSA device \"" + name_ + "\": " + CauseOf(error)};
    }
    pcm_.reset(pcm);
    return {};
  }

  void Close() override { pcm_.reset(); }

  SoundStatus Configure(PcmFormat format, size_t frames) override {
    ScopedQuietAlsa quiet;
    const int64_t ring_frames =
        static_cast<int64_t>(frames) * (kCapture ? kCaptureRingTransfers : kPlaybackRingTransfers);
    int error = snd_pcm_set_params(
        pcm_.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
        static_cast<unsigned>(format.channels), static_cast<unsigned>(format.sample_rate),
        /*soft_resample=*/1, static_cast<unsigned>(ring_frames * 1'000'000 / format.sample_rate));
    if (error >= 0) error = snd_pcm_get_params(pcm_.get(), &ring_frames_, &period_frames_);
    if (error < 0) return Failure(SoundStatus::kFormatNotSupported, error);
    channels_ = format.channels;
    return {};
  }

  void Stop() override {
    snd_pcm_drop(pcm_.get());
    snd_pcm_prepare(pcm_.get());
    keeps_time_ = false;
  }

  bool KeepsTime() const override { return keeps_time_; }

 protected:
  // Moves all of `samples` with `transfer`, which is snd_pcm_readi or snd_pcm_writei.
  template <typename Sample, typename Transfer>
  bool TransferAll(std::span<Sample> samples, Transfer transfer) {
    for (int recoveries = 0; !samples.empty();) {
      if (kCapture && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(pcm_.get());
      const snd_pcm_sframes_t moved =
          transfer(pcm_.get(), samples.data(), samples.size() / channels_);
      if (moved > 0) {
        samples = samples.subspan(static_cast<size_t>(moved) * channels_);
      } else if (!AwaitDevice(static_cast<int>(moved), recoveries)) {
        keeps_time_ = false;
        return false;
      }
    }
    // Once they run, ALSA's null and file devices are always ready for a whole ring, give or take
    // the period that a converter holds back. A sound card is not, and no property tells the two
    // apart.
    if (!keeps_time_ && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING) {
      const snd_pcm_sframes_t ready = snd_pcm_avail(pcm_.get());
      keeps_time_ = ready >= 0 && static_cast<snd_pcm_uframes_t>(ready) < ring_frames_ / 2;
    }
    return true;
  }

 private:
  static constexpr bool kCapture = kStream == SND_PCM_STREAM_CAPTURE;

  // Why the device did not open, in a user's words. One that opens the other way is there, but
  // not for this direction.
  std::string CauseOf(int error) const {
    if (error == -EBUSY) return "busy";
    if (error == -EACCES || error == -EPERM) return "not allowed to use it";
    constexpr snd_pcm_stream_t kOtherStream =
        kCapture ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    if (snd_pcm_t* other = nullptr;
        snd_pcm_open(&other, name_.c_str(), kOtherStream, SND_PCM_NONBLOCK) >= 0) {
      snd_pcm_close(other);
      return kCapture ? "not a capture device" : "not a playback device";
    }
    if (error == -ENOENT || error == -ENODEV || error == -ENXIO) return "no such device";
    return snd_strerror(error);
  }

  // Waits for a device that is not ready, or brings it back from an overrun or an underrun.
  bool AwaitDevice(int error, int& recoveries) {
    if (error == 0 || error == -EAGAIN) {
      error = snd_pcm_wait(pcm_.get(), kStallTimeoutMs);
      if (error >= 0) return error > 0;
    }
    return ++recoveries <= kMaxRecoveriesPerTransfer &&
           snd_pcm_recover(pcm_.get(), error, /*silent=*/1) >= 0;
  }

  SoundStatus Failure(int32_t code, int error) const {
    return {code, "ALSA device \"" + name_ + "\": " + snd_strerror(error)};
  }

  const std::string name_;
  std::unique_ptr<snd_pcm_t, decltype(&snd_pcm_close)> pcm_{nullptr, &snd_pcm_close};
  size_t channels_ = 1;
  snd_pcm_uframes_t ring_frames_ = 0;
  snd_pcm_uframes_t period_frames_ = 0;
  bool keeps_time_ = false;
};

class AlsaSource final : public AlsaPort<SoundSource, SND_PCM_STREAM_CAPTURE> {
 public:
  using AlsaPort::AlsaPort;

  bool Read(std::span<int16_t> samples, int64_t /*time_us*/) override {
    std::ranges::fill(samples, 0);  // The null device reports frames without writing them.
    return TransferAll(samples, &snd_pcm_readi);
  }
};

class AlsaSink final : public AlsaPort<SoundSink, SND_PCM_STREAM_PLAYBACK> {
 public:
  using AlsaPort::AlsaPort;

  bool Write(std::span<const int16_t> samples) override {
    return TransferAll(samples, &snd_pcm_writei);
  }
};

}  // namespace

std::unique_ptr<SoundSource> MakeAlsaSource(std::string name) {
  return std::make_unique<AlsaSource>(std::move(name));
}

std::unique_ptr<SoundSink> MakeAlsaSink(std::string name) {
  return std::make_unique<AlsaSink>(std::move(name));
}

}  // namespace platform
