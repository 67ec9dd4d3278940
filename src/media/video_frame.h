#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/memory.h"
#include "media/video_color_space.h"
#include "platform/pixel_buffer.h"

namespace avbase {

enum class PixelType { kNone = -1, kI420 = 0, kNv12 = 1, kPixelBuffer = 15, kTexture = 16 };

// Two times that travel with a picture from capture to the encoded packet.
using CaptureTiming = std::array<int64_t, 2>;

// Requests of the real-time path that reach the software encoder with a picture. Each word has its
// kind in the low byte; the encoder layer defines the rest.
struct EncoderFeedback {
  std::array<uint64_t, 10> words = {};
  int count = 0;
  bool present = false;
  uint8_t mode = 0;
};

// A raw picture: pixels in memory, a pixel buffer or a texture. Filled by its producer and
// read-only once shared; it may be released on any thread.
class VideoFrame {
 public:
  using Strides = std::array<int, 4>;
  using Transform = std::array<float, 16>;

  // Y, U and V for I420; Y and interleaved UV for NV12.
  struct Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    Strides strides = {};
  };

  // Planes that lie in `data`, or, if that is null, in memory that outlives the frame.
  VideoFrame(MallocBytes data, size_t length, const Planes& planes, int width, int height,
             PixelType type, int rotation = 0);
  // Planes that follow each other in `data` without padding.
  VideoFrame(MallocBytes data, size_t length, int width, int height, PixelType type,
             int rotation = 0);
  explicit VideoFrame(platform::PixelBufferRef pixel_buffer, int rotation = 0);
  // The texture is not owned. `transform` may be null.
  VideoFrame(int texture_id, int width, int height, const Transform* transform,
             PixelType type = PixelType::kTexture, int rotation = 0);
  virtual ~VideoFrame() = default;

  PixelType type() const { return type_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int rotation() const { return rotation_; }
  size_t length() const { return length_; }
  const Strides& strides() const { return planes_.strides; }

  uint8_t* Data() const { return data_.get(); }
  uint8_t* DataY() const { return planes_.y; }
  uint8_t* DataU() const { return planes_.u; }
  uint8_t* DataV() const { return planes_.v; }
  const platform::PixelBufferRef& PixelBuffer() const { return pixel_buffer_; }
  int texture_id() const { return texture_id_; }
  const Transform& transform() const { return transform_; }

  // These give the frame another picture of the same size and let go of the one it had. The planes
  // follow from the strides. Without data the type becomes kNone.
  void SetData(MallocBytes data, PixelType type);
  void SetData(platform::PixelBufferRef pixel_buffer);
  void ReplaceData(MallocBytes data) { SetData(std::move(data), type_); }
  // Does nothing unless the frame is of type kPixelBuffer.
  void SetPixelBuffer(platform::PixelBufferRef pixel_buffer);

  int64_t timestamp_ms() const { return timestamp_ms_; }
  int64_t timestamp_us() const { return timestamp_us_; }
  // The camera's index, or -1.
  int source() const { return source_; }
  const std::string& label() const { return label_; }
  const VideoColorSpace& color_space() const { return color_space_; }
  const CaptureTiming& capture_timing() const { return capture_timing_; }
  const EncoderFeedback& encoder_feedback() const { return encoder_feedback_; }

  void set_timestamp_ms(int64_t timestamp_ms) { timestamp_ms_ = timestamp_ms; }
  void set_timestamp_us(int64_t timestamp_us) { timestamp_us_ = timestamp_us; }
  void set_rotation(int rotation) { rotation_ = rotation; }
  void set_source(int source) { source_ = source; }
  void set_label(std::string label) { label_ = std::move(label); }
  void set_color_space(const VideoColorSpace& color_space) { color_space_ = color_space; }
  void set_capture_timing(const CaptureTiming& timing) { capture_timing_ = timing; }
  void set_encoder_feedback(const EncoderFeedback& feedback) { encoder_feedback_ = feedback; }

 private:
  void LocatePlanes();

  PixelType type_ = PixelType::kNone;
  int width_ = 0;
  int height_ = 0;
  int rotation_ = 0;

  MallocBytes data_;
  size_t length_ = 0;
  Planes planes_;
  platform::PixelBufferRef pixel_buffer_;
  int texture_id_ = -1;
  Transform transform_ = {};

  int64_t timestamp_ms_ = 0;
  int64_t timestamp_us_ = 0;
  int source_ = -1;
  std::string label_;
  VideoColorSpace color_space_;
  CaptureTiming capture_timing_ = {};
  EncoderFeedback encoder_feedback_;
};

}  // namespace avbase
