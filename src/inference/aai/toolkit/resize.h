// Cropping with border replication and resizing of 8-bit images (bilinear with 11-bit weights,
// nearest neighbour, and an exact 2:1 mean), on image headers. The raw-buffer resizers are in
// the public header nexo/effects/aai_toolkit.h. A zero result means the destination is
// completely written and keeps its size, format and stride. Any thread, on distinct images.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_point {
  int32_t x, y;
} aai_point;

typedef struct aai_size {
  int32_t width, height;
} aai_size;

enum { AAI_RESIZE_NEAREST = 0, AAI_RESIZE_BILINEAR = 1 };

// Copies the rectangle at `origin` of the source into the destination, which has the
// rectangle's size; pixels outside the source repeat its border. One- and three-channel 8-bit
// images and planar 4:2:0 (format 5, both images). 0; 1 on bad arguments (not reported); 4 for
// another channel count.
int aai_image_crop_clamped(aai_matrix* destination, const aai_matrix* source, aai_point origin,
                           aai_size size);

// Resizes the source into the destination's size; formats 0, 1, 2, 5, 8 and 11, the same on both
// sides. 0; 1 on bad images; 2 on allocation failure; 4 for an unsupported mode.
int aai_image_resize(aai_matrix* destination, const aai_matrix* source, int mode);

// Nearest neighbour without half-pixel offset: one byte per pixel for one channel, three
// otherwise. 0; 1 on bad arguments; 2 when the column table cannot be allocated.
int aai_resize_nearest(uint8_t* dst, int32_t dst_width, int32_t dst_height, int32_t dst_stride,
                       const uint8_t* src, int32_t src_width, int32_t src_height,
                       int32_t src_stride, int32_t channels);

#ifdef __cplusplus
}  // extern "C"
#endif
