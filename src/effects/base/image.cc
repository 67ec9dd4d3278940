#include "effects/base/image.h"

#include <png.h>

#include <cstring>

#include "effects/base/log.h"

namespace bellis {

bool Image::Load() {
  if (state_ != State::kNew) return state_ == State::kLoaded;
  state_ = State::kFailed;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path_.c_str()) == 0) {
    BELLIS_LOGW("Image::Load %s: %s", path_.c_str(), image.message);
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxDimension ||
      image.height > kMaxDimension) {
    BELLIS_LOGW("Image::Load %s: size %ux%u refused", path_.c_str(), image.width, image.height);
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  os::PageVector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    BELLIS_LOGW("Image::Load %s: %s", path_.c_str(), image.message);
    return false;
  }
  width_ = static_cast<uint16_t>(image.width);
  height_ = static_cast<uint16_t>(image.height);
  pixels_ = std::move(pixels);
  state_ = State::kLoaded;
  return true;
}

bool WritePng(const std::string& path, const uint8_t* rgba, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr) != 0;
}

}  // namespace bellis
