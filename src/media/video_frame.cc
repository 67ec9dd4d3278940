/*
 * Keeps a picture's storage, type and plane pointers in step. The SetData overloads put in new
 * storage, release the other kind and set the type, after which LocatePlanes derives the pointers
 * from strides and height. The constructors for packed data and for pixel buffers take the same
 * path, while those for given planes and for textures store what they are passed.
 */
#include "media/video_frame.h"

namespace avbase {
namespace {

// Chroma widths round up for odd sizes: width 5 gives {5, 3, 3, 0} for I420 and {5, 6, 0, 0} for
// NV12. Other types get zeros, which SetData takes as having no layout yet.
VideoFrame::Strides PackedStrides(PixelType type, int width) {
  const int chroma_width = (width + 1) / 2;
  if (type == PixelType::kI420) return {width, chroma_width, chroma_width, 0};
  if (type == PixelType::kNv12) return {width, 2 * chroma_width, 0, 0};
  return {};
}

}  // namespace

VideoFrame::VideoFrame(MallocBytes data, size_t length, const Planes& planes, int width, int height,
                       PixelType type, int rotation)
    : type_(type),
      width_(width),
      height_(height),
      rotation_(rotation),
      data_(std::move(data)),
      length_(length),
      planes_(planes) {}

VideoFrame::VideoFrame(MallocBytes data, size_t length, int width, int height, PixelType type,
                       int rotation)
    : width_(width), height_(height), rotation_(rotation), length_(length) {
  SetData(std::move(data), type);
}

VideoFrame::VideoFrame(platform::PixelBufferRef pixel_buffer, int rotation)
    : width_(pixel_buffer ? pixel_buffer->width() : 0),
      height_(pixel_buffer ? pixel_buffer->height() : 0),
      rotation_(rotation) {
  SetData(std::move(pixel_buffer));
}

VideoFrame::VideoFrame(int texture_id, int width, int height, const Transform* transform,
                       PixelType type, int rotation)
    : type_(type), width_(width), height_(height), rotation_(rotation), texture_id_(texture_id) {
  if (transform != nullptr) transform_ = *transform;
}

void VideoFrame::SetData(MallocBytes data, PixelType type) {
  // Compares with the old type, so this must come before type_ is set. Data of the same type keeps
  // the present strides, padding included, and must therefore have the same row layout.
  if (data && (type != type_ || planes_.strides[0] == 0)) {
    planes_.strides = PackedStrides(type, width_);
  }
  type_ = data ? type : PixelType::kNone;
  data_ = std::move(data);
  pixel_buffer_.reset();
  LocatePlanes();
}

void VideoFrame::SetData(platform::PixelBufferRef pixel_buffer) {
  type_ = pixel_buffer ? PixelType::kPixelBuffer : PixelType::kNone;
  data_.reset();
  pixel_buffer_ = std::move(pixel_buffer);
  LocatePlanes();
}

void VideoFrame::SetPixelBuffer(platform::PixelBufferRef pixel_buffer) {
  if (type_ == PixelType::kPixelBuffer) pixel_buffer_ = std::move(pixel_buffer);
}

void VideoFrame::LocatePlanes() {
  planes_.y = planes_.u = planes_.v = nullptr;
  if (type_ != PixelType::kI420 && type_ != PixelType::kNv12) return;
  planes_.y = data_.get();
  // Widened to ptrdiff_t before multiplying, so that a large plane does not overflow int. For a
  // packed 4x3 I420 picture, U starts at byte 12 and V at 12 + 2 * 2 = 16, since three rows need
  // two chroma rows.
  planes_.u = planes_.y + ptrdiff_t{planes_.strides[0]} * height_;
  if (type_ == PixelType::kI420) {
    planes_.v = planes_.u + ptrdiff_t{planes_.strides[1]} * ((height_ + 1) / 2);
  }
}

}  // namespace avbase
