#include "render/gl/png_reader.h"

#include <png.h>

#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include "base/logging.h"
#include "base/memory.h"
#include "os/files.h"

namespace avcore {
namespace {

constexpr char kTag[] = "PngReader";
constexpr size_t kBytesPerPixel = 4;
// The sizes that libpng, libyuv and GL take are 32 bits wide.
constexpr uint64_t kMaxBytes = std::numeric_limits<int32_t>::max();

struct PngImage : png_image {
  PngImage() : png_image{.version = PNG_IMAGE_VERSION} {}
  ~PngImage() { png_image_free(this); }
};

void Premultiply(std::span<uint8_t> rgba) {
  for (size_t pixel = 0; pixel < rgba.size(); pixel += kBytesPerPixel) {
    const int alpha = rgba[pixel + 3];
    for (uint8_t& colour : rgba.subspan(pixel, 3)) {
      colour = static_cast<uint8_t>(colour * alpha / 255);
    }
  }
}

}  // namespace

std::shared_ptr<const DrawBitmap> PngReader(const std::string& path) {
  // A FIFO named as a picture would hold the caller (the application's call, the render thread)
  // for ever, waiting for a writer: only a regular file is read.
  const os::UniqueFile file = os::OpenRegularFile(path, std::numeric_limits<uint64_t>::max());
  if (!file) {
    NEXO_LOGF(LS_DEBUG, kTag, "no regular file to read: %s", path.c_str());
    return nullptr;
  }
  PngImage image;
  if (!png_image_begin_read_from_stdio(&image, file.get())) {
    NEXO_LOGF(LS_DEBUG, kTag, "read png head failed!! %s", path.c_str());
    NEXO_LOGF(LS_DEBUG, kTag, "%x, %s", image.warning_or_error, image.message);
    return nullptr;
  }

  image.format = PNG_FORMAT_RGBA;
  const uint64_t size = uint64_t{image.width} * image.height * kBytesPerPixel;
  std::unique_ptr<uint8_t, avbase::FreeDeleter> pixels(
      size <= kMaxBytes ? static_cast<uint8_t*>(std::malloc(size)) : nullptr);
  constexpr png_color kBlack{};
  if (!pixels || !png_image_finish_read(&image, &kBlack, pixels.get(), 0, nullptr)) {
    NEXO_LOGF(LS_DEBUG, kTag, "read png failed!!");
    return nullptr;
  }

  Premultiply({pixels.get(), size});
  const auto width = static_cast<int>(image.width);
  return std::make_shared<DrawBitmap>(
      DrawBitmap{std::move(pixels), width, width, static_cast<int>(image.height)});
}

}  // namespace avcore
