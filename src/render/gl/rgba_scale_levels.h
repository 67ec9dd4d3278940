// The scaling at each vector level that the build has: the baseline here, AVX2 in
// rgba_scale_avx2.cc.
#pragma once

#include <cstdint>
#include <vector>

#include "render/gl/rgba_scale.h"

namespace avcore::rgba_scale_levels {

using Kernel = void (*)(const RgbaPicture& from, uint8_t* to, int width, int height,
                        std::vector<uint16_t>& rows);

void ScaleBaseline(const RgbaPicture& from, uint8_t* to, int width, int height,
                   std::vector<uint16_t>& rows);
// Only where the processor has AVX2.
void ScaleAvx2(const RgbaPicture& from, uint8_t* to, int width, int height,
               std::vector<uint16_t>& rows);

// The fastest level that this processor runs.
Kernel Fastest();

}  // namespace avcore::rgba_scale_levels
