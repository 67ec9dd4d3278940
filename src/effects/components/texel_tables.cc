/*
 * Replaces colour bytes by table lookup, one texel at a time, and chooses once per process between
 * this loop and a vector one.
 */
#include "effects/components/texel_tables.h"

namespace bellis::texel_tables {

void MapBaseline(uint8_t* texels, size_t count, const Table& first, const Table& second,
                 const Table& third) {
  constexpr size_t kChannels = 4;
  for (uint8_t* const end = texels + count * kChannels; texels != end; texels += kChannels) {
    texels[0] = first[texels[0]];
    texels[1] = second[texels[1]];
    texels[2] = third[texels[2]];
  }
}

Kernel Fastest() {
#if NEXO_TEXEL_TABLES_VBMI
  // All three features must be present, since running an instruction that the processor lacks
  // would end the process.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    return &MapVbmi;
  }
#endif
  return &MapBaseline;
}

void Map(uint8_t* texels, size_t count, const Table& first, const Table& second,
         const Table& third) {
  static const Kernel kernel = Fastest();
  kernel(texels, count, first, second, third);
}

}  // namespace bellis::texel_tables
