/*
 * Cuts a square around a hand box out of a frame, with black wherever the square leaves it.
 * CroppableBox has to accept a box before CropHand sees it, because the corner conversion and the
 * image size both rely on finite, bounded values. CropHand takes a clamped crop when the square
 * lies inside the frame, and otherwise copies the visible part into a padded image.
 */
#include "inference/aai/hand/hand_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

namespace aai_hand {
namespace {

constexpr float kCropReach = 4.0f;  // frame sides a box may reach from the origin
constexpr uint8_t kChromaBlack = 128;

// Black: zero, or luma 0 and chroma 128 for planar YUV.
void Clear(aai_matrix* image) {
  std::memset(image->data, 0, image->stride * static_cast<uint64_t>(image->rows));
  if (image->format == AAI_FORMAT_I420) {
    const uint64_t chroma_rows = static_cast<uint64_t>((image->rows + 1) / 2);
    if (image->u_data != nullptr) std::memset(image->u_data, kChromaBlack, image->u_stride * chroma_rows);
    if (image->v_data != nullptr) std::memset(image->v_data, kChromaBlack, image->v_stride * chroma_rows);
  }
}

// Drops the fraction of a nonnegative corner: 3.7 becomes 3, then 3.5, then 3 again. A float
// outside the int32 range has no defined conversion.
int32_t Truncated(float v) { return static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(v)) + 0.5f); }

}  // namespace

bool CroppableBox(const aai_hand_box& box, int32_t width, int32_t height) {
  const float reach = kCropReach * static_cast<float>(std::max(width, height));
  for (float v : {box.x1, box.y1, box.x2, box.y2}) {
    if (!std::isfinite(v) || std::fabs(v) > reach) return false;
  }
  return true;
}

int32_t CropHand(aai_matrix** crop, int32_t* left, int32_t* top, const aai_matrix* frame,
                 const aai_hand_box& box) {
  const int32_t x1 = Truncated(box.x1), y1 = Truncated(box.y1);
  const int32_t x2 = Truncated(box.x2), y2 = Truncated(box.y2);
  const int32_t w = x2 - x1 + 1;
  const int32_t h = y2 - y1 + 1;
  // Corners are inclusive: x 100 to 199 and y 100 to 149 give w 100, h 50 and side 200, so *left
  // is 50 and *top is 25.
  const int32_t side = static_cast<int32_t>(std::max(2.0f * h, 2.0f * w));
  *left = x1 + w / 2 - side / 2;
  *top = y1 + h / 2 - side / 2;
  const int32_t right = *left + side;
  const int32_t bottom = *top + side;
  const int32_t width = frame->cols;
  const int32_t height = frame->rows;
  if (*left >= 0 && *top >= 0 && right <= width - 1 && bottom <= height - 1) {
    *crop = aai_image_create(side + 1, side + 1, frame->format);
    if (*crop == nullptr) return AAI_RET_ERR_MEMORY;
    return aai_image_crop_clamped(*crop, frame, aai_point{*left, *top},
                                  aai_size{side + 1, side + 1});
  }
  // With *left at -20 and side 200 in a wide frame, pad_left is 20 and copy_w is 181, columns 0 to
  // 180.
  const int32_t pad_left = *left <= 0 ? -*left : 0;
  const int32_t pad_top = *top <= 0 ? -*top : 0;
  const int32_t pad_right = std::max(right - width, 0);
  const int32_t pad_bottom = std::max(bottom - height, 0);
  const int32_t copy_x = std::max(*left, 0), copy_y = std::max(*top, 0);
  const int32_t copy_w = std::max(std::min(right, width - 1) - copy_x + 1, 0);
  const int32_t copy_h = std::max(std::min(bottom, height - 1) - copy_y + 1, 0);
  const int32_t crop_w = std::max(pad_left + copy_w + pad_right, 1);
  const int32_t crop_h = std::max(pad_top + copy_h + pad_bottom, 1);
  *crop = aai_image_create(crop_w, crop_h, frame->format);
  if (*crop == nullptr) return AAI_RET_ERR_MEMORY;
  // The square misses the frame, and the region copy rejects an empty size.
  if (copy_w <= 0 || copy_h <= 0) {
    Clear(*crop);
    return AAI_RET_OK;
  }
  // The region copy blackens the whole crop first, so the padding needs no fill here. On an error
  // code the new image is still in *crop.
  return aai_image_copy_region(*crop, aai_point2i{pad_left, pad_top}, frame,
                               aai_point2i{copy_x, copy_y}, aai_size2i{copy_w, copy_h});
}

}  // namespace aai_hand
