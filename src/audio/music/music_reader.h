#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/music/music_decoder.h"
#include "platform/sound/pcm_converter.h"

namespace audio {

// Hands out a decoder's music in blocks of any length and format. One thread at a time.
class MusicReader {
 public:
  explicit MusicReader(std::unique_ptr<MusicDecoder> decoder) : decoder_(std::move(decoder)) {}

  int64_t duration_ms() const { return decoder_->duration_ms(); }

  // Goes to the beginning; must succeed before the first `Read`. `format` must be valid.
  bool Restart(platform::PcmFormat format);
  // Fills all of `block`, or else nothing and tells why the music has ended.
  MusicDecoder::Status Read(std::span<int16_t> block);

 private:
  const std::unique_ptr<MusicDecoder> decoder_;
  std::optional<platform::PcmConverter> converter_;
  MusicDecoder::Status status_ = MusicDecoder::Status::kEnd;
  std::vector<int16_t> decoded_;
  std::vector<int16_t> converted_;  // Not handed out yet.
};

}  // namespace audio
