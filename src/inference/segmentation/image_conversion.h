#pragma once

#include <cstdint>
#include <vector>

// Small functions on packed 8-bit images (rows without gaps, `channels` interleaved bytes a
// pixel) that the segmentation and body-pose runtimes use to turn a frame upright, scale it into
// a network input and sample it down to coarse grids, and one that turns a camera's YUV frame
// upright for the finders that read its planes in place. Sizes are trusted beyond the checks each
// function names; none keeps state, so all may run on any thread.
namespace air {

// A YUV frame's planes: I420 (0 luma, 1 U, 2 V) or NV12 (0 luma, 1 the interleaved U and V
// pairs; 2 unused). Chroma planes are half of each side, rounded up. Strides in bytes.
struct YuvImage {
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
  bool nv12 = false;
};

// Turns a YUV frame clockwise by 0, 90, 180 or 270 degrees into I420 planes without row gaps, held
// in `destination` (resized to fit): the turned luma, then U, then V. `turned` views them. 257 for
// a null plane, 256 for a side below 1 or any other rotation; then nothing is written.
int rotateYuvToI420(const YuvImage& source, int rotation, std::vector<uint8_t>& destination,
                    YuvImage* turned);

// Rotates clockwise by 0, 90, 180 or 270 degrees into `destination`, which holds the whole
// image, and stores the rotated size. Any other rotation writes nothing and returns 0. 257 for a
// null image, 256 for a side or channel count below 1.
int rotatePixels(const uint8_t* source, int width, int height, int channels, int rotation,
                 uint8_t* destination, int* out_width, int* out_height);

// Corner-aligned bilinear resizing in single precision. The source is at least 2 x 2. With
// `reverse_channels`, channel c of a pixel is stored at channels - 1 - c.
void resizeBilinearToFloat(const uint8_t* source, float* destination, int source_width,
                           int source_height, int destination_width, int destination_height,
                           int channels, int reverse_channels);
// The same, each value truncated to a byte.
void resizeBilinearBytes(const uint8_t* source, uint8_t* destination, int source_width,
                         int source_height, int destination_width, int destination_height,
                         int channels, int reverse_channels);

// Corner-aligned nearest-neighbour sampling to grey (0.299 R + 0.587 G + 0.114 B, truncated).
// The source has 3 x `destination_step` channels; destination pixels lie `destination_step`
// bytes apart. 257 for a null image, 256 for other channel counts or a side below 1.
int sampleGrayNearest(const uint8_t* source, int source_width, int source_height,
                      int source_channels, uint8_t* destination, int destination_width,
                      int destination_height, int destination_step);

// Corner-aligned nearest-neighbour sampling of every channel; the channel counts are equal.
int sampleNearest(const uint8_t* source, int source_width, int source_height, int source_channels,
                  uint8_t* destination, int destination_width, int destination_height,
                  int destination_channels);

}  // namespace air
