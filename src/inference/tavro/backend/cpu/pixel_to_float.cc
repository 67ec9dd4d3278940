/*
 * Normalizes interleaved 8-bit pixels into floats, one channel after another. A template holds the
 * loop, and the converters other than convertC1ToFloatC4 are instances of it with fixed channel
 * counts. selectPixelToFloatConverter() returns one as a plain function pointer, so the format is
 * decided once and not per pixel.
 */
#include "inference/tavro/backend/cpu/pixel_to_float.h"

#include <algorithm>

namespace Tavro::CV {
namespace {

// Pixels lie without gaps on both sides: with kIn 3 and kOut 4, pixel 2 reads bytes 6 to 8, fills
// floats 8 to 10 and zeroes float 11. mean and normal need kIn entries, as padding channels do not
// read them.
template <int kIn, int kOut>
void convertPixels(const uint8_t* source, float* destination, const float* mean,
                   const float* normal, size_t count) {
  for (size_t p = 0; p < count; ++p) {
    for (int c = 0; c < kIn; ++c) {
      const float difference = static_cast<float>(source[kIn * p + c]) - mean[c];
      destination[kOut * p + c] = difference * normal[c];
    }
    for (int c = kIn; c < kOut; ++c) destination[kOut * p + c] = 0.0f;
  }
}

}  // namespace

void convertC4ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count) {
  convertPixels<4, 4>(source, destination, mean, normal, count);
}

void convertC3ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count) {
  convertPixels<3, 4>(source, destination, mean, normal, count);
}

void convertC1ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count) {
  std::fill_n(destination, 4 * count, 0.0f);
  for (size_t p = 0; p < count; ++p) {
    destination[4 * p] = (static_cast<float>(source[p]) - mean[0]) * normal[0];
  }
}

void convertC3ToFloatC3(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count) {
  convertPixels<3, 3>(source, destination, mean, normal, count);
}

void convertC1ToFloatC1(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count) {
  convertPixels<1, 1>(source, destination, mean, normal, count);
}

PixelToFloatConverter selectPixelToFloatConverter(int format, int channels) {
  switch (static_cast<unsigned>(format)) {
    case 0:
    case 4:
      return convertC4ToFloatC4;
    case 1:
    case 2:
      // A channel count other than 4 selects the tightly packed output, so even 1 gives three
      // floats per pixel here.
      return channels == 4 ? convertC3ToFloatC4 : convertC3ToFloatC3;
    case 3:
      return channels == 4 ? convertC1ToFloatC4 : convertC1ToFloatC1;
    default:
      return nullptr;
  }
}

}  // namespace Tavro::CV
