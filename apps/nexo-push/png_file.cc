#include "png_file.h"

#include <png.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "common/file_kind.h"
#include "common/regular_file.h"
#include "options.h"

namespace push_app {

PictureSize CheckPng(const std::string& path) {
  const command_line::FileKind kind = command_line::KindOf(path);
  if (!kind.Known()) throw BadInput(path + ": " + kind.why);
  command_line::Opening opening;
  const command_line::OpenFile file = command_line::OpenRegular(path, opening);
  // The reader would open a folder and fail on its first read.
  if (opening.folder) throw BadInput(path + ": a folder, not a PNG file");
  if (opening.not_regular) throw BadInput(path + " is not a regular file");
  if (!file) throw BadInput(path + ": " + std::strerror(opening.error));
  return CheckPng(file.get(), path);
}

PictureSize CheckPng(std::FILE* file, const std::string& path) {
  constexpr png_uint_32 kMaxSide = 8192;
  png_image png = {.version = PNG_IMAGE_VERSION};
  if (png_image_begin_read_from_stdio(&png, file)) {
    if (png.width > kMaxSide || png.height > kMaxSide) {
      png_image_free(&png);
      throw BadInput(path + ": the picture is too large");
    }
    png.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
      return {static_cast<int>(png.width), static_cast<int>(png.height)};
    }
  }
  // The reader's words for a file that ends before the picture does, or before its signature.
  if (std::string_view(png.message) == "Read Error") {
    throw BadInput(path + ": the file is cut short: it ends before the picture does");
  }
  throw BadInput(path + ": " + png.message);
}

std::string WritePng(const std::string& path, const nexo::NexoImage& image) {
  png_image png = {.version = PNG_IMAGE_VERSION,
                   .width = static_cast<png_uint_32>(image.width),
                   .height = static_cast<png_uint_32>(image.height),
                   .format = PNG_FORMAT_RGBA};
  if (png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0) return {};
  // The writer's words, which for a file it cannot open are the system's.
  return png.message[0] != '\0' ? png.message : "the picture cannot be written";
}

}  // namespace push_app
