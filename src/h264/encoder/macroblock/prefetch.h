// A macroblock reads 32 short rows from each picture, more streams than a processor follows by
// itself. So every macroblock asks for its share of the rows of the next cache line.
#pragma once

#include <cstdint>

namespace h264 {

// `planes` point at the macroblock in column `mb_column`.
inline void PrefetchAhead(const uint8_t* const* planes, int luma_stride, int chroma_stride,
                          int mb_column) {
  constexpr int kAhead = 96;
  const uint8_t* luma = planes[0] + 4 * (mb_column & 3) * luma_stride + kAhead;
  for (int row = 0; row < 4; ++row) __builtin_prefetch(luma + row * luma_stride);
  const int chroma_offset = (mb_column & 7) * chroma_stride + kAhead;
  __builtin_prefetch(planes[1] + chroma_offset);
  __builtin_prefetch(planes[2] + chroma_offset);
}

}  // namespace h264
