// The value classes that carry frames into the effects engine and algorithm results out of it:
// pixel buffers, one frame of buffers or of GL textures, and the payloads handed to the engine's
// delegate. Plain holders with zero defaults; any thread.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nexo/export.h"

namespace platform {
class PixelBuffer;
}  // namespace platform

namespace bellis {

// Pixel formats of BXPixelBuffer, as four-character codes. Packed formats are named by the order
// of their bytes; YUV is BT.601, the top row first.
enum BXPixelFormat : uint32_t {
  BXPixelFormatBGRA = 0x42475241,       // "BGRA"
  BXPixelFormatRGBA = 0x52474241,       // "RGBA"
  BXPixelFormatNV12 = 0x34323066,       // "420f": Y, then interleaved U and V; luma 0 to 255.
  BXPixelFormatNV12Video = 0x34323076,  // "420v": the same with luma 16 to 235.
  BXPixelFormatI420 = 0x79343230,       // "y420": Y, then U and V planes; luma 16 to 235.
};

// A picture in memory, shared by reference count: memory of its own, or memory the caller lends.
// Its planes stay mapped for its whole life. The producer fills it; the engine reads and writes it
// during a processing call only.
class NEXO_EXPORT BXPixelBuffer {
 public:
  struct Plane {
    uint8_t* data = nullptr;
    int stride = 0;  // Bytes from one row to the next; at least the row's bytes.
  };

  // Null for an unknown format or a bad size. Rows may be padded.
  static std::shared_ptr<BXPixelBuffer> create(uint32_t format, int width, int height);
  // Describes memory that the caller owns; `release`, if given, runs when the last reference goes.
  // Null, without calling it, when the planes cannot hold such a picture.
  static std::shared_ptr<BXPixelBuffer> wrap(uint32_t format, int width, int height,
                                             std::span<const Plane> planes,
                                             std::function<void()> release = {});

  uint32_t pixelFormat() const { return format_; }
  int width() const;
  int height() const;
  int planeCount() const;
  // Null and 0 for a plane that the format lacks.
  uint8_t* data(int plane = 0) const;
  int stride(int plane = 0) const;
  // Bytes of picture in one row of the plane, and its number of rows.
  int rowBytes(int plane = 0) const;
  int rowCount(int plane = 0) const;

  // The platform buffer underneath, for the engine.
  const std::shared_ptr<platform::PixelBuffer>& buffer() const { return buffer_; }

  BXPixelBuffer(uint32_t format, std::shared_ptr<platform::PixelBuffer> buffer);

 private:
  uint32_t format_;
  std::shared_ptr<platform::PixelBuffer> buffer_;
};

using BXPixelBufferRef = std::shared_ptr<BXPixelBuffer>;

// What the camera said about a frame's exposure.
struct BXSampleBuffer {
  int isoSpeed = 0;
  float brightness = 0;  // APEX units.
};

// One pixel-buffer frame. The buffers are not kept beyond the call.
class NEXO_EXPORT BXPixelBufferData {
 public:
  BXPixelBufferRef bufferIn;
  BXPixelBufferRef bufferOut;  // May be the same buffer as bufferIn.
  // Degrees: the clockwise turn (0, 90, 180 or 270) that brings the picture upright. Faces,
  // hands, bodies and the person are looked for on the picture so turned, bodies shaped as they
  // stand upright, and the effects drawn on it as it lies in the buffer; hair segmentation reads
  // it as it lies.
  uint64_t inputAngle = 0;
  // Degrees. Read only with the configuration's algInputMode 2, where what is found on the upright
  // picture is turned back by it: give it inputAngle's value.
  uint64_t outputAngle = 0;
  int64_t outputFlipAxis = 0;  // Passed on to the algorithms.
  std::optional<BXSampleBuffer> sampleBufferIn;
};

// One GL texture frame, on the caller's GL thread with the caller's context current.
class NEXO_EXPORT BXTextureData {
 public:
  uint32_t inputTextureID = 0;
  // 0 asks the engine for a texture of its own, whose name then replaces it.
  uint32_t outputTextureID = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The first hand of a frame. Over the public hand networks its gesture is 1 to 5 for the
// stretched fingers counted, 10 for the fist, 25 for an open hand whose four fingers point together
// with the thumb along them (unless it counts 4) and 0 for any other shape; its action is -1 for
// none, 2 a wave, 3 to 6 the hand turned over with its fingers swept right, left, up or down, 8 the
// hand opening and 9 closing (0, 1 and 7 follow gesture 13, which only the hand library's own
// weights give).
class NEXO_EXPORT BXGestureData {
 public:
  int64_t gesture = 0;
  int64_t action = 0;
};

class NEXO_EXPORT BXFaceExpressionData {
 public:
  int64_t expression = 0;
};

class NEXO_EXPORT BXAutoFaceShapeData {
 public:
  float yaw = 0;  // The head's angles, in radians.
  float pitch = 0;
  float roll = 0;
  int64_t status = 0;
};

struct BXFaceYPR {
  float yaw = 0;  // Radians, as are pitch and roll.
  float pitch = 0;
  float roll = 0;
};

struct BXRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class NEXO_EXPORT BXFaceInfoItem {
 public:
  BXFaceYPR faceYPR;
  BXRect faceRect;
};

class NEXO_EXPORT BXFaceInfoData {
 public:
  int32_t faceCount = 0;
  // Null when there is no face.
  std::shared_ptr<const std::vector<BXFaceInfoItem>> faceInfoItems;
};

class NEXO_EXPORT BXBodyInfoData {
 public:
  int32_t bodyPoseType = 0;
  int32_t bodySportType = 0;
  int32_t sportCount = 0;
};

}  // namespace bellis
