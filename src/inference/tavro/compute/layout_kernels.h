// Conversions between the planar (NCHW), channel-last (NHWC) and channel-packed C4 layouts for
// 32-, 16- and 8-bit elements, and the strided moves around the matrix kernels. Callers split a
// conversion over threads by pixel or block ranges with the same plane strides. Reentrant.
//
// areaOffset = {source plane stride, destination plane stride} in pixels; a channel-last side has
// no plane stride and uses only the C4 side's entry. Conversions into C4 zero the spare lanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tavro {

template <typename T>
void packC4Planar(T* dst, const T* src, size_t area, size_t depth, const int32_t areaOffset[2]);
template <typename T>
void unpackC4Planar(T* dst, const T* src, size_t area, size_t depth, const int32_t areaOffset[2]);
template <typename T>
void packC4ChannelLast(T* dst, const T* src, size_t area, size_t depth,
                       const int32_t areaOffset[2]);
template <typename T>
void unpackC4ChannelLast(T* dst, const T* src, size_t area, size_t depth,
                         const int32_t areaOffset[2]);

// C4 to planar with both plane strides equal to areaOffset.
void unpackC4(float* dst, const float* src, size_t area, size_t depth, int32_t areaOffset);

// dims = {width, height, srcStride, dstStride}: dst[i * dstStride + j] = src[i + j * srcStride],
// bit for bit.
void transpose32Bit(int32_t* dst, const int32_t* src, const int32_t dims[4]);

}  // namespace Tavro
