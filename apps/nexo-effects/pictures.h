// Pictures in and out of the driver: PNG and JPEG files and YUV4MPEG2 clips, and the conversions
// between RGBA and the YUV forms the engine takes (BT.601, luma 16 to 235). The driver's own; any
// thread, one picture or file at a time.

#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/regular_file.h"

namespace effects_app {

// A reason to stop with one line on standard error.
class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// R, G, B, A rows without padding.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// I420 without padding, luma 16 to 235. The chroma planes are half the size rounded up, so that
// an odd last row or column has chroma of its own.
struct YuvPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> i420;

  YuvPicture() = default;
  YuvPicture(int w, int h)
      : width(w), height(h), i420(static_cast<size_t>(w) * h + 2 * ChromaSize(w, h)) {}

  static int Half(int side) { return (side + 1) / 2; }
  static size_t ChromaSize(int w, int h) { return static_cast<size_t>(Half(w)) * Half(h); }
  int chroma_width() const { return Half(width); }
  int chroma_height() const { return Half(height); }
  uint8_t* y() { return i420.data(); }
  uint8_t* u() { return i420.data() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + ChromaSize(width, height); }
  const uint8_t* y() const { return i420.data(); }
  const uint8_t* u() const { return i420.data() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const { return u() + ChromaSize(width, height); }
};

// Whether the name ends in .y4m, in any case (as the picture names .png, .jpg and .jpeg).
bool IsY4mPath(const std::string& path);

// A PNG or a JPEG file, read as the engine reads its own pictures (bellis::BellisPicture), so
// that the input and the pictures of --background or a package are read alike. Throws BadInput
// unless the whole file decodes (a JPEG cut short included); anything but a regular file (a FIFO,
// a device) is refused without waiting on it.
RgbaPicture ReadPicture(const std::string& path);
// JPEG for a name that ends in ".jpg" or ".jpeg", PNG for ".png"; throws BadInput for another
// name or when the file cannot be written.
void WritePicture(const std::string& path, const RgbaPicture& picture);
// Throws BadInput for an output name that WritePicture or a clip cannot take.
void CheckOutputName(const std::string& path);

class Y4mInput {
 public:
  // Throws BadInput for a missing file or a header that is not 8-bit 4:2:0 of a usable size.
  explicit Y4mInput(const std::string& path);
  int width() const { return width_; }
  int height() const { return height_; }
  bool full_range() const { return full_range_; }
  // The frame rate that the clip plays at: the header's F field as it stands ("30000:1001"), or
  // "25:1" without one, the rate at which the library's file camera plays it.
  const std::string& rate() const { return rate_; }
  // False at the end. A frame that is cut short or has a bad marker ends the clip, with a warning
  // on standard error, as the library's file camera ends it there; throws BadInput when that is
  // the first frame.
  bool Read(YuvPicture& picture);

 private:
  std::string path_;
  command_line::RegularStream file_;
  int width_ = 0;
  int height_ = 0;
  bool full_range_ = false;
  std::string rate_;
  int64_t whole_frames_ = 0;
  bool ended_ = false;
};

class Y4mOutput {
 public:
  // Throws BadInput when the file cannot be made. `rate` is the F field ("25:1"); the header says
  // which range the samples are of.
  Y4mOutput(const std::string& path, int width, int height, const std::string& rate,
            bool full_range);
  void Write(const YuvPicture& picture);
  void Close();

 private:
  std::string path_;
  std::ofstream file_;
};

RgbaPicture YuvToRgba(const YuvPicture& yuv, bool full_range);
// The samples of a full-range picture moved into video range (luma 16 to 235, chroma 16 to 240).
void ToVideoRange(YuvPicture& yuv);
// Each chroma sample is the mean of the pixels of its block; at an odd edge, of the one or two
// that are there.
YuvPicture RgbaToYuv(const RgbaPicture& rgba);

}  // namespace effects_app
