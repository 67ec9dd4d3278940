/*
 * Runs convolutions fused with an activation, or with batch normalisation and an activation, and
 * compares them with the same arithmetic done in separate steps. The sweep draws a random image
 * and weights, runs them through a GraphHarness, and checks the outputs against NaiveConv followed
 * by the normalisation held in BatchNorm. Other tests call the activation, fixed-point and folding
 * routines directly on hand-worked numbers. The weight arrays share one order: kernels, optional
 * bias, then gamma, beta, mean and variance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "inference/aai/activation_reference.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/convops/conv_epilogue.h"
#include "inference/aai/convops/conv_reference.h"

namespace {

using aai_conv_test::NaiveConv;
using aai_conv_test::Params;
using aai_conv_test::RandomValues;
using aai_conv_test::Reference;
using aai_conv_test::WeightsTensor;
using aai_conv_test::WireConv;
using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::TensorPtr;

// One entry per output channel, applied as (x - mean) * scale + beta. Doubles keep the reference's
// own rounding far below the tolerances used here.
struct BatchNorm {
  std::vector<double> scale;  // gamma / sqrt(variance + epsilon)
  std::vector<double> mean;
  std::vector<double> beta;
};

// The weights of an operator-13 node and its normalisation, unfolded.
std::vector<float> BatchNormWeights(const aai_conv_params& p, std::mt19937& rng, BatchNorm* bn) {
  const int64_t kernels = aai_conv_test::KernelValues(p);
  const int n = p.out_channels;
  // Kernels and bias come from one draw, with the bias directly after the last kernel. Without a
  // bias the normalisation values start there instead.
  std::vector<float> w = RandomValues(kernels + (p.has_bias ? n : 0), rng, -1.0f, 1.0f);
  const std::vector<float> gamma = RandomValues(n, rng, 0.5f, 1.5f);
  const std::vector<float> beta = RandomValues(n, rng, -1.0f, 1.0f);
  const std::vector<float> mean = RandomValues(n, rng, -1.0f, 1.0f);
  // A variance of at least 0.5 keeps the root away from zero, so the scale stays between about
  // 0.35 (0.5 / sqrt 2) and 2.12 (1.5 / sqrt 0.5).
  const std::vector<float> variance = RandomValues(n, rng, 0.5f, 2.0f);
  // The order of this list is the order in the tensor, n values each. With 6 output channels it
  // appends 24 values.
  for (const auto* v : {&gamma, &beta, &mean, &variance}) w.insert(w.end(), v->begin(), v->end());
  bn->scale.resize(n);
  // Epsilon is fixed at 1e-5, so a caller must give the operator either 1e-5 or 0, which stands
  // for it.
  for (int c = 0; c < n; ++c) bn->scale[c] = gamma[c] / std::sqrt(double{variance[c]} + 1e-5);
  bn->mean.assign(mean.begin(), mean.end());
  bn->beta.assign(beta.begin(), beta.end());
  return w;
}

// The bias flag in params is only a placeholder, because the sweep sets it for each case.
struct Geometry {
  const char* name;
  int width;
  int height;
  aai_conv_params params;
};

// Every activation, with and without bias, on every path and kind, against a double-precision
// convolution followed by the unfolded normalisation and the activation's formula.
TEST(AaiFusedConvolutions, EveryActivationOnEveryPathMatchesItsDefinition) {
  // Output channel counts of 6, 13 and 9 are not multiples of 4, so an 8, 4, 1 channel split
  // leaves single channels over: 13 is 8 + 4 + 1.
  const Geometry geometries[] = {
      {"full 3x3", 9, 7, Params(5, 6, 3, 1, 1, 1, 0)},
      {"depthwise 3x3 stride 2", 11, 8, Params(13, 13, 3, 2, 1, 13, 0)},
      {"pointwise", 6, 5, Params(7, 9, 1, 1, 0, 1, 0)},
  };
  // One generator feeds all the cases in turn, so adding or moving a case changes the data of
  // those after it.
  std::mt19937 rng(77);
  for (int32_t type : {AAI_OP_CONV_ACT, AAI_OP_CONV_BN_ACT}) {
    for (const Geometry& g : geometries) {
      for (int bias : {0, 1}) {
        for (int code = AAI_ACT_NONE; code <= AAI_ACT_TANH; ++code) {
          for (int32_t algorithm : {AAI_CONV_DIRECT, AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " " << g.name << " bias " << bias
                                            << " code " << code << " alg " << algorithm);
            aai_conv_params p = g.params;
            p.has_bias = bias;
            TensorPtr input =
                aai_test::RandomFloats({g.width, g.height, p.in_channels}, rng, -3.0f, 3.0f);
            // Stays empty for the type without normalisation, and is read below only for the other
            // one.
            BatchNorm bn;
            const std::vector<float> w =
                type == AAI_OP_CONV_BN_ACT
                    ? BatchNormWeights(p, rng, &bn)
                    : RandomValues(aai_conv_test::KernelValues(p) + (bias ? p.out_channels : 0),
                                   rng, -1.0f, 1.0f);
            TensorPtr weights = WeightsTensor(w);
            const aai_conv_act_params act{p, code};
            // The epsilon of 0 must act as 1e-5 here, since that is what BatchNormWeights put into
            // the reference scale.
            const aai_conv_bn_act_params bn_act{p, 0.0f, code};
            // The pointer loses its type, so it must be chosen by the same type that WireConv
            // receives. Both structs outlive the harness.
            const void* params = type == AAI_OP_CONV_ACT ? static_cast<const void*>(&act)
                                                         : static_cast<const void*>(&bn_act);
            GraphHarness h;
            WireConv(h, input.get(), weights.get(), type, params, algorithm);
            ASSERT_EQ(h.Prepare(), 0);
            aai_tensor* out = h.Output(2);
            // An output the kernel skips stays NaN and fails ASSERT_NEAR, as no comparison with
            // NaN holds.
            aai_test::FillNaN(out);
            ASSERT_EQ(h.Run(), 0);

            // The loop below adds no bias of its own, so these values have to include it already.
            const Reference r = NaiveConv(input.get(), w, p, out->dims[0], out->dims[1]);
            const int plane = out->dims[0] * out->dims[1];
            for (int c = 0; c < out->dims[2]; ++c) {
              for (int q = 0; q < plane; ++q) {
                // The reference is stored plane by plane, while the output is read by coordinates.
                // At width 9, q = 20 is x 2, y 2.
                const size_t at = static_cast<size_t>(c) * plane + q;
                double y = r.value[at];
                // Rounding error grows with the size of the products and not with their sum, which
                // may cancel to almost nothing.
                double tolerance = 2e-5 * r.magnitude[at] + 1e-5;
                if (type == AAI_OP_CONV_BN_ACT) {
                  y = (y - bn.mean[c]) * bn.scale[c] + bn.beta[c];
                  // The extra 2.0 leaves room for the mean and the beta, each at most 1 in size,
                  // and the scale stretches the error as it does the value.
                  tolerance = 2e-5 * (r.magnitude[at] + 2.0) * bn.scale[c] + 1e-5;
                }
                const float got = aai_conv_test::At(out, q % out->dims[0], q / out->dims[0], c);
                // Hard-swish, y(y + 3) / 6, has slope (2y + 3) / 6, which reaches 1.5 at y = 3, so
                // an error in y can grow by that factor.
                ASSERT_NEAR(got, aai_test::ActivateReference(y, code), 1.5 * tolerance)
                    << c << " " << q;
              }
            }
          }
        }
      }
    }
  }
}

// Results are compared exactly. The tanh inputs must saturate to 1 or -1: at 1e30 a plain ratio of
// exponentials would be infinity over infinity, a NaN.
TEST(AaiFusedConvolutions, ActivationsAtTheirCorners) {
  const struct {
    int code;
    float y;
    float expected;
  } cases[] = {
      {AAI_ACT_HSWISH, -3.0f, 0.0f},  {AAI_ACT_HSWISH, 3.0f, 3.0f},
      {AAI_ACT_HSIGMOID, 0.0f, 0.5f}, {AAI_ACT_LEAKY_RELU, -2.0f, -0.2f},
      {AAI_ACT_RELU6, 7.0f, 6.0f},    {AAI_ACT_RELU6, -1.0f, 0.0f},
      {AAI_ACT_TANH, 50.0f, 1.0f},    {AAI_ACT_TANH, 1e30f, 1.0f},
      {AAI_ACT_TANH, -50.0f, -1.0f},  {AAI_ACT_RELU, -0.5f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " at " << c.y);
    EXPECT_EQ(aai_convops::Activate(c.code, c.y), c.expected);
  }
}

TEST(AaiFusedConvolutions, FixedPointEpiloguesKeepTheirIntegerFormulas) {
  // Hard-swish with shift 8 (D = 1.0, -1.0, -3.0, -5.0) through the public routine, bias 0.
  const aai_conv_params p = Params(1, 1, 1, 1, 0, 1, 1);
  TensorPtr out = aai_test::MakeTensor({4, 1, 1}, aai_test::kInt16);
  const int16_t values[] = {256, -256, -768, -1280};
  std::memcpy(out->data, values, sizeof values);
  // One kernel value and one bias, both zeroed below, so the result is the activation alone.
  TensorPtr weights = aai_test::MakeTensor({2}, aai_test::kInt16);
  std::memset(weights->data, 0, weights->byte_len);
  // Source and destination are the same tensor, so this also covers working in place.
  ASSERT_EQ(aai_add_channel_bias_hswish_fixed(out.get(), 8, out.get(), 8, weights.get(), 8, &p), 0);
  // 1 x 4 / 6 is 0.667, or 170.7 units of 1/256, and rounds to 171; -1 x 2 / 6 gives -85.3 and
  // rounds to -85. At -3 and below the result is 0.
  const int16_t expected[] = {171, -85, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Data<int16_t>(out.get())[i], expected[i]) << i;

  // 2000 is about 7.8 at shift 8, so it clamps to 6 x 256 = 1536.
  EXPECT_EQ(aai_convops::ActivateFixed(AAI_ACT_RELU6, 2000, 8), 1536);
  EXPECT_EQ(aai_convops::ActivateFixed(AAI_ACT_RELU6, -5, 8), 0);
  // The float-backed codes round to the nearest unit of the shift.
  EXPECT_EQ(aai_convops::ActivateFixed(AAI_ACT_HSIGMOID, 0, 8), 128);
  // -1.0 x 0.1 is -25.6 units, and the nearest is -26.
  EXPECT_EQ(aai_convops::ActivateFixed(AAI_ACT_LEAKY_RELU, -256, 8), -26);
}

TEST(AaiFusedConvolutions, FoldingScalesKernelsAndMovesTheBias) {
  // gamma 2, beta 1, mean 3, variance 3, epsilon 1: scale 1, folded bias -2.
  for (int bias : {0, 1}) {
    SCOPED_TRACE(bias);
    aai_conv_bn_act_params p{Params(1, 1, 1, 1, 0, 1, bias), 1.0f, AAI_ACT_NONE};
    std::vector<float> w = {0.75f};
    // The bias has to go in before the normalisation values, which follow it in the tensor.
    if (bias) w.push_back(5.0f);
    w.insert(w.end(), {2.0f, 1.0f, 3.0f, 3.0f});
    TensorPtr weights = WeightsTensor(w);
    TensorPtr folded = aai_test::MakeTensor({static_cast<int32_t>(w.size())});
    aai_fold_batchnorm_into_conv(folded.get(), weights.get(), &p);
    EXPECT_EQ(Data<float>(folded.get())[0], 0.75f);
    // Entry 1 is a bias even when the convolution had none, because folding creates one. With b =
    // 5 it is (5 - 3) x 1 + 1 = 3, and with b taken as 0 it is -2.
    EXPECT_EQ(Data<float>(folded.get())[1], bias ? 3.0f : -2.0f);  // (b - 3) x 1 + 1
  }
  // Epsilon 0 stands for 1e-5; the depthwise bias sits after one kernel per channel.
  aai_conv_bn_act_params p{Params(2, 2, 3, 1, 1, 2, 0), 0.0f, AAI_ACT_NONE};
  // Two depthwise kernels of nine taps each, so the folded bias begins at index 18.
  std::vector<float> w(18, 1.0f);
  // Gamma and variance are 1, beta and mean 0: the kernels shrink slightly through epsilon and the
  // bias becomes 0.
  w.insert(w.end(), {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f});
  TensorPtr weights = WeightsTensor(w);
  TensorPtr folded = aai_test::MakeTensor({static_cast<int32_t>(w.size())});
  aai_fold_batchnorm_into_conv(folded.get(), weights.get(), &p);
  EXPECT_EQ(Data<float>(folded.get())[0], 1.0f / std::sqrt(1.0f + 1e-5f));
  EXPECT_EQ(Data<float>(folded.get())[18], 0.0f);
}

TEST(AaiFusedConvolutions, BatchNormCountMustFitAndFixedPointFollowsTheFloatTwin) {
  std::mt19937 rng(3);
  const aai_conv_params p = Params(3, 4, 3, 1, 1, 1, 1);
  BatchNorm bn;
  std::vector<float> w = BatchNormWeights(p, rng, &bn);
  {
    std::vector<float> longer = w;
    // 108 kernel values, 4 biases and 16 normalisation values make 128. One more has to be refused
    // by Prepare, before anything runs.
    longer.push_back(0.0f);
    TensorPtr input = aai_test::RandomFloats({6, 6, 3}, rng);
    TensorPtr weights = WeightsTensor(longer);
    const aai_conv_bn_act_params params{p, 1e-5f, AAI_ACT_RELU};
    GraphHarness h;
    WireConv(h, input.get(), weights.get(), AAI_OP_CONV_BN_ACT, &params, AAI_CONV_DIRECT);
    EXPECT_EQ(h.Prepare(), 1);
  }
  for (int code : {AAI_ACT_NONE, AAI_ACT_RELU, AAI_ACT_HSWISH, AAI_ACT_RELU6}) {
    SCOPED_TRACE(code);
    TensorPtr input = aai_test::RandomInt16({7, 6, 3}, rng, -512, 512);
    TensorPtr weights = WeightsTensor(w);
    const aai_conv_bn_act_params params{p, 1e-5f, code};
    GraphHarness h(1);
    // Input and output hold 1.0 as 256, which is why both are divided by 256 below. The weights
    // stay floats.
    h.Shifts({8, 0, 8});
    WireConv(h, input.get(), weights.get(), AAI_OP_CONV_BN_ACT, &params, AAI_CONV_DIRECT);
    ASSERT_EQ(h.Prepare(), 0);
    ASSERT_EQ(h.Run(), 0);
    TensorPtr as_float = aai_test::MakeTensor({7, 6, 3});
    for (int64_t i = 0; i < input->count; ++i) {
      // Dividing by a power of two is exact, so the reference sees just the values the int16 run
      // sees.
      Data<float>(as_float.get())[i] = Data<int16_t>(input.get())[i] / 256.0f;
    }
    const Reference r = NaiveConv(as_float.get(), w, p, 7, 6);
    aai_tensor* out = h.Output(2);
    for (int64_t i = 0; i < out->count; ++i) {
      // A plane has 7 x 6 = 42 pixels, so element 100 belongs to channel 2.
      const int c = static_cast<int>(i / 42);
      const double y = (r.value[i] - bn.mean[c]) * bn.scale[c] + bn.beta[c];
      // Kernels quantised at the folded shift (at least 2^-13 here), sums rounded per input
      // channel, the bias and the activation rounded once more.
      const double tolerance = r.magnitude[i] * bn.scale[c] * std::ldexp(1.0, -12) + 6.0 / 256;
      ASSERT_NEAR(Data<int16_t>(out)[i] / 256.0, aai_test::ActivateReference(y, code), tolerance)
          << i;
    }
  }
}

}  // namespace
