/*
 * Decodes MP3 music from a seekable stream to 16-bit samples with libmpg123. The library pulls its
 * bytes through ReadStream and SeekStream, which receive the std::istream as their context.
 * OpenMp3Decoder hands out a decoder only after Open has fixed the output format and counted the
 * frames.
 */
#include <mpg123.h>

#include <istream>
#include <utility>

#include "audio/music/music_decoder.h"

namespace audio {
namespace {

constexpr size_t kBlockFrames = 1152;

struct DeleteHandle {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

mpg123_ssize_t ReadStream(void* context, void* bytes, size_t count) {
  auto& stream = *static_cast<std::istream*>(context);
  stream.read(static_cast<char*>(bytes), static_cast<std::streamsize>(count));
  if (stream.bad()) return -1;
  // A short read at the end sets eofbit and failbit, which would make later reads fail. The count
  // from gcount survives the clearing, and 0 tells the library that the stream has ended.
  stream.clear();
  return stream.gcount();
}

off_t SeekStream(void* context, off_t offset, int whence) {
  auto& stream = *static_cast<std::istream*>(context);
  stream.clear();
  const auto origin = whence == SEEK_SET   ? std::ios::beg
                      : whence == SEEK_CUR ? std::ios::cur
                                           : std::ios::end;
  // After a failed seek tellg gives -1, which is also how lseek reports failure.
  return stream.seekg(offset, origin).tellg();
}

class Mp3Decoder final : public MusicDecoder {
 public:
  explicit Mp3Decoder(std::unique_ptr<std::istream> stream) : stream_(std::move(stream)) {}

  bool Open() {
    mpg123_handle* const handle = handle_.get();
    if (!handle) return false;
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_replace_reader_handle(handle, ReadStream, SeekStream, nullptr);
    stream_->seekg(0);  // The library counts from the start, and skips the tags itself.

    long rate = 0;
    int channels = 0;
    int encoding = 0;
    // Only the encoding is pinned at first, so that mpg123_getformat reports the file's own rate
    // and channel count.
    if (!AllowOnly(0, MPG123_MONO | MPG123_STEREO) ||
        mpg123_open_handle(handle, stream_.get()) != MPG123_OK ||
        mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) {
      return false;
    }
    format_ = {static_cast<int>(rate), static_cast<size_t>(channels)};

    // Later frames in another format are converted to that of the first.
    if (!AllowOnly(rate, channels) || mpg123_scan(handle) != MPG123_OK) return false;
    frame_count_ = mpg123_length(handle);
    return true;
  }

  Status Decode(std::vector<int16_t>& samples) override {
    samples.resize(kBlockFrames * format_.channels);
    size_t bytes = 0;
    int result = MPG123_NEW_FORMAT;
    // A read may stop just to announce a format, without any bytes. That is not an end, so it is
    // repeated.
    while (result == MPG123_NEW_FORMAT && bytes == 0) {
      result = mpg123_read(handle_.get(), samples.data(), samples.size() * sizeof(int16_t), &bytes);
    }
    samples.resize(bytes / sizeof(int16_t));
    // The last samples may arrive together with MPG123_DONE. They are handed out first, and a
    // later call that gets no bytes reports the end.
    if (!samples.empty()) return Status::kOk;
    return result == MPG123_DONE ? Status::kEnd : Status::kCorrupt;
  }

  bool Rewind() override { return mpg123_seek(handle_.get(), 0, SEEK_SET) >= 0; }

 private:
  // A rate of 0 stands for all.
  bool AllowOnly(long rate, int channels) {
    return mpg123_format_none(handle_.get()) == MPG123_OK &&
           mpg123_format2(handle_.get(), rate, channels, MPG123_ENC_SIGNED_16) == MPG123_OK;
  }

  const std::unique_ptr<std::istream> stream_;
  // Declared after stream_ and so destroyed before it, since the handle keeps a plain pointer to
  // the stream.
  const std::unique_ptr<mpg123_handle, DeleteHandle> handle_{mpg123_new(nullptr, nullptr)};
};

}  // namespace

std::unique_ptr<MusicDecoder> OpenMp3Decoder(std::unique_ptr<std::istream> stream) {
  auto decoder = std::make_unique<Mp3Decoder>(std::move(stream));
  return decoder->Open() ? std::move(decoder) : nullptr;
}

}  // namespace audio
