#include "effects/base/image.h"

#include <png.h>

#include <cstring>

#include "effects/base/log.h"
#include "os/files.h"

namespace bellis {

bool Image::Load() {
  if (state_ != State::kNew) return state_ == State::kLoaded;
  state_ = State::kFailed;
  os::FileRefusal refusal = os::FileRefusal::kNone;
  const os::UniqueFile file = os::OpenRegularFile(path_, kMaxFileBytes, &refusal);
  if (!file) {
    if (refusal == os::FileRefusal::kTooLarge) {
      BELLIS_LOGW("Image::Load %s: larger than the limit of %llu bytes", path_.c_str(),
                  static_cast<unsigned long long>(kMaxFileBytes));
    } else {
      BELLIS_LOGW(
          "Image::Load %s: %s", path_.c_str(),
          refusal == os::FileRefusal::kNotRegular ? "not a regular file" : "cannot be read");
    }
    return false;
  }
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, file.get()) == 0) {
    BELLIS_LOGW("Image::Load %s: %s", path_.c_str(), image.message);
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxDimension ||
      image.height > kMaxDimension) {
    BELLIS_LOGW("Image::Load %s: %ux%u is empty or above the limit of %dx%d", path_.c_str(),
                image.width, image.height, kMaxDimension, kMaxDimension);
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
