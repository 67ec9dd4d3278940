// Compiled with AVX-512 and without contracting a product and a sum into one instruction, which
// would round differently from the baseline.
#include "render/gl/planar_to_rgba_levels.h"
#include "render/gl/planar_to_rgba_rows.h"

namespace avcore::planar_levels {

void ConvertAvx512(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                   std::vector<int32_t>& scratch) {
  ConvertPicture(picture, bottom_row_first, rgba, scratch);
}

}  // namespace avcore::planar_levels
