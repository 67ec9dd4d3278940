#include "audio/music/music_decoder.h"

#include <array>
#include <istream>
#include <utility>

#include "base/byte_reader.h"
#include "platform/sound/wav_reader.h"

namespace audio {
namespace {

constexpr size_t kId3HeaderSize = 10;
constexpr uint8_t kId3HasFooter = 0x10;

// Both start with a run of ones. ADTS has twelve, and 0 where MPEG audio names its layer.
constexpr uint16_t kAdtsMask = 0xfff6;
constexpr uint16_t kAdtsSync = 0xfff0;
constexpr uint16_t kMpegSync = 0xffe0;

using Head = std::array<uint8_t, kId3HeaderSize>;

// The bytes at `offset`, where the stream is left; zeros for those that are missing.
Head PeekAt(std::istream& stream, std::streamoff offset) {
  Head head = {};
  stream.seekg(offset).read(reinterpret_cast<char*>(head.data()), head.size());
  stream.clear();
  stream.seekg(offset);
  return head;
}

// 0 if `head` does not start a tag.
std::streamoff Id3TagSize(const Head& head) {
  rtc::ByteReader reader(head);
  if (reader.ReadString(3) != "ID3") return 0;
  reader.Skip(2);  // The version.
  const bool has_footer = reader.ReadU8() & kId3HasFooter;
  std::streamoff size = 0;
  while (!reader.empty()) size = size << 7 | (reader.ReadU8() & 0x7f);
  return size + kId3HeaderSize * (has_footer ? 2 : 1);
}

class WavDecoder final : public MusicDecoder {
 public:
  explicit WavDecoder(std::unique_ptr<platform::WavReader> reader) : reader_(std::move(reader)) {
    format_ = reader_->format();
    frame_count_ = static_cast<int64_t>(reader_->frame_count());
  }

  Status Decode(std::vector<int16_t>& samples) override {
    samples.resize(kBlockFrames * format_.channels);
    samples.resize(reader_->Read(samples));
    return samples.empty() ? Status::kEnd : Status::kOk;
  }

  bool Rewind() override {
    reader_->Rewind();
    return true;
  }

 private:
  static constexpr size_t kBlockFrames = 1024;

  const std::unique_ptr<platform::WavReader> reader_;
};

std::unique_ptr<MusicDecoder> OpenByContents(std::unique_ptr<std::istream> stream) {
  Head head = PeekAt(*stream, 0);
  if (rtc::ByteReader(head).ReadString(4) == "RIFF") {
    auto reader = platform::WavReader::Open(std::move(stream));
    return reader ? std::make_unique<WavDecoder>(std::move(reader)) : nullptr;
  }

  std::streamoff start = 0;
  while (const std::streamoff tag_size = Id3TagSize(head))
    head = PeekAt(*stream, start += tag_size);
  const uint16_t sync = rtc::ByteReader(head).ReadU16();
  if ((sync & kAdtsMask) == kAdtsSync) return OpenAdtsDecoder(std::move(stream));
  // Padding often follows a tag. Without one, a search would find frames in any large file.
  if ((sync & kMpegSync) == kMpegSync || start > 0) return OpenMp3Decoder(std::move(stream));
  return nullptr;
}

}  // namespace

std::unique_ptr<MusicDecoder> MusicDecoder::Open(std::unique_ptr<std::istream> stream) {
  auto decoder = OpenByContents(std::move(stream));
  if (!decoder || !decoder->format_.IsValid() || decoder->frame_count_ <= 0) return nullptr;
  return decoder;
}

}  // namespace audio
