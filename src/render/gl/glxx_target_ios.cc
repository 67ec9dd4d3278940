/*
 * Turns the picture bound for reading into a video frame, either around a pooled BGRA buffer or as
 * I420 in ordinary memory. ReadFrame picks the path, and both go through the base's ReadBack, so
 * each read overwrites the bytes of the one before. A null result means that this picture yields
 * no frame.
 */
#include "render/gl/glxx_target_ios.h"

#include <libyuv/convert_from_argb.h>

#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RenderTargetiOS";
constexpr int kBufferCount = 2;
constexpr int kBytesPerPixel = 4;

}  // namespace

void RenderTargetiOS::BindSelf(bool clear) {
  CheckGlError("BindSelf");
  // The base is told not to clear, as its black would only be painted over.
  RenderTarget::BindSelf(false);
  if (clear) ClearColourAndDepth(0, 1, 1);
}

platform::PixelBufferRef RenderTargetiOS::GetPixelBuffer(bool held_top_row_first) {
  // If the pool cannot be made, pool_ stays null and the next call tries again.
  if (!pool_) {
    pool_ = platform::PixelBufferPool::Create(platform::PixelFormat::kBgra, width(), height(),
                                              kBufferCount, kBufferCount);
  }
  if (!pool_) {
    NEXO_LOGF(LS_ERROR, kTag, "create pixel buffer pool fail");
    return nullptr;
  }
  platform::PixelBufferRef buffer = pool_->Acquire();
  if (!buffer) {
    NEXO_LOGF(LS_ERROR, kTag, "Pool is out of buffers, dropping frame");
    return nullptr;
  }

  // RGBA is the one order that every GL reads back; the negative height turns the rows over.
  libyuv::ARGBToABGR(ReadBack(), GetStride(), buffer->data(), buffer->stride(), width(),
                     held_top_row_first ? height() : -height());
  return buffer;
}

std::shared_ptr<wend::VideoFrame> RenderTargetiOS::ReadFrame(ImageFormat format, int64_t pts,
                                                             bool held_top_row_first) {
  if (!is_complete()) return nullptr;
  if (format == ImageFormat::kBgra) {
    platform::PixelBufferRef buffer = GetPixelBuffer(held_top_row_first);
    if (!buffer) return nullptr;
    // The stride is passed on in pixels: rows of 2624 bytes become 656, which may exceed the
    // width.
    const PlaneStrides strides = {buffer->stride() / kBytesPerPixel};
    return std::make_shared<wend::VideoFrame>(std::move(buffer), width(), height(), format, strides,
                                              pts);
  }

  // Halving first and doubling later rounds to even just as FetchYUV420P does, so the planes fit
  // what it writes. A side of 1 gives no chroma at all, hence the null.
  const int chroma_width = width() / 2;
  const int chroma_height = height() / 2;
  if (chroma_width == 0 || chroma_height == 0) return nullptr;
  auto frame = std::make_shared<wend::VideoFrame>(
      2 * chroma_width, 2 * chroma_height,
      PlaneStrides{2 * chroma_width, chroma_width, chroma_width}, ImageFormat::kI420, pts);
  FetchYUV420P(frame->plane(0), frame->plane(1), frame->plane(2), held_top_row_first);
  return frame;
}

}  // namespace avcore
