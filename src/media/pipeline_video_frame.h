// The raw picture that travels between the capture, detection, render and encoder plugins. Its
// producer fills it before sending it; from then on it is only read, on any thread.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/memory.h"
#include "media/image_format.h"
#include "media/plugin_data.h"
#include "platform/pixel_buffer.h"

namespace wend {

// Owns the bytes or the pixel buffer of a frame.
class MediaFrame : public avcore::PluginData {
 public:
  MediaFrame(avbase::MallocBytes data, int length, avcore::PluginDataType type, int64_t pts = 0,
             platform::PixelBufferRef pixel_buffer = nullptr);

  // Null and 0 unless the frame lies in memory of its own.
  uint8_t* data() const { return data_holder_.get(); }
  int length() const { return length_; }
  std::span<uint8_t> bytes() const { return {data(), static_cast<size_t>(length_)}; }

  const platform::PixelBufferRef& pixel_buffer() const { return pixel_buffer_; }

  // Microseconds.
  int64_t pts() const { return pts_; }
  void set_pts(int64_t pts) { pts_ = pts; }

 private:
  const avbase::MallocBytes data_holder_;
  const int length_;
  const platform::PixelBufferRef pixel_buffer_;
  int64_t pts_;
};

class VideoFrame : public MediaFrame {
 public:
  // Opaque information for the frame filter of a player's view.
  using SideData = std::array<uint8_t, 560>;

  // Allocates the planes, one behind the other, and leaves their contents undefined.
  VideoFrame(int width, int height, const avcore::PlaneStrides& strides, avcore::ImageFormat format,
             int64_t pts, int rotation = 0);
  // Takes over `length` bytes that hold the planes.
  VideoFrame(avbase::MallocBytes data, int length, int width, int height,
             const avcore::PlaneStrides& strides, avcore::ImageFormat format, int64_t pts,
             int rotation = 0);
  VideoFrame(platform::PixelBufferRef pixel_buffer, int width, int height,
             avcore::ImageFormat format, const avcore::PlaneStrides& strides, int64_t pts,
             int rotation = 0);
  // Names an OpenGL texture, which stays its producer's.
  VideoFrame(uint32_t texture_id, int width, int height, avcore::ImageFormat format, int64_t pts);

  avcore::ImageFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Degrees: 0, 90, 180 or 270.
  int rotation() const { return rotation_; }
  const avcore::PlaneStrides& strides() const { return strides_; }
  const avcore::PlaneSizes& plane_sizes() const { return plane_sizes_; }
  // The first byte of a plane of a frame in memory; null if there is no such plane.
  uint8_t* plane(int index) const;
  uint32_t texture_id() const { return texture_id_; }

  // The producer says that the picture is in `texture_id`.
  bool is_texture_frame() const { return is_texture_frame_; }
  void set_is_texture_frame(bool value) { is_texture_frame_ = value; }

  // Wall-clock milliseconds, 0 if unknown: when the producer made the frame, and when the canvas
  // began and finished drawing it.
  int64_t capture_time_ms() const { return capture_time_ms_; }
  int64_t render_begin_ms() const { return render_begin_ms_; }
  int64_t render_end_ms() const { return render_end_ms_; }
  void set_capture_time_ms(int64_t ms) { capture_time_ms_ = ms; }
  void set_render_begin_ms(int64_t ms) { render_begin_ms_ = ms; }
  void set_render_end_ms(int64_t ms) { render_end_ms_ = ms; }

  int source_plugin_id() const { return source_plugin_id_; }
  void set_source_plugin_id(int id) { source_plugin_id_ = id; }

  // The input stream, by which the renderer finds the view of a mixed-in stream.
  int stream_id() const { return stream_id_; }
  void set_stream_id(int id) { stream_id_ = id; }

  // Travels unchanged to the encoder.
  int frame_tag() const { return frame_tag_; }
  void set_frame_tag(int tag) { frame_tag_ = tag; }

  // Null if there is none.
  const SideData* side_data() const { return side_data_.get(); }
  void set_side_data(const SideData& data) { side_data_ = std::make_unique<SideData>(data); }

 private:
  const avcore::ImageFormat format_;
  const int width_;
  const int height_;
  const int rotation_ = 0;
  const avcore::PlaneStrides strides_;
  const avcore::PlaneSizes plane_sizes_ = avcore::ComputePlaneSizes(format_, strides_, height_);
  const uint32_t texture_id_ = 0;
  bool is_texture_frame_ = false;
  int64_t capture_time_ms_ = 0;
  int64_t render_begin_ms_ = 0;
  int64_t render_end_ms_ = 0;
  int source_plugin_id_ = 0;
  int stream_id_ = 0;
  int frame_tag_ = 1;
  std::unique_ptr<SideData> side_data_;
};

}  // namespace wend
