#pragma once

namespace air {

// Separable Gaussian blur of a packed image of byte or, with `float_elements`, single-precision
// elements, `channels` of them a pixel, with reflect-101 borders. The destination has the
// source's size and channels and may be the source itself. The kernel has `kernel_size` taps
// (made odd) when that is positive, else a size derived from sigma (3 sigma each side for bytes,
// 4 for floats; -2 halves it). Returns 0; 256 for bad arguments, 257 when no work memory can be
// had, 258 when the derived size exceeds 255 taps, whatever `kernel_size` says. Keeps no state:
// the segmentation context calls it, and any thread may.
int gaussianBlur(const void* source, int width, int height, int source_row_length, int channels,
                 void* destination, float sigma, int destination_width, int destination_height,
                 int destination_row_length, int destination_channels, int float_elements,
                 int kernel_size);

}  // namespace air
