/*
 * Loads an image file into a caller's picture and gives the outcome as a bool, with the image's
 * problem text for callers that pass `why`.
 */
#include "nexo/effects/bellis_picture.h"

#include "effects/base/image.h"

namespace bellis {

bool BellisPicture::read(const std::string& path, BellisPicture* picture, std::string* why) {
  Image image(path);
  const bool loaded = image.Load();
  if (picture != nullptr) {
    // After a failed load the size comes from the stored dimensions while the pixels are cleared,
    // so a nonzero width does not mean there are pixels.
    picture->width = static_cast<int>(loaded ? image.GetWidth() : image.GetStoredWidth());
    picture->height = static_cast<int>(loaded ? image.GetHeight() : image.GetStoredHeight());
    if (loaded) {
      picture->rgba.assign(image.GetData(), image.GetData() + image.GetByteSize());
    } else {
      picture->rgba.clear();
    }
  }
  if (why != nullptr) *why = image.GetProblem();
  return loaded;
}

}  // namespace bellis
