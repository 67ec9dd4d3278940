/*
 * Pulls decoded pieces through a format converter into a buffer until a whole block can be taken
 * from its front.
 */
#include "audio/music/music_reader.h"

#include <algorithm>

namespace audio {

using Status = MusicDecoder::Status;

bool MusicReader::Restart(platform::PcmFormat format) {
  converter_.emplace(decoder_->format(), format);
  converted_.clear();
  status_ = decoder_->Rewind() ? Status::kOk : Status::kCorrupt;
  return status_ == Status::kOk;
}

Status MusicReader::Read(std::span<int16_t> block) {
  while (converted_.size() < block.size()) {
    if (status_ != Status::kOk) return status_;
    status_ = decoder_->Decode(decoded_);
    if (status_ == Status::kOk) {
      converter_->Convert(decoded_, converted_);
    } else {
      // What the converter still holds may complete this block. If not, the next pass returns the
      // status and leaves `block` untouched.
      converter_->Flush(converted_);
    }
  }
  std::copy_n(converted_.begin(), block.size(), block.begin());
  converted_.erase(converted_.begin(), converted_.begin() + std::ssize(block));
  return Status::kOk;
}

}  // namespace audio
