// The image and box routines that the face, landmark and hand models run around their
// networks: before inference, dropping the alpha byte of a frame, copying a rectangle into a
// work image, padding a frame to the network's aspect ratio and turning an 8-bit three-channel
// image into the planar float32 input tensor; after the detectors' inference, their prior boxes,
// the decoding of regressed offsets against them, corner form and non-maximum suppression.
//
// The caller owns every buffer; an image or tensor returned here is the caller's, released with
// aai_matrix_destroy or aai_tensor_destroy. No state is kept between calls; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/tensor.h"
#include "inference/aai/toolkit/tracking.h"  // aai_scored_box: corners, then the score

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_point2i {
  int32_t x;
  int32_t y;
} aai_point2i;

typedef struct aai_size2i {
  int32_t width;
  int32_t height;
} aai_size2i;

// Packed rows of 4-byte pixels to packed rows of their first three bytes. 0 (nothing written for
// a width or height below 1); 1 for a null buffer.
int32_t aai_image_rgba_to_rgb(uint8_t* destination, const uint8_t* source, int32_t width,
                              int32_t height);

// Clears the destination (Y to 0 and chroma to 128 for planar YUV 4:2:0, else 0) and copies the
// size-sized rectangle of the source at source_origin to destination_origin. Row indices are
// clamped into their image; a negative x origin copies nothing. 0; 1 for null images, differing
// channel counts, only one of the two in planar YUV, a size below 1 or one that leaves either
// image; 4 for a channel count other than 1 or 3.
int32_t aai_image_copy_region(aai_matrix* destination, aai_point2i destination_origin,
                              const aai_matrix* source, aai_point2i source_origin, aai_size2i size);

// A new image of the source's colour format (0, 1 or 5) with black borders added so that its
// height / width is `ratio`, the source centred (an odd extra row goes to the bottom, an odd
// extra column to the right); the four border sizes are written out. Null for null arguments, a
// ratio that is not positive, a side outside 1..4096, another format or no memory.
aai_matrix* aai_image_pad_to_aspect(int32_t* top, int32_t* bottom, int32_t* left, int32_t* right,
                                    const aai_matrix* image, float ratio);

// Writes the source into the destination at (left, top) and the fill pixel (channels bytes)
// everywhere else. Leaves the destination untouched for null buffers, sizes or strides that do
// not hold the rectangle, or when its fill row cannot be allocated.
void aai_image_copy_padded(const uint8_t* source, int32_t source_stride, aai_size2i source_size,
                           uint8_t* destination, int32_t destination_stride,
                           aai_size2i destination_size, int32_t top, int32_t left, int32_t channels,
                           const uint8_t* fill);

// Three-channel 8-bit image to the planar float32 tensor (plane c, row y, column x at
// (c x H + y) x W + x): "unit" maps a byte b to b / 255 (to seven places), "signed" to
// (b - 127.5) / 128; the swap variants put the third byte in plane 0. A tensor that is not
// float32 or holds fewer than 3 x H x W values, or an image that is not three 8-bit channels,
// leaves the tensor untouched.
void aai_image_to_planar_unit(aai_tensor* destination, const aai_matrix* image);
void aai_image_to_planar_unit_swap_rb(aai_tensor* destination, const aai_matrix* image);
void aai_image_to_planar_signed(aai_tensor* destination, const aai_matrix* image);
void aai_image_to_planar_signed_swap_rb(aai_tensor* destination, const aai_matrix* image);

// The (4, N) float32 tensor of prior boxes (cx, cy, w, h, normalised and clamped to [0, 1]) of a
// detector whose input is b x a pixels in landscape (a the height); `rotated` lays the grids out
// for the portrait input. Null when the tensor cannot be created.
aai_tensor* aai_create_prior_boxes(int32_t a, int32_t b, int32_t rotated);

// Decodes `count` regressions (dx, dy, dw, dh) against their priors (cx, cy, w, h) into boxes
// (cx, cy, w, h). Output and regression may be one array.
void aai_decode_prior_boxes(float* output, const float* regression, const float* priors,
                            int32_t count, float center_variance, float size_variance);

// (cx, cy, w, h) to (x1, y1, x2, y2), in place.
void aai_boxes_center_to_corner(float* boxes, int32_t count);

// Greedy suppression in descending score order: a box survives while its IoU with every kept
// box is at most `threshold`. Returns the number of boxes written to `output` (room for `count`);
// 0 also when the work memory cannot be had.
int32_t aai_nms_boxes(aai_scored_box* output, const aai_scored_box* input, int32_t count,
                      float threshold);

#ifdef __cplusplus
}  // extern "C"
#endif
