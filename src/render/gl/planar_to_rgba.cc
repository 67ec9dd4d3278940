/*
 * Chooses a conversion kernel by asking the processor what it supports, widest vectors first, and
 * sends every picture through that choice.
 */
#include "render/gl/planar_to_rgba.h"

#include "render/gl/planar_to_rgba_levels.h"
#include "render/gl/planar_to_rgba_rows.h"

namespace avcore {
namespace planar_levels {

void ConvertBaseline(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                     std::vector<int32_t>& scratch) {
  ConvertPicture(picture, bottom_row_first, rgba, scratch);
}

// Shrinking or repeating a size keeps the vector's storage, so pictures of one size allocate once.
// The pointer holds until the vector next grows.
int32_t* SizedScratch(std::vector<int32_t>& scratch, size_t count) {
  scratch.resize(count);
  return scratch.data();
}

Kernel Fastest() {
#if NEXO_PLANAR_TO_RGBA_AVX2
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return &ConvertAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return &ConvertAvx2;
#endif
  return &ConvertBaseline;
}

}  // namespace planar_levels

void PlanarToRgba(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                  std::vector<int32_t>& scratch) {
  // Initialised on the first call only, which C++ guards against concurrent callers.
  static const planar_levels::Kernel kernel = planar_levels::Fastest();
  kernel(picture, bottom_row_first, rgba, scratch);
}

}  // namespace avcore
