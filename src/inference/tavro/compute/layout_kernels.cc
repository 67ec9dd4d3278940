/*
 * Moves elements between layouts without changing their values, so the same template bodies serve
 * every element width. In C4, channel c of pixel x lies at (c / 4) * plane * 4 + 4 * x + c % 4,
 * and the four templates differ only in how the other side is indexed. They keep no state and
 * allocate nothing; the caller provides both buffers, which must not overlap.
 */
#include "inference/tavro/compute/layout_kernels.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

template <typename T>
void packC4Planar(T* dst, const T* src, size_t area, size_t depth, const int32_t areaOffset[2]) {
  // Strides are separate from area, so a call may convert just a slice of each plane: area bounds
  // the loops, while the strides locate the planes.
  const size_t srcPlane = areaOffset[0], dstPlane = areaOffset[1];
  const size_t blocks = depth / 4, rest = depth % 4;
  for (size_t z = 0; z < blocks; ++z) {
    const T* c0 = src + 4 * z * srcPlane;
    T* out = dst + z * dstPlane * 4;
    for (size_t x = 0; x < area; ++x) {
      for (size_t j = 0; j < 4; ++j) out[4 * x + j] = c0[j * srcPlane + x];
    }
  }
  if (rest == 0) return;
  const T* c0 = src + 4 * blocks * srcPlane;
  T* out = dst + blocks * dstPlane * 4;
  for (size_t x = 0; x < area; ++x) {
    // The test on j comes before the read, so planes past depth are never touched. With depth 6,
    // the second block takes planes 4 and 5 and zeros lanes 2 and 3.
    for (size_t j = 0; j < 4; ++j) out[4 * x + j] = j < rest ? c0[j * srcPlane + x] : T(0);
  }
}

template <typename T>
void unpackC4Planar(T* dst, const T* src, size_t area, size_t depth, const int32_t areaOffset[2]) {
  const size_t srcPlane = areaOffset[0], dstPlane = areaOffset[1];
  for (size_t z = 0; z * 4 < depth; ++z) {
    // With depth 6 the blocks give 4 and then 2 lanes; padding lanes have no destination plane and
    // are dropped.
    const size_t lanes = std::min<size_t>(4, depth - 4 * z);
    const T* in = src + z * srcPlane * 4;
    for (size_t j = 0; j < lanes; ++j) {
      T* out = dst + (4 * z + j) * dstPlane;
      for (size_t x = 0; x < area; ++x) out[x] = in[4 * x + j];
    }
  }
}

template <typename T>
void packC4ChannelLast(T* dst, const T* src, size_t area, size_t depth,
                       const int32_t areaOffset[2]) {
  const size_t dstPlane = areaOffset[1];
  if (depth == 4) {  // one plane: the layouts coincide
    // A single block starts at offset 0, so the plane stride plays no part. The area test keeps
    // memcpy from being called for an empty range, whose pointers may be null.
    if (area > 0) std::memcpy(dst, src, area * 4 * sizeof(T));
    return;
  }
  const size_t blocks = depth / 4, rest = depth % 4;
  for (size_t x = 0; x < area; ++x) {
    const T* in = src + x * depth;
    for (size_t z = 0; z < blocks; ++z) {
      std::copy_n(in + 4 * z, 4, dst + z * dstPlane * 4 + 4 * x);
    }
    if (rest != 0) {
      T* out = dst + blocks * dstPlane * 4 + 4 * x;
      std::fill_n(out, 4, T(0));
      std::copy_n(in + 4 * blocks, rest, out);
    }
  }
}

template <typename T>
void unpackC4ChannelLast(T* dst, const T* src, size_t area, size_t depth,
                         const int32_t areaOffset[2]) {
  const size_t srcPlane = areaOffset[0];
  const size_t blocks = depth / 4, rest = depth % 4;
  // Whole blocks are copies of a size known here, so that each is one move and not a call.
  for (size_t x = 0; x < area; ++x) {
    T* out = dst + x * depth;
    const T* in = src + 4 * x;
    for (size_t z = 0; z < blocks; ++z)
      std::memcpy(out + 4 * z, in + 4 * z * srcPlane, 4 * sizeof(T));
    // Copying four lanes here would spill into the next pixel, or past the buffer after the last
    // one.
    if (rest != 0) std::memcpy(out + 4 * blocks, in + 4 * blocks * srcPlane, rest * sizeof(T));
  }
}

// The template bodies are visible only here, so other sources can link just the element types
// instantiated below.
#define TAVRO_LAYOUT_FAMILY(T)                                                        \
  template void packC4Planar<T>(T*, const T*, size_t, size_t, const int32_t[2]);      \
  template void unpackC4Planar<T>(T*, const T*, size_t, size_t, const int32_t[2]);    \
  template void packC4ChannelLast<T>(T*, const T*, size_t, size_t, const int32_t[2]); \
  template void unpackC4ChannelLast<T>(T*, const T*, size_t, size_t, const int32_t[2]);
TAVRO_LAYOUT_FAMILY(float)
TAVRO_LAYOUT_FAMILY(int16_t)
TAVRO_LAYOUT_FAMILY(int8_t)
#undef TAVRO_LAYOUT_FAMILY

void unpackC4(float* dst, const float* src, size_t area, size_t depth, int32_t areaOffset) {
  const int32_t offsets[2] = {areaOffset, areaOffset};
  unpackC4Planar<float>(dst, src, area, depth, offsets);
}

void transpose32Bit(int32_t* dst, const int32_t* src, const int32_t dims[4]) {
  const int32_t width = dims[0], height = dims[1], srcStride = dims[2], dstStride = dims[3];
  for (int32_t i = 0; i < height; ++i) {
    for (int32_t j = 0; j < width; ++j) {
      // Indices widen before multiplying, so large matrices don't overflow 32 bits. With strides 8
      // and 4, i = 1 and j = 2 copy src[17] to dst[6].
      dst[static_cast<ptrdiff_t>(i) * dstStride + j] =
          src[i + static_cast<ptrdiff_t>(j) * srcStride];
    }
  }
}

}  // namespace Tavro
