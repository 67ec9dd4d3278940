/*
 * Supplies the one-axis routines of a four-point int8 Winograd convolution and builds its
 * transformed weights. The choose functions map alpha, lanes, unit or kernel size to a routine, or
 * to nullptr where there is none, so the result needs a test before it is called. Source points
 * and weights are transformed in int8 arithmetic that wraps, and the halves the algorithm needs
 * are left to the float destination transform. The result is therefore exact only while nothing
 * wraps, which the weight transform reports and the input range test checks beforehand.
 */
#include "inference/tavro/backend/cpu/conv/int8_winograd_transforms.h"

#include <cstring>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kUnit = 4;
constexpr int kSourceUnit = 16;

// int8 arithmetic as the transforms define it: results wrap to 8 bits.
inline int8_t wrap8(int value) { return static_cast<int8_t>(static_cast<uint8_t>(value)); }

// Each output combines two inputs, so one pass at most doubles the magnitude; the limits in
// int8WinogradInputOutOfRange rest on this.
inline void sourcePoints(const int8_t x[4], int8_t out[4]) {
  out[0] = wrap8(x[0] - x[2]);
  out[1] = wrap8(x[1] + x[2]);
  out[2] = wrap8(x[2] - x[1]);
  out[3] = wrap8(x[3] - x[1]);
}

// Units of 4 lanes with points 4 bytes apart in; groups of 16 values out.
void sourceTransformScalar(const int8_t* source, int8_t* destination, size_t sourceStep,
                           size_t destinationPointStep, size_t destinationStep, size_t count) {
  // i counts single lanes: four source units in a row fill one destination group of 16. For i = 21
  // the value comes from unit 5, lane 1, and goes to group 1, byte 5.
  for (size_t i = 0; i < count * 4; ++i) {
    int8_t x[4], out[4];
    for (int k = 0; k < 4; ++k) x[k] = source[sourceStep * (i / 4) + i % 4 + 4 * k];
    sourcePoints(x, out);
    for (int k = 0; k < 4; ++k) {
      destination[destinationStep * (i / 16) + i % 16 + k * destinationPointStep] = out[k];
    }
  }
}

// Units of `lanes` bytes with consecutive points, written point by point.
template <int lanes>
void sourceTransformLanes(const int8_t* source, int8_t* destination, size_t sourceStep,
                          size_t destinationPointStep, size_t destinationStep, size_t count) {
  for (size_t u = 0; u < count; ++u) {
    const int8_t* s = source + u * sourceStep;
    int8_t* d = destination + u * destinationStep;
    for (int l = 0; l < lanes; ++l) {
      int8_t x[4], out[4];
      for (int k = 0; k < 4; ++k) x[k] = s[k * lanes + l];
      sourcePoints(x, out);
      for (int k = 0; k < 4; ++k) d[k * destinationPointStep + l] = out[k];
    }
  }
}

// Undoes the source and weight transforms along one axis, with the factor 0.5 that the integer
// weights leave out. Inputs 1, 2, 3, 4 under taps 1, 1, 1 give source points -2, 5, 1, 2 and
// weights 1, 3, 1, 1, so products -2, 15, 1, 2; unit 2 then yields 16 / 2 - 2 = 6 and 14 / 2 + 2 =
// 9, the two sliding sums.
template <int unit>
void destTransform(const float* source, float* destination, size_t sourcePointStep,
                   size_t sourceStep, size_t destinationPointStep, size_t destinationStep,
                   size_t count) {
  for (size_t u = 0; u < count; ++u) {
    const float* s = source + u * sourceStep;
    float* d = destination + u * destinationStep;
    for (int l = 0; l < 4; ++l) {
      const float x0 = s[l], x1 = s[sourcePointStep + l], x2 = s[2 * sourcePointStep + l],
                  x3 = s[3 * sourcePointStep + l];
      if constexpr (unit == 2) {
        d[l] = (x1 + x2) * 0.5f + x0;
        d[destinationPointStep + l] = (x1 - x2) * 0.5f + x3;
      } else {
        // Three outputs go with a kernel of two taps: the same inputs under taps 1, 1 give
        // products -2, 10, 0, 2 and outputs 3, 5 and 7.
        d[l] = (x1 + x2) * 0.5f + x0;
        d[destinationPointStep + l] = (x1 - x2) * 0.5f;
        d[2 * destinationPointStep + l] = (x1 + x2) * 0.5f + x3;
      }
    }
  }
}

// Stores the wrapped value even when it does not fit, and reports that: 160 is stored as -96 and
// returns true.
inline bool store(int value, int8_t* destination) {
  *destination = wrap8(value);
  return value < -128 || value > 127;
}

bool weightTransform3(const int8_t* s, int8_t* d, size_t ss, size_t ds) {
  const int g0 = s[0], g1 = s[ss], g2 = s[2 * ss];
  // The |= operator does not short-circuit, so all four points are written even after one has
  // overflowed.
  bool overflow = store(g0, d);
  overflow |= store(g0 + g1 + g2, d + ds);
  overflow |= store(g0 - g1 + g2, d + 2 * ds);
  overflow |= store(g2, d + 3 * ds);
  return overflow;
}

bool weightTransform2(const int8_t* s, int8_t* d, size_t ss, size_t ds) {
  const int g0 = s[0], g1 = s[ss];
  bool overflow = store(g0, d);
  overflow |= store(g0 + g1, d + ds);
  overflow |= store(g0 - g1, d + 2 * ds);
  overflow |= store(g1, d + 3 * ds);
  return overflow;
}

}  // namespace

Int8WinogradSourceTransform chooseInt8WinogradSourceTransform(int alpha, int sourceLanes,
                                                              int destinationLanes) {
  // The routines are written for four points, so another alpha has none.
  if (alpha != 4) return nullptr;
  if ((sourceLanes == 4 && destinationLanes == 16) ||
      (sourceLanes == 16 && destinationLanes == 4)) {
    return &sourceTransformScalar;
  }
  if (sourceLanes == 4 && destinationLanes == 4) return &sourceTransformLanes<4>;
  if (sourceLanes == 16 && destinationLanes == 16) return &sourceTransformLanes<16>;
  return nullptr;
}

Int8WinogradDestTransform chooseInt8WinogradDestTransform(int alpha, int unit) {
  if (alpha != 4) return nullptr;
  if (unit == 2) return &destTransform<2>;
  if (unit == 3) return &destTransform<3>;
  return nullptr;
}

Int8WinogradWeightTransform chooseInt8WinogradWeightTransform(int alpha, int kernel) {
  if (alpha != 4) return nullptr;
  if (kernel == 3) return &weightTransform3;
  if (kernel == 2) return &weightTransform2;
  return nullptr;
}

// An axis with unit 2 and kernel 3 gets alpha 4, one with unit 1 and kernel 1 gets alpha 1. The
// pointers are kept as given, so what they point to must outlive this object.
Int8WinogradTransformInfo::Int8WinogradTransformInfo(int unitY, int unitX,
                                                     const Convolution2DCommon* common,
                                                     const CoreInt8Functions* coreInt8)
    : common(common),
      alphaY(unitY + common->kernelY() - 1),
      alphaX(unitX + common->kernelX() - 1),
      coreInt8(coreInt8) {}

std::shared_ptr<Tensor> makeInt8WinogradWeightTensor(const Int8WinogradTransformInfo& info) {
  // The constants are starting values passed by address; the shape follows what getInt8GemmUnits
  // leaves in them. transformInt8WinogradWeights must obtain its units the same way, or its
  // offsets would not match this layout.
  int32_t unit = kUnit, sourceUnit = kSourceUnit, pixelUnit = 2;
  info.coreInt8->getInt8GemmUnits(&unit, &sourceUnit, &pixelUnit);
  const int oc = info.common->outputCount(), ic = info.common->inputCount();
  return std::shared_ptr<Tensor>(
      Tensor::createWithShape({info.alphaY, info.alphaX, (oc + unit - 1) / unit,
                               (ic + sourceUnit - 1) / sourceUnit, unit, sourceUnit},
                              ElementType::of<int8_t>()));
}

// Runs each kernel through a vertical pass into `middle`, then a horizontal pass into the packed
// layout. It returns false both for a missing routine and for an overflow; info.valid tells the
// two apart.
bool transformInt8WinogradWeights(Int8WinogradTransformInfo& info, const Tensor* weights,
                                  Tensor* destination) {
  const int ky = info.common->kernelY(), kx = info.common->kernelX();
  const Int8WinogradWeightTransform fY = chooseInt8WinogradWeightTransform(info.alphaY, ky);
  const Int8WinogradWeightTransform fX = chooseInt8WinogradWeightTransform(info.alphaX, kx);
  // An axis of kernel size 1 is copied, not transformed, so it needs no routine.
  info.valid = (kx == 1 || fX != nullptr) && (ky == 1 || fY != nullptr);
  if (!info.valid) return false;
  int32_t unit = kUnit, sourceUnit = kSourceUnit, pixelUnit = 2;
  info.coreInt8->getInt8GemmUnits(&unit, &sourceUnit, &pixelUnit);
  const int oc = info.common->outputCount(), ic = info.common->inputCount();
  // The first alphaY * kx bytes hold one kernel after the vertical pass; the rest is a dummy
  // target for a run without a destination.
  std::vector<int8_t> buffer(static_cast<size_t>(info.alphaY) * kx +
                             static_cast<size_t>(unit) * sourceUnit * info.alphaX * info.alphaY);
  int8_t* middle = buffer.data();
  int8_t* target = buffer.data() + static_cast<size_t>(info.alphaY) * kx;
  // Without a destination the strides stay zero, so the points overwrite one another within a
  // single unit * sourceUnit block; only the overflow flag matters then.
  size_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  if (destination != nullptr) {
    // Channel counts are rounded up to whole blocks, and the loops below write real channels only,
    // so the padding lanes must be zeroed here.
    std::memset(destination->buffer.host, 0, static_cast<size_t>(destination->size()));
    target = destination->host<int8_t>();
    s0 = static_cast<size_t>(destination->stride(0));
    s1 = static_cast<size_t>(destination->stride(1));
    s2 = static_cast<size_t>(destination->stride(2));
    s3 = static_cast<size_t>(destination->stride(3));
  }
  const int8_t* source = weights->host<int8_t>();
  const int rows = ky == 1 ? 1 : info.alphaY;
  bool overflow = false;
  for (int oz = 0; oz < oc; ++oz) {
    for (int sz = 0; sz < ic; ++sz) {
      const int8_t* taps = source + (static_cast<size_t>(oz) * ic + sz) * ky * kx;
      for (int x = 0; x < kx; ++x) {
        if (ky == 1) {
          middle[x] = taps[x];
        } else {
          // Both strides are kx, so tap column x stays column x and `middle` becomes alphaY rows
          // of kx values.
          overflow |= fY(taps + x, middle + x, static_cast<size_t>(kx), static_cast<size_t>(kx));
        }
      }
      // Offset within one transformed point: with units 4 and 16, output channel 5 and input
      // channel 18 land in blocks 1 and 1, at byte 16 * 1 + 2 = 18 of that block.
      const size_t base = static_cast<size_t>(oz / unit) * s2 +
                          static_cast<size_t>(sz / sourceUnit) * s3 +
                          static_cast<size_t>(sourceUnit) * (oz % unit) + sz % sourceUnit;
      for (int r = 0; r < rows; ++r) {
        int8_t* d = target + r * s0 + base;
        if (kx == 1) {
          *d = middle[r * kx];
        } else {
          // Steps along the row by 1 and writes its points s1 apart, the stride of the alphaX
          // dimension. A value that wrapped in the vertical pass is read here as wrapped, but its
          // overflow is already recorded.
          overflow |= fX(middle + r * kx, d, 1, s1);
        }
      }
    }
  }
  return !overflow;
}

bool int8WinogradWeightsOverflow(const Tensor* weights, int unitY, int unitX,
                                 const Convolution2DCommon* common,
                                 const CoreInt8Functions* coreInt8) {
  Int8WinogradTransformInfo info(unitY, unitX, common, coreInt8);
  // A null destination makes this a dry run. Kernel sizes without a routine count as overflow too,
  // since the transform returns false for them.
  return !transformInt8WinogradWeights(info, weights, nullptr);
}

bool int8WinogradInputOutOfRange(const Tensor* input, int alphaY, int alphaX) {
  const auto& quant = TensorUtils::getDescription(input)->quantAttr;
  if (quant == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Tensor quantAttr should not be nullptr");
    return true;
  }
  // Two passes of the source transform quadruple the range, one pass doubles it.
  const bool oneAxis = alphaY == 1 || alphaX == 1;
  // Both limits just fit: in one pass 63 - (-64) = 127 and -64 + -64 = -128. Two passes need half
  // that range, as -32 + -32 = -64 is doubled again to -128.
  const float low = oneAxis ? -64.0f : -32.0f;
  const float high = oneAxis ? 63.0f : 31.0f;
  // Negating the whole test makes a bound that compares false, such as a NaN, count as out of
  // range.
  return !(low <= quant->min && quant->max <= high);
}

}  // namespace Tavro
