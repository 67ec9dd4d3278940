/*
 * Presents a frame's pixels as an RGB OpenCV matrix without copying them, so the input must
 * outlive the matrix; an unusable frame gives an empty one.
 */
#include "vision/analysis/rgb_frame.h"

#include "effects/base/log.h"
#include "effects/base/types.h"

namespace bellis::algorithm {

cv::Mat WrapRgbFrame(AlgInputData& input, int min_side) {
  const SSize size = input.GetSize();
  if (size.width < min_side || size.height < min_side || size.IsEmpty()) return {};
  input.EnsureRgb();
  const uint8_t format = input.GetPixelFormat();
  const uint8_t* data = input.GetData();
  const size_t packed = static_cast<size_t>(size.width) * 3;
  // A stride of 0 or less is taken as packed rows: 640 pixels make 1920 bytes.
  const size_t stride = input.GetStride() > 0 ? static_cast<size_t>(input.GetStride()) : packed;
  if (format != static_cast<uint8_t>(PixelFormat::kRgb8) || data == nullptr || stride < packed) {
    BELLIS_LOGW("invalid input data format: %d", format);
    return {};
  }
  // OpenCV takes the bytes as writable; the algorithms only read them.
  return cv::Mat(size.height, size.width, CV_8UC3, const_cast<uint8_t*>(data), stride);
}

}  // namespace bellis::algorithm
