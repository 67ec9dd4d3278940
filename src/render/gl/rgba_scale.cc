/*
 * Sends each ScaleRgba call to a kernel chosen once from what the processor supports, so that
 * later calls cost one indirect call.
 */
#include "render/gl/rgba_scale.h"

#include "render/gl/rgba_scale_levels.h"
#include "render/gl/rgba_scale_rows.h"

namespace avcore {
namespace rgba_scale_levels {

void ScaleBaseline(const RgbaPicture& from, uint8_t* to, int width, int height,
                   std::vector<uint16_t>& rows) {
  ScalePicture(from, to, width, height, rows);
}

// Growing may move the buffer, so the pointer holds only until `rows` is next resized.
uint16_t* SizedRows(std::vector<uint16_t>& rows, size_t count) {
  rows.resize(count);
  return rows.data();
}

Kernel Fastest() {
#if NEXO_RGBA_SCALE_AVX2
  if (__builtin_cpu_supports("avx2")) return &ScaleAvx2;
#endif
  return &ScaleBaseline;
}

}  // namespace rgba_scale_levels

void ScaleRgba(const RgbaPicture& from, uint8_t* to, int width, int height,
               std::vector<uint16_t>& rows) {
  static const rgba_scale_levels::Kernel kernel = rgba_scale_levels::Fastest();
  kernel(from, to, width, height, rows);
}

}  // namespace avcore
