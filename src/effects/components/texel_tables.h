// Maps the red, green and blue bytes of four-byte texels through a table each, alpha as it is, at
// each vector level that the build has: the baseline in texel_tables.cc, AVX-512 with byte
// permutes in texel_tables_vbmi.cc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bellis::texel_tables {

using Table = std::array<uint8_t, 256>;
// Maps `count` texels from `texels`: the first byte of each by `first`, the second by `second`,
// the third by `third`; the fourth and every byte past the last texel stay as they are.
using Kernel = void (*)(uint8_t* texels, size_t count, const Table& first, const Table& second,
                        const Table& third);

void MapBaseline(uint8_t* texels, size_t count, const Table& first, const Table& second,
                 const Table& third);
// Only where the processor has AVX-512 with its byte and byte-permute instructions.
void MapVbmi(uint8_t* texels, size_t count, const Table& first, const Table& second,
             const Table& third);

// The fastest level that this processor runs.
Kernel Fastest();

// Maps by the fastest level.
void Map(uint8_t* texels, size_t count, const Table& first, const Table& second,
         const Table& third);

}  // namespace bellis::texel_tables
