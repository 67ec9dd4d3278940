/*
 * Brings a picture to an exact even size as upright I420. Whatever comes in is first converted to
 * I420, then cropped about its middle and scaled in one pass. An upright picture is scaled
 * straight into the result, while one with a rotation goes through the reused buffer `scaled_` and
 * is turned last.
 */
#include "video/common/picture_fitter.h"

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>

namespace avcore {
namespace {

// Scales the largest middle part of `source` that has the shape of `width` by `height` into planes
// that lie one behind the other at `y`.
void CropAndScale(const avbase::VideoFrame& source, uint8_t* y, int width, int height) {
  // One of the two keeps the source's size. For 1920x1080 into 720x1280 the width becomes 1080 *
  // 720 / 1280 = 607, made even as 606, and the height of 3413 is clamped to 1080.
  const int crop_width = std::clamp(source.height() * width / height, 2, source.width()) & ~1;
  const int crop_height = std::clamp(source.width() * height / width, 2, source.height()) & ~1;
  // In chroma samples.
  const int left = (source.width() - crop_width) / 4;
  // Doubled for luma, these offsets are even, so luma and chroma start at the same spot.
  const int top = (source.height() - crop_height) / 4;

  const auto& strides = source.strides();
  uint8_t* const u = y + width * height;
  libyuv::I420Scale(source.DataY() + 2 * (top * strides[0] + left), strides[0],
                    source.DataU() + top * strides[1] + left, strides[1],
                    source.DataV() + top * strides[2] + left, strides[2], crop_width, crop_height,
                    y, width, u, width / 2, u + width * height / 4, width / 2, width, height,
                    libyuv::kFilterBox);
}

}  // namespace

std::shared_ptr<wend::VideoFrame> PictureFitter::Fit(const wend::VideoFrame& frame, int width,
                                                     int height) {
  const auto source = converter_.Convert(frame);
  if (!source || width < 2 || height < 2 || (width | height) % 2 != 0) return nullptr;
  auto fitted = std::make_shared<wend::VideoFrame>(
      width, height, PlaneStrides{width, width / 2, width / 2}, ImageFormat::kI420, frame.pts());
  if (frame.rotation() == 0) {
    CropAndScale(*source, fitted->data(), width, height);
    return fitted;
  }

  // A quarter turn swaps the sides: for 720x1280 the picture is scaled to 1280x720 first.
  const bool lies_across = frame.rotation() % 180 != 0;
  const int across = lies_across ? height : width;
  const int down = lies_across ? width : height;
  const int luma_bytes = width * height;
  scaled_.resize(luma_bytes * 3 / 2);
  CropAndScale(*source, scaled_.data(), across, down);
  const int result = libyuv::I420Rotate(
      scaled_.data(), across, &scaled_[luma_bytes], across / 2, &scaled_[luma_bytes * 5 / 4],
      across / 2, fitted->plane(0), width, fitted->plane(1), width / 2, fitted->plane(2), width / 2,
      across, down, static_cast<libyuv::RotationMode>(frame.rotation()));
  // libyuv refuses angles other than 0, 90, 180 and 270, which gives null here.
  return result == 0 ? fitted : nullptr;
}

}  // namespace avcore
