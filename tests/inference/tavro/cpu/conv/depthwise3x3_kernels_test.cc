// The 3x3 depthwise kernels of every processor level against their portable twin, bit for bit at
// the levels without fused multiply-add and within the bound of kFusedBound at those with it, and
// against the direct 3-tap sums they stand for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {
namespace {

// Every level the processor runs; the others are left out quietly.
std::vector<KernelLevel> levels() {
  std::vector<KernelLevel> all;
  for (int level = 0; level <= static_cast<int>(detectedKernelLevel()); ++level) {
    all.push_back(static_cast<KernelLevel>(level));
  }
  return all;
}

// An output sums n = 10 terms (three transformed values of each of three kernel rows, and the
// bias), of magnitudes M at most 28 together (inputs and weights in [-1, 1], so transformed values
// of at most 2 by transformed weights of at most 1.5, and the bias). Fused multiply-adds round each
// product and sum once where the twin rounds twice: the two stay within 2 n FLT_EPSILON M.
constexpr float kFusedBound = 2.0f * 10 * FLT_EPSILON * 28.0f;

// One output row from rowCount input rows (kernel rows firstKernelRow ..), pad padX, straight
// from the 3-tap definition, with the clamp.
std::vector<float> direct(const std::vector<std::vector<float>>& inputRows,
                          const std::vector<float>& kernel, int firstKernelRow, int inputWidth,
                          int outputWidth, int padX, const float* bias, float lower, float upper) {
  std::vector<float> out(static_cast<size_t>(outputWidth) * 4);
  for (int x = 0; x < outputWidth; ++x) {
    for (int lane = 0; lane < 4; ++lane) {
      double sum = bias[lane];
      for (size_t r = 0; r < inputRows.size(); ++r) {
        for (int t = 0; t < 3; ++t) {
          const int ix = x - padX + t;
          if (ix < 0 || ix >= inputWidth) continue;
          sum += static_cast<double>(inputRows[r][4 * ix + lane]) *
                 kernel[(firstKernelRow + r) * 3 + t];
        }
      }
      out[4 * x + lane] = static_cast<float>(std::clamp(sum, double{lower}, double{upper}));
    }
  }
  return out;
}

TEST(Depthwise3x3Kernels, EveryLevelEqualsItsTwinAndTheDefinition) {
  registerCPURuntimeCreator();
  CoreFunctions portable;
  fillCoreFunctions(portable, KernelLevel::kPortable);
  ASSERT_NE(portable.depthwise3x3SourceTransform, nullptr);
  struct Case {
    int inputWidth, padX, rowCount, firstKernelRow;
    float lower, upper;
  };
  std::vector<Case> cases = {
      {5, 1, 3, 0, -1e30f, 1e30f},
      {8, 1, 2, 1, 0.0f, 6.0f},
      {7, 0, 1, 2, -1e30f, 1e30f},
      {2, 1, 2, 0, 0.0f, 0.5f},
      {9, 2, 3, 0, -0.3f, 0.3f},
      {20, 1, 3, 0, 0.0f, 6.0f},
      // The last pair inside the row ends on its last pixel.
      {7, 1, 3, 0, 0.0f, 6.0f},
      {14, 1, 3, 0, -1e30f, 1e30f},
      {3, 1, 3, 0, 0.0f, 6.0f},
      {6, 0, 3, 0, -1e30f, 1e30f},
  };
  // Every count of pixels in a last group of two or four pairs, after whole groups and alone,
  // over each number of kernel rows.
  for (int inputWidth = 2; inputWidth <= 26; ++inputWidth) {
    const int rowCount = 1 + inputWidth % 3;
    cases.push_back({inputWidth, 1, rowCount, 3 - rowCount, 0.0f, 6.0f});
  }
  const float bias[4] = {0.25f, -0.5f, 0.0f, 1.0f};
  const std::vector<float> kernel = seededValues(9, 40);
  // Transformed weights of one block, the same kernel on every lane.
  std::vector<float> weight(48);
  for (int r = 0; r < 3; ++r) {
    const float* k = kernel.data() + 3 * r;
    const float values[4] = {k[0], (k[0] + k[1] + k[2]) * 0.5f, (k[0] - k[1] + k[2]) * 0.5f, k[2]};
    for (int v = 0; v < 4; ++v) std::fill_n(weight.data() + 16 * r + 4 * v, 4, values[v]);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.inputWidth << " pad " << c.padX);
    const int outputWidth = c.inputWidth + 2 * c.padX - 2;
    const int pairs = (outputWidth + 1) / 2;
    const int leftUnits = (c.padX + 1) / 2;
    const int rightStart = std::max(leftUnits, (c.inputWidth + c.padX - 2) / 2);
    std::vector<std::vector<float>> input;
    for (int r = 0; r < c.rowCount; ++r) {
      input.push_back(seededValues(static_cast<size_t>(c.inputWidth) * 4, 50 + r));
    }
    const std::vector<float> expected = direct(input, kernel, c.firstKernelRow, c.inputWidth,
                                               outputWidth, c.padX, bias, c.lower, c.upper);
    const float post[4] = {1.0f, 1.0f, c.lower, c.upper};
    std::vector<float> twin;
    for (const KernelLevel level : levels()) {
      SCOPED_TRACE(kernelLevelName(level));
      CoreFunctions table;
      fillCoreFunctions(table, level);
      std::vector<std::vector<float>> cache(3, std::vector<float>(16 * pairs + 4, 7.0f));
      for (int r = 0; r < c.rowCount; ++r) {
        table.depthwise3x3SourceTransform(input[r].data(), cache[r].data(), pairs, c.inputWidth,
                                          c.padX, leftUnits, rightStart);
      }
      for (const auto& transformed : cache) {
        // The floats past the last pair are left alone.
        EXPECT_EQ(transformed.back(), 7.0f);
      }
      const float* rows[3] = {cache[0].data(), cache[1].data(), cache[2].data()};
      // One float past the row shows a write beyond the output.
      std::vector<float> out(static_cast<size_t>(outputWidth) * 4 + 1, -99.0f);
      const float* w = weight.data() + 16 * c.firstKernelRow;
      if (c.rowCount == 3) {
        table.depthwise3x3LineMulTransform(rows, w, out.data(), outputWidth, bias, post);
      } else {
        table.depthwise3x3UnitMulTransform(rows, w, out.data(), c.rowCount, outputWidth, bias,
                                           post);
      }
      EXPECT_EQ(out.back(), -99.0f);
      out.pop_back();
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-5) << i;
      }
      if (twin.empty()) twin = out;
      if (level >= KernelLevel::kAvx2Fma) {
        for (size_t i = 0; i < twin.size(); ++i) ASSERT_NEAR(out[i], twin[i], kFusedBound) << i;
      } else {
        EXPECT_EQ(out, twin);
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
