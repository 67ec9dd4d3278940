#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <sstream>
#include <string>

namespace platform {

// Reads 8-bit 4:2:0 pictures from a YUV4MPEG2 file. One thread at a time.
class Y4mReader {
 public:
  enum class ReadResult { kFrame, kEnd, kError };

  static constexpr int kMaxDimension = 16384;

  // False, with the reason in error(), for a missing file or a header that cannot be used,
  // among them one whose frame rate is not F, frames, a colon and seconds, both above 0.
  bool Open(const std::string& path);

  int width() const { return width_; }
  int height() const { return height_; }
  double frame_rate() const { return frame_rate_; }
  // Otherwise luma spans 16 to 235.
  bool full_range() const { return full_range_; }
  // The Y, U and V planes without padding; odd sizes round the chroma planes up.
  size_t frame_bytes() const;

  // `frame` must hold frame_bytes(). A picture that is cut short is an error, not the end.
  ReadResult ReadFrame(std::span<uint8_t> frame);
  // False, with the reason in error(), if there is no whole picture to skip.
  bool SkipFrame();
  bool AtEnd();
  void Rewind();

  const std::string& error() const { return error_; }

 private:
  bool ReadLine(std::string& line);
  bool ReadFrameMarker();
  bool ParseHeader(const std::string& header);
  bool Fail(std::string reason);

  // Empty until a file is open.
  std::unique_ptr<std::istream> file_ = std::make_unique<std::istringstream>();
  std::streampos first_frame_;
  int width_ = 0;
  int height_ = 0;
  double frame_rate_ = 25;  // For a header that gives no F field.
  bool full_range_ = false;
  std::string error_;
};

}  // namespace platform
