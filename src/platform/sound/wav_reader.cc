/*
 * Turns the sample data of a RIFF/WAVE stream into 16-bit samples. Opening walks the chunks until
 * the data chunk, which fixes the sample layout, the data offset and the frame count that later
 * reads rely on. Each read then fetches raw bytes into one shared buffer and decodes them sample
 * by sample. The position is kept both in frames_read_ and in the stream itself, so a change to
 * one has to move the other, as Seek does.
 */
#include "platform/sound/wav_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <string_view>
#include <utility>

#include "base/byte_reader.h"
#include "os/files.h"

namespace platform {
namespace {

constexpr size_t kFileHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
// Bounds the buffer for a format chunk, whose stated size comes from the file and can be close to
// 4 GB.
constexpr size_t kMaxFormatBytes = 40;

constexpr uint16_t kIntegerEncoding = 1;
constexpr uint16_t kFloatEncoding = 3;
constexpr uint16_t kExtensibleEncoding = 0xfffe;

int16_t FromFloat(double value) {
  // std::clamp lets NaN through, and std::lrint has no defined result for it.
  if (std::isnan(value)) return 0;
  // 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would give 32768 and is held at 32767.
  return static_cast<int16_t>(std::lrint(std::clamp(value * 32768, -32768.0, 32767.0)));
}

int16_t ReadSample(rtc::ByteReader& reader, size_t bytes, bool floating_point) {
  if (floating_point) {
    return bytes == sizeof(float) ? FromFloat(std::bit_cast<float>(reader.ReadU32Le()))
                                  : FromFloat(std::bit_cast<double>(reader.ReadU64Le()));
  }
  // Silence is 128 here: 128 gives 0, 0 gives -32768 and 255 gives 32512.
  if (bytes == 1) return static_cast<int16_t>((reader.ReadU8() - 128) * 256);  // Unsigned.
  // Little-endian samples keep their high bytes last, so 24 bits drop one byte and 32 bits drop
  // two. The low bits are cut off, not rounded.
  reader.Skip(bytes - sizeof(int16_t));
  return static_cast<int16_t>(reader.ReadU16Le());
}

}  // namespace

std::unique_ptr<WavReader> WavReader::Open(const std::filesystem::path& path) {
  // A FIFO would hold the opener until a writer came, and could not be sought in.
  std::unique_ptr<std::istream> file = os::OpenRegularStream(path, os::StreamMode::kRead);
  if (!file) return nullptr;
  return Open(std::move(file));
}

std::unique_ptr<WavReader> WavReader::Open(std::unique_ptr<std::istream> stream) {
  std::unique_ptr<WavReader> reader(new WavReader(std::move(stream)));
  return reader->ReadHeader() ? std::move(reader) : nullptr;
}

WavReader::WavReader(std::unique_ptr<std::istream> stream) : stream_(std::move(stream)) {}

WavReader::~WavReader() = default;

size_t WavReader::Read(std::span<int16_t> samples) {
  const size_t frame_bytes = format_.channels * sample_bytes_;
  // Capped by the frames left, so chunks that follow the data are not read as sound. Five samples
  // of room in stereo ask for two frames.
  const size_t wanted =
      std::min<uint64_t>(samples.size() / format_.channels, frame_count_ - frames_read_);
  rtc::ByteReader reader(ReadBytes(wanted * frame_bytes));
  // A file cut short may end inside a frame; the division drops that part.
  const size_t frames = reader.remaining() / frame_bytes;
  for (int16_t& sample : samples.first(frames * format_.channels)) {
    sample = ReadSample(reader, sample_bytes_, floating_point_);
  }
  frames_read_ += frames;
  return frames * format_.channels;
}

void WavReader::Rewind() { Seek(0); }

uint64_t WavReader::FramesPresent() {
  // A short read leaves the fail bit set, with which tellg gives -1 and seekg does nothing.
  stream_->clear();
  const std::streampos here = stream_->tellg();
  const int64_t file_bytes = stream_->seekg(0, std::ios::end).tellg();
  stream_->seekg(here);
  const uint64_t frame_bytes = format_.channels * sample_bytes_;
  if (file_bytes <= data_offset_ || here < 0) return 0;
  return std::min(frame_count_, static_cast<uint64_t>(file_bytes - data_offset_) / frame_bytes);
}

void WavReader::Seek(uint64_t frame) {
  frames_read_ = std::min(frame, frame_count_);
  // Cleared before the seek, so that Rewind also works after a read that ran into the end.
  stream_->clear();
  stream_->seekg(data_offset_ +
                 static_cast<int64_t>(frames_read_ * format_.channels * sample_bytes_));
}

bool WavReader::ReadHeader() {
  const int64_t file_bytes = stream_->seekg(0, std::ios::end).tellg();
  stream_->seekg(0);
  rtc::ByteReader header(ReadBytes(kFileHeaderBytes));
  if (header.ReadString(4) != "RIFF" || !header.Skip(4) || header.ReadString(4) != "WAVE")
    return false;

  for (;;) {
    rtc::ByteReader chunk(ReadBytes(kChunkHeaderBytes));
    const std::string_view name = chunk.ReadString(4);
    const int64_t size = chunk.ReadU32Le();
    const int64_t offset = stream_->tellg();
    // A file that ends before a data chunk gives a short header here, which is what ends the loop.
    if (!chunk.ok()) return false;
    if (name == "data") {
      if (!format_.IsValid()) return false;
      data_offset_ = offset;
      // The smaller of the stated and the actual length counts. With 1000 bytes stated, 402
      // present and 4 bytes per frame, this gives 100 frames.
      frame_count_ = static_cast<uint64_t>(std::min(size, file_bytes - offset)) /
                     (format_.channels * sample_bytes_);
      return true;
    }
    if (name == "fmt " && !ParseFormat(ReadBytes(std::min<size_t>(size, kMaxFormatBytes))))
      return false;
    // Counted from the chunk's start, however much of it ParseFormat took. A chunk of 5 bytes at
    // offset 20 puts the next header at 26.
    stream_->seekg(offset + size + size % 2);  // Chunks are padded to an even length.
  }
}

bool WavReader::ParseFormat(std::span<const uint8_t> chunk) {
  rtc::ByteReader reader(chunk);
  uint16_t encoding = reader.ReadU16Le();
  format_.channels = reader.ReadU16Le();
  format_.sample_rate = static_cast<int>(reader.ReadU32Le());
  reader.Skip(4);  // Bytes per second.
  const size_t frame_bytes = reader.ReadU16Le();
  // Rounds bits up to whole bytes: 12 bits take 2 and 20 bits take 3.
  sample_bytes_ = (reader.ReadU16Le() + 7u) / 8;
  if (encoding == kExtensibleEncoding) {
    reader.Skip(8);  // The extension's size, the valid bits and the loudspeaker positions.
    // The extensible form keeps the real encoding in the first two bytes of its subformat GUID.
    encoding = reader.ReadU16Le();
  }
  floating_point_ = encoding == kFloatEncoding;
  const bool known = floating_point_
                         ? sample_bytes_ == sizeof(float) || sample_bytes_ == sizeof(double)
                         : encoding == kIntegerEncoding && sample_bytes_ >= 1 && sample_bytes_ <= 4;
  // Checked after all the reads, so a chunk that is too short fails here. The stated frame size
  // must match the computed one, by which Read and Seek step.
  return reader.ok() && known && format_.IsValid() &&
         frame_bytes == format_.channels * sample_bytes_;
}

// As many of them as the stream has. Valid until the next call.
std::span<const uint8_t> WavReader::ReadBytes(size_t count) {
  bytes_.resize(count);
  stream_->read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(count));
  // gcount tells how much arrived when the stream ends early.
  return std::span(bytes_).first(static_cast<size_t>(stream_->gcount()));
}

}  // namespace platform
