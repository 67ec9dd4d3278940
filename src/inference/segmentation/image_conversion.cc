/*
 * Rotates, resizes and samples images for the segmentation runtime, with all pixels packed and
 * rows without padding except in the YUV source, which has strides. The resizers and samplers are
 * corner-aligned: the first and last destination positions fall on the first and last source
 * positions, apart from destinations one pixel wide or high. Exported functions are thin wrappers
 * that check or forward arguments to shared templates, which take the output type or the per-pixel
 * write as a parameter. Nothing is kept between calls, and callers provide destinations that are
 * large enough.
 */
#include "inference/segmentation/image_conversion.h"

#include <libyuv/rotate.h>

#include <cstring>
#include <vector>

#include "inference/segmentation/axis_table.h"
#include "inference/segmentation/results.h"

namespace air {
namespace {

// Copies pixel `from` of the source to pixel `to` of the destination.
inline void CopyPixel(const uint8_t* source, size_t from, uint8_t* destination, size_t to,
                      int channels) {
  // Positions count pixels, not bytes: with 3 channels, pixel 5 starts at byte 15.
  std::memcpy(destination + to * channels, source + from * channels, channels);
}

// Both source sides must be at least 2, because a 2 x 2 neighbourhood is read even where a
// fraction is 0, and the last table entry has index size - 2. Going from 4 columns to 3, the scale
// is 1.5: column 0 reads source 0, column 1 mixes sources 1 and 2 equally, and column 2 takes
// source 3 as index 2 with fraction 1.
template <typename Out>
void ResizeBilinear(const uint8_t* source, Out* destination, int source_width, int source_height,
                    int destination_width, int destination_height, int channels,
                    bool reverse_channels) {
  // Also keeps a negative size from reaching the vectors below, where it would turn into a huge
  // unsigned length.
  if (destination_width < 1 || destination_height < 1 || channels < 1) return;
  std::vector<AxisSample> columns(destination_width);
  std::vector<AxisSample> rows(destination_height);
  BuildAlignedAxis(source_width, columns);
  BuildAlignedAxis(source_height, rows);
  const size_t source_row = static_cast<size_t>(source_width) * channels;
  Out* out = destination;
  for (const AxisSample& row : rows) {
    const uint8_t* upper = source + row.index * source_row;
    const uint8_t* lower = upper + source_row;
    for (const AxisSample& column : columns) {
      const size_t left = static_cast<size_t>(column.index) * channels;
      const size_t right = left + channels;
      for (int c = 0; c < channels; ++c) {
        const float value = Interpolate(upper[left + c], upper[right + c], lower[left + c],
                                        lower[right + c], column.fraction, row.fraction);
        // For bytes the cast truncates, so 127.9 is stored as 127; for floats the value stays on
        // the 0 to 255 scale. Reversing swaps the first and last of three channels and leaves the
        // middle one.
        out[reverse_channels ? channels - 1 - c : c] = static_cast<Out>(value);
      }
      out += channels;
    }
  }
}

// The nearest source position of destination position i, corner-aligned.
inline int NearestIndex(int i, float scale) {
  // Adding 0.5 before truncating rounds halves up. From 4 positions to 3 the scale is 1.5, so i =
  // 1 gives 1.5 + 0.5 and picks source 2.
  return static_cast<int>(scale * static_cast<float>(i) + 0.5f);
}

// The column map: the last column's rule wins over the first's, so a destination one column
// wide samples the last source column.
std::vector<int> NearestColumns(int source_width, int destination_width) {
  // The width must be at least 1, since both end entries are written without a test; the exported
  // samplers refuse smaller sides beforehand.
  std::vector<int> map(destination_width);
  const float scale = destination_width > 1 ? static_cast<float>(source_width - 1) /
                                                  static_cast<float>(destination_width - 1)
                                            : 0.0f;
  for (int j = 0; j < destination_width; ++j) map[j] = NearestIndex(j, scale);
  map[0] = 0;
  map[destination_width - 1] = source_width - 1;
  return map;
}

// The row map, computed per row: the first row's rule wins, so one row high samples row 0.
inline int NearestRow(int j, int source_height, int destination_height) {
  // Tested first so that a destination one row high returns here and never reaches the division by
  // destination_height - 1, which would be 0.
  if (j == 0) return 0;
  if (j == destination_height - 1) return source_height - 1;
  const float scale =
      static_cast<float>(source_height - 1) / static_cast<float>(destination_height - 1);
  return NearestIndex(j, scale);
}

// Calls write(source pixel, destination pixel) for every destination pixel, both as pixel counts
// from the start of their image.
template <typename WritePixel>
int SampleNearest(int source_width, int source_height, int destination_width,
                  int destination_height, WritePixel write) {
  // The column map is the same for all rows, so it is built once.
  const std::vector<int> columns = NearestColumns(source_width, destination_width);
  for (int y = 0; y < destination_height; ++y) {
    const size_t row = static_cast<size_t>(NearestRow(y, source_height, destination_height));
    for (int x = 0; x < destination_width; ++x) {
      write(row * source_width + columns[x], static_cast<size_t>(y) * destination_width + x);
    }
  }
  return kImageOk;
}

bool BadSides(int width, int height) { return width < 1 || height < 1; }

}  // namespace

// Turns clockwise. The destination needs width x height x channels bytes and must not overlap the
// source, which is still being read while it is written. The early error returns leave the output
// sizes untouched.
int rotatePixels(const uint8_t* source, int width, int height, int channels, int rotation,
                 uint8_t* destination, int* out_width, int* out_height) {
  if (source == nullptr || destination == nullptr) return kImageNoImage;
  if (BadSides(width, height) || channels < 1) return kImageBadArguments;
  const size_t w = width;
  const size_t h = height;
  switch (rotation) {
    case 0:
      std::memcpy(destination, source, w * h * channels);
      *out_width = width;
      *out_height = height;
      return kImageOk;
    case 90:  // destination (x, y) = source (y, height - 1 - x); the result is height wide
      // The loops run over the destination, which has w rows of h pixels. With a 3 x 2 source,
      // destination pixel 0 comes from (2 - 1 - 0) x 3 + 0 = 3, the bottom left corner.
      for (size_t y = 0; y < w; ++y)
        for (size_t x = 0; x < h; ++x)
          CopyPixel(source, (h - 1 - x) * w + y, destination, y * h + x, channels);
      *out_width = height;
      *out_height = width;
      return kImageOk;
    case 180:
      // Both axes are mirrored: in a 3 x 2 image pixel 0 comes from pixel 5, the last one.
      for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
          CopyPixel(source, (h - 1 - y) * w + (w - 1 - x), destination, y * w + x, channels);
      *out_width = width;
      *out_height = height;
      return kImageOk;
    case 270:  // destination (x, y) = source (width - 1 - y, x)
      // With a 3 x 2 source, destination pixel 0 comes from 0 x 3 + (3 - 1 - 0) = 2, the top right
      // corner.
      for (size_t y = 0; y < w; ++y)
        for (size_t x = 0; x < h; ++x)
          CopyPixel(source, x * w + (w - 1 - y), destination, y * h + x, channels);
      *out_width = height;
      *out_height = width;
      return kImageOk;
    default:
      return kImageOk;
  }
}

// Brings NV12 or three-plane input into one packed I420 buffer. `turned` receives pointers into
// `destination` and owns nothing, so it is valid until that vector is resized or destroyed.
int rotateYuvToI420(const YuvImage& source, int rotation, std::vector<uint8_t>& destination,
                    YuvImage* turned) {
  // NV12 interleaves U and V in its second plane, so a third plane is required for planar input
  // alone.
  if (source.planes[0] == nullptr || source.planes[1] == nullptr ||
      (!source.nv12 && source.planes[2] == nullptr) || turned == nullptr) {
    return kImageNoImage;
  }
  if (BadSides(source.width, source.height)) return kImageBadArguments;
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    return kImageBadArguments;
  }
  constexpr libyuv::RotationMode kModes[] = {libyuv::kRotate0, libyuv::kRotate90,
                                             libyuv::kRotate180, libyuv::kRotate270};
  // The check above guarantees a multiple of 90 from 0 to 270, so the index is 0 to 3.
  const libyuv::RotationMode mode = kModes[rotation / 90];
  // libyuv turns clockwise, as rotatePixels does.
  const bool sideways = rotation == 90 || rotation == 270;
  const int w = sideways ? source.height : source.width;
  const int h = sideways ? source.width : source.height;
  // Chroma sides round up so that odd sizes keep their last column and row. A 5 x 3 source turned
  // by 90 gives w = 3, h = 5, cw = 2 and ch = 3, so 15 + 2 x 6 = 27 bytes.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  destination.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  // The plane pointers are taken after the resize, which may move the buffer.
  uint8_t* y = destination.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  if (source.nv12) {
    libyuv::NV12ToI420Rotate(source.planes[0], source.strides[0], source.planes[1],
                             source.strides[1], y, w, u, cw, v, cw, source.width, source.height,
                             mode);
  } else {
    libyuv::I420Rotate(source.planes[0], source.strides[0], source.planes[1], source.strides[1],
                       source.planes[2], source.strides[2], y, w, u, cw, v, cw, source.width,
                       source.height, mode);
  }
  *turned = YuvImage{{y, u, v}, {w, cw, cw}, w, h, false};
  return kImageOk;
}

// Arguments are passed on without null or source size checks. FeedFrame meets the need for two
// source rows and columns by refusing smaller frames.
void resizeBilinearToFloat(const uint8_t* source, float* destination, int source_width,
                           int source_height, int destination_width, int destination_height,
                           int channels, int reverse_channels) {
  ResizeBilinear(source, destination, source_width, source_height, destination_width,
                 destination_height, channels, reverse_channels != 0);
}

void resizeBilinearBytes(const uint8_t* source, uint8_t* destination, int source_width,
                         int source_height, int destination_width, int destination_height,
                         int channels, int reverse_channels) {
  ResizeBilinear(source, destination, source_width, source_height, destination_width,
                 destination_height, channels, reverse_channels != 0);
}

// Writes one grey byte every `destination_step` bytes and leaves the bytes between untouched. The
// source pixel must have three times that many channels, of which the first three are read;
// Schedule uses a step of 1 with 3-byte pixels.
int sampleGrayNearest(const uint8_t* source, int source_width, int source_height,
                      int source_channels, uint8_t* destination, int destination_width,
                      int destination_height, int destination_step) {
  if (source == nullptr || destination == nullptr) return kImageNoImage;
  if (destination_step < 1 || source_channels != 3 * destination_step ||
      BadSides(source_width, source_height) || BadSides(destination_width, destination_height)) {
    return kImageBadArguments;
  }
  return SampleNearest(source_width, source_height, destination_width, destination_height,
                       [&](size_t from, size_t to) {
                         const uint8_t* p = source + from * source_channels;
                         // The usual luma weights with the first channel as red; they add up to 1.
                         // A pixel of 100, 150, 200 gives 140.75, stored as 140.
                         const float grey = p[0] * 0.299f + p[1] * 0.587f + p[2] * 0.114f;
                         destination[to * destination_step] = static_cast<uint8_t>(grey);
                       });
}

// Copies whole pixels without blending, so the values in the result all occur in the source.
// Channel counts must match because each pixel is copied as one block.
int sampleNearest(const uint8_t* source, int source_width, int source_height, int source_channels,
                  uint8_t* destination, int destination_width, int destination_height,
                  int destination_channels) {
  if (source == nullptr || destination == nullptr) return kImageNoImage;
  if (source_channels < 1 || source_channels != destination_channels ||
      BadSides(source_width, source_height) || BadSides(destination_width, destination_height)) {
    return kImageBadArguments;
  }
  return SampleNearest(
      source_width, source_height, destination_width, destination_height,
      [&](size_t from, size_t to) { CopyPixel(source, from, destination, to, source_channels); });
}

}  // namespace air
