#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/image_format.h"

namespace avcore {

// Converts pictures on the processor: crops, rotates, mirrors, scales and changes the format, in
// that order and by way of I420. Set it up once, then convert any number of pictures:
//
//   ImageMatrix converter;
//   converter.SetSource(1280, 720, ImageFormat::kNv12);
//   converter.SetOutput(360, 640, ImageFormat::kI420);
//   converter.UpdateCrop(90, 0, 0, 720, 1280);
//   if (converter.SetInput() == 0) converter.Convert(source, destination);
//
// Planes follow each other without padding; half of an odd size is rounded up. Between RGB and YUV
// it uses limited-range BT.601. One thread at a time.
class ImageMatrix {
 public:
  // Writes libyuv's code for one of the formats from kBgr to kJ444, and -1 for any other.
  static void FormatFourcc(ImageFormat format, int* fourcc);

  // The rows of either picture hold its width raised to a multiple of `alignment` pixels.
  void SetSource(int width, int height, ImageFormat format, int alignment = 1);
  void SetOutput(int width, int height, ImageFormat format, int alignment = 1);
  // Turns the source clockwise by 0, 90, 180 or 270 degrees and keeps this rectangle of the turned
  // picture. Without it the whole source is used as it is.
  void UpdateCrop(int rotation, int x, int y, int width, int height);
  // Left to right, after the rotation.
  void SetMirror(bool mirror);

  // Checks the settings and allocates the work buffers. Returns 0, or -1.
  int SetInput();
  // Returns 0; or -1 if a buffer is too small, or the settings have changed since SetInput.
  int Convert(std::span<const uint8_t> source, std::span<uint8_t> destination);
  // Forgets the settings and frees the work buffers.
  void Reset() { *this = ImageMatrix(); }

  // In bytes.
  size_t source_size() const { return source_.ByteCount(); }
  size_t output_size() const { return output_.ByteCount(); }

 private:
  struct Layout {
    static Layout Of(int width, int height, ImageFormat format, int alignment);
    bool IsValid() const;
    size_t ByteCount() const;

    int width = 0;
    int height = 0;
    int stride = 0;  // Pixels.
    ImageFormat format = ImageFormat::kNone;
    int fourcc = -1;
  };
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  Rect TurnedSource() const;
  Rect TurnedCrop() const;
  bool CropFits() const;
  Rect CropInSource() const;
  bool CropAndTurn(std::span<const uint8_t> source);

  Layout source_;
  Layout output_;
  int rotation_ = 0;
  Rect crop_;  // In the turned picture; all 0 for the whole.
  bool mirror_ = false;
  bool ready_ = false;
  std::vector<uint8_t> cropped_;
  std::vector<uint8_t> mirrored_;
  std::vector<uint8_t> scaled_;
};

}  // namespace avcore
