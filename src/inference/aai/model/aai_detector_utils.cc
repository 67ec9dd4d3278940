/*
 * Supplies the pixel and box steps around a detector network: copying and padding images, turning
 * three-channel images into float planes, building prior boxes, decoding regressions against them
 * and suppressing overlaps. The box steps form a chain: regression and priors must share one order
 * for decoding, the decoded centre form is then turned into corners, and suppression takes scored
 * corner boxes. Arguments are checked before pixels are written, and a rejected call returns an
 * error, null, zero or simply nothing. The only state kept between calls is a pair of lookup
 * tables, constant once built.
 */
#include "inference/aai/model/aai_detector_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/scoped.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr int kMaxPadSide = 4096;
constexpr uint8_t kChromaBlack = 128;

// ---- images ----

int32_t ClampRow(int64_t row, int32_t rows) {
  // Needs rows of at least 1, since std::clamp requires its lower bound not to exceed the upper
  // one.
  return static_cast<int32_t>(std::clamp<int64_t>(row, 0, rows - 1));
}

// Copies `height` rows of `bytes` bytes between two planes, rows clamped into their plane.
void CopyRows(uint8_t* destination, uint64_t destination_stride, int32_t destination_rows,
              int64_t destination_x, int64_t destination_y, const uint8_t* source,
              uint64_t source_stride, int32_t source_rows, int64_t source_x, int64_t source_y,
              int32_t height, int64_t bytes) {
  for (int32_t i = 0; i < height; ++i) {
    // With a negative y origin, several rows clamp to row 0: on the source side row 0 is repeated,
    // on the destination side the last row written there wins. Only y is clamped; x offsets are
    // used as given, so callers must rule out negative ones.
    const int32_t from = ClampRow(source_y + i, source_rows);
    const int32_t to = ClampRow(destination_y + i, destination_rows);
    std::memcpy(destination + to * destination_stride + destination_x,
                source + from * source_stride + source_x, static_cast<size_t>(bytes));
  }
}

bool FitsInside(aai_point2i origin, aai_size2i size, const aai_matrix* image) {
  // Tests only the far edges, in 64 bits so that a large origin cannot overflow. Negative origins
  // pass and are dealt with by the copy: a negative x copies nothing, a negative y is clamped.
  return int64_t{origin.x} + size.width <= image->cols &&
         int64_t{origin.y} + size.height <= image->rows;
}

int32_t CopyPlanarYuv(aai_matrix* destination, aai_point2i to, const aai_matrix* source,
                      aai_point2i from, aai_size2i size) {
  // Chroma planes have half the rows and columns of the luma plane, so sizes and origins are
  // halved with truncation: luma origin (5, 3) maps to chroma origin (2, 1).
  const int32_t chroma_rows_dst = destination->rows / 2;
  const int32_t chroma_rows_src = source->rows / 2;
  // The whole destination turns black first, which leaves black around the copied region. Luma 0
  // with chroma 128 is black; chroma 0 would show as a strong colour.
  std::memset(destination->data, 0, destination->rows * destination->stride);
  std::memset(destination->u_data, kChromaBlack, chroma_rows_dst * destination->u_stride);
  std::memset(destination->v_data, kChromaBlack, chroma_rows_dst * destination->v_stride);
  // A negative x origin skips the whole copy: the chroma planes have no guard of their own.
  if (to.x < 0 || from.x < 0) return AAI_RET_OK;
  CopyRows(destination->data, destination->stride, destination->rows, to.x, to.y, source->data,
           source->stride, source->rows, from.x, from.y, size.height, size.width);
  if (size.height > 1) {
    CopyRows(destination->u_data, destination->u_stride, chroma_rows_dst, to.x / 2, to.y / 2,
             source->u_data, source->u_stride, chroma_rows_src, from.x / 2, from.y / 2,
             size.height / 2, size.width / 2);
    CopyRows(destination->v_data, destination->v_stride, chroma_rows_dst, to.x / 2, to.y / 2,
             source->v_data, source->v_stride, chroma_rows_src, from.x / 2, from.y / 2,
             size.height / 2, size.width / 2);
  }
  return AAI_RET_OK;
}

// Fills `count` pixels of `channels` bytes with the fill pixel.
void FillPixels(uint8_t* row, int32_t count, int32_t channels, const uint8_t* fill) {
  for (int32_t i = 0; i < count; ++i) std::memcpy(row + i * channels, fill, channels);
}

// The body of aai_image_copy_padded; false when nothing was written.
bool CopyPadded(const uint8_t* source, int32_t source_stride, aai_size2i source_size,
                uint8_t* destination, int32_t destination_stride, aai_size2i destination_size,
                int32_t top, int32_t left, int32_t channels, const uint8_t* fill) {
  // All checks come before the first write, so false means an untouched destination. The image
  // plus its offset must fit in the destination, and strides are in bytes, so they are compared
  // with width times channels. The sums are done in 64 bits to avoid overflow.
  if (source == nullptr || destination == nullptr || fill == nullptr || channels < 1 ||
      source_size.width < 1 || source_size.height < 1 || top < 0 || left < 0 ||
      int64_t{top} + source_size.height > destination_size.height ||
      int64_t{left} + source_size.width > destination_size.width ||
      int64_t{source_stride} < int64_t{source_size.width} * channels ||
      int64_t{destination_stride} < int64_t{destination_size.width} * channels) {
    return false;
  }
  const int64_t row_bytes = int64_t{destination_size.width} * channels;
  // One prepared row as wide as the destination serves the left border, the right border and the
  // full rows above and below. Each use copies a prefix of it, which is valid because the fill
  // pattern starts at a pixel boundary.
  aai::ScopedArray<uint8_t> fill_row(row_bytes);
  if (!fill_row) return false;
  // The memset is a shortcut for three-channel black; FillPixels would produce the same bytes.
  const bool zero_fill = std::all_of(fill, fill + channels, [](uint8_t byte) { return byte == 0; });
  if (channels == 3 && zero_fill) {
    std::memset(fill_row.get(), 0, static_cast<size_t>(row_bytes));
  } else {
    FillPixels(fill_row.get(), destination_size.width, channels, fill);
  }
  const int64_t source_bytes = int64_t{source_size.width} * channels;
  // Cannot be negative, because left plus the source width was checked against the destination
  // width.
  const int64_t right = destination_size.width - left - source_size.width;
  for (int32_t y = 0; y < source_size.height; ++y) {
    uint8_t* row = destination + (int64_t{top} + y) * destination_stride;
    const uint8_t* from = source + int64_t{y} * source_stride;
    std::memcpy(row, fill_row.get(), static_cast<size_t>(left) * channels);
    uint8_t* middle = row + int64_t{left} * channels;
    // If the source already sits at its place inside the destination, the row is left alone and
    // only the borders are written.
    if (middle != from) std::memmove(middle, from, static_cast<size_t>(source_bytes));
    std::memcpy(middle + source_bytes, fill_row.get(), static_cast<size_t>(right * channels));
  }
  // Fills the full rows above and below the image; the rows in between already have their borders.
  for (int32_t y = 0; y < destination_size.height; ++y) {
    if (y >= top && y < top + source_size.height) continue;
    std::memcpy(destination + int64_t{y} * destination_stride, fill_row.get(),
                static_cast<size_t>(row_bytes));
  }
  return true;
}

// ---- planar conversions ----

using ByteTable = std::array<float, 256>;

ByteTable MakeUnitTable() {
  ByteTable table{};
  for (int i = 0; i < 256; ++i) {
    // Rounds the quotient to seven decimals before narrowing: 1 / 255 = 0.00392157 is stored as
    // 0.0039216, and 255 gives exactly 1.
    table[i] = static_cast<float>(std::round(i / 255.0 * 1e7) / 1e7);
  }
  return table;
}

ByteTable MakeSignedTable() {
  ByteTable table{};
  // Maps 0 to -0.99609375 and 255 to 0.99609375. No byte maps to zero: 127 gives -0.00390625 and
  // 128 gives 0.00390625.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<float>((i - 127.5) / 128.0);
  return table;
}

const ByteTable& UnitTable() {
  // Built on the first call; C++ makes the initialisation of a local static thread-safe, and the
  // table is read-only afterwards.
  static const ByteTable table = MakeUnitTable();
  return table;
}

const ByteTable& SignedTable() {
  static const ByteTable table = MakeSignedTable();
  return table;
}

void ToPlanar(aai_tensor* destination, const aai_matrix* image, const ByteTable& table,
              bool swap_rb) {
  // Rejected input returns without a sign to the caller, and the tensor keeps its old values. The
  // low three bits of the type must name float32.
  if (destination == nullptr || destination->data == nullptr ||
      (destination->type & 7) != AAI_TYPE_F32 || image == nullptr || image->data == nullptr ||
      image->channels != 3 || image->elem_size != 1 || image->rows < 1 || image->cols < 1) {
    return;
  }
  const int64_t width = image->cols;
  const int64_t height = image->rows;
  const int64_t plane = width * height;
  // The output planes are packed without gaps, so the tensor needs three times width * height
  // floats. The image may have padding at the end of its rows, so its stride only has to be large
  // enough.
  if (destination->byte_len < static_cast<uint64_t>(3 * plane) * sizeof(float) ||
      image->stride < static_cast<uint64_t>(3 * width)) {
    return;
  }
  // Splits interleaved pixels into three planes that follow each other: for a 2 x 2 image they
  // start at floats 0, 4 and 8. Swapping red and blue only changes which byte feeds the first and
  // third plane.
  float* out = static_cast<float*>(destination->data);
  const int first = swap_rb ? 2 : 0;
  const int third = swap_rb ? 0 : 2;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = image->data + y * image->stride;
    float* p0 = out + y * width;
    float* p1 = p0 + plane;
    float* p2 = p1 + plane;
    for (int64_t x = 0; x < width; ++x) {
      p0[x] = table[row[3 * x + first]];
      p1[x] = table[row[3 * x + 1]];
      p2[x] = table[row[3 * x + third]];
    }
  }
}

// ---- prior boxes ----

struct PriorPreset {
  // Here a is the vertical side and b the horizontal one in the unrotated layout, as the strides
  // divide a by rows and b by columns. The four entries of each array are the four detection
  // scales.
  int a;
  int b;
  int columns[4];
  int rows[4];
};

// Each grid is the side divided by 8, 16, 32 and 64, rounded up: 180 gives 22.5, 11.25, 5.625 and
// 2.8125, hence 23, 12, 6 and 3 rows. A new entry has to match the output grids of its network,
// because the prior count follows from it.
constexpr PriorPreset kPresets[] = {
    {96, 128, {16, 8, 4, 2}, {12, 6, 3, 2}},
    {120, 160, {20, 10, 5, 3}, {15, 8, 4, 2}},
    {180, 240, {30, 15, 8, 4}, {23, 12, 6, 3}},
    {240, 320, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {360, 480, {60, 30, 15, 8}, {45, 23, 12, 6}},
    {480, 640, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {960, 1280, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

struct ScaleBoxes {
  int count;
  float sizes[3];
};

// Box sides in input pixels, from the finest grid to the coarsest. The zeros only fill the array
// and lie beyond count, so they produce no boxes.
constexpr ScaleBoxes kBoxSizes[4] = {
    {3, {10, 16, 24}}, {2, {32, 48, 0}}, {2, {64, 96, 0}}, {3, {128, 192, 256}}};

const PriorPreset& PresetFor(int32_t a, int32_t b) {
  for (const PriorPreset& preset : kPresets) {
    if (preset.a == a && preset.b == b) return preset;
  }
  // An unlisted pair gets the grids of the first preset, while the caller still computes strides
  // from the sides it was given.
  return kPresets[0];
}

float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// ---- suppression ----

float Area(const aai_scored_box& box) {
  // An inverted box counts as area zero, which also keeps two negative sides from multiplying to a
  // positive area.
  return std::max(0.0f, box.y2 - box.y1) * std::max(0.0f, box.x2 - box.x1);
}

float Iou(const aai_scored_box& a, const aai_scored_box& b) {
  const float inter = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1)) *
                      std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  // The small constant keeps the divisor above zero, so two empty boxes give 0 instead of 0 / 0.
  return inter / (((Area(b) + Area(a)) - inter) + 0.00001f);
}

// Descending sort by score: equal scores pass each other, so they end in reverse input order.
void InsertionSort(aai_scored_box* boxes, int32_t lo, int32_t hi) {
  for (int32_t p = lo + 1; p <= hi; ++p) {
    for (int32_t q = p; q > lo && boxes[q].score >= boxes[q - 1].score; --q) {
      std::swap(boxes[q], boxes[q - 1]);
    }
  }
}

int32_t Median3(const aai_scored_box* boxes, int32_t x, int32_t y, int32_t z) {
  const float sx = boxes[x].score;
  const float sy = boxes[y].score;
  const float sz = boxes[z].score;
  // Returns the index of the middle score, not the score itself, so that the caller can swap that
  // box into place.
  if (sx >= sy) return sy >= sz ? y : (sx >= sz ? z : x);
  return sz >= sy ? y : (sx >= sz ? x : z);
}

int32_t ChoosePivot(const aai_scored_box* boxes, int32_t lo, int32_t hi) {
  const int32_t m = hi - lo + 1;
  const int32_t mid = lo + m / 2;
  // Larger ranges take the median of three medians, which makes a poor split less likely. For 80
  // boxes from index 0, d is 10 and the samples are 0, 10, 20, then 30, 40, 50, then 59, 69, 79.
  if (m < 41) return Median3(boxes, lo, mid, hi);
  const int32_t d = m / 8;
  const int32_t p1 = Median3(boxes, lo, lo + d, lo + 2 * d);
  const int32_t p2 = Median3(boxes, mid - d, mid, mid + d);
  const int32_t p3 = Median3(boxes, hi - 2 * d, hi - d, hi);
  return Median3(boxes, p1, p2, p3);
}

struct Range {
  int32_t lo;
  int32_t hi;
};

// Quicksort into descending order with an explicit stack instead of recursion. The current range
// is refined in the inner loop while postponed ranges wait on the stack. Boxes with equal scores
// have no promised order once a range is longer than seven.
void SortByScore(aai_scored_box* boxes, int32_t n, Range* stack) {
  int32_t depth = 0;
  stack[depth++] = {0, n - 1};
  while (depth > 0) {
    Range range = stack[--depth];
    for (;;) {
      const int32_t lo = range.lo;
      const int32_t hi = range.hi;
      if (hi - lo + 1 <= 7) {
        InsertionSort(boxes, lo, hi);
        break;
      }
      // The pivot waits at lo while the rest is partitioned, so the scans start one past it.
      std::swap(boxes[lo], boxes[ChoosePivot(boxes, lo, hi)]);
      const float pivot = boxes[lo].score;
      int32_t i = lo + 1;
      int32_t j = hi;
      bool swapped = false;
      for (;;) {
        while (i <= j && boxes[i].score > pivot) ++i;
        while (i <= j && boxes[j].score < pivot) --j;
        if (i > j) break;
        // Scores equal to the pivot stop both scans and are swapped too. This splits long runs of
        // equal scores evenly, and moving both indices afterwards guarantees progress.
        std::swap(boxes[i], boxes[j]);
        swapped = true;
        ++i;
        --j;
      }
      // No swap means the range was already split around the pivot, a hint that it is nearly
      // sorted, where insertion sort is cheap. The pivot still lies at lo, and the insertion sort
      // moves it to its place.
      if (!swapped) {
        InsertionSort(boxes, lo, hi);
        break;
      }
      // r1 and r2 count the boxes on either side of the pivot. With lo = 0 and i = 4, r1 is 3, the
      // pivot moves to index 3, its final place, the left range is 0 to 2 and the right one starts
      // at 4.
      const int32_t r1 = i - (lo + 1);
      const int32_t r2 = hi - j;
      if (r1 >= 1) std::swap(boxes[lo], boxes[i - 1]);
      const Range left{lo, lo + r1 - 1};
      const Range right{hi - r2 + 1, hi};
      if (r1 < 2 && r2 < 2) break;
      // A side with fewer than two boxes is already sorted, so only the other is continued and
      // nothing is pushed.
      if (r1 < 2 || r2 < 2) {
        range = r1 >= 2 ? left : right;
        continue;
      }
      // Continuing with the smaller side at least halves the current range for every push, which
      // is what keeps the stack shallow.
      if (r1 <= r2) {
        stack[depth++] = right;
        range = left;
      } else {
        stack[depth++] = left;
        range = right;
      }
    }
  }
}

}  // namespace

extern "C" {

int32_t aai_image_rgba_to_rgb(uint8_t* destination, const uint8_t* source, int32_t width,
                              int32_t height) {
  if (destination == nullptr || source == nullptr) return AAI_RET_ERR_PARA;
  if (width < 1 || height < 1) return AAI_RET_OK;
  // Both buffers are read as tightly packed, without row strides, and the fourth byte of each
  // pixel is dropped. Going forward also works when both pointers are equal, since the write
  // position 3 * i does not pass the read position 4 * i.
  const int64_t pixels = int64_t{width} * height;
  for (int64_t i = 0; i < pixels; ++i) {
    destination[3 * i] = source[4 * i];
    destination[3 * i + 1] = source[4 * i + 1];
    destination[3 * i + 2] = source[4 * i + 2];
  }
  return AAI_RET_OK;
}

int32_t aai_image_copy_region(aai_matrix* destination, aai_point2i destination_origin,
                              const aai_matrix* source, aai_point2i source_origin,
                              aai_size2i size) {
  // The region must be at least one pixel and fit both images at their far edges. Channel counts
  // must match, since bytes are copied without conversion.
  if (destination == nullptr || source == nullptr || destination->data == nullptr ||
      source->data == nullptr || destination->channels != source->channels || size.width < 1 ||
      size.height < 1 || size.width > source->cols || size.height > source->rows ||
      !FitsInside(destination_origin, size, destination) ||
      !FitsInside(source_origin, size, source)) {
    return AAI_RET_ERR_PARA;
  }
  const bool yuv_source = source->format == AAI_FORMAT_I420;
  const bool yuv_destination = destination->format == AAI_FORMAT_I420;
  // Planar and interleaved images cannot be mixed: one keeps its colour in separate planes, the
  // other in the pixel itself.
  if (yuv_source != yuv_destination) return AAI_RET_ERR_PARA;
  if (yuv_source) {
    if (source->u_data == nullptr || source->v_data == nullptr || destination->u_data == nullptr ||
        destination->v_data == nullptr) {
      return AAI_RET_ERR_PARA;
    }
    return CopyPlanarYuv(destination, destination_origin, source, source_origin, size);
  }
  const int32_t channels = source->channels;
  if (channels != 1 && channels != 3) return AAI_RET_ERR_NOT_SUPPORT;
  // Clears the whole destination, not just the region, so a picture cannot be assembled from
  // several calls. Crops with a margin rely on this for their black border.
  std::memset(destination->data, 0, destination->rows * destination->stride);
  if (destination_origin.x < 0 || source_origin.x < 0) return AAI_RET_OK;
  CopyRows(destination->data, destination->stride, destination->rows,
           int64_t{destination_origin.x} * channels, destination_origin.y, source->data,
           source->stride, source->rows, int64_t{source_origin.x} * channels, source_origin.y,
           size.height, int64_t{size.width} * channels);
  return AAI_RET_OK;
}

void aai_image_copy_padded(const uint8_t* source, int32_t source_stride, aai_size2i source_size,
                           uint8_t* destination, int32_t destination_stride,
                           aai_size2i destination_size, int32_t top, int32_t left, int32_t channels,
                           const uint8_t* fill) {
  // The result is dropped, so the caller is not told of a rejected call; the destination is then
  // unchanged.
  CopyPadded(source, source_stride, source_size, destination, destination_stride, destination_size,
             top, left, channels, fill);
}

aai_matrix* aai_image_pad_to_aspect(int32_t* top, int32_t* bottom, int32_t* left, int32_t* right,
                                    const aai_matrix* image, float ratio) {
  // The comparison is written as a negation so that a NaN ratio is rejected along with zero and
  // negative ones.
  if (top == nullptr || bottom == nullptr || left == nullptr || right == nullptr ||
      image == nullptr || image->data == nullptr || !(ratio > 0.0f) || image->cols < 1 ||
      image->cols > kMaxPadSide || image->rows < 1 || image->rows > kMaxPadSide) {
    return nullptr;
  }
  const int32_t width = image->cols;
  const int32_t height = image->rows;
  // The ratio is height over width. A 640 x 480 image with ratio 1 wants 640 rows and 480 columns,
  // so it gains 160 rows and no columns. The 0.5 rounds to the nearest whole number when the value
  // is truncated below.
  const float wanted_rows = static_cast<float>(width) * ratio + 0.5f;
  const float wanted_columns = static_cast<float>(height) / ratio + 0.5f;
  // A tiny or huge ratio asks for more than an image can hold.
  if (!(wanted_rows < 2.0f * kMaxPadSide) || !(wanted_columns < 2.0f * kMaxPadSide)) {
    return nullptr;
  }
  const int32_t extra_rows = std::max(0, static_cast<int32_t>(wanted_rows) - height);
  const int32_t extra_columns = std::max(0, static_cast<int32_t>(wanted_columns) - width);
  const int32_t format = image->format;
  if (format != AAI_FORMAT_BGR && format != AAI_FORMAT_RGB && format != AAI_FORMAT_I420) {
    return nullptr;
  }
  if (format == AAI_FORMAT_I420 && (image->u_data == nullptr || image->v_data == nullptr)) {
    return nullptr;
  }
  aai_matrix* padded = aai_image_create(width + extra_columns, height + extra_rows, format);
  if (padded == nullptr) return nullptr;
  // The border is split in half with the odd pixel going to the bottom or right: 5 extra rows give
  // 2 above and 3 below.
  const int32_t pad_top = static_cast<int32_t>(static_cast<float>(extra_rows) * 0.5f);
  const int32_t pad_left = static_cast<int32_t>(static_cast<float>(extra_columns) * 0.5f);
  const aai_size2i from{width, height};
  const aai_size2i to{padded->cols, padded->rows};
  bool written = false;
  if (format == AAI_FORMAT_I420) {
    const uint8_t black_luma = 0;
    // Chroma sizes and offsets are the luma values halved with truncation, so a top border of 5
    // rows becomes 2 chroma rows.
    const aai_size2i from_chroma{width / 2, height / 2};
    const aai_size2i to_chroma{to.width / 2, to.height / 2};
    written =
        CopyPadded(image->data, static_cast<int32_t>(image->stride), from, padded->data,
                   static_cast<int32_t>(padded->stride), to, pad_top, pad_left, 1, &black_luma);
    // A source with a one-pixel side has no chroma to copy: the new planes are all black.
    if (written && (from_chroma.width < 1 || from_chroma.height < 1)) {
      std::memset(padded->u_data, kChromaBlack, to_chroma.height * padded->u_stride);
      std::memset(padded->v_data, kChromaBlack, to_chroma.height * padded->v_stride);
    } else if (written) {
      written = CopyPadded(image->u_data, static_cast<int32_t>(image->u_stride), from_chroma,
                           padded->u_data, static_cast<int32_t>(padded->u_stride), to_chroma,
                           pad_top / 2, pad_left / 2, 1, &kChromaBlack) &&
                CopyPadded(image->v_data, static_cast<int32_t>(image->v_stride), from_chroma,
                           padded->v_data, static_cast<int32_t>(padded->v_stride), to_chroma,
                           pad_top / 2, pad_left / 2, 1, &kChromaBlack);
    }
  } else {
    const uint8_t black[3] = {0, 0, 0};
    written = CopyPadded(image->data, static_cast<int32_t>(image->stride), from, padded->data,
                         static_cast<int32_t>(padded->stride), to, pad_top, pad_left, 3, black);
  }
  // The new image is released here, and the four border outputs are set only on success, so a null
  // result leaves them unchanged. On success the returned image belongs to the caller.
  if (!written) {
    aai_matrix_destroy(&padded);
    return nullptr;
  }
  *top = pad_top;
  *bottom = extra_rows - pad_top;
  *left = pad_left;
  *right = extra_columns - pad_left;
  return padded;
}

void aai_image_to_planar_unit(aai_tensor* destination, const aai_matrix* image) {
  ToPlanar(destination, image, UnitTable(), false);
}

void aai_image_to_planar_unit_swap_rb(aai_tensor* destination, const aai_matrix* image) {
  ToPlanar(destination, image, UnitTable(), true);
}

void aai_image_to_planar_signed(aai_tensor* destination, const aai_matrix* image) {
  ToPlanar(destination, image, SignedTable(), false);
}

void aai_image_to_planar_signed_swap_rb(aai_tensor* destination, const aai_matrix* image) {
  ToPlanar(destination, image, SignedTable(), true);
}

// Builds a new tensor with four values per prior, centre x, centre y, width and height, as
// fractions of the input sides. The order is scale, row, column, then box size, and a network's
// regression has to follow the same order to be decoded. Null means the tensor could not be
// created.
aai_tensor* aai_create_prior_boxes(int32_t a, int32_t b, int32_t rotated) {
  const PriorPreset& preset = PresetFor(a, b);
  float stride_w[4];
  float stride_h[4];
  int32_t total = 0;
  for (int s = 0; s < 4; ++s) {
    stride_w[s] = static_cast<float>(b) / static_cast<float>(preset.columns[s]);
    stride_h[s] = static_cast<float>(a) / static_cast<float>(preset.rows[s]);
    // For sides 96 and 128 this adds 192 * 3, 48 * 2, 12 * 2 and 4 * 3, which makes 708 priors.
    // The loops below write exactly this many.
    total += preset.columns[s] * preset.rows[s] * kBoxSizes[s].count;
  }
  const int32_t dims[2] = {4, total};
  aai_tensor* priors = aai_tensor_create(2, dims, AAI_TYPE_F32);
  if (priors == nullptr) return nullptr;
  float* out = static_cast<float*>(priors->data);
  const float fa = static_cast<float>(a);
  const float fb = static_cast<float>(b);
  for (int s = 0; s < 4; ++s) {
    // Rotated grids swap columns with rows and the two sides, but keep the strides.
    const int columns = rotated ? preset.rows[s] : preset.columns[s];
    const int rows = rotated ? preset.columns[s] : preset.rows[s];
    // Unrotated, this comes to the column count, so centres are spaced evenly. Rotated, it can be
    // a fraction: sides 180 and 240 at the second scale give 180 / 16 = 11.25 for 12 columns, so
    // the last centre is 11.5 / 11.25 and is clamped to 1.
    const float scale_x = (rotated ? fa : fb) / stride_w[s];
    const float scale_y = (rotated ? fb : fa) / stride_h[s];
    const float width_divisor = rotated ? fa : fb;
    const float height_divisor = rotated ? fb : fa;
    for (int j = 0; j < rows; ++j) {
      for (int k = 0; k < columns; ++k) {
        for (int box = 0; box < kBoxSizes[s].count; ++box) {
          // Sizes are clamped as well: 256 pixels on a side of 96 would be 2.67 and becomes 1.
          const float size = kBoxSizes[s].sizes[box];
          *out++ = Clamp01((static_cast<float>(k) + 0.5f) / scale_x);
          *out++ = Clamp01((static_cast<float>(j) + 0.5f) / scale_y);
          *out++ = Clamp01(size / width_divisor);
          *out++ = Clamp01(size / height_divisor);
        }
      }
    }
  }
  return priors;
}

void aai_decode_prior_boxes(float* output, const float* regression, const float* priors,
                            int32_t count, float center_variance, float size_variance) {
  if (output == nullptr || regression == nullptr || priors == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    const float* d = regression + 4 * int64_t{i};
    const float* p = priors + 4 * int64_t{i};
    // Centre offsets are scaled by the prior's size, and sizes change by an exponential factor,
    // which keeps them positive. A regression of all zeros returns the prior itself. The four
    // results are computed before any is stored, so output may be the regression array.
    const float cx = (d[0] * center_variance) * p[2] + p[0];
    const float cy = (d[1] * center_variance) * p[3] + p[1];
    const float w = std::exp(d[2] * size_variance) * p[2];
    const float h = std::exp(d[3] * size_variance) * p[3];
    float* out = output + 4 * int64_t{i};
    out[0] = cx;
    out[1] = cy;
    out[2] = w;
    out[3] = h;
  }
}

void aai_boxes_center_to_corner(float* boxes, int32_t count) {
  if (boxes == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    float* box = boxes + 4 * int64_t{i};
    // Works in place, so the centre and half sizes are read before they are overwritten: (0.5,
    // 0.5, 0.2, 0.4) becomes (0.4, 0.3, 0.6, 0.7).
    const float half_w = box[2] * 0.5f;
    const float half_h = box[3] * 0.5f;
    const float cx = box[0];
    const float cy = box[1];
    box[0] = cx - half_w;
    box[1] = cy - half_h;
    box[2] = half_w + cx;
    box[3] = half_h + cy;
  }
}

int32_t aai_nms_boxes(aai_scored_box* output, const aai_scored_box* input, int32_t count,
                      float threshold) {
  // The output needs room for count boxes, since none may be suppressed. Zero is returned for bad
  // arguments and also when the working arrays cannot be allocated.
  if (output == nullptr || input == nullptr || count < 1) return 0;
  aai::ScopedArray<aai_scored_box> list(count);
  aai::ScopedArray<int32_t> keep(count);
  // Each partition step pushes at most one range, and the smaller side is always the one
  // continued, so the stack never holds more than about log2(count) ranges; count bounds it.
  aai::ScopedArray<Range> stack(count);
  if (!list || !keep || !stack) return 0;
  // Sorting and compaction run on a copy, so the input keeps its order.
  std::memcpy(list.get(), input, sizeof(aai_scored_box) * static_cast<size_t>(count));
  if (count >= 2) SortByScore(list.get(), count, stack.get());
  int32_t m = count;
  int32_t kept = 0;
  for (int32_t e = 0;;) {
    keep[e] = 1;
    // Everything before e has been accepted and is not compared again. A box whose overlap equals
    // the threshold stays; only a larger overlap removes it.
    for (int32_t k = e + 1; k < m; ++k) keep[k] = threshold >= Iou(list[e], list[k]) ? 1 : 0;
    kept = 0;
    for (int32_t k = 0; k < m; ++k) {
      // Compacts the survivors in place, which keeps them in descending order. With scores 0.9,
      // 0.8 and 0.7 where only the second overlaps the first too much, the third moves to index 1
      // and kept becomes 2.
      if (keep[k]) list[kept++] = list[k];
      keep[k] = 0;
    }
    // The compaction cleared the flags, and the accepted boxes need theirs set again or the next
    // pass would drop them.
    for (int32_t k = 0; k <= e; ++k) keep[k] = 1;
    ++e;
    // Stops once each remaining box has had its turn as the reference.
    if (e >= kept) break;
    m = kept;
  }
  std::memcpy(output, list.get(), sizeof(aai_scored_box) * static_cast<size_t>(kept));
  return kept;
}

}  // extern "C"
