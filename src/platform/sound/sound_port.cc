#include "platform/sound/sound_port.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "os/clock.h"
#include "platform/file_playback.h"
#include "platform/sound/alsa_ports.h"
#include "platform/sound/pcm_converter.h"
#include "platform/sound/wav_reader.h"
#include "platform/sound/wav_writer.h"

namespace platform {
namespace {

constexpr std::string_view kAlsaPrefix = "alsa:";

bool IsWavFile(std::string_view name) {
  constexpr std::string_view kSuffix = ".wav";
  return name.size() > kSuffix.size() &&
         strncasecmp(&name[name.size() - kSuffix.size()], kSuffix.data(), kSuffix.size()) == 0;
}

class SilenceSource : public SoundSource {
 public:
  bool Read(std::span<int16_t> samples, int64_t /*time_us*/) override {
    std::ranges::fill(samples, 0);
    return true;
  }
};

// The beep falls on the same instant as the flash of the camera's test pattern, so a viewer can
// judge whether sound and picture are in step.
class ToneSource final : public SoundSource {
 public:
  SoundStatus Configure(PcmFormat format, size_t /*frames*/) override {
    format_ = format;
    return {};
  }

  bool Read(std::span<int16_t> samples, int64_t time_us) override {
    const int64_t wall_us = os::WallMicros() - os::MonotonicMicros() + time_us;
    const double start = static_cast<double>(wall_us % 1'000'000) / 1e6;
    const double step = 1.0 / format_.sample_rate;
    for (size_t frame = 0; frame < samples.size() / format_.channels; ++frame) {
      const double beep = BeepEnvelope(std::fmod(start + static_cast<double>(frame) * step, 1.0));
      const double angle = 2 * std::numbers::pi * phase_;
      const double value = kToneAmplitude * std::sin(kToneHz * angle) +
                           kBeepAmplitude * beep * std::sin(kBeepHz * angle);
      std::ranges::fill(samples.subspan(frame * format_.channels, format_.channels),
                        static_cast<int16_t>(std::lrint(value)));
      phase_ = std::fmod(phase_ + step, 1.0);
    }
    return true;
  }

 private:
  static constexpr double kToneHz = 440;
  static constexpr double kToneAmplitude = 1600;
  static constexpr double kBeepHz = 1000;
  static constexpr double kBeepAmplitude = 16000;
  static constexpr double kBeepSeconds = 0.1;
  static constexpr double kRampSeconds = 0.002;  // A hard edge would click.

  static double BeepEnvelope(double seconds) {
    return std::clamp(std::min(seconds, kBeepSeconds - seconds) / kRampSeconds, 0.0, 1.0);
  }

  PcmFormat format_;
  double phase_ = 0;  // Seconds; both tones repeat after one.
};

class WavSource final : public SoundSource {
 public:
  explicit WavSource(std::string_view path) : path_(path) {}

  SoundStatus Open() override {
    if (!reader_) reader_ = WavReader::Open(path_);
    if (reader_ && reader_->frame_count() > 0) return {};
    return {SoundStatus::kNoSuchDevice, "Cannot read sound from \"" + path_ + "\": " + WhyNot()};
  }

  // Why the file gives no sound, which the user can mend.
  std::string WhyNot() {
    const bool empty = reader_ != nullptr;
    reader_.reset();
    if (empty) return "it holds no samples.";
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path_, error);
    if (!std::filesystem::exists(status)) return "there is no such file.";
    if (!std::filesystem::is_regular_file(status)) return "it is not a regular file.";
    return "it is no WAV file of PCM or floating-point samples, or it is damaged.";
  }

  SoundStatus Configure(PcmFormat format, size_t /*frames*/) override {
    if (format == format_) return {};
    format_ = format;
    converter_.emplace(reader_->format(), format);
    converted_.clear();
    return {};
  }

  bool Read(std::span<int16_t> samples, int64_t time_us) override {
    if (!playback_) Place(time_us);
    while (converted_.size() < samples.size()) {
      std::array<int16_t, 1024> block;
      size_t count = reader_->Read(block);
      if (count == 0) {
        const bool whole = reader_->position() == reader_->frame_count();
        const uint64_t left = whole ? reader_->frame_count() : reader_->FramesPresent();
        reader_->Rewind();
        count = reader_->Read(block);
        if (count != 0) NoteEnd(left);
      }
      if (count == 0) return Stalled();
      converter_->Convert(std::span(block).first(count), converted_);
    }
    if (stalled_) NEXO_LOG(LS_INFO) << "microphone file " << path_ << ": its sound goes on";
    stalled_ = false;
    const auto end = converted_.begin() + std::ssize(samples);
    std::copy(converted_.begin(), end, samples.begin());
    converted_.erase(converted_.begin(), end);
    return true;
  }

 private:
  // The file plays where a camera's clip that began with it has reached, if one has started;
  // otherwise from its start, which a clip that starts later follows.
  void Place(int64_t time_us) {
    const int64_t wall_us = os::WallMicros() - os::MonotonicMicros() + time_us;
    playback_.emplace(wall_us);
    reader_->Seek(playback_->PositionAt(wall_us, reader_->format().sample_rate,
                                        static_cast<int64_t>(reader_->frame_count())));
  }

  // The file gives no more samples, from its start either: it was emptied while it was read, or
  // it cannot be read. Said once, as the microphone falls silent; the device's watch reports the
  // silence later, as it does any microphone's.
  bool Stalled() {
    if (!std::exchange(stalled_, true)) {
      NEXO_LOG(LS_ERROR) << "microphone file " << path_
                         << ": it holds no samples any more, or they cannot be read. The "
                            "microphone is silent until it gives sound again.";
    }
    return false;
  }

  // The file has ended after `end` frames and plays again from its start. Short of its length as
  // it was opened, it was cut short while it was read: what is left repeats, which is said once
  // until it plays whole again.
  void NoteEnd(uint64_t end) {
    const uint64_t frames = reader_->frame_count();
    if (end >= frames) {
      cut_short_ = false;
      return;
    }
    if (std::exchange(cut_short_, true)) return;
    const int rate = reader_->format().sample_rate;
    NEXO_LOG(LS_WARNING) << "microphone file " << path_ << ": it was cut short while it was read, "
                         << "and ends after " << end << " of its " << frames << " frames ("
                         << static_cast<double>(end) / rate << " s of "
                         << static_cast<double>(frames) / rate
                         << " s). What is left of it plays over and over.";
  }

  const std::string path_;
  std::unique_ptr<WavReader> reader_;
  bool stalled_ = false;
  bool cut_short_ = false;
  PcmFormat format_;
  std::optional<PcmConverter> converter_;
  std::vector<int16_t> converted_;
  // Placed once: then the file goes on where it was, from unit to unit.
  std::optional<FilePlayback> playback_;
};

class NullSink : public SoundSink {
 public:
  bool Write(std::span<const int16_t> /*samples*/) override { return true; }
};

// The first format that is played becomes the file's; later ones are converted to it.
class WavSink final : public SoundSink {
 public:
  explicit WavSink(std::string_view path) : path_(path) {}

  SoundStatus Open() override {
    // The format is not known yet, but a path that cannot be written must fail now.
    if (writer_ || WavWriter::Create(path_, kEmptyFileFormat)) return {};
    return CannotWrite();
  }

  SoundStatus Configure(PcmFormat format, size_t /*frames*/) override {
    if (!writer_) writer_ = WavWriter::Create(path_, format);
    if (!writer_) return CannotWrite();
    converter_.emplace(format, writer_->format());
    return {};
  }

  bool Write(std::span<const int16_t> samples) override {
    converted_.clear();
    converter_->Convert(samples, converted_);
    return writer_->Write(converted_);
  }

  void Stop() override { writer_->Flush(); }

 private:
  static constexpr PcmFormat kEmptyFileFormat{48000, 1};

  SoundStatus CannotWrite() const {
    return {SoundStatus::kNoSuchDevice, "Cannot write sound to \"" + path_ + "\"."};
  }

  const std::string path_;
  std::unique_ptr<WavWriter> writer_;
  std::optional<PcmConverter> converter_;
  std::vector<int16_t> converted_;
};

template <typename Port>
class UnknownPort final : public Port {
 public:
  explicit UnknownPort(std::string_view name) : name_(name) {}

  SoundStatus Open() override {
    return {SoundStatus::kNoSuchDevice, "There is no sound device \"" + name_ + "\"."};
  }

 private:
  const std::string name_;
};

}  // namespace

std::unique_ptr<SoundSource> MakeSoundSource(std::string_view name) {
  if (name == "tone") return std::make_unique<ToneSource>();
  if (name == "silence") return std::make_unique<SilenceSource>();
  if (name.starts_with(kAlsaPrefix))
    return MakeAlsaSource(std::string(name.substr(kAlsaPrefix.size())));
  if (IsWavFile(name)) return std::make_unique<WavSource>(name);
  return std::make_unique<UnknownPort<SilenceSource>>(name);
}

std::unique_ptr<SoundSink> MakeSoundSink(std::string_view name) {
  if (name == "null") return std::make_unique<NullSink>();
  if (name.starts_with(kAlsaPrefix))
    return MakeAlsaSink(std::string(name.substr(kAlsaPrefix.size())));
  if (IsWavFile(name)) return std::make_unique<WavSink>(name);
  return std::make_unique<UnknownPort<NullSink>>(name);
}

}  // namespace platform
