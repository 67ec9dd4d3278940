// A PNG or JPEG picture from a file (told apart by its first bytes), decoded on demand into tightly
// packed RGBA rows; a JPEG turned upright as its Exif orientation says, as viewers show it, and
// refused when it is cut short. A 16-bit PNG without a chunk that says how it is coded is read as
// viewers read it, scaled down without a gamma; a JPEG of print colours (CMYK or YCCK) is turned
// into light colours. The file is outside input (effect packages are downloaded, pictures
// are named by users): a corrupt or oversized one fails to load, with the reason, and never aborts.
// One thread at a time.

#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "os/page_memory.h"

namespace bellis {

class Image : public Ref {
 public:
  // Larger pictures are refused, so that one decoded picture stays within 64 MiB (a phone's
  // budget holds a few); the sizes must also fit 16 bits. Files of more bytes than the plainest
  // file of a picture at the limit are refused unread: 16 bits a channel, RGBA, each row behind
  // its filter byte, stored without compression, with kFileMarginBytes for the framing of the
  // stream (5 bytes a stored block, 12 a chunk) and the other chunks. So is anything but a
  // regular file, which could block the thread that reads it.
  static constexpr int kMaxDimension = 4096;
  static constexpr uint64_t kFileMarginBytes = uint64_t{8} << 20;
  static constexpr uint64_t kMaxFileBytes =
      uint64_t{kMaxDimension} * (1 + uint64_t{kMaxDimension} * 8) + kFileMarginBytes;

  explicit Image(std::string path) : path_(std::move(path)) {}

  // Decodes once; true when the pixels are available. A failure is remembered.
  bool Load();
  // Why Load failed ("not a regular file", "larger than the limit of N bytes", "W x H is above
  // the limit of 4096 x 4096", "the file is cut short: ...", the decoder's message); empty before
  // Load and after success.
  const std::string& GetProblem() const { return problem_; }
  // The bytes the decoded pixels take.
  size_t GetByteSize() const { return pixels_.size(); }

  // Null until Load succeeded.
  const uint8_t* GetData() const { return pixels_.empty() ? nullptr : pixels_.data(); }
  // The sides the file's header gives, also when they are refused; 0 before the header is read.
  uint32_t GetStoredWidth() const { return stored_width_; }
  uint32_t GetStoredHeight() const { return stored_height_; }
  uint16_t GetWidth() const { return width_; }
  uint16_t GetHeight() const { return height_; }
  PixelFormat GetPixelFormat() const { return PixelFormat::kRgba8; }
  int GetBytesPerPixel() const { return 4; }
  const std::string& GetPath() const { return path_; }

 private:
  enum class State { kNew, kLoaded, kFailed };

  bool Fail(std::string problem);
  bool DecodePng(std::FILE* file);
  bool DecodeJpeg(std::FILE* file);
  // Checks the sides against the limits and makes room for the pixels.
  bool Allocate(uint32_t width, uint32_t height);
  // Turns the decoded pixels by an Exif orientation (2 to 8).
  void TurnUpright(int orientation);

  const std::string path_;
  State state_ = State::kNew;
  std::string problem_;
  os::PageVector<uint8_t> pixels_;  // pages of its own when big, back to the system with it
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint32_t stored_width_ = 0;
  uint32_t stored_height_ = 0;
};

// Writes tightly packed RGBA rows as a PNG file; false when it cannot. For tests and tools.
bool WritePng(const std::string& path, const uint8_t* rgba, int width, int height);

}  // namespace bellis
