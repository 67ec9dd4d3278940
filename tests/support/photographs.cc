#include "support/photographs.h"

#include <png.h>

#include "support/tools.h"

namespace nexo::test {

Photograph ReadPhotograph(const std::string& name) {
  const std::string path = PhotoPath(name);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
  png.format = PNG_FORMAT_RGB;
  Photograph photograph;
  photograph.rgb.resize(PNG_IMAGE_SIZE(png));
  // Transparent pixels show white, as a viewer shows them.
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, photograph.rgb.data(), 0, nullptr)) return {};
  photograph.width = static_cast<int>(png.width);
  photograph.height = static_cast<int>(png.height);
  return photograph;
}

Photograph Cut(const Photograph& photo, int left, int top, int width, int height) {
  Photograph cut{width, height, {}};
  cut.rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = top; y < top + height; ++y) {
    const auto row = photo.rgb.begin() + (static_cast<ptrdiff_t>(y) * photo.width + left) * 3;
    cut.rgb.insert(cut.rgb.end(), row, row + static_cast<ptrdiff_t>(width) * 3);
  }
  return cut;
}

Photograph Shrunk(const Photograph& photo, int factor) {
  Photograph shrunk{photo.width / factor, photo.height / factor, {}};
  shrunk.rgb.reserve(static_cast<size_t>(shrunk.width) * shrunk.height * 3);
  for (int y = 0; y < shrunk.height; ++y) {
    for (int x = 0; x < shrunk.width; ++x) {
      const auto at =
          photo.rgb.begin() + (static_cast<ptrdiff_t>(y) * factor * photo.width + x * factor) * 3;
      shrunk.rgb.insert(shrunk.rgb.end(), at, at + 3);
    }
  }
  return shrunk;
}

}  // namespace nexo::test
