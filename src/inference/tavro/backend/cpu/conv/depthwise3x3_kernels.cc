/*
 * Provides the four-lane kernels of the convolution as one template over the vector type, and
 * fills the function table with the best members for a processor level. A row first passes through
 * the source transform, which splits it into border pairs gathered pixel by pixel and inner pairs
 * loaded directly. Then `multiply` sums the transformed rows against the weights, adds the bias
 * and clamps, behind both the unit and the line entry. From AVX up the wide members take over, yet
 * the four-lane code still does the border pairs and the units of more than three rows. Nothing is
 * kept between calls.
 */
#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/vec4.h"
#if defined(__x86_64__)
#include "inference/tavro/compute/vec4_sse2.h"
#endif

namespace Tavro {
namespace {

template <class V>
struct Depthwise3x3 {
  // These four values, multiplied by the transformed weights, give two outputs from four products
  // per lane instead of six. With pixels 1, 2, 3, 4 they are -2, 5, 1, 2.
  static void transformTile(const V d0, const V d1, const V d2, const V d3, float* dest) {
    (d0 - d2).store(dest);
    (d1 + d2).store(dest + 4);
    (d2 - d1).store(dest + 8);
    (d3 - d1).store(dest + 12);
  }

  // Pair u reads input pixels 2u - padX .. 2u - padX + 3; outside the row they are zero. The
  // pairs wholly inside the row go first through `interior` where one is given.
  static void sourceWith(const float* source, float* dest, int32_t unitCount, int32_t inputWidth,
                         int32_t padX, int32_t leftUnits, int32_t rightStart,
                         Depthwise3x3Interior interior) {
    const V zero = V::splat(0.0f);
    auto gathered = [&](int32_t u) {
      V d[4];
      for (int i = 0; i < 4; ++i) {
        const int32_t x = 2 * u - padX + i;
        // The range test comes before the load, so padding pixels are never read from memory.
        d[i] = x >= 0 && x < inputWidth ? V::load(source + 4 * x) : zero;
      }
      transformTile(d[0], d[1], d[2], d[3], dest + 16 * u);
    };
    // Clamping keeps left <= right <= unitCount, so the three loops cover every pair once even
    // when a narrow row has no inner pairs. With 5 input pixels, padX 1 and 3 pairs, leftUnits is
    // 1 and rightStart 2: pair 0 reads -1..2 and is gathered, pair 1 reads 1..4 directly, pair 2
    // reads 3..6 and is gathered.
    const int32_t left = leftUnits < unitCount ? leftUnits : unitCount;
    const int32_t right =
        rightStart > left ? (rightStart < unitCount ? rightStart : unitCount) : left;
    for (int32_t u = 0; u < left; ++u) gathered(u);
    // The interior may stop early; the loop below resumes at the pair it returns. Without one,
    // that loop does all the inner pairs.
    const int32_t done = interior != nullptr ? interior(source, dest, left, right, padX) : left;
    for (int32_t u = done; u < right; ++u) {
      const float* p = source + 4 * (2 * u - padX);
      transformTile(V::load(p), V::load(p + 4), V::load(p + 8), V::load(p + 12), dest + 16 * u);
    }
    for (int32_t u = right; u < unitCount; ++u) gathered(u);
  }

  static void source(const float* source, float* dest, int32_t unitCount, int32_t inputWidth,
                     int32_t padX, int32_t leftUnits, int32_t rightStart) {
    sourceWith(source, dest, unitCount, inputWidth, padX, leftUnits, rightStart, nullptr);
  }

  static void multiply(const float* const* rows, const float* weight, float* dst, int32_t rowCount,
                       size_t outputWidth, const float* bias, const float* postParameters) {
    const V b = V::load(bias);
    const V lower = V::splat(postParameters[2]);
    const V upper = V::splat(postParameters[3]);
    const size_t pairs = outputWidth / 2;
    for (size_t u = 0; u < pairs; ++u) {
      V s[4];
      for (int k = 0; k < 4; ++k) {
        // Row 0 starts the sum instead of a zero, so rowCount must be at least 1. The rows are
        // then added in ascending order, an order the AVX members repeat to round alike.
        s[k] = V::load(weight + 4 * k) * V::load(rows[0] + 16 * u + 4 * k);
        for (int32_t r = 1; r < rowCount; ++r) {
          s[k] = s[k] + V::load(weight + 16 * r + 4 * k) * V::load(rows[r] + 16 * u + 4 * k);
        }
      }
      const V out0 = ((s[0] + s[1]) + s[2]) + b;
      const V out1 = ((s[1] - s[2]) + s[3]) + b;
      max(min(out0, upper), lower).store(dst + 8 * u);
      max(min(out1, upper), lower).store(dst + 8 * u + 4);
    }
    // An odd width leaves one pixel, the first of its pair. It doesn't need the fourth value, and
    // storing a second output would write four floats past the row. For width 5 the loop above
    // wrote pixels 0 to 3, and this writes pixel 4 at dst + 16.
    if (outputWidth % 2 != 0) {
      const size_t u = pairs;
      V s[3];
      for (int k = 0; k < 3; ++k) {
        s[k] = V::load(weight + 4 * k) * V::load(rows[0] + 16 * u + 4 * k);
        for (int32_t r = 1; r < rowCount; ++r) {
          s[k] = s[k] + V::load(weight + 16 * r + 4 * k) * V::load(rows[r] + 16 * u + 4 * k);
        }
      }
      const V out0 = ((s[0] + s[1]) + s[2]) + b;
      max(min(out0, upper), lower).store(dst + 8 * u);
    }
  }

  static void unit(const float* const* rows, const float* weight, float* dst, int32_t rowCount,
                   int32_t outputWidth, const float* bias, const float* postParameters) {
    // This has to precede the cast, which would turn a negative width into a huge count, and
    // `multiply`, which reads rows[0] unconditionally.
    if (rowCount <= 0 || outputWidth <= 0) return;
    multiply(rows, weight, dst, rowCount, static_cast<size_t>(outputWidth), bias, postParameters);
  }

  static void line(const float* const rows[3], const float* weight, float* dst, size_t outputWidth,
                   const float* bias, const float* postParameters) {
    multiply(rows, weight, dst, 3, outputWidth, bias, postParameters);
  }

  static void install(CoreFunctions& table) {
    table.depthwise3x3SourceTransform = &source;
    table.depthwise3x3UnitMulTransform = &unit;
    table.depthwise3x3LineMulTransform = &line;
  }
};

#if defined(__x86_64__)
// The vector members over the four-lane source transform's borders and unit of more rows.
template <Depthwise3x3Interior kInterior>
void sourceWithInterior(const float* source, float* dest, int32_t unitCount, int32_t inputWidth,
                        int32_t padX, int32_t leftUnits, int32_t rightStart) {
  // Taking the interior as a template argument leaves a plain function with the signature of the
  // table entry, so no state has to be carried to the call.
  Depthwise3x3<simd::Sse2Vec4>::sourceWith(source, dest, unitCount, inputWidth, padX, leftUnits,
                                           rightStart, kInterior);
}

using VectorUnit = void (*)(const float* const* rows, const float* weight, float* dst,
                            int32_t rowCount, int32_t outputWidth, const float* bias,
                            const float* postParameters, Depthwise3x3UnitRest rest);

template <VectorUnit kUnit>
void unitWithRest(const float* const* rows, const float* weight, float* dst, int32_t rowCount,
                  int32_t outputWidth, const float* bias, const float* postParameters) {
  kUnit(rows, weight, dst, rowCount, outputWidth, bias, postParameters,
        &Depthwise3x3<simd::Sse2Vec4>::unit);
}
#endif

}  // namespace

void installDepthwise3x3Kernels(CoreFunctions& table, KernelLevel level) {
#if defined(__x86_64__)
  if (level >= KernelLevel::kSse2) {
    Depthwise3x3<simd::Sse2Vec4>::install(table);
    if (level >= KernelLevel::kAvx) {
      table.depthwise3x3SourceTransform = &sourceWithInterior<&depthwise3x3SourceInteriorAvx>;
      table.depthwise3x3UnitMulTransform = &unitWithRest<&depthwise3x3UnitAvx>;
      table.depthwise3x3LineMulTransform = &depthwise3x3LineAvx;
    }
    // Levels are applied in ascending order and each overwrites what it improves. This one has no
    // source transform of its own, so the AVX one stays in the table.
    if (level >= KernelLevel::kAvx2Fma) {
      table.depthwise3x3UnitMulTransform = &unitWithRest<&depthwise3x3UnitAvx2Fma>;
      table.depthwise3x3LineMulTransform = &depthwise3x3LineAvx2Fma;
    }
    if (level >= KernelLevel::kAvx512) {
      table.depthwise3x3SourceTransform = &sourceWithInterior<&depthwise3x3SourceInteriorAvx512>;
      table.depthwise3x3UnitMulTransform = &unitWithRest<&depthwise3x3UnitAvx512>;
      table.depthwise3x3LineMulTransform = &depthwise3x3LineAvx512;
    }
    // Returning here keeps the portable members below from replacing the vector ones.
    return;
  }
#endif
  (void)level;
  Depthwise3x3<simd::PortableVec4>::install(table);
}

}  // namespace Tavro
