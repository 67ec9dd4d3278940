#include "media/image_format.h"

namespace avcore {

PlaneLayout GetPlaneLayout(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBgr:
    case ImageFormat::kRgb:
    case ImageFormat::kI444:
    case ImageFormat::kJ444:
      return {3, {1, 1, 1}, {1, 1, 1}};
    case ImageFormat::kArgb:
    case ImageFormat::kBgra:
    case ImageFormat::kRgba:
    case ImageFormat::kPacked32:
      return {4, {1, 1, 1, 1}, {1, 1, 1, 1}};
    case ImageFormat::kI420:
    case ImageFormat::kYv12:
    case ImageFormat::kJ420:
      return {3, {1, 0.5f, 0.5f}, {1, 0.5f, 0.5f}};
    case ImageFormat::kNv21:
    case ImageFormat::kNv12:
    case ImageFormat::kJ420sp:
      return {2, {1, 1}, {1, 0.5f}};
    default:
      return {};
  }
}

PlaneSizes ComputePlaneSizes(ImageFormat format, const PlaneStrides& strides, int height) {
  const PlaneLayout layout = GetPlaneLayout(format);
  PlaneSizes sizes = {};
  for (int plane = 0; plane < layout.plane_count; ++plane) {
    const float rows = layout.height_factors[plane] * static_cast<float>(height);
    sizes[plane] = static_cast<int>(static_cast<float>(strides[plane]) * rows);
  }
  return sizes;
}

}  // namespace avcore
