/*
 * Cuts a square work image around a box out of a frame and tells where it lies.
 * aai_crop_square_around_box asks aai_crop_box_is_sane first, so that the integer conversions and
 * image sizes stay bounded. It then centres the square on whole pixels and copies it, padded where
 * it leaves the frame. A dropped box counts as success, so callers must test the crop for null.
 */
#include "inference/aai/detection/aai_square_crop.h"

#include <algorithm>
#include <cmath>

#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

namespace {

// Truncated toward zero, a half added, truncated again.
int32_t Corner(float v) {
  // 12.7 gives 12, but -3.7 gives -2, because -3 + 0.5 is cut toward zero again.
  return static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(v)) + 0.5f);
}

}  // namespace

extern "C" {

int32_t aai_crop_box_is_sane(const float box[4], int32_t width, int32_t height) {
  if (box == nullptr) return 0;
  const float limit = 4.0f * static_cast<float>(std::max(width, height));
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(box[i]) || std::fabs(box[i]) > limit) return 0;
  }
  // The corner test alone admits sides of twice the limit: in a 100 x 100 frame, -300 to 300
  // passes it, but the side of 600 exceeds 400.
  return box[2] - box[0] <= limit && box[3] - box[1] <= limit;
}

int32_t aai_crop_square_around_box(aai_matrix** crop, aai_point2i* origin, const float box[4],
                                   float scale, const aai_matrix* image) {
  if (crop == nullptr || origin == nullptr || box == nullptr || image == nullptr ||
      image->data == nullptr || !(scale > 0.0f) || scale > 4.0f ||
      (image->format != AAI_FORMAT_BGR && image->format != AAI_FORMAT_RGB &&
       image->format != AAI_FORMAT_I420)) {
    return AAI_RET_ERR_PARA;
  }
  *crop = nullptr;
  const int32_t W = image->cols;
  const int32_t H = image->rows;
  if (!aai_crop_box_is_sane(box, W, H)) return AAI_RET_OK;
  const int32_t x1 = Corner(box[0]);
  const int32_t y1 = Corner(box[1]);
  const int32_t x2 = Corner(box[2]);
  const int32_t y2 = Corner(box[3]);
  const int32_t w = x2 - x1 + 1;
  const int32_t h = y2 - y1 + 1;
  // Corners 100, 100, 199, 149 give w = 100 and h = 50, so scale 1.2 gives a side of 120, with ox
  // = 90 and oy = 65.
  const int32_t side =
      static_cast<int32_t>(std::max(scale * static_cast<float>(h), scale * static_cast<float>(w)));
  if (side < 1) return AAI_RET_OK;
  const int32_t cx = x1 + w / 2;
  const int32_t cy = y1 + h / 2;
  const int32_t ox = cx - side / 2;
  const int32_t oy = cy - side / 2;
  const int32_t rx = ox + side;
  const int32_t by = oy + side;
  // Only these copies are clamped; the origin keeps ox and oy, negative or not, so that adding it
  // maps crop points back to the frame.
  const int32_t oxc = std::max(ox, 0);
  const int32_t oyc = std::max(oy, 0);
  const int32_t pl = std::max(-ox, 0);
  const int32_t pt = std::max(-oy, 0);
  // Column rx is included while it lies in the frame: ox = 90 and rx = 210 give 121 columns, or
  // 120 when W is 210.
  const int32_t cw = std::min(W - 1, rx) - oxc + 1;
  const int32_t ch = std::min(H - 1, by) - oyc + 1;
  *origin = aai_point2i{ox, oy};
  int32_t status = AAI_RET_OK;
  aai_matrix* out = nullptr;
  if (ox >= 0 && oy >= 0 && rx <= W && by <= H) {
    out = aai_image_create(cw, ch, image->format);
    if (out == nullptr) return AAI_RET_ERR_MEMORY;
    status = aai_image_crop_clamped(out, image, aai_point{oxc, oyc}, aai_size{cw, ch});
  } else {
    const int32_t width = pl + std::max(rx - W, 0) + std::max(cw, 0);
    const int32_t height = pt + std::max(by - H, 0) + std::max(ch, 0);
    out = aai_image_create(width, height, image->format);
    if (out == nullptr) return AAI_RET_ERR_MEMORY;
    if (cw > 0 && ch > 0) {
      status = aai_image_copy_region(out, aai_point2i{pl, pt}, image, aai_point2i{oxc, oyc},
                                     aai_size2i{cw, ch});
    } else {
      // Nothing of the frame lies inside: a black square.
      const aai_matrix* m = out;
      std::fill(m->data, m->data + m->rows * m->stride, uint8_t{0});
      if (m->format == AAI_FORMAT_I420) {
        // Both chroma planes follow the luma plane in the image's one block.
        std::fill(m->u_data, m->data + m->rows * m->stride * 3 / 2, uint8_t{128});
      }
    }
  }
  if (status != AAI_RET_OK) {
    aai_matrix_release(&out);
    return status;
  }
  *crop = out;
  return AAI_RET_OK;
}

}  // extern "C"
