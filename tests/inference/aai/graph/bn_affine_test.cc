/*
 * Checks batch normalisation and affine resampling, each as the single operator of a small graph,
 * in float and in 16-bit fixed point. A test wires the operator to its inputs, prepares the graph,
 * fetches the output tensor, runs, and compares with a formula written out here. Fixed-point tests
 * set the input shifts before preparing; a value with shift s is an integer divided by 2^s. Their
 * references start from the quantised inputs, so the rounding of those inputs is not counted as
 * the operator's error. Other tests check which inputs make preparation fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_affine.h"
#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/graph_fixture.h"
#include "support/log_capture.h"

namespace {

using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::kInt16;
using aai_test::MakeTensor;
using aai_test::TensorPtr;

// gamma, beta, mean, variance groups of c values, with positive variances.
TensorPtr BnParams(int c, std::mt19937& rng, float gamma_lo, float gamma_hi, float beta, float mean,
                   float var_lo, float var_hi) {
  // With c = 21, channel 0 has its gamma at 0, beta at 21, mean at 42 and variance at 63. The
  // arguments beta and mean are limits on either side of zero, while gamma and variance take a low
  // and a high end.
  TensorPtr p = MakeTensor({4 * c});
  std::uniform_real_distribution<float> g(gamma_lo, gamma_hi), b(-beta, beta), m(-mean, mean),
      v(var_lo, var_hi);
  float* d = Data<float>(p.get());
  for (int i = 0; i < c; ++i) {
    d[i] = g(rng);
    d[c + i] = b(rng);
    d[2 * c + i] = m(rng);
    d[3 * c + i] = v(rng);
  }
  return p;
}

TEST(AaiBatchNorm, PerElementAndPerChannelFollowTheirFormulas) {
  std::mt19937 rng(2);
  const aai_bn_params params{1, 1e-5f};
  {
    TensorPtr in = aai_test::RandomFloats({7, 3}, rng);
    TensorPtr p = BnParams(21, rng, -2.0f, 2.0f, 1.0f, 1.0f, 0.01f, 3.0f);
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(
        h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}}, AAI_OP_BN1D, &params);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(op);
    // NaN equals nothing, so an element the operator leaves unwritten fails the comparison.
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    const float* x = Data<float>(in.get());
    const float* q = Data<float>(p.get());
    for (int i = 0; i < 21; ++i) {
      // Equality is exact, so the float operations and their order matter: rewriting this with a
      // reciprocal could round differently and fail.
      const float expected = (x[i] - q[42 + i]) * q[i] / std::sqrt(q[63 + i] + 1e-5f) + q[21 + i];
      ASSERT_EQ(Data<float>(out)[i], expected) << i;
    }
  }
  {
    TensorPtr in = aai_test::RandomFloats({5, 3, 3}, rng);
    TensorPtr p = BnParams(3, rng, -2.0f, 2.0f, 1.0f, 1.0f, 0.01f, 3.0f);
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(
        h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}}, AAI_OP_BN2D, &params);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(op);
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    const float* x = Data<float>(in.get());
    const float* q = Data<float>(p.get());
    for (int i = 0; i < 45; ++i) {
      const int c = i / 15;
      // Here the reciprocal of the root is taken first and then multiplied by gamma, unlike the
      // per-element form above. The exact comparison depends on that order too.
      const float s = (1.0f / std::sqrt(q[9 + c] + 1e-5f)) * q[c];
      ASSERT_EQ(Data<float>(out)[i], (x[i] - q[6 + c]) * s + q[3 + c]) << i;
    }
  }
}

TEST(AaiBatchNorm, RefusesShortParametersAndThirdInputs) {
  std::mt19937 rng(3);
  const aai_bn_params params{1, 1e-5f};
  TensorPtr in = aai_test::RandomFloats({8}, rng);
  // Parameters for 7 channels are 28 values, while 8 elements need 32.
  TensorPtr p = BnParams(7, rng, 1.0f, 2.0f, 1.0f, 1.0f, 0.1f, 1.0f);
  GraphHarness h;
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}},
                               AAI_OP_BN1D, &params);
  EXPECT_EQ(h.Prepare(), 1);
  GraphHarness g;
  aai_test::WireSingleOperator(
      g, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}, {AAI_OP_CONSTANT, p.get()}},
      AAI_OP_BN1D, &params);
  EXPECT_EQ(g.Prepare(), 1);
  EXPECT_EQ(aai_cg_bn1d_bind(h.graph(), 2, nullptr), 1);
}

// Fixed point against the float formula on the quantised input: shifts that leave beta with
// more fraction bits than the product (gamma 14, mean 13, variance 15, beta 15, input 9).
TEST(AaiBatchNorm, FixedPointFollowsTheFloatFormulaWithFineBeta) {
  std::mt19937 rng(8);
  const int c = 40;
  TensorPtr p = BnParams(c, rng, 0.5f, 0.6f, 0.9f, 3.5f, 0.5f, 0.99f);
  float* q = Data<float>(p.get());
  // 3.4 * 2^13 = 27853 fits in 16 bits, and 3.4 * 2^14 would not.
  q[2 * c] = 3.4f;  // the mean group needs shift 13
  // 1.9 * 2^14 = 31130 fits, and 2^15 would overflow. The other gammas are at most 0.6, so this
  // one value decides the shift of its group.
  q[0] = 1.9f;      // the gamma group shift 14
  TensorPtr in = MakeTensor({c}, kInt16);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  for (int i = 0; i < c; ++i) {
    // Inputs stay within 0.8 of their mean, so the result is at most about 0.8 * 0.6 / 0.71 + 0.9
    // = 1.6, inside the range just below 2 that an output shift of 14 can hold.
    Data<int16_t>(in.get())[i] = static_cast<int16_t>(std::lround((q[2 * c + i] + u(rng)) * 512));
  }
  // Element 0 has the large gamma, and 0.8 * 1.9 / 0.71 alone would pass 2. Putting its input at
  // the mean leaves a result close to beta.
  Data<int16_t>(in.get())[0] = static_cast<int16_t>(std::lround(q[2 * c] * 512));
  const aai_bn_params params{1, 1e-5f};
  GraphHarness h(1);
  h.Shifts({9, 0, 0});
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}}, AAI_OP_BN1D, &params);
  ASSERT_EQ(h.Prepare(), 0);
  auto* node = static_cast<aai_bn_node*>(h.graph()->records[op]);
  ASSERT_EQ(node->group_shifts[0], 14);
  ASSERT_EQ(node->group_shifts[1], 15);
  ASSERT_EQ(node->group_shifts[2], 13);
  ASSERT_EQ(node->group_shifts[3], 15);
  EXPECT_EQ(h.Shift(op), 14);
  aai_tensor* out = h.Output(op);
  // The marker reads as 30583 / 16384 = 1.87, above every expected result, so an unwritten element
  // stands out.
  std::fill_n(Data<int16_t>(out), c, int16_t{0x7777});
  ASSERT_EQ(h.Run(), 0);
  for (int i = 0; i < c; ++i) {
    const double x = Data<int16_t>(in.get())[i] / 512.0;
    const double expected =
        (x - q[2 * c + i]) * q[i] / std::sqrt(double{q[3 * c + i]} + 1e-5) + q[c + i];
    // The tolerance is about 164 output steps of 1 / 16384.
    EXPECT_NEAR(Data<int16_t>(out)[i] / 16384.0, expected, 0.01) << i;
  }
}

TEST(AaiBatchNorm, FixedPointOutputShiftIsNeverBelowEight) {
  std::mt19937 rng(1);
  TensorPtr p = BnParams(4, rng, 90.0f, 100.0f, 1.0f, 1.0f, 400.0f, 500.0f);
  // The graph is prepared but not run, so the input's values do not matter.
  TensorPtr in = MakeTensor({4}, kInt16);
  const aai_bn_params params{1, 1e-5f};
  GraphHarness h(1);
  h.Shifts({9, 0, 0});
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, p.get()}}, AAI_OP_BN1D, &params);
  ASSERT_EQ(h.Prepare(), 0);
  // Variances of 400 and more fit in 16 bits with a shift of 6 at most, since 400 * 128 = 51200.
  // The output shift still stays at 8.
  EXPECT_EQ(h.Shift(op), 8);
}

// Bilinear sampling with zero padding in double precision, from the definition.
double SampleReference(const float* plane, int w, int h, double sx, double sy) {
  const double x0 = std::floor(sx);
  const double y0 = std::floor(sy);
  // Coordinates are compared as doubles and cast only once they are known to be inside, because
  // casting a double too large for int is undefined.
  auto at = [&](double x, double y) {
    return x >= 0 && x < w && y >= 0 && y < h ? plane[static_cast<int>(y) * w + static_cast<int>(x)]
                                              : 0.0;
  };
  const double fx = sx - x0;
  const double fy = sy - y0;
  return (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) +
         (1 - fx) * fy * at(x0, y0 + 1) + fx * fy * at(x0 + 1, y0 + 1);
}

std::vector<double> AffineReference(const aai_tensor* image, const float* m, int width, int height,
                                    bool corners) {
  const int w = image->dims[0], h = image->dims[1], planes = image->dims[2];
  std::vector<double> out;
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i < height; ++i) {
      for (int j = 0; j < width; ++j) {
        // With aligned corners the first and last columns lie at exactly -1 and 1, which needs a
        // width of at least 2 to avoid dividing by zero. Otherwise pixel centres are used: with
        // width 10, column 0 lies at 1 / 10 - 1 = -0.9.
        const double x = corners ? -1.0 + 2.0 * j / (width - 1) : (2.0 * j + 1) / width - 1;
        const double y = corners ? -1.0 + 2.0 * i / (height - 1) : (2.0 * i + 1) / height - 1;
        const double gx = m[0] * x + m[1] * y + m[2];
        const double gy = m[3] * x + m[4] * y + m[5];
        // The way back has to use the same convention. For w = 7, gx = 1 is the centre of pixel 6
        // with aligned corners, and 6.5, that pixel's outer edge, without.
        const double sx = corners ? (gx + 1) * 0.5 * (w - 1) : (gx * 0.5 + 0.5) * w - 0.5;
        const double sy = corners ? (gy + 1) * 0.5 * (h - 1) : (gy * 0.5 + 0.5) * h - 0.5;
        out.push_back(SampleReference(Data<float>(image) + p * w * h, w, h, sx, sy));
      }
    }
  }
  return out;
}

// The scales set the output size relative to the image, and the matrix is two rows of three.
struct AffineCase {
  std::vector<float> matrix;
  float scale_w, scale_h;
  int32_t align_corners;
};

TEST(AaiAffine, ResamplesLikeBilinearSamplingWithZeroPadding) {
  std::mt19937 rng(13);
  const AffineCase cases[] = {
      {{1, 0, 0, 0, 1, 0}, 1.0f, 1.0f, 0},
      {{1, 0, 0, 0, 1, 0}, 1.0f, 1.0f, 1},
      {{0.8f, -0.3f, 0.2f, 0.25f, 1.1f, -0.35f}, 1.5f, 0.8f, 0},
      {{0.8f, -0.3f, 0.2f, 0.25f, 1.1f, -0.35f}, 1.5f, 0.8f, 1},
      {{1.4f, 0.0f, -0.9f, 0.0f, 0.7f, 0.6f}, 0.6f, 1.3f, 0},  // reaches past the left border
  };
  for (const AffineCase& c : cases) {
    SCOPED_TRACE(c.align_corners);
    TensorPtr image = aai_test::RandomFloats({7, 5, 3}, rng);
    TensorPtr matrix = aai_test::FloatTensor({6}, c.matrix);
    const aai_affine_params params{0, 1, c.scale_w, c.scale_h, 1.0f, c.align_corners};
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(
        h, {{AAI_OP_INPUT, image.get()}, {AAI_OP_INPUT, matrix.get()}}, AAI_OP_AFFINE, &params);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(op);
    // The size is cut down, not rounded: 7 * 1.5 = 10.5 gives 10 columns, and 5 * 1.3 = 6.5 gives
    // 6 rows.
    ASSERT_EQ(out->dims[0], static_cast<int>(7 * c.scale_w));
    ASSERT_EQ(out->dims[1], static_cast<int>(5 * c.scale_h));
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    const std::vector<double> expected = AffineReference(image.get(), c.matrix.data(), out->dims[0],
                                                         out->dims[1], c.align_corners == 1);
    ASSERT_EQ(static_cast<int64_t>(expected.size()), out->count);
    for (int64_t i = 0; i < out->count; ++i) {
      ASSERT_NEAR(Data<float>(out)[i], expected[i], 1e-4) << i;
    }
  }
}

TEST(AaiAffine, HugeOrNaNMatricesGiveZerosOrNaN) {
  const struct {
    float value;
    bool nan;
  } cases[] = {{1e30f, false}, {-3e9f, false}, {std::nanf(""), true}};
  for (const auto& c : cases) {
    TensorPtr image = aai_test::FloatTensor({2, 2}, {1, 2, 3, 4});
    // The value goes into both translations. 1e30 and -3e9 put the samples far outside the image
    // and beyond a 32-bit int, so the result must be the zero padding.
    TensorPtr matrix = aai_test::FloatTensor({6}, {1, 0, c.value, 0, 1, c.value});
    const aai_affine_params params{0, 1, 1.0f, 1.0f, 1.0f, 0};
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(
        h, {{AAI_OP_INPUT, image.get()}, {AAI_OP_INPUT, matrix.get()}}, AAI_OP_AFFINE, &params);
    ASSERT_EQ(h.Prepare(), 0);
    ASSERT_EQ(h.Run(), 0);
    for (int i = 0; i < 4; ++i) {
      const float v = Data<float>(h.Output(op))[i];
      if (c.nan) {
        // A NaN coordinate has to show in the output and not be turned into padding.
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, 0.0f);
      }
    }
  }
}

TEST(AaiAffine, NeedsOneImageAndOneMatrix) {
  TensorPtr m1 = aai_test::FloatTensor({6}, {1, 0, 0, 0, 1, 0});
  TensorPtr m2 = aai_test::FloatTensor({6}, {1, 0, 0, 0, 1, 0});
  const aai_affine_params params{0, 1, 1.0f, 1.0f, 1.0f, 0};
  GraphHarness h;
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, m1.get()}, {AAI_OP_INPUT, m2.get()}},
                               AAI_OP_AFFINE, &params);
  // The capture has to exist before Prepare, which is the call that logs.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(h.Prepare(), 2);
  EXPECT_NE(log.Said("aai").find("Allocating memory error!\n"), std::string::npos);

  // A scale that leaves no output column gives no output either.
  TensorPtr image = MakeTensor({7, 5, 1});
  // 7 * 0.1 = 0.7 is cut down to 0 columns.
  const aai_affine_params tiny{0, 1, 0.1f, 1.0f, 1.0f, 0};
  EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly(
                {{AAI_OP_INPUT, image.get()}, {AAI_OP_INPUT, m1.get()}}, AAI_OP_AFFINE, &tiny),
            2);
}

TEST(AaiAffine, FixedPointFollowsTheFloatResampling) {
  std::mt19937 rng(17);
  TensorPtr image_f = aai_test::RandomFloats({9, 7, 2}, rng, -3.0f, 3.0f);
  TensorPtr image = MakeTensor({9, 7, 2}, kInt16);
  for (int64_t i = 0; i < image->count; ++i) {
    Data<int16_t>(image.get())[i] =
        static_cast<int16_t>(std::lround(Data<float>(image_f.get())[i] * 256));
    // The float image is replaced by what the integers stand for, so the reference resamples
    // exactly the values the operator sees.
    Data<float>(image_f.get())[i] = Data<int16_t>(image.get())[i] / 256.0f;
  }
  const std::vector<float> m = {0.9f, -0.2f, 0.1f, 0.15f, 0.95f, -0.05f};
  TensorPtr matrix = MakeTensor({6}, kInt16);
  std::vector<float> m_quantised(6);
  for (int k = 0; k < 6; ++k) {
    // With 14 fraction bits the entries must stay below 2 in size; 0.95 becomes 15565.
    Data<int16_t>(matrix.get())[k] = static_cast<int16_t>(std::lround(m[k] * 16384));
    m_quantised[k] = Data<int16_t>(matrix.get())[k] / 16384.0f;
  }
  const aai_affine_params params{0, 1, 1.0f, 1.0f, 1.0f, 0};
  GraphHarness h(1);
  // The shifts follow the order of the inputs: 8 for the image, matching the factor 256, and 14
  // for the matrix, matching 16384.
  h.Shifts({8, 14, 0});
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, image.get()}, {AAI_OP_INPUT, matrix.get()}}, AAI_OP_AFFINE, &params);
  ASSERT_EQ(h.Prepare(), 0);
  // Resampling keeps the image's scale, so the output is read back with 256 as well.
  EXPECT_EQ(h.Shift(op), 8);
  ASSERT_EQ(h.Run(), 0);
  const std::vector<double> expected =
      AffineReference(image_f.get(), m_quantised.data(), 9, 7, false);
  // Both scales are 1, so the output has as many values as the image.
  for (int64_t i = 0; i < image->count; ++i) {
    // 0.05 is about 13 output steps of 1 / 256.
    EXPECT_NEAR(Data<int16_t>(h.Output(op))[i] / 256.0, expected[i], 0.05) << i;
  }
}

}  // namespace
