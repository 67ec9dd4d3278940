/*
 * Runs the resize operator in small graphs and checks output sizes, values and status codes.
 * Resized wires one input to the operator, prepares the graph, fills the output with NaN and runs
 * it, so an element the operator skips fails the comparison. Nearest mode is compared with literal
 * values, bilinear mode with a separate double-precision calculation. The last test covers
 * settings that are refused, some at binding and some later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_resize.h"
#include "inference/aai/graph/graph_fixture.h"

namespace {

using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::MakeTensor;
using aai_test::TensorPtr;

// The tensor that Run returns is a bare pointer from h, so keep the Resized in scope while reading
// it. The status starts at -1, so it can't pass for success before Run.
struct Resized {
  GraphHarness h;
  int32_t op = 0;
  int32_t status = -1;
  aai_tensor* Run(aai_tensor* in, const aai_resize_params& params) {
    op = aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in}}, AAI_OP_RESIZE, &params);
    status = h.Prepare();
    // A failed Prepare leaves its code in status and gives a null tensor, which is why the tests
    // assert status before they read the output.
    if (status != 0) return nullptr;
    aai_test::FillNaN(h.Output(op));
    status = h.Run();
    return h.Output(op);
  }
};

TEST(AaiResize, NearestDoublingRepeatsEveryColumn) {
  TensorPtr in = aai_test::FloatTensor({4, 1}, {10, 20, 30, 40});
  Resized r;
  aai_tensor* out = r.Run(in.get(), {AAI_RESIZE_NEAREST, 2.0f, 1.0f, 0, 0, 0});
  ASSERT_EQ(r.status, 0);
  const std::vector<float> values(Data<float>(out), Data<float>(out) + 8);
  EXPECT_EQ(values, (std::vector<float>{10, 10, 20, 20, 30, 30, 40, 40}));
}

// Bilinear interpolation in double precision, with positions clamped to the input.
double BilinearReference(const float* plane, int w, int h, double sx, double sy) {
  // Positions can fall outside the input: doubling 7 columns puts the first sample at 0.5 * 7 / 14
  // - 0.5 = -0.25, which becomes 0. After this the casts to int below round down, since nothing is
  // negative.
  sx = std::clamp(sx, 0.0, w - 1.0);
  sy = std::clamp(sy, 0.0, h - 1.0);
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  // On the last column x0 + 1 would be w, one past the row. The minimum makes x1 equal to x0
  // there, where fx is 0 anyway.
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = sx - x0, fy = sy - y0;
  auto at = [&](int x, int y) { return double{plane[y * w + x]}; };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

TEST(AaiResize, BilinearGridsMatchADoubleReference) {
  const struct {
    std::vector<int32_t> dims;
    float sw, sh;
    int32_t corners;
  } cases[] = {
      {{7, 5, 3}, 2.0f, 2.0f, 0}, {{7, 5, 3}, 2.0f, 2.0f, 1},  {{9, 6, 2}, 0.5f, 1.5f, 0},
      {{9, 6, 2}, 0.5f, 1.5f, 1}, {{5, 8, 1}, 3.0f, 0.75f, 0}, {{1, 4, 2}, 3.0f, 1.0f, 1},
  };
  std::mt19937 rng(19);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims[0] << "x" << c.dims[1] << " " << c.corners);
    TensorPtr in = aai_test::RandomFloats(c.dims, rng);
    Resized r;
    aai_tensor* out = r.Run(in.get(), {AAI_RESIZE_BILINEAR, c.sw, c.sh, 0, c.corners, 0});
    ASSERT_EQ(r.status, 0);
    const int w = c.dims[0], h = c.dims[1];
    const int width = out->dims[0], height = out->dims[1];
    // Sizes are truncated, so 9 columns at 0.5 give 4, not 5.
    ASSERT_EQ(width, static_cast<int>(w * c.sw));
    ASSERT_EQ(height, static_cast<int>(h * c.sh));
    for (int p = 0; p < c.dims[2]; ++p) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // With aligned corners the last output column lands on the last input column: for 7 to
          // 14, 13 * 6 / 13 = 6. Otherwise pixel centres are mapped with the ratio of the real
          // sizes, not the scale: for 9 to 4, column 0 reads 0.5 * 9 / 4 - 0.5 = 0.625.
          const double sx = c.corners == 1 ? (width > 1 ? x * (w - 1.0) / (width - 1) : 0.0)
                                           : (x + 0.5) * w / width - 0.5;
          const double sy = c.corners == 1 ? (height > 1 ? y * (h - 1.0) / (height - 1) : 0.0)
                                           : (y + 0.5) * h / height - 0.5;
          const double expected =
              BilinearReference(Data<float>(in.get()) + p * w * h, w, h, sx, sy);
          ASSERT_NEAR(Data<float>(out)[(p * height + y) * width + x], expected, 2e-5)
              << x << "," << y;
        }
      }
    }
  }
}

TEST(AaiResize, CornerAlignedKeepsTheCornersOfTheInput) {
  std::mt19937 rng(4);
  TensorPtr in = aai_test::RandomFloats({6, 5, 1}, rng);
  Resized r;
  aai_tensor* out = r.Run(in.get(), {AAI_RESIZE_BILINEAR, 1.7f, 1.9f, 0, 1, 0});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(out->dims[0], 10);  // trunc(6 x 1.7)
  ASSERT_EQ(out->dims[1], 9);
  // The first sample sits exactly on input position 0, so no interpolation error is allowed here.
  EXPECT_EQ(Data<float>(out)[0], Data<float>(in.get())[0]);
  // The last positions are accumulated sums, so they land on the last input within rounding.
  EXPECT_NEAR(Data<float>(out)[out->count - 1], Data<float>(in.get())[in->count - 1], 1e-5);
}

TEST(AaiResize, ModesAndShapes) {
  std::mt19937 rng(1);
  TensorPtr in = aai_test::RandomFloats({7, 2}, rng);
  {
    Resized r;
    aai_tensor* out = r.Run(in.get(), {AAI_RESIZE_NEAREST, 0.5f, 1.0f, 0, 0, 0});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(out->dims[0], 3);  // trunc(3.5)
  }
  {
    Resized r;
    r.Run(in.get(), {2, 1.0f, 1.0f, 0, 0, 0});
    EXPECT_EQ(r.status, AAI_RET_ERR_NOT_SUPPORT);  // binds, then every run refuses
  }
  {
    GraphHarness h;
    h.Edge(0, 1);
    ASSERT_EQ(h.Order(), 0);
    // Mode 3 is refused when the operator is bound, so an edge and an order are enough and no
    // tensor is needed.
    const aai_resize_params three{3, 1.0f, 1.0f, 0, 0, 0};
    EXPECT_EQ(h.BindOp(1, AAI_OP_RESIZE, &three), AAI_RET_ERR_NOT_SUPPORT);
  }
  {
    GraphHarness h;
    // Both scales are 1 and the mode is valid, which leaves the second input as the reason for the
    // refusal.
    const aai_resize_params nearest{AAI_RESIZE_NEAREST, 1.0f, 1.0f, 0, 0, 0};
    aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_INPUT, in.get()}},
                                 AAI_OP_RESIZE, &nearest);
    EXPECT_EQ(h.PrepareQuietly(), 1);
  }
  {
    Resized r;
    r.Run(in.get(), {AAI_RESIZE_NEAREST, std::nanf(""), 1.0f, 0, 0, 0});
    EXPECT_EQ(r.status, 2);
  }
}

}  // namespace
