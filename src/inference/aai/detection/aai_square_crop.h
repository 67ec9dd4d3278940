// The square work image that the face landmark and hand keypoint networks run on: a square
// around a detected box, `scale` times its larger side, cut out of the frame; where the square
// leaves the frame the work image is black (planar YUV: luma 0, chroma 128). A point found in the
// work image at (x, y) lies in the frame at (x + origin.x, y + origin.y).
//
// Boxes come from network output and may be huge or not numbers: a box with a corner that is not
// finite, or a side or corner beyond four times the frame's larger side, is dropped rather than
// cut out. No state; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Cuts the square around the corners x1, y1, x2, y2 (frame pixels) out of `image` (colour
// format 0, 1 or 5) into a new image of the same format, stored in *crop (the caller releases it
// with aai_matrix_destroy), with its frame position in *origin. 0; 0 with *crop null for a
// dropped box; 1 for bad arguments; 2 when the image cannot be had; the copy's status.
int32_t aai_crop_square_around_box(aai_matrix** crop, aai_point2i* origin, const float box[4],
                                   float scale, const aai_matrix* image);

// Whether a box may be cut out of a frame of this size (see above).
int32_t aai_crop_box_is_sane(const float box[4], int32_t width, int32_t height);

#ifdef __cplusplus
}  // extern "C"
#endif
