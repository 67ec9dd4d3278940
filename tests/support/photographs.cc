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

}  // namespace nexo::test
