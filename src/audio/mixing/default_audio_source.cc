/*
 * Carries one source's sound from its producer to the mixer. `PushData` converts each block to the
 * mixer's format and writes it to the ring buffer, while `waiting_` holds back frames that do not
 * yet make a whole conversion. `FetchFrame` takes out 10 ms at a time and passes it through
 * `ProcessFrame`, which a subclass can replace, and then to the callback. Nothing here locks, so
 * both ends must run on the same thread.
 */
#include "audio/mixing/default_audio_source.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "base/logging.h"
#include "media/audio_block.h"
#include "media/audio_kernels.h"

namespace audio_process {
namespace {

// Q9, by volume step.
constexpr std::array kVolumeGains = {0, 128, 256, 386, 512, 600, 884, 963, 1224, 1500, 2048};

}  // namespace

// 8192 frames last about 170 ms at 48000 Hz.
DefaultAudioSource::DefaultAudioSource(AudioSourceType type, int ssrc, platform::PcmFormat format)
    : type_(type), ssrc_(ssrc), format_(format), buffer_(kBufferFrames * format.channels) {}

bool DefaultAudioSource::PushData(std::span<const int16_t> samples, platform::PcmFormat format) {
  if (!FormatConverter::Supports(format)) {
    NEXO_LOGF(LS_ERROR, kMixerLogTag, "unsupported audio format: %d Hz, %zu channels, ssrc %d",
              format.sample_rate, format.channels, ssrc_);
    return false;
  }
  if (paused_) {
    waiting_.clear();
    // The block is dropped, yet the result is true, because false is kept for formats that cannot
    // be converted.
    return true;
  }
  has_data_ = true;
  if (format != waiting_format_) {
    // Must come before `waiting_format_` changes, since the frames waiting are still read in the
    // old format.
    ConvertAllWaiting();
    waiting_format_ = format;
  }

  const uint64_t whole = WholeConversion(format);
  // What waits from earlier blocks goes first; a whole conversion of it that still finds no room
  // means the buffer is full, as for a block that does not fit.
  if (whole != 1 && !ConvertWaiting(format, whole)) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "audio buffer is full ssrc %d", ssrc_);
    return true;
  }
  // Measured before converting, since a very low rate would make the block grow without bound.
  const uint64_t frames = samples.size() / format.channels;
  const uint64_t converted_frames = frames * format_.sample_rate / format.sample_rate;
  // Counts this block alone; `ConvertWaiting` limits itself to the room there is for the frames
  // already waiting.
  if (converted_frames * format_.channels > buffer_.AvailableWrite()) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "audio buffer is full ssrc %d", ssrc_);
    return true;
  }
  const std::span<const int16_t> block = samples.first(frames * format.channels);
  if (whole == 1) {
    buffer_.Write(converter_.Convert(block, format, format_));
    return true;
  }
  // As many whole conversions as there is room for; the rest waits for the next block.
  waiting_.insert(waiting_.end(), block.begin(), block.end());
  // From 44100 to 48000 Hz a whole conversion is 147 frames, which become 160. A first block of
  // 1024 frames thus yields 6 of them, 960 frames, and leaves 142 waiting.
  ConvertWaiting(format, whole);
  return true;
}

bool DefaultAudioSource::ConvertWaiting(platform::PcmFormat format, uint64_t whole) {
  const uint64_t room = buffer_.AvailableWrite() / format_.channels;
  const uint64_t converted_per_whole = whole * format_.sample_rate / format.sample_rate;
  // Limited both by what has arrived and by the room left, so the write below always fits.
  const uint64_t wholes =
      std::min<uint64_t>(waiting_.size() / format.channels / whole, room / converted_per_whole);
  const auto used = static_cast<ptrdiff_t>(wholes * whole * format.channels);
  if (used > 0) {
    buffer_.Write(converter_.Convert(std::span(waiting_).first(used), format, format_));
    waiting_.erase(waiting_.begin(), waiting_.begin() + used);
  }
  return waiting_.size() / format.channels < whole;
}

void DefaultAudioSource::ConvertAllWaiting() {
  if (waiting_.empty()) return;
  const uint64_t frames = waiting_.size() / waiting_format_.channels;
  const uint64_t converted_frames = frames * format_.sample_rate / waiting_format_.sample_rate;
  // If there is no room, the waiting frames are discarded, because they cannot be joined to a
  // block of another format.
  if (converted_frames * format_.channels <= buffer_.AvailableWrite()) {
    buffer_.Write(converter_.Convert(waiting_, waiting_format_, format_));
  }
  waiting_.clear();
}

size_t DefaultAudioSource::WholeConversion(platform::PcmFormat format) const {
  if (format.sample_rate == format_.sample_rate) return 1;
  const auto from = static_cast<uint64_t>(format.sample_rate);
  // 44100 against 48000 has the divisor 300, giving 147 frames. 44101 shares no divisor with
  // 48000, so it would need 44101 frames and falls back to 1.
  const uint64_t frames = from / std::gcd(from, static_cast<uint64_t>(format_.sample_rate));
  // A tenth of a second at most; an odd rate whose whole conversion is longer goes block by block.
  return frames <= from / 10 ? frames : 1;
}

int64_t DefaultAudioSource::BufferedMicros() const {
  const auto micros = [](uint64_t samples, platform::PcmFormat format) {
    // Multiplies before dividing to keep the precision: 480 frames at 48000 Hz give 10000.
    return static_cast<int64_t>(samples / format.channels * 1'000'000 / format.sample_rate);
  };
  const int64_t buffered = micros(buffer_.AvailableRead(), format_);
  return waiting_.empty() ? buffered : buffered + micros(waiting_.size(), waiting_format_);
}

DefaultAudioSource::FetchResult DefaultAudioSource::FetchFrame(int /*preferred_sample_rate*/,
                                                               rtmedia::FixedAudioFrame& frame) {
  if (paused_ || !has_data_) {
    // `SetPause` empties only `waiting_`; the ring buffer is emptied here, at the first fetch
    // during the pause.
    if (buffer_.AvailableRead() > 0) buffer_.Clear();
    return FetchResult::kError;
  }
  // Less than a full frame stays in the buffer, to be completed by the next block.
  if (buffer_.AvailableRead() < frame_size()) {
    NEXO_LOGF(LS_WARNING, kMixerLogTag, "audio buffer is empty ssrc %d", ssrc_);
    return FetchResult::kError;
  }
  // Read before the test for mute, so a muted source keeps pace with the others. Its gain does not
  // glide meanwhile, and the callback sees nothing.
  ReadFrame(frame);
  if (muted_) return FetchResult::kMuted;

  ProcessFrame(frame.mutable_samples());
  if (callback_) callback_->OnAudioSourceFrame(ssrc_, frame);
  return FetchResult::kNormal;
}

void DefaultAudioSource::SetPause(bool paused) {
  paused_ = paused;
  waiting_.clear();
  NEXO_LOGF(LS_INFO, kMixerLogTag, "audio source puase %d ssrc %d", paused, ssrc_);
}

void DefaultAudioSource::SetVolume(int step) {
  // The table is in units of 1/512: step 4 is 512, or 1, and step 10 is 2048, or 4. Steps outside
  // the table take its nearest end.
  target_gain_ = kVolumeGains[std::clamp<int>(step, 0, kVolumeGains.size() - 1)];
}

void DefaultAudioSource::ProcessFrame(std::span<int16_t> samples) {
  // Until a volume is first set, the samples pass untouched.
  if (!target_gain_) return;
  for (int16_t& sample : samples) {
    // Moves by at most 1/512 per sample, which avoids a click: from 512 to 0 takes 512 samples,
    // counted over all channels. `gain_` carries the glide on into the next frame.
    gain_ += std::clamp(*target_gain_ - gain_, -1, 1);
    // At a gain of 2048 a sample of 16000 would become 64000, so the result is limited to 16 bits.
    sample = rtmedia::SaturateToInt16((sample * gain_) >> kGainBits);
  }
}

// Expects a whole frame in the buffer, which `FetchFrame` has checked.
void DefaultAudioSource::ReadFrame(rtmedia::FixedAudioFrame& frame) {
  frame.sample_rate = format_.sample_rate;
  frame.channels = format_.channels;
  frame.samples_per_channel = avbase::SamplesPerBlock(format_.sample_rate);
  buffer_.Read(frame.mutable_samples());
}

}  // namespace audio_process
