#pragma once

#include <array>
#include <cstdint>

namespace avcore {

// Pixel layouts of the pictures that plugins exchange. Packed formats are named by the order of
// their bytes in memory.
enum class ImageFormat : int32_t {
  kNone = -1,
  kBgr = 0,
  kRgb = 1,
  kArgb = 2,
  kBgra = 3,  // The layout of a 32-bit pixel buffer.
  kRgba = 4,  // What OpenGL reads back.
  kI420 = 5,
  kYv12 = 6,
  kNv21 = 7,
  kNv12 = 8,
  kJ420 = 9,     // Laid out as kI420, full range.
  kJ420sp = 10,  // Laid out as kNv21, full range.
  kI444 = 11,
  kJ444 = 12,      // Laid out as kI444.
  kPacked32 = 13,  // Unknown to the format converter.
  kTexture2d = 14,
  kTextureOes = 15,
};

constexpr bool IsTextureFormat(ImageFormat format) {
  return format == ImageFormat::kTexture2d || format == ImageFormat::kTextureOes;
}

inline constexpr int kMaxPlanes = 4;
using PlaneStrides = std::array<int, kMaxPlanes>;
using PlaneSizes = std::array<int, kMaxPlanes>;

// The size of each plane relative to the picture. A packed format counts one "plane" for each
// byte of a pixel, so its producers set only the first stride.
struct PlaneLayout {
  int plane_count = 0;
  std::array<float, kMaxPlanes> width_factors = {};
  std::array<float, kMaxPlanes> height_factors = {};
};

// Has no planes for textures and unknown formats.
PlaneLayout GetPlaneLayout(ImageFormat format);

// Bytes in each plane. Half of an odd height is not rounded up to a whole row.
PlaneSizes ComputePlaneSizes(ImageFormat format, const PlaneStrides& strides, int height);

}  // namespace avcore
