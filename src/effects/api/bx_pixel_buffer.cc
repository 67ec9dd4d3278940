// The public pixel buffer over the platform's.

#include <optional>
#include <utility>
#include <vector>

#include "effects/api/pixel_formats.h"
#include "nexo/effects/bx_data.h"
#include "platform/pixel_buffer.h"

namespace bellis {

// The one place where public codes are matched: create and wrap both turn nullopt into a null
// result before they reach the platform. The two NV12 codes differ in range, BXPixelFormatNV12
// being the full one.
std::optional<platform::PixelFormat> PlatformFormat(uint32_t format) {
  switch (format) {
    case BXPixelFormatBGRA:
      return platform::PixelFormat::kBgra;
    case BXPixelFormatRGBA:
      return platform::PixelFormat::kRgba;
    case BXPixelFormatNV12:
      return platform::PixelFormat::kNv12FullRange;
    case BXPixelFormatNV12Video:
      return platform::PixelFormat::kNv12VideoRange;
    case BXPixelFormatI420:
      return platform::PixelFormat::kI420;
    default:
      return std::nullopt;
  }
}

// The accessors below use `buffer_` without a check, so it must not be null. create and wrap keep
// to this by returning null when the platform gives no buffer.
BXPixelBuffer::BXPixelBuffer(uint32_t format, std::shared_ptr<platform::PixelBuffer> buffer)
    : format_(format), buffer_(std::move(buffer)) {}

std::shared_ptr<BXPixelBuffer> BXPixelBuffer::create(uint32_t format, int width, int height) {
  const std::optional<platform::PixelFormat> platform_format = PlatformFormat(format);
  if (!platform_format) return nullptr;
  platform::PixelBufferRef buffer = platform::PixelBuffer::Create(*platform_format, width, height);
  if (!buffer) return nullptr;
  return std::make_shared<BXPixelBuffer>(format, std::move(buffer));
}

std::shared_ptr<BXPixelBuffer> BXPixelBuffer::wrap(uint32_t format, int width, int height,
                                                   std::span<const Plane> planes,
                                                   std::function<void()> release) {
  const std::optional<platform::PixelFormat> platform_format = PlatformFormat(format);
  // Returning here drops `release` without calling it, so after a null result for an unknown
  // format the planes are still the caller's to free.
  if (!platform_format) return nullptr;
  std::vector<platform::PixelBuffer::Plane> platform_planes;
  // Copies each plane's pointer and stride, not its pixels, and keeps the caller's order.
  for (const Plane& plane : planes) platform_planes.push_back({plane.data, plane.stride});
  platform::PixelBufferRef buffer = platform::PixelBuffer::Wrap(
      *platform_format, width, height, platform_planes, std::move(release));
  if (!buffer) return nullptr;
  return std::make_shared<BXPixelBuffer>(format, std::move(buffer));
}

int BXPixelBuffer::width() const { return buffer_->width(); }
int BXPixelBuffer::height() const { return buffer_->height(); }
int BXPixelBuffer::planeCount() const { return buffer_->plane_count(); }

uint8_t* BXPixelBuffer::data(int plane) const {
  // The index is checked here, before the platform buffer sees it: with two planes, 0 and 1 pass,
  // while -1 and 2 give null.
  return plane >= 0 && plane < planeCount() ? buffer_->data(plane) : nullptr;
}

int BXPixelBuffer::stride(int plane) const {
  return plane >= 0 && plane < planeCount() ? buffer_->stride(plane) : 0;
}

int BXPixelBuffer::rowBytes(int plane) const {
  return plane >= 0 && plane < planeCount() ? buffer_->RowBytes(plane) : 0;
}

// An index out of range gives 0 rows, so a loop over the rows of a plane that does not exist runs
// no times.
int BXPixelBuffer::rowCount(int plane) const {
  return plane >= 0 && plane < planeCount() ? buffer_->RowCount(plane) : 0;
}

}  // namespace bellis
