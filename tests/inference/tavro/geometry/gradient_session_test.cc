// The gradient operators through real sessions against central finite differences of the forward
// operators, also run through sessions: for a fixed output gradient G, the gradient of
// L = sum(G * forward) with respect to each weight (convolution filters) or input (pooling).
#include <algorithm>
#include <cmath>
#include <random>

#include "inference/tavro/ops/session_runner.h"

namespace Tavro::test {
namespace {

// Measures the slope of a scalar loss by moving one value a step up and a step down, and holds
// each element of the gradient operator's output to that slope. The gradient session runs once per
// case; the forward operator then runs twice per element, and dot() reduces its output and G to
// the loss. Convolution weights belong to the model, so that test builds a forward net for each
// loss, while the pooling test feeds one session again. The largest error goes into the test's
// properties.
struct Window {
  int n, c, h, w, k, stride, pad, oc;
  bool depthwise;
};

// The division drops a last window that does not fit: 7 with kernel 3, stride 2 and no pad gives 4
// / 2 + 1 = 3. It needs in + 2 * pad to be at least k.
int outExtent(int in, int k, int stride, int pad) { return (in + 2 * pad - k) / stride + 1; }

// Serves both sides: the forward net passes its weights, the gradient operator passes none and
// then gets no bias either.
std::unique_ptr<Convolution2DT> convolution(const Window& t, std::vector<float> weight) {
  auto param = std::make_unique<Convolution2DT>();
  param->common = std::make_unique<Convolution2DCommonT>();
  param->common->kernelX = param->common->kernelY = t.k;
  param->common->strideX = param->common->strideY = t.stride;
  param->common->padX = param->common->padY = t.pad;
  param->common->inputCount = t.c;
  param->common->outputCount = t.oc;
  param->common->group = t.depthwise ? t.c : 1;
  param->weight = std::move(weight);
  // Tests the member, since `weight` has been moved from. The bias adds the same amount to both
  // losses of a difference and cancels.
  if (!param->weight.empty()) param->bias.assign(size_t(t.oc), 0.25f);
  return param;
}

// Sums in double, because the two losses of a difference lie close together and float rounding
// would swamp their gap. A size mismatch is reported without stopping, so the loop is bounded by
// the shorter vector.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += double(a[i]) * b[i];
  return sum;
}

TEST(GradientSession, FilterGradientsAgainstFiniteDifferences) {
  const Window cases[] = {
      {2, 3, 6, 5, 3, 1, 1, 4, false},
      {1, 2, 7, 7, 3, 2, 0, 3, false},
      {2, 3, 6, 5, 3, 1, 1, 3, true},
  };
  double worst = 0;
  for (const Window& t : cases) {
    SCOPED_TRACE(testing::Message() << "depthwise " << t.depthwise << " stride " << t.stride);
    const int oh = outExtent(t.h, t.k, t.stride, t.pad), ow = outExtent(t.w, t.k, t.stride, t.pad);
    // A depthwise filter covers one input channel: the third case has 3 * 1 * 9 = 27 weights, the
    // first 4 * 3 * 9 = 108.
    const int perFilter = t.depthwise ? 1 : t.c;
    const std::vector<float> x = seededValues(size_t(t.n) * t.c * t.h * t.w, 1);
    const std::vector<float> g = seededValues(size_t(t.n) * t.oc * oh * ow, 2);
    const std::vector<float> weight = seededValues(size_t(t.oc) * perFilter * t.k * t.k, 3);

    ModelBuilder gb;
    const int gx = gb.input("x", {t.n, t.c, t.h, t.w});
    const int gdy = gb.input("dy", {t.n, t.oc, oh, ow});
    // The operator gets x and dy but no weights: a convolution is linear in its weights, so their
    // gradient does not depend on them.
    gb.markOutput(gb.op1(OpType_Conv2DBackPropFilter, "dw", {gx, gdy},
                         param(std::move(*convolution(t, {})))));
    SessionRunner gradient(gb);
    ASSERT_TRUE(gradient.ready());
    ASSERT_EQ(gradient.run({{"x", {t.n, t.c, t.h, t.w}, x}, {"dy", {t.n, t.oc, oh, ow}, g}}),
              kNoError);
    const std::vector<float> dw = gradient.read<float>("dw");
    // Stops here on a mismatch, since the loop below indexes dw by the weight's position.
    ASSERT_EQ(dw.size(), weight.size());

    // One forward net per perturbed weight: the weights are the model's own.
    const auto loss = [&](const std::vector<float>& w) {
      ModelBuilder fb;
      const int fx = fb.input("x", {t.n, t.c, t.h, t.w});
      fb.markOutput(fb.op1(t.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution, "y",
                           {fx}, param(std::move(*convolution(t, w)))));
      SessionRunner net(fb);
      EXPECT_TRUE(net.ready());
      EXPECT_EQ(net.run({{"x", {t.n, t.c, t.h, t.w}, x}}), kNoError);
      return dot(net.read<float>("y"), g);
    };
    // The loss is linear in each weight, so a large step adds no truncation error and keeps the
    // rounding error of the quotient small.
    constexpr float kStep = 1e-2f;
    for (size_t i = 0; i < weight.size(); ++i) {
      std::vector<float> plus = weight, minus = weight;
      plus[i] += kStep;
      minus[i] -= kStep;
      // Divides by the distance between the two stored floats, which rounding can make differ from
      // 2 * kStep.
      const double difference = (loss(plus) - loss(minus)) / (double(plus[i]) - minus[i]);
      const double error = std::abs(dw[i] - difference);
      worst = std::max(worst, error);
      ASSERT_LE(error, 1e-2) << "weight " << i << ": " << dw[i] << " for " << difference;
    }
  }
  RecordProperty("worst_error", testing::PrintToString(worst));
}

TEST(GradientSession, PoolingGradientsAgainstFiniteDifferences) {
  struct Case {
    int n, c, h, w, k, stride, pad;
  };
  const Case cases[] = {
      {1, 2, 6, 6, 2, 2, 0},
      {2, 3, 7, 6, 3, 2, 1},  // overlapping windows reaching into the pad
      {1, 5, 5, 5, 3, 1, 0},
  };
  double worst = 0;
  for (const Case& t : cases) {
    for (const bool average : {false, true}) {
      SCOPED_TRACE(testing::Message() << (average ? "average" : "maximum") << " kernel " << t.k
                                      << " stride " << t.stride << " pad " << t.pad);
      const int count = t.n * t.c * t.h * t.w;
      // Distinct values at least 1/64 apart, so that no step of the difference changes a maximum.
      std::vector<float> x(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) x[i] = float(i) / 64.0f - 1.0f;
      std::shuffle(x.begin(), x.end(), std::mt19937(7));

      ModelBuilder fb;
      const int fx = fb.input("x", {t.n, t.c, t.h, t.w});
      PoolT pool;
      pool.kernelX = pool.kernelY = t.k;
      pool.strideX = pool.strideY = t.stride;
      pool.padX = pool.padY = t.pad;
      pool.poolType = average ? 1 : 0;
      pool.ceilMode = false;
      pool.countMode = 0;
      fb.markOutput(fb.op1(OpType_Pooling, "y", {fx}, param(pool)));
      SessionRunner forward(fb);
      ASSERT_TRUE(forward.ready());
      ASSERT_EQ(forward.run({{"x", {t.n, t.c, t.h, t.w}, x}}), kNoError);
      const std::vector<int> yShape = forward.shape("y");
      // Copied out before the loss runs below refill this session and replace its output.
      const std::vector<float> y = forward.read<float>("y");
      const std::vector<float> g = seededValues(y.size(), 5);

      ModelBuilder gb;
      const int gx = gb.input("x", {t.n, t.c, t.h, t.w});
      const int gy = gb.input("y", yShape);
      const int gdy = gb.input("dy", yShape);
      gb.markOutput(gb.op1(OpType_PoolGrad, "dx", {gx, gy, gdy}, param(pool)));
      SessionRunner gradient(gb);
      ASSERT_TRUE(gradient.ready());
      // The average reads neither x nor y by content, and the session gives them no memory.
      std::vector<Feed> feeds = {{"dy", yShape, g}};
      if (!average) {
        feeds.push_back({"x", {t.n, t.c, t.h, t.w}, x});
        feeds.push_back({"y", yShape, y});
      }
      ASSERT_EQ(gradient.run(feeds), kNoError);
      const std::vector<float> dx = gradient.read<float>("dx");
      ASSERT_EQ(dx.size(), x.size());

      // The forward session is refilled for every perturbation of one input element.
      const auto loss = [&](const std::vector<float>& input) {
        EXPECT_EQ(forward.run({{"x", {t.n, t.c, t.h, t.w}, input}}), kNoError);
        return dot(forward.read<float>("y"), g);
      };
      // An eighth of the 1/64 gap between neighbouring values, so a moved element keeps its rank
      // in its window. As a power of two it is also added to these inputs without rounding.
      constexpr float kStep = 1.0f / 512.0f;
      for (int i = 0; i < count; ++i) {
        std::vector<float> plus = x, minus = x;
        plus[i] += kStep;
        minus[i] -= kStep;
        const double difference = (loss(plus) - loss(minus)) / (double(plus[i]) - minus[i]);
        const double error = std::abs(dx[i] - difference);
        worst = std::max(worst, error);
        ASSERT_LE(error, 1e-2) << "input " << i << ": " << dx[i] << " for " << difference;
      }
    }
  }
  RecordProperty("worst_error", testing::PrintToString(worst));
}

}  // namespace
}  // namespace Tavro::test
