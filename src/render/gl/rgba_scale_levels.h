// The scaling at each vector level that the build has: the baseline here, AVX2 in
// rgba_scale_avx2.cc.
#pragma once

#include <cstddef>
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

// `rows` holding `count` values, their first. In the baseline's file, so that no level's file
// instantiates the vector's own functions: those have external linkage, and the linker may keep a
// level's copy, with that level's instructions, for every caller in the program.
uint16_t* SizedRows(std::vector<uint16_t>& rows, size_t count);

}  // namespace avcore::rgba_scale_levels
