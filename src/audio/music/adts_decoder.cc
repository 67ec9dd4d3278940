#include <fdk-aac/aacdecoder_lib.h>

#include <istream>
#include <utility>

#include "audio/music/music_decoder.h"
#include "base/byte_reader.h"

namespace audio {
namespace {

constexpr size_t kHeaderSize = 7;
constexpr uint16_t kSyncWord = 0xfff;
constexpr int kMaxOutputChannels = 2;
// The codec works in its output buffer before it mixes down: 8 channels of 2048 samples.
constexpr size_t kOutputSamples = 8 * 2048;

struct CloseCodec {
  void operator()(AAC_DECODER_INSTANCE* codec) const { aacDecoder_Close(codec); }
};

// The stream ends at the first frame that is cut short or has no header, such as a trailing tag.
class AdtsDecoder final : public MusicDecoder {
 public:
  explicit AdtsDecoder(std::unique_ptr<std::istream> stream)
      : stream_(std::move(stream)), start_(stream_->tellg()) {}

  // Only decoding tells the format, since the header of HE-AAC gives half its rate.
  bool Open() {
    std::vector<int16_t> samples;
    if (!Rewind() || Decode(samples) != Status::kOk || !Rewind()) return false;
    int64_t blocks = 0;
    while (const int blocks_in_frame = ReadFrame()) blocks += blocks_in_frame;
    frame_count_ = blocks * static_cast<int64_t>(samples.size() / format_.channels);
    return Rewind();
  }

  Status Decode(std::vector<int16_t>& samples) override {
    samples.resize(kOutputSamples);
    AAC_DECODER_ERROR error;
    while ((error = aacDecoder_DecodeFrame(codec_.get(), samples.data(), kOutputSamples, 0)) ==
           AAC_DEC_NOT_ENOUGH_BITS) {
      if (ReadFrame() == 0) return Status::kEnd;
      if (!FeedFrame()) return Status::kCorrupt;
    }
    // The codec conceals a damaged frame, which then counts as valid.
    if (!IS_OUTPUT_VALID(error)) return Status::kCorrupt;

    const CStreamInfo& info = *aacDecoder_GetStreamInfo(codec_.get());
    const platform::PcmFormat format = {info.sampleRate, static_cast<size_t>(info.numChannels)};
    if (!format_.IsValid()) format_ = format;
    if (!format.IsValid() || format != format_) return Status::kCorrupt;
    samples.resize(info.frameSize * format.channels);
    return Status::kOk;
  }

  bool Rewind() override {
    stream_->clear();
    codec_.reset(aacDecoder_Open(TT_MP4_ADTS, 1));
    return codec_ && stream_->seekg(start_) &&
           aacDecoder_SetParam(codec_.get(), AAC_PCM_MAX_OUTPUT_CHANNELS, kMaxOutputChannels) ==
               AAC_DEC_OK;
  }

 private:
  // Reads the next frame into `frame_` and returns how many blocks of sound it has; 0 at the end.
  int ReadFrame() {
    frame_.clear();
    if (!Append(kHeaderSize)) return 0;
    rtc::ByteReader header(frame_);
    const bool in_sync = header.ReadU24() >> 12 == kSyncWord;
    const uint32_t fields = header.ReadU32();
    const size_t frame_size = fields >> 13 & 0x1fff;
    const int blocks = static_cast<int>(fields & 3) + 1;
    return in_sync && frame_size > kHeaderSize && Append(frame_size - kHeaderSize) ? blocks : 0;
  }

  bool Append(size_t count) {
    frame_.resize(frame_.size() + count);
    return !stream_
                ->read(reinterpret_cast<char*>(frame_.data() + frame_.size() - count),
                       static_cast<std::streamsize>(count))
                .fail();
  }

  bool FeedFrame() {
    UCHAR* bytes = frame_.data();
    const auto size = static_cast<UINT>(frame_.size());
    UINT left = size;
    return aacDecoder_Fill(codec_.get(), &bytes, &size, &left) == AAC_DEC_OK && left == 0;
  }

  const std::unique_ptr<std::istream> stream_;
  const std::streampos start_;
  std::unique_ptr<AAC_DECODER_INSTANCE, CloseCodec> codec_;
  std::vector<uint8_t> frame_;
};

}  // namespace

std::unique_ptr<MusicDecoder> OpenAdtsDecoder(std::unique_ptr<std::istream> stream) {
  auto decoder = std::make_unique<AdtsDecoder>(std::move(stream));
  return decoder->Open() ? std::move(decoder) : nullptr;
}

}  // namespace audio
