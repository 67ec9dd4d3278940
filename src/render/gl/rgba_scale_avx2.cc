// Compiled with AVX2 and without FMA; the scaling is in integers, so every level writes the same
// bytes.
#include "render/gl/rgba_scale_levels.h"
#include "render/gl/rgba_scale_rows.h"

namespace avcore::rgba_scale_levels {

void ScaleAvx2(const RgbaPicture& from, uint8_t* to, int width, int height,
               std::vector<uint16_t>& rows) {
  ScalePicture(from, to, width, height, rows);
}

}  // namespace avcore::rgba_scale_levels
