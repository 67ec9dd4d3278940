#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <span>
#include <vector>

#include "platform/sound/pcm_format.h"

namespace platform {

// Reads a WAV file piece by piece, as 16-bit samples in the file's own rate and channel count.
// Takes integer samples of 8, 16, 24 and 32 bits and floating-point ones of 32 and 64. A file that
// is shorter than its header says is read as far as it goes. One thread at a time.
class WavReader {
 public:
  // Null if the file is missing, not a regular file (a FIFO is not waited on), corrupt or in
  // another encoding.
  static std::unique_ptr<WavReader> Open(const std::filesystem::path& path);
  // The same from any stream that can seek, such as a download held in memory.
  static std::unique_ptr<WavReader> Open(std::unique_ptr<std::istream> stream);

  ~WavReader();

  PcmFormat format() const { return format_; }
  uint64_t frame_count() const { return frame_count_; }
  // The frame that the next Read starts at. Below frame_count() once Read gives 0, the file was
  // cut short after it was opened.
  uint64_t position() const { return frames_read_; }
  // The whole frames that the file holds now, at most frame_count(). Leaves the position as it is.
  uint64_t FramesPresent();

  // Reads as many whole frames as fit and returns the number of samples, 0 at the end.
  size_t Read(std::span<int16_t> samples);
  void Rewind();
  // Reads from this frame on; past the end, nothing.
  void Seek(uint64_t frame);

 private:
  explicit WavReader(std::unique_ptr<std::istream> stream);

  bool ReadHeader();
  bool ParseFormat(std::span<const uint8_t> chunk);
  std::span<const uint8_t> ReadBytes(size_t count);

  std::unique_ptr<std::istream> stream_;
  PcmFormat format_;
  size_t sample_bytes_ = 0;
  bool floating_point_ = false;
  int64_t data_offset_ = 0;
  uint64_t frame_count_ = 0;
  uint64_t frames_read_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace platform
