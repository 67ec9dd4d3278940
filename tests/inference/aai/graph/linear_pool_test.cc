/*
 * Compares the linear and pooling operators with plain reference loops written in the tests, for
 * float and for 16-bit fixed-point data. Each graph test wires one operator behind its input
 * nodes, prepares it, runs it and reads the output tensor. Float results are compared within a
 * rounding tolerance where sums are involved, while fixed-point results must match to the bit, so
 * the order of rounding, shifting and adding in the reference loops matters. Other cases check
 * that bad parameters fail the prepare, or that a failed run leaves the output untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/graph_fixture.h"

namespace {

using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::kInt16;
using aai_test::MakeTensor;
using aai_test::TensorPtr;

struct LinearCase {
  int32_t in_features, out_features, rows, has_bias;
};

TEST(AaiLinear, RowsTimesWeightsPlusTheBiasOnEveryRow) {
  const LinearCase cases[] = {
      {49, 2, 21, 0},    // soft-argmax: 98 weights, nothing more
      {176, 106, 1, 1},  // the bias at 18656 .. 18761
      {13, 7, 3, 1},
  };
  std::mt19937 rng(31);
  for (const LinearCase& c : cases) {
    SCOPED_TRACE(c.in_features);
    // The weight tensor holds the matrix first and the bias right behind it, so this product is
    // also the bias offset. For the 13 x 7 case that is 91, with the bias at 91 .. 97.
    const int64_t matrix = int64_t{c.in_features} * c.out_features;
    TensorPtr in = aai_test::RandomFloats({c.in_features, c.rows}, rng);
    TensorPtr w = aai_test::RandomFloats(
        {static_cast<int32_t>(matrix + (c.has_bias ? c.out_features : 0))}, rng);
    const aai_linear_params params{c.in_features, c.out_features, c.has_bias};
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(
        h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, w.get()}}, AAI_OP_LINEAR, &params);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(op);
    ASSERT_EQ(out->dims[0], c.out_features);
    ASSERT_EQ(out->dims[1], c.rows);
    // NaN fails every ASSERT_NEAR, so an element the run forgets to write cannot pass by chance.
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    const float* x = Data<float>(in.get());
    const float* wt = Data<float>(w.get());
    for (int row = 0; row < c.rows; ++row) {
      for (int r = 0; r < c.out_features; ++r) {
        double sum = c.has_bias ? wt[matrix + r] : 0.0;
        // Adds up the absolute terms, because rounding error grows with their size and not with
        // the final sum, which may nearly cancel. With 49 inputs and a magnitude of 10 the
        // tolerance is 49 x 1.2e-7 x 10 + 1e-6, about 6e-5.
        double magnitude = std::fabs(sum);
        for (int k = 0; k < c.in_features; ++k) {
          // Weights are stored by output: the in_features weights of output r lie next to each
          // other.
          sum += double{x[row * c.in_features + k]} * wt[r * c.in_features + k];
          magnitude += std::fabs(double{x[row * c.in_features + k]} * wt[r * c.in_features + k]);
        }
        ASSERT_NEAR(Data<float>(out)[row * c.out_features + r], sum,
                    c.in_features * 1.2e-7 * magnitude + 1e-6)
            << row << " " << r;
      }
    }
  }
}

TEST(AaiLinear, RefusesWhatItCannotRead) {
  std::mt19937 rng(1);
  TensorPtr in = aai_test::RandomFloats({8, 1}, rng);
  // Holds 27 values, exactly enough for 8 inputs, 3 outputs and a bias. Asking for 4 outputs would
  // need 8 x 4 + 4 = 36, which is the "too short" case.
  TensorPtr w = aai_test::RandomFloats({8 * 3 + 3}, rng);
  const struct {
    aai_linear_params params;
    const char* why;
  } cases[] = {
      {{8, 3, 2}, "has_bias other than 0 or 1"},
      {{8, 4, 1}, "weights too short"},
      {{7, 3, 1}, "in_features other than the row length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly(
                  {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, w.get()}}, AAI_OP_LINEAR, &c.params),
              1)
        << c.why;
  }
  // A three-dimensional input fails the run without writing.
  TensorPtr cube = aai_test::RandomFloats({8, 1, 2}, rng);
  const aai_linear_params params{8, 3, 1};
  GraphHarness h;
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, cube.get()}, {AAI_OP_CONSTANT, w.get()}}, AAI_OP_LINEAR, &params);
  // The extra dimension is not refused at prepare; only the run reports it, so callers must check
  // the run's code as well.
  ASSERT_EQ(h.Prepare(), 0);
  aai_test::FillNaN(h.Output(op));
  EXPECT_EQ(h.Run(), 1);
  EXPECT_TRUE(std::isnan(Data<float>(h.Output(op))[0]));
}

TEST(AaiLinear, FixedPointMatchesItsIntegerModel) {
  std::mt19937 rng(6);
  const int k = 37, n = 5, rows = 2;
  TensorPtr in = aai_test::RandomInt16({k, rows}, rng, -2000, 2000);
  TensorPtr wf = aai_test::RandomFloats({k * n + n}, rng, -0.9f, 0.9f);
  const aai_linear_params params{k, n, 1};
  GraphHarness h(1);
  // One shift per node id: 10 for the input, 0 for the weight constant, 9 for the output. The
  // weights' real shift is chosen at prepare and read from the node below.
  h.Shifts({10, 0, 9});
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, wf.get()}}, AAI_OP_LINEAR, &params);
  ASSERT_EQ(h.Prepare(), 0);
  auto* node = static_cast<aai_linear_node*>(h.graph()->records[op]);
  ASSERT_EQ(node->weight_shift, 15);
  ASSERT_EQ(h.Run(), 0);
  // These are the node's own 16-bit weights, not the float constant, and the bias follows the
  // matrix in them too.
  const int16_t* w = Data<int16_t>(node->weights);
  // A product carries 10 + 15 fraction bits and the output 9, so 16 bits have to go.
  const int s = 10 + 15 - 9;
  for (int row = 0; row < rows; ++row) {
    for (int r = 0; r < n; ++r) {
      int64_t sum = 0;
      for (int i = 0; i < k; ++i) {
        // Every product is rounded and shifted before it is added. Rounding the total instead
        // gives other results: two products of 20000 each become 0 here, while their sum, 40000 +
        // 32768, shifted by 16 would be 1.
        sum += (int64_t{Data<int16_t>(in.get())[row * k + i]} * w[r * k + i] + (1 << (s - 1))) >> s;
      }
      // The bias goes from 15 to 9 fraction bits by a plain shift, without the rounding term the
      // products get.
      sum += w[k * n + r] >> (15 - 9);
      // The sum wraps to its low 16 bits and does not saturate: 40000 would come out as -25536.
      EXPECT_EQ(Data<int16_t>(h.Output(op))[row * n + r], static_cast<int16_t>(sum & 0xffff));
    }
  }
}

TEST(AaiLinear, FixedPointRefusesANegativeProductShift) {
  std::mt19937 rng(6);
  TensorPtr in = aai_test::RandomInt16({4, 1}, rng);
  TensorPtr wf = aai_test::RandomFloats({4 * 2 + 2}, rng, -0.9f, 0.9f);
  const aai_linear_params params{4, 2, 1};
  GraphHarness h(1);
  h.Shifts({2, 0, 20});  // 2 + 15 - 20 < 0
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}, {AAI_OP_CONSTANT, wf.get()}},
                               AAI_OP_LINEAR, &params);
  // The shift is known once the weights are converted, so the refusal comes at prepare, before a
  // run could shift by -3.
  EXPECT_EQ(h.PrepareQuietly(), 1);
}

// Dims are width, height, channels. The parameters are kernel, stride and padding, each as width
// then height.
struct PoolCase {
  std::vector<int32_t> dims;
  aai_pool_params params;
};

// Windows from (o x stride - pad), the padding counted as zeros in the mean and skipped by the
// maximum.
std::vector<double> PoolReference(const aai_tensor* in, const aai_pool_params& p, int ow, int oh,
                                  bool max) {
  const int w = in->dims[0], h = in->dims[1], channels = in->dims[2];
  std::vector<double> out;
  for (int c = 0; c < channels; ++c) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        double sum = 0.0;
        // Starts below every finite value, so the first cell inside the map replaces it.
        double best = -INFINITY;
        for (int y = oy * p.stride_h - p.pad_h; y < oy * p.stride_h - p.pad_h + p.kernel_h; ++y) {
          for (int x = ox * p.stride_w - p.pad_w; x < ox * p.stride_w - p.pad_w + p.kernel_w; ++x) {
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            const double v = Data<float>(in)[(c * h + y) * w + x];
            sum += v;
            best = std::max(best, v);
          }
        }
        // Divides by the full kernel size even at the border. A 3 x 2 window starting at (-1, -1)
        // covers two real cells, yet its sum is divided by 6.
        out.push_back(max ? best : sum / p.kernel_w / p.kernel_h);
      }
    }
  }
  return out;
}

TEST(AaiPooling, FollowsKernelStrideAndPadding) {
  const PoolCase cases[] = {
      {{6, 6, 5}, {6, 6, 6, 6, 0, 0}},  // global
      {{7, 5, 3}, {3, 2, 2, 1, 1, 1}},
      {{9, 8, 2}, {2, 3, 3, 2, 0, 2}},
      {{5, 5, 1}, {1, 1, 2, 2, 0, 0}},
  };
  std::mt19937 rng(12);
  for (const PoolCase& c : cases) {
    for (int32_t type : {AAI_OP_AVGPOOL, AAI_OP_MAXPOOL}) {
      SCOPED_TRACE(testing::Message() << type << " " << c.dims[0] << "x" << c.dims[1]);
      TensorPtr in = aai_test::RandomFloats(c.dims, rng);
      GraphHarness h;
      const int32_t op =
          aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, type, &c.params);
      ASSERT_EQ(h.Prepare(), 0);
      aai_tensor* out = h.Output(op);
      // Padding moves the windows but does not enlarge the output. Width 7 with kernel 3, stride 2
      // and padding 1 gives (7 - 3) / 2 + 1 = 3 windows, starting at -1, 1 and 3, so column 6 is
      // not read.
      const int ow = (c.dims[0] - c.params.kernel_w) / c.params.stride_w + 1;
      const int oh = (c.dims[1] - c.params.kernel_h) / c.params.stride_h + 1;
      ASSERT_EQ(out->dims[0], ow);
      ASSERT_EQ(out->dims[1], oh);
      aai_test::FillNaN(out);
      ASSERT_EQ(h.Run(), 0);
      const std::vector<double> expected =
          PoolReference(in.get(), c.params, ow, oh, type == AAI_OP_MAXPOOL);
      for (int64_t i = 0; i < out->count; ++i) {
        if (type == AAI_OP_MAXPOOL) {
          // A maximum is one of the inputs, unrounded, so it must match exactly; the mean gets a
          // tolerance.
          ASSERT_EQ(Data<float>(out)[i], expected[i]) << i;
        } else {
          ASSERT_NEAR(Data<float>(out)[i], expected[i], 1e-5) << i;
        }
      }
    }
  }
}

TEST(AaiPooling, GlobalAverageDividesTwiceAndMaximumSkipsNaN) {
  TensorPtr in = MakeTensor({6, 6, 1});
  for (int i = 0; i < 36; ++i) Data<float>(in.get())[i] = 0.1f * static_cast<float>(i);
  const aai_pool_params global{6, 6, 6, 6, 0, 0};
  GraphHarness h;
  const int32_t op =
      aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_AVGPOOL, &global);
  ASSERT_EQ(h.Prepare(), 0);
  ASSERT_EQ(h.Run(), 0);
  float sum = 0.0f;
  for (int i = 0; i < 36; ++i) sum += Data<float>(in.get())[i];
  // Exact equality holds only if the operator adds in the same order in float and divides by width
  // and height separately; a single division by 36 may round differently.
  EXPECT_EQ(Data<float>(h.Output(op))[0], (sum / 6.0f) / 6.0f);

  TensorPtr with_nan = aai_test::FloatTensor({2, 2, 1}, {1.0f, std::nanf(""), 3.0f, 2.0f});
  const aai_pool_params two{2, 2, 2, 2, 0, 0};
  GraphHarness g;
  const int32_t mp =
      aai_test::WireSingleOperator(g, {{AAI_OP_INPUT, with_nan.get()}}, AAI_OP_MAXPOOL, &two);
  ASSERT_EQ(g.Prepare(), 0);
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(Data<float>(g.Output(mp))[0], 3.0f);
}

TEST(AaiPooling, RefusesBadWindowsAndSecondInputs) {
  TensorPtr in = MakeTensor({4, 4, 2});
  // In order: an empty kernel, a zero stride, a padding as wide as the kernel, which would put the
  // first window wholly outside the map, and a negative padding.
  const aai_pool_params bad[] = {
      {0, 2, 1, 1, 0, 0}, {2, 2, 0, 1, 0, 0}, {2, 2, 1, 1, 2, 0}, {2, 2, 1, 1, -1, 0}};
  for (const aai_pool_params& p : bad) {
    EXPECT_EQ(
        aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, in.get()}}, AAI_OP_AVGPOOL, &p), 1);
  }
  const aai_pool_params good{2, 2, 2, 2, 0, 0};
  EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly(
                {{AAI_OP_INPUT, in.get()}, {AAI_OP_INPUT, in.get()}}, AAI_OP_MAXPOOL, &good),
            1);
}

TEST(AaiPooling, FixedPointAverageTruncatesTowardZero) {
  TensorPtr in = MakeTensor({2, 2, 1}, kInt16);
  const int16_t values[] = {-1, -1, -1, -2};
  std::copy(std::begin(values), std::end(values), Data<int16_t>(in.get()));
  TensorPtr out = MakeTensor({1, 1, 1}, kInt16);
  // The sum is -5, and -5 / 4 truncates to -1 where rounding down would give -2. Equal shifts
  // leave it unchanged.
  ASSERT_EQ(aai_avgpool_fixed(out.get(), 8, in.get(), 8, 2), 0);
  EXPECT_EQ(Data<int16_t>(out.get())[0], -1);
  ASSERT_EQ(aai_avgpool_fixed(out.get(), 6, in.get(), 8, 2), 0);
  EXPECT_EQ(Data<int16_t>(out.get())[0], -1);  // -1 >> 2, arithmetic
  // Two more fraction bits shift the quotient left, -1 to -4. The division comes first; scaling
  // before it would have kept -5.
  ASSERT_EQ(aai_avgpool_fixed(out.get(), 10, in.get(), 8, 2), 0);
  EXPECT_EQ(Data<int16_t>(out.get())[0], -4);
  // An output shift of 16 and a negative input shift are both refused.
  EXPECT_EQ(aai_avgpool_fixed(out.get(), 16, in.get(), 8, 2), 1);
  EXPECT_EQ(aai_avgpool_fixed(out.get(), 8, in.get(), -1, 2), 1);

  // In a graph: strided windows with their shifts from the table.
  std::mt19937 rng(2);
  TensorPtr map = aai_test::RandomInt16({7, 5, 3}, rng, -3000, 3000);
  const aai_pool_params p{3, 2, 2, 1, 1, 0};
  GraphHarness h(1);
  h.Shifts({9, 8});
  const int32_t op =
      aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, map.get()}}, AAI_OP_AVGPOOL, &p);
  ASSERT_EQ(h.Prepare(), 0);
  ASSERT_EQ(h.Run(), 0);
  aai_tensor* pooled = h.Output(op);
  for (int c = 0; c < 3; ++c) {
    for (int oy = 0; oy < pooled->dims[1]; ++oy) {
      for (int ox = 0; ox < pooled->dims[0]; ++ox) {
        int64_t sum = 0;
        for (int y = oy; y < oy + 2; ++y) {
          for (int x = ox * 2 - 1; x < ox * 2 + 2; ++x) {
            // No lower check on y is needed, as the vertical padding is 0. The first window covers
            // columns -1 to 1, so four real cells are summed but still divided by 6.
            if (x >= 0 && x < 7 && y < 5) sum += Data<int16_t>(map.get())[(c * 5 + y) * 7 + x];
          }
        }
        // Truncates toward zero, while the shift that follows rounds down: a sum of -11 gives -1,
        // and -1 >> 1 stays -1.
        const int64_t q = sum / 6;
        EXPECT_EQ(Data<int16_t>(pooled)[(c * pooled->dims[1] + oy) * pooled->dims[0] + ox],
                  static_cast<int16_t>(q >> 1));
      }
    }
  }
}

}  // namespace
