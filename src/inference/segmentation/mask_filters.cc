/*
 * Blurs packed images with a separable Gaussian and spreads the 0 or 255 bytes of a mask over
 * square windows. gaussianBlur checks its arguments, settles the number of taps, has the weights
 * made once in floating point and passes them to one Blur template, built for bytes or for floats.
 * The two C functions at the end share MarkBlocks and differ only in the byte value that spreads.
 * The work buffers belong to each call, and a failed allocation becomes a return code or is
 * swallowed, so it does not reach the caller as an exception.
 */
#include "inference/segmentation/mask_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "inference/segmentation/results.h"
#include "nexo/effects/air_segmentation.h"

namespace air {
namespace {

// Odd, like every kernel built here, so the largest derived radius is 127.
constexpr int kMaxTaps = 255;

// The index that reflect-101 borders give position i of a line of `size` samples.
int Reflect101(int i, int size) {
  // The period below would be 0 for a single sample, and the modulo would divide by it.
  if (size == 1) return 0;
  const int period = 2 * (size - 1);
  // Indices any distance outside fold back, so a kernel may be wider than the image. With size 5
  // the period is 8: -2 becomes 6 and then 2, and 5 becomes 3. The border sample itself is not
  // repeated. C++ keeps the sign of i in the remainder, hence the correction.
  i %= period;
  if (i < 0) i += period;
  return i < size ? i : period - i;
}

// Gaussian weights, normalised in double precision, then taken to single precision.
std::vector<float> GaussianWeights(int taps, float sigma) {
  std::vector<double> exact(taps);
  // Integer division is exact because the caller passes an odd count: 7 taps have their centre at
  // 3.
  const double centre = (taps - 1) / 2;
  const double variance = static_cast<double>(sigma) * sigma;
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double d = i - centre;
    exact[i] = std::exp(-(d * d) / (2 * variance));
    sum += exact[i];
  }
  // The centre weight is exp(0) = 1 before scaling, so the sum is at least 1 and the division is
  // sound even for a tiny sigma.
  const double scale = 1 / sum;
  std::vector<float> weights(taps);
  for (int i = 0; i < taps; ++i) weights[i] = static_cast<float>(exact[i] * scale);
  return weights;
}

// Fixed-point byte arithmetic with weights in units of 1/256. A sum of weights above 256 can
// exceed 255 after rounding; such values saturate.
struct ByteElements {
  using Element = uint8_t;
  using Weight = int32_t;
  using Sum = int32_t;
  // Rounds to the nearest 1/256: 0.3 gives 77. Each weight is rounded on its own, so the total may
  // miss 256 by a little.
  static Weight Quantise(float w) { return static_cast<int32_t>(w * 256.0f + 0.5f); }
  // Adding 128 rounds the shift to nearest. With weights that total 257, a flat area of 255 sums
  // to 65535, which shifts to 256 and is held at 255.
  static Element Store(Sum sum) { return static_cast<uint8_t>(std::min((sum + 128) >> 8, 255)); }
};

// The same interface for floats, with no rounding and no clamping, so values outside 0 to 1
// survive the blur.
struct FloatElements {
  using Element = float;
  using Weight = float;
  using Sum = float;
  static Weight Quantise(float w) { return w; }
  static Element Store(Sum sum) { return sum; }
};

// Expects an odd number of symmetric weights. Both row lengths are in bytes whatever the element
// type, so they are added to the byte pointer before the cast, and float rows must start at
// addresses aligned for float.
template <typename Kind>
int Blur(const uint8_t* source, int width, int height, int source_row_length, int channels,
         uint8_t* destination, int destination_row_length, std::span<const float> float_weights) {
  using Element = typename Kind::Element;
  using Sum = typename Kind::Sum;
  const int taps = static_cast<int>(float_weights.size());
  const int half = taps / 2;
  std::vector<typename Kind::Weight> weights(taps);
  for (int i = 0; i < taps; ++i) weights[i] = Kind::Quantise(float_weights[i]);

  // Horizontal pass of the whole image first, so that writing in place cannot disturb it.
  const size_t row_elements = static_cast<size_t>(width) * channels;
  // Packed without row gaps. The first pass is stored as Element, so byte images are rounded once
  // in each pass.
  std::vector<Element> rows(row_elements * height);
  std::vector<int> pixel(static_cast<size_t>(width) + 2 * half);
  // Entry x + i is the source column that tap i reads for output column x, with the border already
  // folded in. The highest index used is width - 1 + 2 * half, the last entry.
  for (int x = -half; x < width + half; ++x) pixel[x + half] = Reflect101(x, width);
  for (int y = 0; y < height; ++y) {
    const auto* in =
        reinterpret_cast<const Element*>(source + static_cast<size_t>(y) * source_row_length);
    Element* out = rows.data() + y * row_elements;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        Sum sum = 0;
        for (int i = 0; i < taps; ++i) sum += weights[i] * in[pixel[x + i] * channels + c];
        out[x * channels + c] = Kind::Store(sum);
      }
    }
  }

  // Vertical pass: the centre row, then symmetric pairs outwards.
  for (int y = 0; y < height; ++y) {
    const Element* centre = rows.data() + y * row_elements;
    auto* out =
        reinterpret_cast<Element*>(destination + static_cast<size_t>(y) * destination_row_length);
    for (size_t e = 0; e < row_elements; ++e) {
      // The weights are symmetric, so one weight serves the rows k above and k below. For bytes
      // the two samples are added as int and cannot overflow.
      Sum sum = weights[half] * centre[e];
      for (int k = 1; k <= half; ++k) {
        const Element* above = rows.data() + Reflect101(y - k, height) * row_elements;
        const Element* below = rows.data() + Reflect101(y + k, height) * row_elements;
        sum += weights[half + k] * (above[e] + below[e]);
      }
      out[e] = Kind::Store(sum);
    }
  }
  return kImageOk;
}

// Sets to `extreme` every k x k block of the destination whose source block holds `extreme`.
// A count of those bytes over every window, from a summed-area table, decides each block; a
// difference table then paints the blocks, so the cost does not grow with k.
void MarkBlocks(const uint8_t* source, uint8_t* destination, int width, int height, int k,
                uint8_t extreme) {
  if (source == nullptr || destination == nullptr || width < 1 || height < 1) return;
  // The copy comes first, so every later exit leaves a complete image. memcpy requires that source
  // and destination do not overlap.
  std::memcpy(destination, source, static_cast<size_t>(width) * height);
  // A window that does not fit into the image marks nothing.
  if (k < 1 || k > height || k > width) return;
  const size_t stride = static_cast<size_t>(width) + 1;
  // Entry (y, x) counts the matching bytes in the rectangle above and to the left of that point.
  // The extra zero row and column spare the sums below any test at the edges.
  std::vector<int32_t> count(stride * (height + 1));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      count[(y + 1) * stride + x + 1] = (source[y * width + x] == extreme) +
                                        count[y * stride + x + 1] + count[(y + 1) * stride + x] -
                                        count[y * stride + x];
    }
  }
  std::vector<int32_t> paint(stride * (height + 1));
  for (int y = 0; y + k <= height; ++y) {
    for (int x = 0; x + k <= width; ++x) {
      const int32_t inside = count[(y + k) * stride + x + k] - count[y * stride + x + k] -
                             count[(y + k) * stride + x] + count[y * stride + x];
      if (inside == 0) continue;
      // Four corner entries stand for a whole block: for k = 3 at the origin, +1 at (0, 0), -1 at
      // (0, 3) and (3, 0), +1 at (3, 3). Away from the borders a single matching byte lies in all
      // k x k windows around it and so grows to a square of 2k - 1, here 5 x 5.
      paint[y * stride + x] += 1;
      paint[y * stride + x + k] -= 1;
      paint[(y + k) * stride + x] -= 1;
      paint[(y + k) * stride + x + k] += 1;
    }
  }
  // running[x] carries the column's total from row to row. After adding `across` it is the number
  // of marked blocks that cover the pixel, and one is enough to paint it.
  std::vector<int32_t> running(width + 1);
  for (int y = 0; y < height; ++y) {
    int32_t across = 0;
    for (int x = 0; x < width; ++x) {
      across += paint[y * stride + x];
      running[x] += across;
      if (running[x] > 0) destination[y * width + x] = extreme;
    }
  }
}

}  // namespace

int gaussianBlur(const void* source, int width, int height, int source_row_length, int channels,
                 void* destination, float sigma, int destination_width, int destination_height,
                 int destination_row_length, int destination_channels, int float_elements,
                 int kernel_size) {
  // Written as !(sigma > 0) so that NaN is refused as well.
  if (source == nullptr || destination == nullptr || destination_width != width ||
      destination_height != height || destination_row_length != source_row_length ||
      destination_channels != channels || !(sigma > 0) || width < 1 || height < 1 || channels < 1) {
    return kImageBadArguments;
  }
  const float reach = (float_elements ? 4.0f : 3.0f) * sigma;
  // Tested before the conversion to int, which is undefined for infinity or a value out of range.
  if (!(reach <= kMaxTaps)) return kImageKernelTooLarge;
  int radius = static_cast<int>(std::ceil(reach));
  // Halved after rounding up: for bytes, sigma 2 gives radius 6 and 13 taps, or radius 3 and 7
  // taps with -2. The next line keeps at least three taps.
  if (kernel_size == -2) radius /= 2;
  radius = std::max(radius, 1);
  if (2 * radius + 1 > kMaxTaps) return kImageKernelTooLarge;
  // An even request goes up to the next odd size, 4 to 5. Zero and negative values take the
  // derived size.
  const int taps = kernel_size > 0 ? (kernel_size | 1) : 2 * radius + 1;
  try {
    const std::vector<float> weights = GaussianWeights(taps, sigma);
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    return float_elements ? Blur<FloatElements>(in, width, height, source_row_length, channels, out,
                                                destination_row_length, weights)
                          : Blur<ByteElements>(in, width, height, source_row_length, channels, out,
                                               destination_row_length, weights);
  } catch (const std::bad_alloc&) {
    return kImageNoImage;
  }
}

}  // namespace air

// Spreads zeros: a window holding a byte of exactly 0 becomes 0 throughout, which shrinks the
// non-zero areas. No exception may leave a function with C linkage.
extern "C" void myenrode(const unsigned char* source, unsigned char* destination, int width,
                         int height, int window) {
  try {
    air::MarkBlocks(source, destination, width, height, window, 0);
  } catch (...) {  // no work memory: the copy stands
  }
}

// Spreads full bytes: only exactly 255 counts, so a 254 is copied but does not grow.
extern "C" void mydilate(const unsigned char* source, unsigned char* destination, int width,
                         int height, int window) {
  try {
    air::MarkBlocks(source, destination, width, height, window, 255);
  } catch (...) {
  }
}
