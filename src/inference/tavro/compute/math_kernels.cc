/*
 * Applies activations, softmax, normalisation and folds to flat arrays, partly in plain loops and
 * partly through the kernels that levelVectorKernels() and levelCoreFunctions() return. Where a
 * kernel takes groups of 8 or 4, the wrapper hands over the whole groups and finishes the
 * remainder in a scalar loop that has to agree with it. tanhFloat and sigmoidFloat first write an
 * exponential into dst and then transform dst in place, whereas softmaxRow calls expTail for each
 * element.
 */
#include "inference/tavro/compute/math_kernels.h"

#include <bit>
#include <cmath>

#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {
namespace {

// Equal to kExpConstants[0]; the literals in expTail likewise repeat entries 4 to 7, so a change
// to one set needs the other, or the tail elements of a row drift from its blocks.
constexpr float kLn2 = 0.693147182f;
constexpr float kExpLimit = 87.0f;

}  // namespace

const float kExpConstants[8] = {0.693147182f, 1.44269502f,  1.0f,          1.0f,
                                0.5f,         0.166666672f, 0.0416666679f, 0.00833333377f};

// Splits exp(a) into 2^k * exp(r). For a = 1, k = 1 and r = 0.307, so the polynomial gives about
// 1.359 and doubling it gives 2.718.
float expTail(float a) {
  a = a > -kExpLimit ? a : -kExpLimit;  // NaN becomes -87
  a = a < kExpLimit ? a : kExpLimit;
  // The cast truncates toward zero, so r has the sign of a and stays within about ln 2 of zero,
  // where the short polynomial is accurate.
  const int32_t k = static_cast<int32_t>(a / kLn2);
  const float r = a - static_cast<float>(k) * kLn2;
  const float p =
      ((((0.00833333377f * r + 0.0416666679f) * r + 0.166666672f) * r + 0.5f) * r + 1.0f) * r +
      1.0f;
  // Adds k to the exponent field of 1.0f. A negative k works through unsigned wraparound, and the
  // clamp keeps k within -125 to 125, so the field stays between 2 and 252 and the factor is a
  // normal float.
  const uint32_t bits = std::bit_cast<uint32_t>(1.0f) + (static_cast<uint32_t>(k) << 23);
  return p * std::bit_cast<float>(bits);
}

void expWithOffsetBlocks8(float* dst, const float* src, const float offset[2],
                          const float constants[8], size_t blockCount) {
  levelVectorKernels().expWithOffsetBlocks8(dst, src, offset, constants, blockCount);
}

void expWithOffset(float* dst, const float* src, const float offset[2], size_t count) {
  const size_t blocks = count / 8;
  if (blocks > 0) expWithOffsetBlocks8(dst, src, offset, kExpConstants, blocks);
  // With count = 19 the block path covers 16 elements and this loop the last 3.
  for (size_t i = blocks * 8; i < count; ++i) dst[i] = expTail(src[i] * offset[0]) + offset[1];
}

// Subtracting the maximum makes the largest exponent 0, so for finite input one term is exactly 1,
// no term overflows and the sum cannot be zero. Equal inputs {1000, 1000} give terms 1 and 1, then
// 0.5 each.
void softmaxRow(float* dst, const float* src, size_t count) {
  if (count == 0) return;
  float m = src[0];
  for (size_t i = 1; i < count; ++i) m = src[i] > m ? src[i] : m;
  float s = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    dst[i] = expTail(src[i] - m);
    s += dst[i];
  }
  const float inverse = 1.0f / s;
  for (size_t i = 0; i < count; ++i) dst[i] *= inverse;
}

void tanhFloat(float* dst, const float* src, size_t count) {
  // Between the two calls dst holds e = exp(-2x), from which tanh x = (1 - e) / (1 + e); the
  // second call depends on the first.
  const float offset[2] = {-2.0f, 0.0f};
  expWithOffset(dst, src, offset, count);
  levelVectorKernels().tanhOfExp(dst, count);
}

void sigmoidFloat(float* dst, const float* src, size_t count) {
  const float offset[2] = {-1.0f, 0.0f};
  expWithOffset(dst, src, offset, count);
  levelVectorKernels().logisticOfExp(dst, count);
}

void hardSwishFloat(float* dst, const float* src, size_t count) {
  levelVectorKernels().hardSwish(dst, src, count);
}

void geluErfFloat(float* dst, const float* src, size_t count) {
  // The double reciprocal of the float square root of 2.
  constexpr double kInverseRoot2 = 0.7071067932881648;
  for (size_t i = 0; i < count; ++i) {
    const double t = src[i];
    dst[i] = static_cast<float>(((std::erf(t * kInverseRoot2) + 1.0) * t) * 0.5);
  }
}

void geluTanhFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    const float u = (((x * 0.0447149985f) * x) * x + x) * 0.797884583f;
    float t;
    // The quotient below only follows tanh near zero: it is about 1.00001 at u = 5 and grows
    // without bound after that, hence the cut-offs. NaN fails both comparisons and passes through
    // the quotient.
    if (u > 5.0f) {
      t = 1.0f;
    } else if (u <= -5.0f) {
      t = -1.0f;
    } else {
      const float v = u * u;
      t = ((((v + 378.0f) * v + 17325.0f) * v + 135135.0f) * u) /
          ((((28.0f * v + 3150.0f) * v + 62370.0f) * v) + 135135.0f);
    }
    dst[i] = (x * (t + 1.0f)) * 0.5f;
  }
}

void sinFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = std::sin(src[i]);
}

void leakyReluFloat(float* dst, const float* src, size_t count, float slope) {
  const size_t quads = count / 4;
  const float slopes[4] = {slope, slope, slope, slope};
  if (quads > 0) levelCoreFunctions().preluC4(dst, src, slopes, quads, 1);
  for (size_t i = quads * 4; i < count; ++i) dst[i] = src[i] < 0.0f ? src[i] * slope : src[i];
}

void scaleAndBiasFloat(float* dst, const float* src, size_t count, float bias, float scale) {
  const size_t quads = count / 4;
  const float biases[4] = {bias, bias, bias, bias};
  const float scales[4] = {scale, scale, scale, scale};
  if (quads > 0) levelCoreFunctions().scaleAndBiasC4(dst, src, biases, scales, quads, 1);
  for (size_t i = quads * 4; i < count; ++i) dst[i] = src[i] * scale + bias;
}

void layerNormRow(float* dst, const float* src, const float* gamma, const float* beta, size_t count,
                  float epsilon) {
  if (count == 0) return;
  const float n = static_cast<float>(count);
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += src[i];
  const float mean = sum / n;
  float squares = 0.0f;
  for (size_t i = 0; i < count; ++i) squares += (src[i] - mean) * (src[i] - mean);
  const float variance = squares / n;
  const float inverse = 1.0f / std::sqrt(variance + epsilon);
  // One of the two pointers alone has no effect: scale and shift are applied together or not at
  // all.
  const bool affine = gamma != nullptr && beta != nullptr;
  for (size_t i = 0; i < count; ++i) {
    const float normal = (src[i] - mean) * inverse;
    dst[i] = affine ? normal * gamma[i] + beta[i] : normal;
  }
}

template <typename T>
static void findMaxIndex(const T* src, T* maxValue, int32_t* maxIndex, size_t blockCount) {
  T best = src[0];
  int32_t at = 0;
  for (size_t i = 1; i < 4 * blockCount; ++i) {
    // The strict comparison keeps the earliest of equal maxima: {3, 7, 7, 1} yields 7 at index 1.
    if (src[i] > best) {
      best = src[i];
      at = static_cast<int32_t>(i);
    }
  }
  *maxValue = best;
  *maxIndex = at;
}

void findMaxIndexFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t blockCount) {
  findMaxIndex(src, maxValue, maxIndex, blockCount);
}

void findMaxIndexInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex,
                       size_t blockCount) {
  findMaxIndex(src, maxValue, maxIndex, blockCount);
}

void reduceMaxUnits(const float* src, float partial[4], int32_t unitCount) {
  for (int32_t i = 0; i < unitCount; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int n = 0; n < 2; ++n) {
        // Lanes take adjacent pairs: i = 1, j = 2, n = 1 reads src[13] into partial[2].
        const float v = src[8 * i + 2 * j + n];
        partial[j] = partial[j] > v ? partial[j] : v;
      }
    }
  }
}

void reduceMinUnits(const float* src, float partial[4], int32_t unitCount) {
  for (int32_t i = 0; i < unitCount; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int n = 0; n < 2; ++n) {
        const float v = src[8 * i + 2 * j + n];
        partial[j] = partial[j] < v ? partial[j] : v;
      }
    }
  }
}

void reluInt8(int8_t* dst, const int8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = src[i] < 0 ? 0 : src[i];
}

void uint8ToInt16WithOffset(int16_t* dst, const uint8_t* src, int32_t zeroPoint, size_t width,
                            size_t height, size_t dstRowBytes, size_t srcRowBytes) {
  const size_t dstRow = dstRowBytes / sizeof(int16_t);
  for (size_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < 4 * width; ++i) {
      // Subtracting in 32 bits allows negative results: with zeroPoint 128, inputs 0 and 255
      // become -128 and 127.
      dst[i] = static_cast<int16_t>(int32_t{src[i]} - zeroPoint);
    }
    src += srcRowBytes;
    dst += dstRow;
  }
}

}  // namespace Tavro
