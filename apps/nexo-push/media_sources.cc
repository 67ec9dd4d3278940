#include "media_sources.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <optional>

#include "common/file_kind.h"
#include "common/regular_file.h"
#include "common/y4m_header.h"
#include "options.h"

namespace push_app {
namespace {

constexpr double kPulseSeconds = 0.1;  // Of the flash and the beep.

// A colour gradient, a bright corner at the top left, and a bar that sweeps across.
class Pattern final : public VideoSource {
 public:
  explicit Pattern(const VideoFormat& format) : format_(format), picture_(format.picture_bytes()) {}

  VideoFormat format() const override { return format_; }

  std::span<const uint8_t> Picture(int64_t index) override {
    constexpr uint8_t kWhite = 235;
    constexpr uint8_t kGrey = 90;
    constexpr double kSweepSeconds = 4;
    const auto [width, height, fps] = format_;
    const double seconds = static_cast<double>(index) / fps;
    const bool flash = std::fmod(seconds + 1e-6, 1) < kPulseSeconds;
    const int bar_width = width / 16;
    const auto bar = static_cast<int>(std::fmod(seconds / kSweepSeconds, 1) * (width - bar_width));

    uint8_t* row = picture_.data();
    for (int y = 0; y < height; ++y, row += width) {
      std::fill_n(row, width, flash && y >= height / 2 ? kWhite : kGrey);
      std::fill_n(row + bar, bar_width, 16);
      if (y < height / 4) std::fill_n(row, width / 4, kWhite);
    }
    for (int y = 0; y < height; ++y, row += width / 2) {
      std::fill_n(row, width / 2, 80 + 96 * y / height);  // All of U, then all of V.
    }
    return picture_;
  }

 private:
  const VideoFormat format_;
  std::vector<uint8_t> picture_;
};

// Refused in the header's words, as the library's file camera reads it, and for what a pushed
// picture needs besides: even sides, and a rate the pacing of --external can keep.
class Y4mFile final : public VideoSource {
 public:
  explicit Y4mFile(const std::string& path) : file_(path) {
    constexpr double kMaxFps = 1000;
    std::string line;
    if (!y4m::GetLine(file_, line)) throw BadInput("cannot read " + path);
    std::string why;
    const std::optional<y4m::Header> header = y4m::ReadHeader(line, y4m::kMaxSide, why);
    if (!header) {
      throw BadInput(path + ": " + why +
                     "; Y4M must be 8-bit 4:2:0, of even sides, at a frame rate above 0 and at "
                     "most 1000");
    }
    format_ = {
        .width = header->width, .height = header->height, .fps = header->fps(y4m::kDefaultFps)};
    if ((format_.width | format_.height) % 2 != 0) {
      throw BadInput(path + ": the picture is " + std::to_string(format_.width) + " x " +
                     std::to_string(format_.height) + "; pushed pictures have even sides");
    }
    if (format_.fps > kMaxFps) {
      throw BadInput(path + ": its frame rate F" + header->rate() +
                     " is above 1000 pictures a second");
    }

    // As the library's file camera plays it: the whole pictures before any that is damaged,
    // such as the last of a recording stopped mid-picture.
    const auto file_size = static_cast<std::streamoff>(file_.opening().size);
    const auto picture_size = static_cast<std::streamoff>(format_.picture_bytes());
    while (y4m::GetLine(file_, line)) {
      if (!line.starts_with("FRAME") || file_.eof() || file_size - file_.tellg() < picture_size) {
        if (offsets_.empty()) throw BadInput(path + " is damaged or cut short");
        warning_ = path + " is damaged or cut short after " + std::to_string(offsets_.size()) +
                   " whole picture" + (offsets_.size() == 1 ? "" : "s") + "; those are played";
        break;
      }
      offsets_.push_back(file_.tellg());
      file_.seekg(picture_size, std::ios::cur);
    }
    if (offsets_.empty()) throw BadInput(path + " has no pictures");
    file_.clear();
    picture_.resize(format_.picture_bytes());
  }

  VideoFormat format() const override { return format_; }
  std::string warning() const override { return warning_; }

  std::span<const uint8_t> Picture(int64_t index) override {
    file_.seekg(offsets_[index % std::ssize(offsets_)]);
    if (!file_.read(reinterpret_cast<char*>(picture_.data()), std::ssize(picture_))) return {};
    return picture_;
  }

 private:
  command_line::RegularStream file_;
  VideoFormat format_;
  std::vector<std::streampos> offsets_;
  std::vector<uint8_t> picture_;
  std::string warning_;
};

Sound Tone() {
  Sound sound = {48000, 1};
  for (int i = 0; i < sound.sample_rate; ++i) {
    const double seconds = static_cast<double>(i) / sound.sample_rate;
    const auto sine = [&](double hertz) {
      return std::sin(2 * std::numbers::pi * hertz * seconds);
    };
    const double beep = seconds < kPulseSeconds ? 16000 * sine(1000) : 0;
    sound.samples.push_back(static_cast<int16_t>(1000 * sine(440) + beep));
  }
  return sound;
}

// WAV is little-endian, as are the machines that the library runs on.
template <typename Record>
bool Read(std::istream& in, Record& record) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&record), sizeof record));
}

// The encodings that a WAV file's format tag, or an extensible file's sub-format, names.
constexpr uint16_t kPcmEncoding = 1;
constexpr uint16_t kFloatEncoding = 3;
constexpr uint16_t kExtensibleEncoding = 0xfffe;

// The start of a "fmt " chunk, as far as an extensible one's sub-format.
struct WavFormat {
  uint16_t encoding, channels;
  int32_t sample_rate, byte_rate;
  uint16_t block_size, bits;
  uint16_t extension_size, valid_bits;
  uint32_t speakers;
  uint16_t sub_format;  // The first two bytes of its identifier: the encoding.
};
constexpr std::streamsize kPlainFormatBytes = offsetof(WavFormat, extension_size);

// Refuses a file that the library's "wav" sound device refuses, in its words, and one that it
// plays but this road does not: samples other than 16-bit PCM, more than two channels.
Sound LoadWav(const std::string& path) {
  struct Chunk {
    bool Is(const char* name) const { return std::memcmp(id, name, sizeof id) == 0; }
    char id[4];
    uint32_t size;
  } chunk = {};
  WavFormat format = {};

  command_line::RegularStream file(path);
  if (!Read(file, chunk) || !chunk.Is("RIFF")) throw BadInput("cannot read " + path + " as WAV");
  file.ignore(sizeof chunk.id);
  bool format_read = false;
  while (Read(file, chunk) && !chunk.Is("data")) {
    const std::streampos next = file.tellg() + (std::streamoff{chunk.size} + chunk.size % 2);
    if (chunk.Is("fmt ")) {
      format = {};
      file.read(reinterpret_cast<char*>(&format),
                std::min<std::streamsize>(chunk.size, sizeof format));
      format_read = file.gcount() >= kPlainFormatBytes;
    }
    file.seekg(next);
  }
  const bool extensible = format.encoding == kExtensibleEncoding;
  const uint16_t encoding = extensible ? format.sub_format : format.encoding;
  const int frame_bytes = format.channels * ((format.bits + 7) / 8);
  // The reason names what is wrong: the encoding, or else the block size.
  std::string reason;
  if (!format_read) {
    reason = "its format chunk is missing or too short";
  } else if (encoding != kPcmEncoding && encoding != kFloatEncoding) {
    reason = (extensible ? "its sub-format is " : "its format tag is ") + std::to_string(encoding);
  } else if (format.block_size != frame_bytes) {
    reason = "its block size is " + std::to_string(format.block_size) + " bytes where " +
             std::to_string(format.channels) + (format.channels == 1 ? " channel" : " channels") +
             " of " + std::to_string(format.bits) + " bits take " + std::to_string(frame_bytes);
  }
  if (!reason.empty()) {
    throw BadInput(path +
                   ": it is no WAV file of PCM or floating-point samples, or it is damaged (" +
                   reason + ")");
  }

  Sound sound = {format.sample_rate, format.channels};
  for (int16_t sample; sound.samples.size() < chunk.size / 2 && Read(file, sample);) {
    sound.samples.push_back(sample);
  }
  if (encoding != kPcmEncoding || format.bits != 16 || sound.channels < 1 || sound.channels > 2 ||
      sound.sample_rate < 8000 || sound.sample_rate > 192000 ||
      std::ssize(sound.samples) < sound.channels) {
    throw BadInput(path + " holds no 16-bit mono or stereo sound");
  }
  sound.samples.resize(sound.samples.size() / sound.channels * sound.channels);
  return sound;
}

}  // namespace

std::unique_ptr<VideoSource> OpenVideoSource(const std::string& name,
                                             const VideoFormat& pattern_format) {
  if (name == "pattern") return std::make_unique<Pattern>(pattern_format);
  if (IsY4m(name) && command_line::KindOf(name).Regular()) return std::make_unique<Y4mFile>(name);
  throw BadInput(IsY4m(name) ? "cannot read " + name : "--external needs pattern or a Y4M file");
}

Sound LoadSound(const std::string& name) { return name == "tone" ? Tone() : LoadWav(name); }

}  // namespace push_app
