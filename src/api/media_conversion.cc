#include "api/media_conversion.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cmath>
#include <utility>

#include "api/errors.h"
#include "core/time_helpers.h"
#include "platform/yuv_range.h"

namespace nexo::api {
namespace {

using enum NexoPixelFormat;

constexpr int kMaxSide = platform::PixelBuffer::kMaxDimension;
constexpr int kRgbaBytes = 4;

bool IsPacked(NexoPixelFormat format) { return format == kBgra || format == kRgba; }

bool IsQuarterTurn(int degrees) { return degrees >= 0 && degrees < 360 && degrees % 90 == 0; }

int RowBytes(const NexoVideoFrame& frame, NexoPixelFormat format) {
  return IsPacked(format) ? frame.width * kRgbaBytes : frame.width;
}

int StrideOf(const NexoVideoFrame& frame, NexoPixelFormat format) {
  return frame.stride != 0 ? frame.stride : RowBytes(frame, format);
}

size_t PictureBytes(int stride, int height, NexoPixelFormat format) {
  const size_t first_plane = static_cast<size_t>(stride) * height;
  return IsPacked(format) ? first_plane : first_plane * 3 / 2;
}

// Rows of `width` samples, `stride` bytes apart, into `to` packed and in full range; luma or
// chroma as `luma` says.
void ExpandRows(const uint8_t* from, int stride, int width, int rows, bool luma, uint8_t* to) {
  const auto expand = [luma](std::span<const uint8_t> samples, std::span<uint8_t> into) {
    if (luma) {
      platform::ExpandToFullRange(samples, {}, into, {});
    } else {
      platform::ExpandToFullRange({}, samples, {}, into);
    }
  };
  const size_t row_bytes = static_cast<size_t>(width);
  if (stride == width) {
    expand({from, row_bytes * rows}, {to, row_bytes * rows});
    return;
  }
  for (int row = 0; row < rows; ++row, from += stride, to += row_bytes) {
    expand({from, row_bytes}, {to, row_bytes});
  }
}

// An I420 picture into packed planes at `y` in full range, in one pass over it.
void ExpandI420(const NexoVideoFrame& frame, int stride, uint8_t* y) {
  const int width = frame.width;
  const int height = frame.height;
  const size_t luma_bytes = static_cast<size_t>(width) * height;
  const uint8_t* const luma = frame.data.data();
  const uint8_t* const u = luma + static_cast<size_t>(stride) * height;
  const uint8_t* const v = u + static_cast<size_t>(stride) * height / 4;
  ExpandRows(luma, stride, width, height, true, y);
  ExpandRows(u, stride / 2, width / 2, height / 2, false, y + luma_bytes);
  ExpandRows(v, stride / 2, width / 2, height / 2, false, y + luma_bytes * 5 / 4);
}

void CopyToI420(const NexoVideoFrame& frame, NexoPixelFormat format, uint8_t* y) {
  const int width = frame.width;
  const int height = frame.height;
  const int stride = StrideOf(frame, format);
  const size_t luma_bytes = static_cast<size_t>(width) * height;
  uint8_t* const u = y + luma_bytes;
  uint8_t* const v = u + luma_bytes / 4;

  const uint8_t* const luma = frame.data.data();
  const uint8_t* const chroma = luma + static_cast<size_t>(stride) * height;
  if (format == kI420) {
    const uint8_t* const second_chroma = chroma + static_cast<size_t>(stride) * height / 4;
    libyuv::I420Copy(luma, stride, chroma, stride / 2, second_chroma, stride / 2, y, width, u,
                     width / 2, v, width / 2, width, height);
  } else {
    const auto convert = format == kNv12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420;
    convert(luma, stride, chroma, stride, y, width, u, width / 2, v, width / 2, width, height);
  }
}

template <typename Picture>
std::shared_ptr<wend::CustomVideoFrame> Describe(const Picture& picture, int orientation) {
  auto frame = std::make_shared<wend::CustomVideoFrame>();
  frame->width = picture.width;
  frame->height = picture.height;
  frame->rotation = (picture.rotation + orientation) % 360;
  frame->pts = picture.ptsUs != 0 ? picture.ptsUs : avcore::GetNowUs();
  return frame;
}

}  // namespace

avcore::ImageFormat PipelineFormatOf(NexoPixelFormat format) {
  if (format == kBgra) return avcore::ImageFormat::kBgra;
  return format == kRgba ? avcore::ImageFormat::kRgba : avcore::ImageFormat::kI420;
}

// This runs for every frame, so it builds a sentence only for a bad one.
NexoLivePushError CheckVideoFrame(const NexoVideoFrame& frame, NexoPixelFormat format) {
  if (auto error = CheckRange("width", frame.width, 2, kMaxSide)) return error;
  if (auto error = CheckRange("height", frame.height, 2, kMaxSide)) return error;
  const int stride = StrideOf(frame, format);
  if (auto error = CheckRange("stride", stride, RowBytes(frame, format), kMaxSide * kRgbaBytes)) {
    return error;
  }
  if ((frame.width | frame.height | stride) % 2 != 0) {
    return InvalidArgument("width, height and stride must be even.");
  }
  if (!IsQuarterTurn(frame.rotation)) return InvalidArgument("rotation must be 0, 90, 180 or 270.");
  if (const size_t needed = PictureBytes(stride, frame.height, format);
      frame.data.size() < needed) {
    return InvalidArgument("data has " + std::to_string(frame.data.size()) +
                           " bytes, but the picture needs " + std::to_string(needed) + ".");
  }
  return {};
}

std::shared_ptr<wend::CustomVideoFrame> CopyVideoFrame(const NexoVideoFrame& frame,
                                                       NexoPixelFormat format, int orientation,
                                                       Reader reader) {
  auto copy = Describe(frame, orientation);
  copy->stride = RowBytes(frame, format);
  copy->size = static_cast<int>(PictureBytes(copy->stride, frame.height, format));
  copy->data = avbase::AllocateBytes(copy->size);
  if (IsPacked(format)) {
    libyuv::CopyPlane(frame.data.data(), StrideOf(frame, format), copy->data.get(), copy->stride,
                      copy->stride, reader == Reader::kRenderer ? -frame.height : frame.height);
    return copy;
  }
  if (format == kI420 && reader == Reader::kRenderer) {
    ExpandI420(frame, StrideOf(frame, format), copy->data.get());
    return copy;
  }
  CopyToI420(frame, format, copy->data.get());
  if (reader == Reader::kRenderer) {
    const std::span<uint8_t> planes(copy->data.get(), copy->size);
    const size_t luma_bytes = planes.size() / 3 * 2;
    platform::ExpandToFullRange(planes.first(luma_bytes), planes.subspan(luma_bytes));
  }
  return copy;
}

std::shared_ptr<wend::CustomVideoFrame> WrapPixelBuffer(NexoPixelBuffer buffer, int orientation) {
  using platform::PixelFormat;
  const bool nv12 = buffer.format == kNv12;
  const PixelFormat format = nv12 ? PixelFormat::kNv12FullRange : PixelFormat::kBgra;
  const int plane_count = nv12 ? 2 : 1;
  auto frame = Describe(buffer, orientation);
  std::array<platform::PixelBuffer::Plane, 2> planes;
  for (int i = 0; i < plane_count; ++i) {
    // The pipeline only reads a buffer that it has been handed.
    planes[i] = {const_cast<uint8_t*>(buffer.planes[i].data), buffer.planes[i].stride};
    frame->plane_strides[i] = planes[i].stride;
  }
  // The encoder's road takes whole pairs of rows and columns: a side of 1 would be no picture.
  const bool two_by_two = buffer.width >= 2 && buffer.height >= 2;
  if (two_by_two && IsQuarterTurn(buffer.rotation) && (nv12 || buffer.format == kBgra)) {
    frame->pixel_buffer = platform::PixelBuffer::Wrap(
        format, buffer.width, buffer.height, std::span(planes).first(plane_count), buffer.release);
  }
  if (frame->pixel_buffer) return frame;
  if (buffer.release) buffer.release();
  return nullptr;
}

NexoLivePushError CheckImage(const NexoImage& image) {
  if (auto error = FirstOf({CheckRange("width", image.width, 1, kMaxSide),
                            CheckRange("height", image.height, 1, kMaxSide)})) {
    return error;
  }
  if (image.rgba.size() == static_cast<size_t>(image.width) * image.height * kRgbaBytes) return {};
  return InvalidArgument("rgba must have four bytes for each pixel.");
}

avcore::RgbaPixels Premultiply(const NexoImage& image) {
  avcore::RgbaPixels pixels = {image.rgba, image.width, image.height, image.width};
  for (size_t i = 0; i < pixels.data.size(); i += kRgbaBytes) {
    const int alpha = pixels.data[i + 3];
    for (uint8_t& colour : std::span(pixels.data).subspan(i, 3)) {
      colour = static_cast<uint8_t>((colour * alpha + 127) / 255);
    }
  }
  return pixels;
}

NexoImage ToImage(const wend::VideoFrame& snapshot) {
  NexoImage image = {snapshot.width(), snapshot.height()};
  const int row_bytes = image.width * kRgbaBytes;
  image.rgba.resize(static_cast<size_t>(row_bytes) * image.height);
  libyuv::CopyPlane(snapshot.data(), snapshot.strides()[0], image.rgba.data(), row_bytes, row_bytes,
                    image.height);
  return image;
}

NexoLivePushError CheckRect(const NexoRect& rect) {
  const bool finite = std::isfinite(rect.x + rect.y + rect.width + rect.height);
  if (finite && rect.width > 0 && rect.height >= 0) return {};
  return InvalidArgument("rect needs a positive width, and a height that is not negative.");
}

avcore::NormalizedRect FitRect(const NexoRect& rect, float content_aspect, float output_aspect) {
  return {rect.x, rect.y, rect.width,
          rect.height > 0 ? rect.height : rect.width * output_aspect / content_aspect};
}

avcore::NormalizedRect ByCentre(avcore::NormalizedRect rect) {
  rect.x += rect.width / 2;
  rect.y += rect.height / 2;
  return rect;
}

}  // namespace nexo::api
