/*
 * Checks a computation graph's activation, softmax and binary operators, and some kernels called
 * directly, against plain reference formulas. Graph tests wire data nodes to one operator node,
 * then prepare and run it; an operator may hand back its input tensor as the output, so originals
 * are copied first or restated as literals where they are needed again. Fixed-point tests hold
 * values as int16 with a shift s, meaning value / 2^s, and random cases must equal a 64-bit
 * integer model bit for bit. dims[0] varies fastest and channels come last, which is why a flat
 * index divided by the plane size gives the channel. Unsupported shapes, layouts, shifts and types
 * must come back as an error status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_func.h"
#include "inference/aai/graph/graph_fixture.h"

namespace {

using aai_test::Data;
using aai_test::DataInput;
using aai_test::GraphHarness;
using aai_test::kInt16;
using aai_test::MakeTensor;
using aai_test::TensorPtr;

// Runs input -> activation and returns the input, rewritten in place.
TEST(AaiActivations, MatchTheirDefinitionsInPlace) {
  const struct {
    int32_t type;
    // Captureless lambdas convert to this plain function pointer, so one table can hold a
    // different formula for each operator.
    float (*reference)(float);
  } cases[] = {
      {AAI_OP_RELU, [](float x) { return x > 0.0f ? x : 0.0f; }},
      {AAI_OP_RELU6, [](float x) { return std::fmin(std::fmax(x, 0.0f), 6.0f); }},
      {AAI_OP_HSWISH,
       [](float x) { return (std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f) * x) * 0.16666667f; }},
  };
  // A fixed seed repeats the same inputs on each run, so a failing index can be reproduced.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // 5 * 3 * 7 is 105 elements, an odd count, so a kernel that works in even-sized blocks must
    // also get its remainder right.
    TensorPtr in = aai_test::RandomFloats({5, 3, 7}, rng, -8.0f, 8.0f);
    // These overwrite the first nine random values and land on and around the bends of the three
    // functions: 0 for RELU, 0 and 6 for RELU6, -3 and 3 for HSWISH.
    const float specials[] = {-0.5f, 0.0f, 2.0f, 7.0f, -4.0f, -1.0f, 4.0f, -3.0f, 3.0f};
    std::copy(std::begin(specials), std::end(specials), Data<float>(in.get()));
    // The run overwrites the input, so the reference needs this copy of the original values.
    const std::vector<float> before(Data<float>(in.get()), Data<float>(in.get()) + in->count);
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, c.type, nullptr);
    ASSERT_EQ(h.Prepare(), 0);
    EXPECT_EQ(h.Output(op), in.get());
    ASSERT_EQ(h.Run(), 0);
    for (int64_t i = 0; i < in->count; ++i) {
      const float expected = c.reference(before[i]);
      // Comparing with == treats -0.0f and 0.0f as equal, so the sign is checked separately.
      // HSWISH of -4 is (0 * -4) / 6, which is -0.0f, while RELU of -0.5 gives +0.0f.
      ASSERT_EQ(std::signbit(Data<float>(in.get())[i]), std::signbit(expected)) << i;
      ASSERT_EQ(Data<float>(in.get())[i], expected) << i;
    }
  }
}

TEST(AaiActivations, HardSwishAndSigmoidEdgeValues) {
  // By hand: -4 clamps to a factor of 0 and gives -0.0f, -1 gives 2 * -1 / 6 = -0.333, and 4
  // clamps to a factor of 6 and gives 4 itself.
  TensorPtr in = aai_test::FloatTensor({3}, {-4.0f, -1.0f, 4.0f});
  GraphHarness h;
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_HSWISH, nullptr);
  ASSERT_EQ(h.Prepare(), 0);
  ASSERT_EQ(h.Run(), 0);
  EXPECT_TRUE(std::signbit(Data<float>(in.get())[0]));
  EXPECT_EQ(Data<float>(in.get())[0], 0.0f);
  EXPECT_EQ(Data<float>(in.get())[1], -0.33333334f);
  EXPECT_EQ(Data<float>(in.get())[2], 4.0f);

  TensorPtr s = aai_test::FloatTensor({5}, {-3.0f, 0.0f, 2.5f, 100.0f, -100.0f});
  GraphHarness g;
  aai_test::WireSingleOperator(g, {{AAI_OP_INPUT, s.get()}}, AAI_OP_SIGMOID, nullptr);
  ASSERT_EQ(g.Prepare(), 0);
  ASSERT_EQ(g.Run(), 0);
  for (int i = 0; i < 5; ++i) {
    // The inputs are restated because s now holds the results. At 100 and -100 the expected values
    // are practically 1 and 0, so a kernel that overflows to infinity or NaN fails here.
    const double x = std::vector<double>{-3.0, 0.0, 2.5, 100.0, -100.0}[i];
    EXPECT_NEAR(Data<float>(s.get())[i], 1.0 / (1.0 + std::exp(-x)), 1e-6) << i;
  }
}

// Two inputs of equal shape leave the input count as the only reason to refuse, and preparation
// itself must report it.
TEST(AaiActivations, AUnaryNodeTakesExactlyOneInput) {
  TensorPtr a = MakeTensor({4});
  TensorPtr b = MakeTensor({4});
  EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly(
                {{AAI_OP_INPUT, a.get()}, {AAI_OP_INPUT, b.get()}}, AAI_OP_RELU, nullptr),
            1);
}

// Softmax of one group in double precision. Subtracting the maximum first makes the largest
// exponent 0, so exp cannot overflow and the sum is at least 1. Requires g >= 1, since x[0] is
// read unconditionally.
std::vector<double> SoftmaxReference(const float* x, int g) {
  double m = x[0];
  for (int i = 1; i < g; ++i) m = std::max(m, double{x[i]});
  double sum = 0.0;
  for (int i = 0; i < g; ++i) sum += std::exp(x[i] - m);
  std::vector<double> y(static_cast<size_t>(g));
  for (int i = 0; i < g; ++i) y[i] = std::exp(x[i] - m) / sum;
  return y;
}

TEST(AaiSoftmax, GroupsAlongTheWidthAndLeavesTheTailAlone) {
  // exp(0) = 1 and exp(log 3) = 3, so the shares are 1/4 and 3/4. Passing the same tensor twice
  // also covers the in-place call.
  TensorPtr t = aai_test::FloatTensor({2}, {0.0f, std::log(3.0f)});
  ASSERT_EQ(aai_softmax_real32(t.get(), t.get(), 2), 0);
  EXPECT_NEAR(Data<float>(t.get())[0], 0.25f, 1e-7);
  EXPECT_NEAR(Data<float>(t.get())[1], 0.75f, 1e-7);

  std::mt19937 rng(3);
  TensorPtr in = aai_test::RandomFloats({10}, rng, -30.0f, 30.0f);
  TensorPtr out = MakeTensor({10});
  // NaN marks elements the kernel has not written. With width 10 and groups of 4, elements 0-3 and
  // 4-7 are normalised, and 8 and 9 must still be NaN afterwards.
  aai_test::FillNaN(out.get());
  ASSERT_EQ(aai_softmax_real32(out.get(), in.get(), 4), 0);
  for (int g = 0; g < 2; ++g) {
    const std::vector<double> y = SoftmaxReference(Data<float>(in.get()) + 4 * g, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(Data<float>(out.get())[4 * g + i], y[i], 1e-6);
  }
  EXPECT_TRUE(std::isnan(Data<float>(out.get())[8]));
  EXPECT_TRUE(std::isnan(Data<float>(out.get())[9]));

  // Has the same 10 elements as the input but another shape, so a check of the element count alone
  // would not catch it. The other two refusals are a group size of 0 and one of 11, wider than the
  // row.
  TensorPtr other = MakeTensor({5, 2});
  EXPECT_EQ(aai_softmax_real32(out.get(), in.get(), 0), 1);
  EXPECT_EQ(aai_softmax_real32(other.get(), in.get(), 4), 1);
  EXPECT_EQ(aai_softmax_real32(out.get(), in.get(), 11), 1);
}

TEST(AaiSoftmax, AsANodeItNormalisesEveryRow) {
  // Two rows of width 3. Normalising all six values together, or along the second dimension, would
  // not give the first row its three equal thirds.
  TensorPtr in = aai_test::FloatTensor({3, 2}, {1.0f, 1.0f, 1.0f, -2.0f, 0.5f, 9.0f});
  GraphHarness h;
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_SOFTMAX, nullptr);
  ASSERT_EQ(h.Prepare(), 0);
  ASSERT_EQ(h.Run(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(Data<float>(in.get())[i], 1.0f / 3.0f, 1e-7);
  // The second input row is repeated here because the node has already overwritten it in the
  // tensor.
  const float row[] = {-2.0f, 0.5f, 9.0f};
  const std::vector<double> y = SoftmaxReference(row, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(Data<float>(in.get())[3 + i], y[i], 1e-6);
}

// input a (type 0) and b (type 0 or 2) -> binary operator; the output is pre-filled with NaN.
struct Binary {
  // Being a member, the graph outlives Run, so callers can read the returned output for as long as
  // the Binary exists. Use a Binary for one Run only: a second would add its edges to the same
  // graph.
  GraphHarness h;
  int32_t op = 0;
  // A refused preparation returns nullptr with its status, but a failed run still returns the
  // output tensor. Callers must therefore check the status before they use the result.
  aai_tensor* Run(aai_tensor* a, int32_t b_type, aai_tensor* b, int32_t type, int32_t* status) {
    op = aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, a}, {b_type, b}}, type, nullptr);
    *status = h.Prepare();
    if (*status != 0) return nullptr;
    aai_tensor* out = h.Output(op);
    // For an in-place operator the output is a itself, and filling it would destroy the operand
    // before the run.
    if (out != a) aai_test::FillNaN(out);
    *status = h.Run();
    return out;
  }
};

TEST(AaiBinary, AddAndMultiplyMatchElementwiseLoops) {
  std::mt19937 rng(11);
  for (int32_t type : {AAI_OP_ADD, AAI_OP_MUL}) {
    SCOPED_TRACE(type);
    TensorPtr a = aai_test::RandomFloats({7, 5, 3}, rng);
    TensorPtr b = aai_test::RandomFloats({7, 5, 3}, rng);
    Binary n;
    int32_t status = -1;
    aai_tensor* out = n.Run(a.get(), AAI_OP_CONSTANT, b.get(), type, &status);
    ASSERT_EQ(status, 0);
    // The loop below reads a again after the run, so the result must lie in a tensor of its own.
    ASSERT_NE(out, a.get());
    for (int64_t i = 0; i < a->count; ++i) {
      const float x = Data<float>(a.get())[i];
      const float y = Data<float>(b.get())[i];
      ASSERT_EQ(Data<float>(out)[i], type == AAI_OP_ADD ? x + y : x * y) << i;
    }
  }
}

// Wired by hand because WireSingleOperator gives each input its own data node, whereas here two
// parallel edges leave the same node. If they were merged into one, ADD would lack its second
// operand; -2 + -2 must give -4.
TEST(AaiBinary, TheSameInputTwiceIsReadTwice) {
  TensorPtr a = aai_test::FloatTensor({3}, {1.0f, -2.0f, 0.5f});
  GraphHarness h;
  h.Edge(0, 1);
  h.Edge(0, 1);
  ASSERT_EQ(h.Order(), 0);
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, a.get()), 0);
  ASSERT_EQ(h.BindOp(1, AAI_OP_ADD, nullptr), 0);
  ASSERT_EQ(h.Prepare(), 0);
  ASSERT_EQ(h.Run(), 0);
  EXPECT_EQ(Data<float>(h.Output(1))[1], -4.0f);
}

TEST(AaiBinary, MultiplyScalesChannelsWithTheVectorInEitherPlace) {
  std::mt19937 rng(5);
  TensorPtr full = aai_test::RandomFloats({20, 20, 16}, rng);
  TensorPtr vec = aai_test::RandomFloats({1, 1, 16}, rng);
  for (bool vector_first : {false, true}) {
    SCOPED_TRACE(vector_first);
    Binary n;
    int32_t status = -1;
    aai_tensor* out = vector_first
                          ? n.Run(vec.get(), AAI_OP_CONSTANT, full.get(), AAI_OP_MUL, &status)
                          : n.Run(full.get(), AAI_OP_CONSTANT, vec.get(), AAI_OP_MUL, &status);
    ASSERT_EQ(status, 0);
    // The output takes the shape of the full tensor even when the 1x1x16 vector is the first
    // operand.
    ASSERT_EQ(out->dims[0], 20);
    for (int64_t i = 0; i < full->count; ++i) {
      // A 20x20 plane holds 400 elements, so i / 400 is the channel: element 799 is still scaled
      // by vec[1], element 800 by vec[2].
      ASSERT_EQ(Data<float>(out)[i], Data<float>(full.get())[i] * Data<float>(vec.get())[i / 400]);
    }
  }
}

TEST(AaiBinary, ConstantAddPerChannelOrElementwise) {
  std::mt19937 rng(9);
  TensorPtr a = aai_test::RandomFloats({4, 3, 3}, rng);
  const std::vector<float> before(Data<float>(a.get()), Data<float>(a.get()) + a->count);
  TensorPtr per_channel = aai_test::FloatTensor({3}, {1.0f, -2.0f, 0.25f});
  Binary n;
  int32_t status = -1;
  aai_tensor* out = n.Run(a.get(), AAI_OP_CONSTANT, per_channel.get(), AAI_OP_CONST_ADD, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, a.get());  // in place
  for (int64_t i = 0; i < a->count; ++i) {
    // Each 4x3 plane has 12 elements, so elements 0-11 gain 1, 12-23 lose 2 and 24-35 gain 0.25.
    ASSERT_EQ(Data<float>(a.get())[i], before[i] + Data<float>(per_channel.get())[i / 12]);
  }
  // Five values match neither the 3 channels nor the 36 elements, so there is no way to apply
  // them.
  TensorPtr odd = MakeTensor({5});
  Binary m;
  m.Run(a.get(), AAI_OP_CONSTANT, odd.get(), AAI_OP_CONST_ADD, &status);
  EXPECT_EQ(status, 1);
}

TEST(AaiBinary, ChannelBlockedDataPassesOnlyThroughElementwiseNodes) {
  TensorPtr blocked = MakeTensor({3, 3, 12});
  TensorPtr blocked2 = MakeTensor({3, 3, 12});
  TensorPtr planar = MakeTensor({3, 3, 12});
  TensorPtr vec = MakeTensor({1, 1, 12});
  aai_tensor_set_layout(blocked.get(), AAI_LAYOUT_BLOCKED);
  aai_tensor_set_layout(blocked2.get(), AAI_LAYOUT_BLOCKED);
  {
    Binary n;
    int32_t status = -1;
    aai_tensor* out = n.Run(blocked.get(), AAI_OP_CONSTANT, blocked2.get(), AAI_OP_ADD, &status);
    ASSERT_EQ(status, 0);
    // The output must carry the layout mark on, or a following node would read blocked data as
    // planar.
    EXPECT_EQ(out->layout, AAI_LAYOUT_BLOCKED);
  }
  // All shapes here would fit in planar layout, so the layout is what gets refused: once for
  // mixing blocked with planar, twice for applying a channel vector to blocked data.
  const struct {
    aai_tensor* a;
    aai_tensor* b;
    int32_t type;
  } refused[] = {
      {blocked.get(), planar.get(), AAI_OP_ADD},
      {blocked.get(), vec.get(), AAI_OP_MUL},
      {blocked.get(), vec.get(), AAI_OP_CONST_ADD},
  };
  for (const auto& c : refused) {
    Binary n;
    int32_t status = -1;
    n.Run(c.a, AAI_OP_CONSTANT, c.b, c.type, &status);
    EXPECT_EQ(status, AAI_RET_ERR_NOT_SUPPORT) << c.type;
  }
  EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, blocked.get()}}, AAI_OP_SOFTMAX,
                                                   nullptr),
            AAI_RET_ERR_NOT_SUPPORT);
}

// The fixed-point add as a 64-bit model: the larger shift is the base, rounding before a right
// shift only, the low 16 bits kept.
int16_t AddModel(int16_t a, int32_t sa, int16_t b, int32_t sb, int32_t so) {
  // On equal shifts b becomes the base, which changes nothing because the other operand is then
  // scaled by 1.
  const bool base_a = sa > sb;
  const int64_t x = base_a ? a : b;
  const int64_t y = base_a ? b : a;
  const int32_t s = std::max(sa, sb);
  // Brings the operand with the smaller shift up to the larger one. For 300 at shift 10 and -50 at
  // shift 6 this is 300 - 50 * 16 = -500; going to shift 9 then gives (-500 + 1) >> 1 = -250.
  const int64_t sum = x + y * (int64_t{1} << std::abs(sa - sb));
  const int64_t r = s >= so ? (sum + (s > so ? int64_t{1} << (s - so - 1) : 0)) >> (s - so)
                            : sum * (int64_t{1} << (so - s));
  // Results outside int16 wrap rather than saturate: 40000 becomes -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(r & 0xffff));
}

TEST(AaiFixedPoint, AddMatchesItsIntegerModel) {
  const struct {
    int16_t a;
    int32_t sa;
    int16_t b;
    int32_t sb;
    int32_t so;
    int16_t expected;
  } known[] = {
      {100, 8, 100, 8, 7, 100},
      {0, 8, 0, 8, 10, 0},  // no rounding term before a left shift
      {300, 10, -50, 6, 9, AddModel(300, 10, -50, 6, 9)},
  };
  for (const auto& c : known) {
    TensorPtr a = MakeTensor({1}, kInt16);
    TensorPtr b = MakeTensor({1}, kInt16);
    TensorPtr out = MakeTensor({1}, kInt16);
    Data<int16_t>(a.get())[0] = c.a;
    Data<int16_t>(b.get())[0] = c.b;
    ASSERT_EQ(aai_add_fixed(out.get(), c.so, a.get(), c.sa, b.get(), c.sb), 0);
    EXPECT_EQ(Data<int16_t>(out.get())[0], c.expected);
  }
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> shift(0, 15);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t sa = shift(rng), sb = shift(rng), so = shift(rng);
    // Every third trial passes b as 4 values, one per channel; the others give it the full shape.
    const bool per_channel = trial % 3 == 0;
    TensorPtr a = aai_test::RandomInt16({5, 3, 4}, rng);
    TensorPtr b =
        per_channel ? aai_test::RandomInt16({4}, rng) : aai_test::RandomInt16({5, 3, 4}, rng);
    TensorPtr out = MakeTensor({5, 3, 4}, kInt16);
    ASSERT_EQ(aai_add_fixed(out.get(), so, a.get(), sa, b.get(), sb), 0);
    for (int64_t i = 0; i < out->count; ++i) {
      // A 5x3 plane has 15 elements, so i / 15 selects the channel's value.
      const int16_t vb = Data<int16_t>(b.get())[per_channel ? i / 15 : i];
      ASSERT_EQ(Data<int16_t>(out.get())[i], AddModel(Data<int16_t>(a.get())[i], sa, vb, sb, so))
          << sa << " " << sb << " " << so;
    }
  }
  TensorPtr a = MakeTensor({5, 3, 4}, kInt16);
  // Seven values are neither one per channel (4) nor one per element (60).
  TensorPtr wrong = MakeTensor({7}, kInt16);
  EXPECT_EQ(aai_add_fixed(a.get(), 8, a.get(), 8, wrong.get(), 8), 1);
  EXPECT_EQ(aai_add_fixed(nullptr, 8, a.get(), 8, a.get(), 8), 1);
}

// Integer model of x * clamp(x + 3, 0, 6) / 6 with input shift si and output shift so. 5461 / 2^15
// is about 1/6, and s2 joins those 15 bits with the change of shift. It needs s2 >= 0, as a
// negative shift count is undefined.
int16_t HswishModel(int16_t x, int32_t si, int32_t so) {
  const int64_t d = int64_t{1} << si;
  const int32_t s2 = si - so + 15;
  const int64_t m = std::min(6 * d, std::max(3 * d + x, int64_t{0}));
  // The product has 2 * si fraction bits, and this rounds it back to si. For x = 4096 at shift 12,
  // m is 16384 and p is 16384; then (16384 + 16384 * 5461) >> 15 = 2731, or 0.667 in Q12. At si =
  // 0, d / 2 is 0 and no rounding is added.
  const int64_t p = (d / 2 + x * m) >> si;
  const int64_t y = ((s2 > 0 ? int64_t{1} << (s2 - 1) : 0) + p * 5461) >> s2;
  return static_cast<int16_t>(static_cast<uint16_t>(y & 0xffff));
}

TEST(AaiFixedPoint, HardSwishMatchesItsIntegerModel) {
  TensorPtr in = MakeTensor({1}, kInt16);
  TensorPtr out = MakeTensor({1}, kInt16);
  Data<int16_t>(in.get())[0] = 4096;
  ASSERT_EQ(aai_hswish_fixed(out.get(), 12, in.get(), 12), 0);
  EXPECT_EQ(Data<int16_t>(out.get())[0], 2731);
  std::mt19937 rng(4);
  for (auto [si, so] : {std::pair{12, 12}, {8, 10}, {10, 6}, {13, 13}, {0, 0}}) {
    // Draws from -12 to 12 in the input's own format, cut to the int16 range: 12 << 12 is 49152
    // and becomes 32767, just under 8. Even at shift 13 the range reaches almost 4, so inputs fall
    // beyond both bends at -3 and 3.
    TensorPtr x = aai_test::RandomInt16({9, 7}, rng, -12 << si > -32768 ? -12 << si : -32768,
                                        12 << si < 32767 ? 12 << si : 32767);
    TensorPtr y = MakeTensor({9, 7}, kInt16);
    ASSERT_EQ(aai_hswish_fixed(y.get(), so, x.get(), si), 0);
    for (int64_t i = 0; i < y->count; ++i) {
      ASSERT_EQ(Data<int16_t>(y.get())[i], HswishModel(Data<int16_t>(x.get())[i], si, so)) << si;
    }
  }
  EXPECT_EQ(aai_hswish_fixed(out.get(), 12, nullptr, 12), 1);
}

TEST(AaiFixedPoint, GraphNodesKeepTheirShifts) {
  // input -> sigmoid, whose output is always Q15 and saturates where it rounds to 1.
  const struct {
    // At shift 12, 4096 is 1.0, and sigmoid(1) = 0.73106 times 32768 gives 23955. At shift 0, 100
    // means one hundred, whose sigmoid rounds to 32768 and has to be held at 32767.
    int32_t shift;
    std::vector<int16_t> in, out;
  } sigmoids[] = {
      {12, {0, 4096, -4096}, {16384, 23955, 8813}},
      {0, {32767, 100, -32768}, {32767, 32767, 0}},
  };
  for (const auto& c : sigmoids) {
    TensorPtr in = MakeTensor({3}, kInt16);
    std::copy(c.in.begin(), c.in.end(), Data<int16_t>(in.get()));
    GraphHarness h(1);
    // The node's own entry of 9 must not survive: preparation replaces it with 15, which is read
    // back below.
    h.Shifts({c.shift, 9});
    aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_SIGMOID, nullptr);
    ASSERT_EQ(h.Prepare(), 0);
    EXPECT_EQ(h.Shift(1), 15);
    ASSERT_EQ(h.Run(), 0);
    const std::vector<int16_t> out(Data<int16_t>(in.get()), Data<int16_t>(in.get()) + 3);
    EXPECT_EQ(out, c.out);
  }

  // input (shift 10) + constant: the constant gets its own shift, the sum one bit less.
  TensorPtr a = MakeTensor({3}, kInt16);
  Data<int16_t>(a.get())[0] = 1024;
  Data<int16_t>(a.get())[1] = -512;
  Data<int16_t>(a.get())[2] = 0;
  TensorPtr k = aai_test::FloatTensor({3}, {0.5f, 1.5f, -1.0f});
  GraphHarness g(1);
  // Only the input's shift is given; the zeros for the constant and the node are placeholders, and
  // the node's entry must read 9 after preparation. At shift 9 an int16 reaches nearly 64 instead
  // of 32, which leaves room for the sum.
  g.Shifts({10, 0, 0});
  aai_test::WireSingleOperator(g, {{AAI_OP_INPUT, a.get()}, {AAI_OP_CONSTANT, k.get()}},
                               AAI_OP_CONST_ADD, nullptr);
  ASSERT_EQ(g.Prepare(), 0);
  EXPECT_EQ(g.Shift(2), 9);
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(Data<int16_t>(a.get())[0], 768);   // 1.5 in Q9
  EXPECT_EQ(Data<int16_t>(a.get())[1], 512);   // 1.0
  EXPECT_EQ(Data<int16_t>(a.get())[2], -512);  // -1.0

  // A constant beyond the int16 range at every shift would wrap: refused.
  TensorPtr huge = aai_test::FloatTensor({3}, {1e6f, 0.0f, 0.0f});
  GraphHarness f(1);
  f.Shifts({10, 0, 0});
  aai_test::WireSingleOperator(f, {{AAI_OP_INPUT, a.get()}, {AAI_OP_CONSTANT, huge.get()}},
                               AAI_OP_CONST_ADD, nullptr);
  EXPECT_EQ(f.PrepareQuietly(), 1);
}

TEST(AaiFixedPoint, ShiftsTheKernelsCannotApplyAreRefused) {
  TensorPtr x = MakeTensor({4}, kInt16);
  // Each row has at least one shift too large for its operator. Aligning ADD operands at shifts 8
  // and 40, for example, would take a shift by 32, the full width of an int32.
  const struct {
    int32_t type;
    std::vector<int32_t> shifts;  // input, (second input,) node
    bool two_inputs;
  } cases[] = {
      {AAI_OP_HSWISH, {29, 29}, false}, {AAI_OP_HSWISH, {12, 30}, false},  // s2 = 12 - 30 + 15 < 0
      {AAI_OP_SIGMOID, {31, 0}, false}, {AAI_OP_ADD, {8, 40, 8}, true},
      {AAI_OP_ADD, {0, 0, 31}, true},
  };
  for (const auto& c : cases) {
    GraphHarness h(1);
    h.Shifts(c.shifts);
    std::vector<aai_test::DataInput> inputs = {{AAI_OP_INPUT, x.get()}};
    // The same tensor is bound to two separate data nodes, so the operator becomes node 2 and the
    // shift list needs three entries.
    if (c.two_inputs) inputs.push_back({AAI_OP_INPUT, x.get()});
    aai_test::WireSingleOperator(h, inputs, c.type, nullptr);
    EXPECT_EQ(h.PrepareQuietly(), 1) << c.type;
  }
}

TEST(AaiFixedPoint, OperatorsWithoutAFixedPointKernelAreRefused) {
  for (int32_t type : {AAI_OP_RELU, AAI_OP_RELU6, AAI_OP_SOFTMAX}) {
    TensorPtr in = MakeTensor({4}, kInt16);
    GraphHarness h(1);
    // Shifts of 8 are ordinary values that ADD and HSWISH accept, so the refusal comes from the
    // operator type and not from the shift table.
    h.Shifts({8, 8});
    aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, type, nullptr);
    EXPECT_EQ(h.PrepareQuietly(), 1) << type;
  }
  TensorPtr a = MakeTensor({4}, kInt16);
  GraphHarness h(1);
  h.Shifts({8, 8, 8});
  // MUL is tested apart from the loop because it needs two inputs; with one, it could be refused
  // for the input count instead.
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, a.get()}, {AAI_OP_INPUT, a.get()}}, AAI_OP_MUL,
                               nullptr);
  EXPECT_EQ(h.PrepareQuietly(), 1);
}

}  // namespace
