#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "platform/sound/pcm_format.h"

namespace audio {

// Reads a piece of music as 16-bit samples in its own format. One thread at a time.
class MusicDecoder {
 public:
  enum class Status { kOk, kEnd, kCorrupt };

  // Tells WAV, MP3 and AAC in ADTS apart by their contents. Null for anything else, and for a file
  // without sound. `stream` must be able to seek.
  static std::unique_ptr<MusicDecoder> Open(std::unique_ptr<std::istream> stream);

  virtual ~MusicDecoder() = default;

  platform::PcmFormat format() const { return format_; }
  int64_t duration_ms() const { return frame_count_ * 1000 / format_.sample_rate; }

  // With `kOk`, has replaced `samples` with the next few whole frames.
  virtual Status Decode(std::vector<int16_t>& samples) = 0;
  virtual bool Rewind() = 0;

 protected:
  platform::PcmFormat format_;
  int64_t frame_count_ = 0;
};

// What `Open` chooses from. `stream` stands at the first frame.
std::unique_ptr<MusicDecoder> OpenMp3Decoder(std::unique_ptr<std::istream> stream);
std::unique_ptr<MusicDecoder> OpenAdtsDecoder(std::unique_ptr<std::istream> stream);

}  // namespace audio
