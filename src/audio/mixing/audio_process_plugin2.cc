/*
 * Connects the plugin's links and the audio device to one `MixSession`. Frames come in through
 * `DataProcess` or `RecordedDataIsAvailable`, and `PushFrame` hands them to the source with their
 * id. A looper drives `Tick`, which makes the session mix, and the sink set by `ConnectSink`
 * passes the result downstream, while `NeedMorePlayData` draws the loudspeaker's sound from the
 * same session. The control calls run inside `Invoke` or `InvokeOr`, which keeps their use of the
 * session on the plugin's queue.
 */
#include "audio/mixing/audio_process_plugin2.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/mixing/audio_capture_source.h"
#include "audio/mixing/mix_session.h"
#include "base/logging.h"
#include "media/audio_kernels.h"

namespace avcore {
namespace {

using audio_process::AudioCaptureSource;
using audio_process::DefaultAudioSource;
using audio_process::MixSession;

constexpr const char* kTag = audio_process::kProcessLogTag;

// Picks the microphones by their concrete class; a null session gives an empty list. The pointers
// are borrowed from the session, so they must not be kept beyond the queued call that asked for
// them.
std::vector<AudioCaptureSource*> MicrophonesOf(const MixSession* session) {
  std::vector<AudioCaptureSource*> microphones;
  if (!session) return microphones;
  for (const auto& source : session->sources()) {
    if (auto* microphone = dynamic_cast<AudioCaptureSource*>(source.get())) {
      microphones.push_back(microphone);
    }
  }
  return microphones;
}

bool CheckFormat(int sample_rate, int channels) {
  if (MixSession::Supports(MakePcmFormat(sample_rate, channels))) return true;
  NEXO_LOGF(LS_ERROR, kTag, "unsupported format: %d Hz, %d channels", sample_rate, channels);
  return false;
}

}  // namespace

AudioProcessPlugin2::AudioProcessPlugin2(MicroCoreHandler* handler, int id)
    : AudioPlugin(handler, id, kTag, "ap2") {}

AudioProcessPlugin2::~AudioProcessPlugin2() = default;

// Looks the source up in the same queued call that runs the action, so it cannot be removed in
// between. Without a session or a match the action is skipped silently.
template <typename Action>
void AudioProcessPlugin2::WithSource(const rtc::Location& location, int ssrc, Action action) {
  Invoke(location, [&] {
    if (DefaultAudioSource* source = session_ ? session_->FindSource(ssrc) : nullptr) {
      action(*source);
    }
  });
}

// Acts on the first microphone only. Without a session the result is `kErrFailed`; with a session
// but no microphone it is `kOk`, although nothing was set and the mode is not remembered for a
// microphone added later.
template <typename Action>
int AudioProcessPlugin2::WithMicrophone(const rtc::Location& location, Action action) {
  return InvokeOr(location, kErrFailed, [&] {
    if (!session_) return kErrFailed;
    const auto microphones = MicrophonesOf(session_.get());
    return microphones.empty() ? kOk : action(*microphones.front());
  });
}

int AudioProcessPlugin2::Create(int sample_rate, int channels) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // Tested before the format, so a repeated call succeeds even with a format that would be
    // refused.
    if (session_) return kOk;
    if (!CheckFormat(sample_rate, channels)) return kErrInvalidParam;
    session_ = std::make_unique<MixSession>(MakePcmFormat(sample_rate, channels));
    // Needs `session_`, and picks up links that were added before it existed. The looper starts
    // last, so the first tick finds the sink in place.
    ConnectSink();
    looper_ = StartLooper(NEXO_FROM_HERE, audio_process::MixPacer::kFrameMs, [this] { Tick(); });
    return kOk;
  });
}

int AudioProcessPlugin2::Destroy() {
  return Invoke(NEXO_FROM_HERE, [&] {
    // The looper stops before the session it drives is destroyed.
    StopLooper(looper_);
    session_.reset();
    return kOk;
  });
}

void AudioProcessPlugin2::ChangeOutAudioFormat(int sample_rate, int channels) {
  Invoke(NEXO_FROM_HERE, [&] {
    // A format that fails the check leaves the previous output format in force.
    if (session_ && CheckFormat(sample_rate, channels)) {
      session_->set_output_format(MakePcmFormat(sample_rate, channels));
    }
  });
}

int AudioProcessPlugin2::AddAudioSource(audio_process::AudioSourceType type, int scene) {
  return InvokeOr(NEXO_FROM_HERE, kNoSsrc, [&] {
    if (!session_) return kNoSsrc;
    // The counter starts at -1, so the first ssrc is 0. `Destroy` does not reset it, which keeps
    // numbers from an earlier session from matching a new source.
    session_->AddSource(++last_ssrc_, type, scene);
    return last_ssrc_;
  });
}

bool AudioProcessPlugin2::RemoveAudioSource(int ssrc) {
  return InvokeOr(NEXO_FROM_HERE, false, [&] { return session_ && session_->RemoveSource(ssrc); });
}

void AudioProcessPlugin2::SetPaused(int ssrc, bool paused) {
  WithSource(NEXO_FROM_HERE, ssrc, [&](DefaultAudioSource& source) { source.SetPause(paused); });
}

void AudioProcessPlugin2::SetMute(int ssrc, bool muted) {
  WithSource(NEXO_FROM_HERE, ssrc, [&](DefaultAudioSource& source) { source.SetMute(muted); });
}

void AudioProcessPlugin2::SetMute(bool muted) {
  Invoke(NEXO_FROM_HERE, [&] {
    if (!session_) return;
    for (const auto& source : session_->sources()) source->SetMute(muted);
  });
}

void AudioProcessPlugin2::SetVolume(int ssrc, int volume) {
  // Only the lower bound is checked here; `DefaultAudioSource::SetVolume` clamps steps above 10.
  if (volume < 0) return;
  WithSource(NEXO_FROM_HERE, ssrc, [&](DefaultAudioSource& source) { source.SetVolume(volume); });
}

void AudioProcessPlugin2::SetHeadSetOn(bool on) {
  Invoke(NEXO_FROM_HERE, [&] {
    headset_on_ = on;
    NEXO_LOGF(LS_INFO, kTag, "SetHeadSetOn %d", on);
    // Removing the headset ends ear-back for good: plugging it in again does not restore it until
    // `SetEarBackOn` is called anew.
    if (!on) ear_back_on_ = false;
  });
}

void AudioProcessPlugin2::SetEarBackOn(bool on) {
  Invoke(NEXO_FROM_HERE, [&] {
    if (!session_) return;
    // A request made without a headset is stored as off, not kept for later.
    ear_back_on_ = on && headset_on_;
    NEXO_LOGF(LS_INFO, kTag, "SetEarBackOn %d, real %d, HeadSetOn %d", on, ear_back_on_,
              headset_on_);
  });
}

void AudioProcessPlugin2::SetDenoise(bool on) {
  Invoke(NEXO_FROM_HERE, [&] {
    // Reaches every microphone present, unlike the voice modes, but none that is added afterwards.
    for (AudioCaptureSource* microphone : MicrophonesOf(session_.get())) microphone->SetDenoise(on);
  });
}

bool AudioProcessPlugin2::IsDenoiseOn() {
  return InvokeOr(NEXO_FROM_HERE, false, [&] {
    return std::ranges::any_of(MicrophonesOf(session_.get()), &AudioCaptureSource::IsDenoiseOn);
  });
}

int AudioProcessPlugin2::SetVoiceChangerPreMode(int mode) {
  return WithMicrophone(NEXO_FROM_HERE, [&](AudioCaptureSource& microphone) {
    return microphone.SetVoiceChangerPreMode(mode);
  });
}

int AudioProcessPlugin2::SetVoiceReverbPreMode(int mode) {
  return WithMicrophone(NEXO_FROM_HERE, [&](AudioCaptureSource& microphone) {
    return microphone.SetVoiceReverbPreMode(mode);
  });
}

int AudioProcessPlugin2::DataProcess(std::shared_ptr<PluginData> data,
                                     std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier =
      TrackConsumption(data ? data->type() : PluginDataType::kAudioFrame);
  const int result = PushFrame(data.get());
  // `kOk` does not prove that the sound was buffered: a block dropped because the source is paused
  // or full also counts as consumed.
  if (result == kOk) notifier.MarkConsumed();
  return result;
}

int AudioProcessPlugin2::AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  const int result = AudioPlugin::AddDownstreamLink(std::move(link));
  // Runs after the base class has updated its links, because `ConnectSink` asks whether one is
  // left.
  ConnectSink();
  return result;
}

int AudioProcessPlugin2::RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  const int result = AudioPlugin::RemoveDownstreamLink(std::move(link));
  ConnectSink();
  return result;
}

int AudioProcessPlugin2::NeedMorePlayData(int channels, int sample_rate,
                                          std::span<int16_t> samples) {
  const bool filled = InvokeOr(NEXO_FROM_HERE, false, [&] {
    if (session_) session_->ReadPlayout(MakePcmFormat(sample_rate, channels), samples);
    return session_ != nullptr;
  });
  // Without a session nobody has written to the buffer, so it is filled with silence. The size
  // returned covers the whole buffer either way: 960 samples give 1920 bytes.
  if (!filled) std::ranges::fill(samples, 0);
  return static_cast<int>(samples.size_bytes());
}

int AudioProcessPlugin2::RecordedDataIsAvailable(std::shared_ptr<PluginData> data) {
  return InvokeOr(NEXO_FROM_HERE, kErrFailed, [&] {
    if (const avbase::AudioFrame* frame = AudioFrameOf(data.get()); frame && session_) {
      // Taken from the raw block, before gain control, effects or volume. Relaxed order is enough
      // because readers use the number alone and no other data depends on it.
      capture_peak_.store(audio_spl_max_abs_value_w16(frame->samples()), std::memory_order_relaxed);
    }
    return PushFrame(data.get());
  });
}

// Sets an atomic flag without going through the queue; the next `Tick` reads it.
void AudioProcessPlugin2::OnCaptureInterrupt(bool interrupted) {
  capture_interrupted_ = interrupted;
  NEXO_LOGF(LS_WARNING, kTag, "audio capture interrupt %d", interrupted);
}

void AudioProcessPlugin2::OnCaptureInterruptSecondary(bool interrupted) {
  secondary_interrupted_ = interrupted;
  NEXO_LOGF(LS_WARNING, kTag, "audio capture interrupt %d", interrupted);
}

int AudioProcessPlugin2::PushFrame(const PluginData* data) {
  if (!session_ || !data) {
    NEXO_LOGF(LS_ERROR, kTag, "audio process null");
    return kErrFailed;
  }
  const avbase::AudioFrame* frame = AudioFrameOf(data);
  DefaultAudioSource* source = frame ? session_->FindSource(frame->source_id()) : nullptr;
  // Also covers data without an audio frame, since `source` is then null; below this line `frame`
  // is therefore not null.
  if (!source) return kErrFailed;
  const auto format = MakePcmFormat(frame->sample_rate(), frame->channels());
  return source->PushData(frame->samples(), format) ? kOk : kErrFailed;
}

void AudioProcessPlugin2::ConnectSink() {
  if (!session_) return;
  // With no link left the sink is taken away. Calling this again merely replaces the sink, so it
  // can run after every change of links.
  if (!HasDownstreamLink()) return session_->SetSink(nullptr);
  session_->SetSink([this](const std::shared_ptr<wend::WENDAudioFrame>& mixed) {
    output_peak_.store(audio_spl_max_abs_value_w16(mixed->frame->samples()),
                       std::memory_order_relaxed);
    SendDownstream(mixed);
  });
}

void AudioProcessPlugin2::Tick() {
  if (!session_) return;
  // Handed over on each tick, so a change takes effect with the next one, and a session created
  // later receives the current state too.
  session_->set_ear_back(ear_back_on_);
  // One interruption is enough, and the end of one does not hide the other.
  session_->Tick(capture_interrupted_ || secondary_interrupted_);
}

}  // namespace avcore
