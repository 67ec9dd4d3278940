// One-operator nets of the decomposed operators through real sessions on the engine's own CPU
// registration, against index formulas and naive double-precision loops.
#include <cmath>
#include <limits>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// A model built once, one session on it, inputs filled by name and outputs read back in planar
// order whatever layout the session keeps them in.
class Net : public NetSession {
 public:
  using NetSession::NetSession;

  // The values are in planar order, and copyFromHostTensor carries them over to the layout the
  // input really has. The size check has to come before the copy, because the host tensor holds
  // exactly elementCount floats and a longer vector would write past it. A failed ASSERT only
  // leaves this method, so the calling test carries on with its next line.
  void fill(const std::string& name, const std::vector<float>& values) {
    Tensor* input = interpreter()->getSessionInput(session(), name.c_str());
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(TensorUtils::elementCount(input), static_cast<int>(values.size()));
    std::unique_ptr<Tensor> host(new Tensor(input, Tensor::kChannelFirst, true));
    std::copy(values.begin(), values.end(), host->host<float>());
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
  }
  // Gives an empty vector when the output is unknown or can't be copied. Callers therefore assert
  // the size before they index, which turns both failures into a clear size mismatch instead of an
  // out-of-range read. The values are copied out because the host tensor dies on return.
  std::vector<float> output(const std::string& name) {
    const Tensor* out = interpreter()->getSessionOutput(session(), name.c_str());
    if (out == nullptr) return {};
    std::unique_ptr<Tensor> host(new Tensor(out, Tensor::kChannelFirst, true));
    if (!out->copyToHostTensor(host.get())) return {};
    return std::vector<float>(host->host<float>(),
                              host->host<float>() + TensorUtils::elementCount(host.get()));
  }
};

TEST(DecompositionSession, SpatialProductAndSelect) {
  ModelBuilder b;
  const int x = b.input("x", {2, 3, 2, 2});
  // There is a single channel per batch here, so the same 2 x 2 plane multiplies all three
  // channels of x in that batch.
  const int f = b.input("f", {2, 1, 2, 2});
  // Lacks the batch and channel axes of p and x, so this one 2 x 2 mask applies to each plane:
  // positions 0 and 3 take the product, positions 1 and 2 take x.
  const int cond = b.constantInt("cond", {2, 2}, {1, 0, 0, 1});
  const int p = b.op1(OpType_SpatialProduct, "p", {x, f});
  const int s = b.op1(OpType_Select, "s", {cond, p, x});
  // p is an output as well as an input of the select, so its values must still be readable after
  // the whole net has run.
  b.markOutput(p);
  b.markOutput(s);
  Net net(b);
  ASSERT_TRUE(net.ready());
  const std::vector<float> xs = seededValues(24, 1);
  const std::vector<float> fs = seededValues(8, 2);
  net.fill("x", xs);
  net.fill("f", fs);
  ASSERT_EQ(net.run(), kNoError);
  const std::vector<float> product = net.output("p");
  const std::vector<float> selected = net.output("s");
  ASSERT_EQ(product.size(), 24u);
  ASSERT_EQ(selected.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    // A batch spans 3 * 4 = 12 values and a plane 4. For i = 17 this gives n = 1 and pos = 1, so
    // the factor is fs[5], and the select keeps xs[17] because the mask is 0 there.
    const int n = i / 12, pos = i % 4;
    const float expected = xs[i] * fs[n * 4 + pos];
    EXPECT_FLOAT_EQ(product[i], expected);
    EXPECT_FLOAT_EQ(selected[i], (pos == 0 || pos == 3) ? expected : xs[i]);
  }
}

TEST(DecompositionSession, DepthToSpaceGatherAndTileAreExactCopies) {
  ModelBuilder b;
  const int x = b.input("x", {1, 8, 2, 3});
  DepthSpaceParamT depthSpace;
  // A block of 2 divides the channels by 4 and doubles both sides, so {1, 8, 2, 3} becomes {1, 2,
  // 4, 6} with the same 48 values.
  depthSpace.blockSize = 2;
  OpParameterUnion d2s;
  d2s.Set(depthSpace);
  const int space = b.op1(OpType_DepthToSpace, "space", {x}, d2s);
  // Channel 1 is asked for twice, so the gather has to repeat data and its output (3 * 24 = 72
  // values) is larger than its input.
  const int indices = b.constantInt("indices", {3}, {1, 0, 1});
  AxisT axis;
  axis.axis = 1;
  OpParameterUnion axisParam;
  axisParam.Set(axis);
  const int gathered = b.op1(OpType_GatherV2, "gathered", {space, indices}, axisParam);
  const int multiples = b.constantInt("multiples", {4}, {1, 1, 2, 1});
  const int tiled = b.op1(OpType_Tile, "tiled", {x, multiples});
  b.markOutput(space);
  b.markOutput(gathered);
  b.markOutput(tiled);
  Net net(b);
  ASSERT_TRUE(net.ready());
  // Each element holds its own index. Small whole numbers are exact in float, so plain equality
  // works below and a wrong value names the position it was read from.
  std::vector<float> xs(48);
  for (int i = 0; i < 48; ++i) xs[i] = float(i);
  net.fill("x", xs);
  ASSERT_EQ(net.run(), kNoError);
  const std::vector<float> s = net.output("space");
  ASSERT_EQ(s.size(), 48u);
  // space[c][y][x] = x[(y % 2 * 2 + x % 2) * 2 + c][y / 2][x / 2], 2 channels of 4 x 6.
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 4; ++y) {
      for (int xx = 0; xx < 6; ++xx) {
        // For c = 1, y = 3, xx = 4 the source channel is (2 + 0) * 2 + 1 = 5, its row 1 and its
        // column 2, so s[46] must equal xs[5 * 6 + 3 + 2] = xs[35].
        const int from = ((y % 2 * 2 + xx % 2) * 2 + c) * 6 + y / 2 * 3 + xx / 2;
        ASSERT_EQ(s[(c * 4 + y) * 6 + xx], xs[from]);
      }
    }
  }
  const std::vector<float> g = net.output("gathered");
  ASSERT_EQ(g.size(), 72u);
  const int order[3] = {1, 0, 1};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 24; ++i) ASSERT_EQ(g[k * 24 + i], s[order[k] * 24 + i]) << k;
  }
  const std::vector<float> t = net.output("tiled");
  ASSERT_EQ(t.size(), 96u);
  // Only the height is repeated, so y % 2 folds the four output rows back onto the two source
  // rows: c = 1, y = 3, xx = 0 compares t[21] with xs[9].
  for (int c = 0; c < 8; ++c) {
    for (int y = 0; y < 4; ++y) {
      for (int xx = 0; xx < 3; ++xx)
        ASSERT_EQ(t[(c * 4 + y) * 3 + xx], xs[(c * 2 + y % 2) * 3 + xx]);
    }
  }
}

TEST(DecompositionSession, PoolingGradientAndThreeDimensionalPooling) {
  ModelBuilder b;
  const int x = b.input("x", {1, 2, 4, 4});
  const int dy = b.input("dy", {1, 2, 2, 2});
  const int y = b.pool("y", x, 2, 2, 0, false);
  PoolT pool;
  // Kernel and stride must match those of the forward pool y, since the gradient takes x, y and dy
  // together and the expected values assume the same 2 x 2 windows.
  pool.kernelX = pool.kernelY = 2;
  pool.strideX = pool.strideY = 2;
  pool.poolType = 0;
  OpParameterUnion poolParam;
  poolParam.Set(pool);
  const int dx = b.op1(OpType_PoolGrad, "dx", {x, y, dy}, poolParam);
  const int v = b.input("v", {1, 2, 4, 4, 4});
  Pool3DT pool3d;
  pool3d.kernels = {2, 2, 2};
  pool3d.strides = {2, 2, 2};
  pool3d.pads = {0, 0, 0};
  // This value is checked as an average below (sum / 8), while the 0 used for the 2D pool is
  // checked as a maximum.
  pool3d.poolType = 1;
  OpParameterUnion pool3dParam;
  pool3dParam.Set(pool3d);
  const int pooled = b.op1(OpType_Pooling3D, "pooled", {v}, pool3dParam);
  b.markOutput(dx);
  b.markOutput(pooled);
  Net net(b);
  ASSERT_TRUE(net.ready());
  const std::vector<float> xs = seededValues(32, 3);
  const std::vector<float> dys = seededValues(8, 4);
  const std::vector<float> vs = seededValues(128, 5);
  net.fill("x", xs);
  net.fill("dy", dys);
  net.fill("v", vs);
  ASSERT_EQ(net.run(), kNoError);
  // Each window's gradient goes to its maximum (the seeded values have no ties).
  const std::vector<float> gradient = net.output("dx");
  ASSERT_EQ(gradient.size(), 32u);
  std::vector<float> expected(32, 0.0f);
  for (int c = 0; c < 2; ++c) {
    for (int oy = 0; oy < 2; ++oy) {
      for (int ox = 0; ox < 2; ++ox) {
        // Starting from -1 makes the first cell of a window the candidate whatever its sign, so
        // windows of negative values work too.
        int best = -1;
        for (int a = 0; a < 2; ++a) {
          for (int bb = 0; bb < 2; ++bb) {
            // For c = 1, oy = 1, ox = 0, a = 1, bb = 1 the index is (4 + 2 + 1) * 4 + 0 + 1 = 29,
            // and the gradient for that window is dys[6].
            const int i = (c * 4 + oy * 2 + a) * 4 + ox * 2 + bb;
            if (best < 0 || xs[i] > xs[best]) best = i;
          }
        }
        expected[best] += dys[(c * 2 + oy) * 2 + ox];
      }
    }
  }
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(gradient[i], expected[i], 1e-6) << i;
  const std::vector<float> p = net.output("pooled");
  ASSERT_EQ(p.size(), 16u);
  for (int c = 0; c < 2; ++c) {
    for (int z = 0; z < 2; ++z) {
      for (int yy = 0; yy < 2; ++yy) {
        for (int xx = 0; xx < 2; ++xx) {
          double sum = 0;
          for (int i = 0; i < 8; ++i) {
            // The three bits of i walk the 2 x 2 x 2 window as depth, row and column. With c = 1,
            // z = 1, yy = 0, xx = 1, i = 5 means depth 1, row 0, column 1, which reads vs[115] for
            // output p[13].
            sum += vs[((c * 4 + z * 2 + i / 4) * 4 + yy * 2 + i / 2 % 2) * 4 + xx * 2 + i % 2];
          }
          EXPECT_NEAR(p[((c * 2 + z) * 2 + yy) * 2 + xx], sum / 8, 1e-5);
        }
      }
    }
  }
}

TEST(DecompositionSession, LrnAndFilterGradient) {
  ModelBuilder b;
  const int x = b.input("x", {1, 5, 3, 3});
  LrnParamT lrn;
  lrn.regionType = 0;
  lrn.localSize = 3;
  lrn.alpha = 0.5f;
  lrn.beta = 0.75f;
  OpParameterUnion lrnParam;
  lrnParam.Set(lrn);
  const int l = b.op1(OpType_LRN, "l", {x}, lrnParam);
  const int dy = b.input("dy", {1, 2, 3, 3});
  Convolution2DT grad;
  grad.common = std::make_unique<Convolution2DCommonT>();
  grad.common->kernelX = grad.common->kernelY = 3;
  // Padding of 1 with a 3 x 3 kernel keeps the 3 x 3 image size, which is why dy has the same
  // sides as x.
  grad.common->padX = grad.common->padY = 1;
  grad.common->outputCount = 2;
  OpParameterUnion gradParam;
  gradParam.Set(grad);
  const int dw = b.op1(OpType_Conv2DBackPropFilter, "dw", {x, dy}, gradParam);
  b.markOutput(l);
  b.markOutput(dw);
  Net net(b);
  ASSERT_TRUE(net.ready());
  const std::vector<float> xs = seededValues(45, 6);
  const std::vector<float> dys = seededValues(18, 7);
  net.fill("x", xs);
  net.fill("dy", dys);
  ASSERT_EQ(net.run(), kNoError);
  const std::vector<float> out = net.output("l");
  ASSERT_EQ(out.size(), 45u);
  for (int c = 0; c < 5; ++c) {
    for (int s = 0; s < 9; ++s) {
      double sum = 0;
      for (int k = c - 1; k <= c + 1; ++k) {
        // The window is cut off at the first and last channel, but the divisor stays 3: channel 0
        // sums only two squares and still divides by localSize.
        if (k >= 0 && k < 5) sum += double(xs[k * 9 + s]) * xs[k * 9 + s];
      }
      EXPECT_NEAR(out[c * 9 + s], xs[c * 9 + s] * std::pow(1 + 0.5 * sum / 3, -0.75), 1e-4);
    }
  }
  const std::vector<float> w = net.output("dw");
  // The gradient has the shape of the filter: 2 outputs * 5 inputs * 3 * 3 = 90.
  ASSERT_EQ(w.size(), 90u);
  for (int o = 0; o < 2; ++o) {
    for (int i = 0; i < 5; ++i) {
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          double sum = 0;
          for (int oy = 0; oy < 3; ++oy) {
            for (int ox = 0; ox < 3; ++ox) {
              // Input position that weight (ky, kx) meets at output (oy, ox). The 1 is the
              // padding, so oy = 0 with ky = 0 gives row -1, which is padding and adds nothing to
              // the sum.
              const int iy = oy - 1 + ky, ix = ox - 1 + kx;
              if (iy < 0 || iy >= 3 || ix < 0 || ix >= 3) continue;
              sum += double(xs[(i * 3 + iy) * 3 + ix]) * dys[(o * 3 + oy) * 3 + ox];
            }
          }
          EXPECT_NEAR(w[((o * 5 + i) * 3 + ky) * 3 + kx], sum, 1e-5);
        }
      }
    }
  }
}

TEST(DecompositionSession, MalformedOperatorsFailTheResize) {
  // True when the net is turned down at either stage. The inputs are never filled, because only
  // the status counts, and run() is reached only by a session that is ready.
  const auto refused = [](ModelBuilder& b) {
    Net net(b);
    // Either the session is refused or its run reports the failed resize.
    if (!net.ready()) return true;
    return net.run() != kNoError;
  };
  {
    ModelBuilder b;
    const int x = b.input("x", {1, 4, 1, 1});
    DepthSpaceParamT param;
    // With a block of 0 the output channels would be 4 / (0 * 0), so no output shape exists.
    param.blockSize = 0;
    OpParameterUnion u;
    u.Set(param);
    b.markOutput(b.op1(OpType_DepthToSpace, "d", {x}, u));
    EXPECT_TRUE(refused(b));
  }
  {
    ModelBuilder b;
    const int x = b.input("x", {2, 3});
    const int indices = b.constantInt("i", {1}, {0});
    AxisT axis;
    // The tensor has rank 2, so axis 5 doesn't exist. Index 0 is in range for either real axis,
    // which leaves the axis as the only reason to fail.
    axis.axis = 5;
    OpParameterUnion u;
    u.Set(axis);
    b.markOutput(b.op1(OpType_GatherV2, "g", {x, indices}, u));
    EXPECT_TRUE(refused(b));
  }
  {
    ModelBuilder b;
    const int x = b.input("x", {1, 2, 3, 3, 3});
    Convolution3DT conv;
    conv.common = std::make_unique<Convolution3DCommonT>();
    conv.common->kernels = {3, 3, 3};
    conv.common->strides = {1, 1, 1};
    conv.common->dilates = {1, 1, 1};
    conv.common->pads = {0, 0, 0};
    conv.common->outputCount = 2;
    // The need is 2 outputs * 2 inputs * 27 kernel cells. The kernel fits the 3 x 3 x 3 input
    // exactly, so the short weight vector is the only mismatch.
    conv.weight = std::vector<float>(10, 1.0f);  // 108 needed
    OpParameterUnion u;
    u.Set(conv);
    b.markOutput(b.op1(OpType_Convolution3D, "c", {x}, u));
    EXPECT_TRUE(refused(b));
  }
}

}  // namespace
}  // namespace Tavro::test
