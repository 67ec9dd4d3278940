// The rows' kernel at each vector level that the build has: the baseline here, AVX2 in
// planar_to_rgba_avx2.cc, AVX-512 in planar_to_rgba_avx512.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "render/gl/planar_to_rgba.h"

namespace avcore::planar_levels {

using Kernel = void (*)(const PlanarPicture& picture, bool bottom_row_first,
                        std::span<uint8_t> rgba, std::vector<int32_t>& scratch);

void ConvertBaseline(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                     std::vector<int32_t>& scratch);
// Only where the processor has AVX2.
void ConvertAvx2(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                 std::vector<int32_t>& scratch);
// Only where the processor has AVX-512 with its byte and word instructions.
void ConvertAvx512(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                   std::vector<int32_t>& scratch);

// The fastest level that this processor runs.
Kernel Fastest();

// `scratch` holding `count` values, their first. In the baseline's file, so that no level's file
// instantiates the vector's own functions: those have external linkage, and the linker may keep a
// level's copy, with that level's instructions, for every caller in the program.
int32_t* SizedScratch(std::vector<int32_t>& scratch, size_t count);

}  // namespace avcore::planar_levels
