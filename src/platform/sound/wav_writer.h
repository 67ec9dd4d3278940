#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>

#include "platform/sound/pcm_format.h"

namespace platform {

// Writes 16-bit samples to a WAV file. One thread at a time.
class WavWriter {
 public:
  // Replaces the file. Null if it cannot be written, is there but not a regular file (a FIFO is not
  // waited on), or the format is not valid.
  static std::unique_ptr<WavWriter> Create(const std::filesystem::path& path, PcmFormat format);

  ~WavWriter() { Flush(); }

  PcmFormat format() const { return format_; }

  // Appends whole frames. False if the disk is full or the file has reached the 4 GB of its kind.
  bool Write(std::span<const int16_t> samples);

  // Makes the file complete as it stands. More may be written afterwards.
  bool Flush();

 private:
  WavWriter(std::unique_ptr<std::iostream> file, PcmFormat format);

  std::unique_ptr<std::iostream> file_;
  PcmFormat format_;
  uint32_t data_bytes_ = 0;
};

}  // namespace platform
