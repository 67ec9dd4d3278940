/*
 * Each tick mixes the frames that the pacer says are owed, then those that have piled up in the
 * main source. A mixed frame is first checked against the clock, which may drop it or add silence,
 * and is then converted and given to the sink. The loudspeaker is fed through a ring buffer,
 * either with the whole mix or with the music alone, and drains it by `ReadPlayout`.
 */
#include "audio/mixing/mix_session.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "audio/common/audio_plugin.h"
#include "audio/mixing/audio_capture_source.h"
#include "base/logging.h"
#include "core/time_helpers.h"
#include "media/audio_block.h"
#include "os/clock.h"

namespace audio_process {
namespace {

constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 48000;
// Per channel; at 48 kHz this is about 213 ms.
constexpr size_t kPlayoutFrames = 10 * 1024;
// Bounds the work of one tick: a backlog is worked off at up to 40 ms of sound every 10 ms.
constexpr int kMaxFramesPerTick = 4;
constexpr int kUsualFramesOwed = 10;
constexpr int kMixSourceId = -1;

// The sound of the push itself, whose arrival paces the mix; the music and further streams pace
// it only while there is no such sound. A further stream may never send a sample.
bool LeadsTheMix(AudioSourceType type) {
  return type == AudioSourceType::kMicrophone || type == AudioSourceType::kExternal;
}

size_t SamplesPerBlock(platform::PcmFormat format) {
  return static_cast<size_t>(avbase::SamplesPerBlock(format.sample_rate));
}

}  // namespace

bool MixSession::Supports(platform::PcmFormat format) {
  return FormatConverter::Supports(format) && format.sample_rate >= kMinSampleRate &&
         format.sample_rate <= kMaxSampleRate;
}

MixSession::MixSession(platform::PcmFormat format)
    : format_(format),
      mixed_(SamplesPerBlock(format) * format.channels),
      playout_(kPlayoutFrames * format.channels) {}

void MixSession::AddSource(int ssrc, AudioSourceType type, int scene) {
  const bool is_microphone = type == AudioSourceType::kMicrophone;
  auto source = is_microphone ? std::make_unique<AudioCaptureSource>(ssrc, format_, scene)
                              : std::make_unique<DefaultAudioSource>(type, ssrc, format_);
  // A microphone takes the lead from whatever has it. An external source takes it from music or a
  // further stream, but not from a microphone or another external source.
  if (is_microphone || !main_source_ || (LeadsTheMix(type) && !LeadsTheMix(main_source_->type()))) {
    SetMainSource(source.get());
  }
  if (type == AudioSourceType::kMusic) source->set_callback(this);
  mixer_.AddMixSource(*source);
  sources_.emplace(ssrc, std::move(source));
  NEXO_LOGF(LS_INFO, kProcessLogTag,
            "add source ssrc:%d, samplerate:%d, channel:%zu type:%d scene:%d", ssrc,
            format_.sample_rate, format_.channels, static_cast<int>(type), scene);
}

bool MixSession::RemoveSource(int ssrc) {
  const auto entry = sources_.find(ssrc);
  if (entry == sources_.end()) return false;
  if (entry->second.get() == main_source_) {
    // The entry is still in the map here, so it has to be kept from being chosen as its own
    // successor.
    const auto leading = std::ranges::find_if(sources_, [&](const auto& other) {
      return other.first != ssrc && LeadsTheMix(other.second->type());
    });
    const auto next = leading != sources_.end() ? leading : std::next(entry);
    SetMainSource(next == sources_.end() ? nullptr : next->second.get());
  }
  // The mixer was given a reference to the source, so it is told before `erase` destroys it.
  mixer_.RemoveMixSource(*entry->second);
  sources_.erase(entry);
  NEXO_LOGF(LS_INFO, kProcessLogTag, "remove source ssrc:%d", ssrc);
  return true;
}

DefaultAudioSource* MixSession::FindSource(int ssrc) const {
  const auto entry = sources_.find(ssrc);
  return entry == sources_.end() ? nullptr : entry->second.get();
}

void MixSession::SetMainSource(DefaultAudioSource* source) {
  // `Tick` does nothing without a main source, so the anchor is stale by the time one comes.
  // Setting it anew keeps that idle time from being made up as owed frames.
  if (!main_source_) pacer_.Anchor(os::MonotonicMillis());
  main_source_ = source;
}

void MixSession::SetSink(FrameSink sink) {
  sink_ = std::move(sink);
  pacer_.RestartStream();
  // Corrections still pending were worked out for the stream that has just ended.
  frames_to_drop_ = 0;
  silence_sent_ = 0;
}

void MixSession::Tick(bool interrupted) {
  if (!main_source_) return;
  const int64_t owed = pacer_.FramesOwed(interrupted, os::MonotonicMillis());
  for (int64_t i = 0; i < owed; ++i) MixOneFrame();

  if (!interrupted) {
    // The backlog is looked at again after each frame, since mixing is what reduces it.
    for (int i = 0; i < kMaxFramesPerTick && main_source_->HasMoreThanOneFrame(); ++i) {
      MixOneFrame();
    }
  } else if (owed > kUsualFramesOwed) {
    NEXO_LOGF(LS_WARNING, kProcessLogTag, "compensat_frame is bigger, %" PRId64, owed);
  }
}

void MixSession::MixOneFrame() {
  // Mixing comes before every early return: a frame is dropped by mixing it and not sending it,
  // which takes its sound out of the sources.
  mixer_.MixInto(mixed_);

  const int64_t now_us = os::MonotonicMicros();
  if (frames_to_drop_ > 0) {
    --frames_to_drop_;
    return;
  }
  // Sound whose place was already filled with silence is dropped, but only while it is piling up
  // and the stream is ahead of the clock. Otherwise dropping it would leave a gap.
  const bool late =
      silence_sent_ > 0 && main_source_->HasMoreThanOneFrame() && pacer_.AheadMs(now_us) > 0;
  if (late) {
    // The last step may go below zero, which ends the dropping just as zero does.
    silence_sent_ -= SamplesPerBlock(format_);
    return;
  }
  const int64_t standing_error_ms = pacer_.TakeStandingErrorMs(now_us);
  // The division rounds down: 45 ms ahead drops the next 4 frames, while the present one is still
  // sent. An error of -45 ms adds 4 frames of silence after it instead, which `silence_sent_` does
  // not count.
  if (standing_error_ms > 0) frames_to_drop_ = standing_error_ms / MixPacer::kFrameMs;
  if (const int64_t ahead_ms = pacer_.AheadMs(now_us); ahead_ms > MixPacer::kToleranceMs) {
    NEXO_LOGF(LS_WARNING, kProcessLogTag, "over send audio %" PRId64, ahead_ms);
    return;
  }
  // Both uses of the mix must come before any silence is sent, since `SendSilence` clears
  // `mixed_`.
  if (ear_back_) WritePlayout(mixed_);
  SendFrame(mixed_);
  if (standing_error_ms < 0) {
    SendSilence(-standing_error_ms / MixPacer::kFrameMs * SamplesPerBlock(format_));
  }
  // Sound that waits in the main source, as after a stall of this thread, is not missing: silence
  // sent in its place would put it, and all later sound, behind the picture by as much.
  if (main_source_->HasMoreThanOneFrame()) return;
  // This is 0 until the stream is more than 200 ms behind, and then the whole gap: 250 ms at 48
  // kHz is 12000 samples, or 25 frames of silence.
  const int64_t missing = pacer_.MissingSamples(now_us);
  silence_sent_ += missing;
  SendSilence(missing);
}

void MixSession::SendSilence(int64_t samples_per_channel) {
  std::ranges::fill(mixed_, 0);
  // Silence goes out in pieces of at most one frame, and the last may be shorter: 1000 mono
  // samples at 48 kHz become 480, 480 and 40. Nothing is sent for 0.
  for (size_t left = samples_per_channel * format_.channels; left > 0;) {
    const size_t count = std::min(left, mixed_.size());
    SendFrame(std::span(mixed_).first(count));
    left -= count;
  }
}

void MixSession::SendFrame(std::span<const int16_t> samples) {
  const size_t samples_per_channel = samples.size() / format_.channels;
  // Counted even without a sink, as the pacer would otherwise find the stream falling behind and
  // call for silence.
  pacer_.CountSent(static_cast<int64_t>(samples_per_channel));
  if (!sink_) return;

  // The frame began its own length before all the sound that still waits in the main source, and
  // that sound ends about now: after a burst of the capture, that is many frames ago.
  const int64_t age_us =
      static_cast<int64_t>(samples_per_channel) * 1'000'000 / format_.sample_rate +
      (main_source_ ? main_source_->BufferedMicros() : 0);
  // A converted frame always lasts 10 ms.
  const auto frame = avcore::MakeAudioFrame(
      output_format_ == format_ ? samples_per_channel : SamplesPerBlock(output_format_),
      output_format_, kMixSourceId, avcore::GetNowUs() - age_us);
  const auto converted = output_converter_.Convert(samples, format_, output_format_);
  const auto output = frame->frame->samples();
  // The converted block and the frame can differ in length, so only what both can hold is copied.
  std::copy_n(converted.begin(), std::min(converted.size(), output.size()), output.begin());
  sink_(frame);
}

void MixSession::ReadPlayout(platform::PcmFormat format, std::span<int16_t> samples) {
  // What is buffered was converted to the former format and would play at the wrong speed or with
  // mixed-up channels.
  if (std::exchange(playout_format_, format) != format) playout_.Clear();
  if (playout_.AvailableRead() >= samples.size()) {
    playout_.Read(samples);
  } else {
    std::ranges::fill(samples, 0);
  }
}

void MixSession::WritePlayout(std::span<const int16_t> samples) {
  // Until `ReadPlayout` has named a format there is nothing to convert to, and the sound is let
  // go.
  if (!FormatConverter::Supports(playout_format_)) return;
  playout_.Write(playout_converter_.Convert(samples, format_, playout_format_));
}

void MixSession::OnAudioSourceFrame(int /*ssrc*/, const rtmedia::FixedAudioFrame& frame) {
  // With ear back on, the music reaches the loudspeaker as part of the mix, and writing it here
  // too would play it twice.
  if (!ear_back_) WritePlayout(frame.samples());
}

}  // namespace audio_process
