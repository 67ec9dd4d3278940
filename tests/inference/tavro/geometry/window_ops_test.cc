// Tile, dilation, the filter and pooling gradients and the three-dimensional pooling and
// convolution decomposed on tensors and run on the CPU backend, against index formulas and
// naive double-precision loops; malformed parameters refused.
#include <cmath>
#include <limits>
#include <random>

#include "inference/tavro/cpu/float_ops_test_support.h"
#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {
namespace {

// A planar tensor of seeded values in [-1, 1).
std::unique_ptr<Tensor> randomPlanar(const std::vector<int>& shape, unsigned seed) {
  // The generator is seeded afresh on each call, so the same shape and seed give the same values
  // and a failure can be repeated.
  auto tensor = hostTensor(shape, DataFormat_NCHW);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  for (int i = 0; i < TensorUtils::elementCount(tensor.get()); ++i) {
    tensor->host<float>()[i] = values(random);
  }
  return tensor;
}

TEST(TileGeometry, RepeatsEveryAxisAgainstTheIndexFormula) {
  CpuFixture cpu(1);
  const OpBuffer op = makeOp(OpType_Tile);
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
      {{3}, {2}},
      {{2, 3}, {2, 1}},
      {{2, 1, 3}, {1, 3, 2}},
      {{2, 2, 1, 3}, {2, 1, 2, 1}},
      {{1, 2, 2, 1, 2}, {2, 1, 1, 3, 1}},
  };
  for (const auto& [shape, multiples] : cases) {
    SCOPED_TRACE(testing::Message() << "rank " << shape.size());
    std::vector<int> outShape(shape.size());
    // The output extent is the product per axis, so {2, 1, 3} repeated {1, 3, 2} times becomes {2,
    // 3, 6}.
    for (size_t i = 0; i < shape.size(); ++i) outShape[i] = shape[i] * multiples[i];
    auto x = countingTensor(shape, DataFormat_NCHW);
    auto m = intTensor(multiples);
    auto y = shapedTensor(outShape, DataFormat_NCHW);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {x.get(), m.get()}, {y.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> inStrides = logicalStrides(shape);
    const std::vector<int> outStrides = logicalStrides(outShape);
    for (int i = 0; i < TensorUtils::elementCount(y.get()); ++i) {
      int rest = i;
      int from = 0;
      for (size_t d = 0; d < shape.size(); ++d) {
        // Splits the flat output index into coordinates and wraps each one at the input extent.
        // With shape {2, 3} and multiples {2, 1}, i = 10 is row 3, column 1; row 3 wraps to 1, so
        // from = 1 * 3 + 1 = 4.
        from += (rest / outStrides[d]) % shape[d] * inStrides[d];
        rest %= outStrides[d];
      }
      // The counting input holds its own flat index at each place, so the value read names the
      // source element, and such small whole numbers compare exactly as floats.
      ASSERT_EQ(y->host<float>()[i], float(from)) << i;
    }
  }
  // Multiples that are negative, missing or disagree with the output are refused.
  auto x = countingTensor({2, 3}, DataFormat_NCHW);
  // This output fits multiples {2, 1}. The list {2} is too short for rank 2, and {3, 1} would need
  // 6 rows.
  auto y = shapedTensor({4, 3}, DataFormat_NCHW);
  for (const auto& multiples : std::vector<std::vector<int>>{{2}, {-2, 1}, {3, 1}}) {
    auto m = intTensor(multiples);
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {x.get(), m.get()}, {y.get()}));
  }
}

// One geometry for the dilation and filter gradient tests. A single k, stride, dilation and pad
// serve both spatial axes, while the height ih and width iw may differ.
struct Conv2DCase {
  int n, c, ih, iw, k, stride, dilation, pad, oc;
};

// The weight goes in flat. The filter gradient passes an empty one, since there the filter is what
// the op computes.
OpBuffer convolutionOp(OpType type, const Conv2DCase& t, int group, std::vector<float> weight) {
  Convolution2DT param;
  param.common = std::make_unique<Convolution2DCommonT>();
  param.common->kernelX = param.common->kernelY = t.k;
  param.common->strideX = param.common->strideY = t.stride;
  param.common->dilateX = param.common->dilateY = t.dilation;
  param.common->padX = param.common->padY = t.pad;
  param.common->group = group;
  param.common->outputCount = t.oc;
  param.weight = std::move(weight);
  return makeOp(type, param);
}

// A dilated kernel spans (k - 1) * dilation + 1 inputs. For in = 7, k = 3, stride 2, dilation 2
// and pad 1 that is 5, and (7 + 2 - 5) / 2 + 1 = 3. The division drops inputs at the end that no
// full step reaches. The padded input must be at least as long as the span.
int outExtent(int in, int k, int stride, int dilation, int pad) {
  return (in + 2 * pad - ((k - 1) * dilation + 1)) / stride + 1;
}

TEST(Dilation2DGeometry, MaximumOfInputPlusElementAgainstANaiveLoop) {
  CpuFixture cpu(2);
  const std::vector<Conv2DCase> cases = {
      {1, 2, 5, 6, 3, 1, 1, 1, 2},
      {2, 3, 7, 5, 2, 2, 2, 1, 3},
      {1, 1, 4, 4, 3, 1, 1, 2, 1},  // windows reaching wholly into the pad
  };
  for (const Conv2DCase& t : cases) {
    SCOPED_TRACE(testing::Message() << "kernel " << t.k << " stride " << t.stride);
    const int oh = outExtent(t.ih, t.k, t.stride, t.dilation, t.pad);
    const int ow = outExtent(t.iw, t.k, t.stride, t.dilation, t.pad);
    auto x = randomPlanar({t.n, t.c, t.ih, t.iw}, 3);
    // One k by k element per channel, with no mixing between channels, hence c * k * k values.
    const std::vector<float> weight = seededValues(t.c * t.k * t.k, 5);
    const OpBuffer op = convolutionOp(OpType_Dilation2D, t, 1, weight);
    auto y = shapedTensor({t.n, t.c, oh, ow}, DataFormat_NCHW);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {x.get()}, {y.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int n = 0; n < t.n; ++n) {
      for (int c = 0; c < t.c; ++c) {
        for (int oy = 0; oy < oh; ++oy) {
          for (int ox = 0; ox < ow; ++ox) {
            // Taps in the pad are skipped and so act as minus infinity. Starting from 0 instead
            // would hide the maximum of a window whose sums are all negative.
            double best = -std::numeric_limits<double>::infinity();
            for (int ky = 0; ky < t.k; ++ky) {
              for (int kx = 0; kx < t.k; ++kx) {
                const int iy = oy * t.stride - t.pad + ky * t.dilation;
                const int ix = ox * t.stride - t.pad + kx * t.dilation;
                if (iy < 0 || iy >= t.ih || ix < 0 || ix >= t.iw) continue;
                // The element value is added to the input, not multiplied, and is taken from
                // channel c's own k by k block.
                best = std::max(best,
                                double(x->host<float>()[((n * t.c + c) * t.ih + iy) * t.iw + ix]) +
                                    weight[(c * t.k + ky) * t.k + kx]);
              }
            }
            const float got = y->host<float>()[((n * t.c + c) * oh + oy) * ow + ox];
            if (std::isinf(best)) {
              ASSERT_TRUE(std::isinf(got) && got < 0);
            } else {
              ASSERT_NEAR(got, best, 1e-6);
            }
          }
        }
      }
    }
  }
  // A structuring element of the wrong length or an output count unlike the channels is refused.
  const Conv2DCase t = {1, 2, 5, 5, 3, 1, 1, 1, 2};
  auto x = randomPlanar({1, 2, 5, 5}, 3);
  auto y = shapedTensor({1, 2, 5, 5}, DataFormat_NCHW);
  // The first pair is one value short of 2 * 3 * 3 = 18. The second has the right length for 3
  // outputs, 27, but the input has 2 channels.
  for (const auto& [oc, count] : std::vector<std::pair<int, int>>{{2, 17}, {3, 27}}) {
    Conv2DCase bad = t;
    bad.oc = oc;
    const OpBuffer op = convolutionOp(OpType_Dilation2D, bad, 1, std::vector<float>(count, 0));
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {x.get()}, {y.get()}));
  }
}

// Given the input x and the gradient dy of the convolution's output, the op yields the gradient of
// the filter. The table covers a single group and one group per channel, in three layouts.
TEST(Conv2DBackPropFilterGeometry, GeneralAndDepthwiseAgainstANaiveLoop) {
  CpuFixture cpu(2);
  struct Case {
    Conv2DCase shape;
    bool depthwise;
    DataFormat format;
  };
  const std::vector<Case> cases = {
      {{2, 3, 6, 5, 3, 1, 1, 1, 4}, false, DataFormat_NCHW},
      {{1, 2, 7, 7, 3, 2, 2, 2, 3}, false, DataFormat_NC4HW4},
      {{2, 3, 6, 5, 3, 1, 1, 1, 3}, true, DataFormat_NCHW},
      {{1, 3, 6, 5, 3, 1, 1, 1, 3}, true, DataFormat_NCHW},
      {{2, 1, 6, 5, 3, 1, 1, 1, 1}, true, DataFormat_NCHW},
      {{1, 5, 7, 6, 3, 2, 1, 1, 5}, true, DataFormat_NC4HW4},
      // Pads as large as the kernel leave whole kernel rows without a window.
      {{1, 2, 3, 3, 2, 1, 1, 3, 2}, true, DataFormat_NCHW},
      {{1, 1, 5, 5, 3, 1, 1, 0, 1}, true, DataFormat_NHWC},
  };
  for (const Case& c : cases) {
    const Conv2DCase& t = c.shape;
    SCOPED_TRACE(testing::Message()
                 << "depthwise " << c.depthwise << " format " << c.format << " pad " << t.pad);
    // dy has the extents the forward convolution would produce from x, so they follow from the
    // same formula.
    const int oh = outExtent(t.ih, t.k, t.stride, t.dilation, t.pad);
    const int ow = outExtent(t.iw, t.k, t.stride, t.dilation, t.pad);
    const bool nhwc = c.format == DataFormat_NHWC;
    auto x = randomTensor(
        nhwc ? std::vector<int>{t.n, t.ih, t.iw, t.c} : std::vector<int>{t.n, t.c, t.ih, t.iw},
        c.format, -1, 1, 7);
    auto dy = randomTensor(
        nhwc ? std::vector<int>{t.n, oh, ow, t.oc} : std::vector<int>{t.n, t.oc, oh, ow}, c.format,
        -1, 1, 9);
    // Depthwise means as many groups as input channels, which leaves one input channel per filter.
    // The depthwise rows keep oc equal to c for this.
    const int group = c.depthwise ? t.c : 1;
    const int icg = c.depthwise ? 1 : t.c;
    const OpBuffer op = convolutionOp(OpType_Conv2DBackPropFilter, t, group, {});
    auto dw = shapedTensor({t.oc, icg, t.k, t.k}, DataFormat_NCHW);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {x.get(), dy.get()}, {dw.get()}));
    ASSERT_EQ(run.run(), kNoError);
    // Reads by logical coordinates whatever the layout. C, H and W are passed in because x and dy
    // differ in channels and in plane size.
    const auto at = [&](const Tensor* tensor, int n, int ch, int y, int xx, int C, int H, int W) {
      return double(tensor->host<float>()[positionIn(c.format, n, ch, y * W + xx, tensor->length(0),
                                                     C, H * W)]);
    };
    for (int o = 0; o < t.oc; ++o) {
      for (int i = 0; i < icg; ++i) {
        for (int ky = 0; ky < t.k; ++ky) {
          for (int kx = 0; kx < t.k; ++kx) {
            // In the depthwise case filter o sees input channel o alone, and the loop over i runs
            // once.
            const int ic = c.depthwise ? o : i;
            double sum = 0;
            for (int n = 0; n < t.n; ++n) {
              for (int oy = 0; oy < oh; ++oy) {
                for (int ox = 0; ox < ow; ++ox) {
                  const int iy = oy * t.stride - t.pad + ky * t.dilation;
                  const int ix = ox * t.stride - t.pad + kx * t.dilation;
                  if (iy < 0 || iy >= t.ih || ix < 0 || ix >= t.iw) continue;
                  // A filter weight touches one input per output position, so its gradient sums
                  // input times dy over the whole batch and all positions. Taps that fall in the
                  // pad add nothing.
                  sum += at(x.get(), n, ic, iy, ix, t.c, t.ih, t.iw) *
                         at(dy.get(), n, o, oy, ox, t.oc, oh, ow);
                }
              }
            }
            // The gradient is read as planar [oc, icg, k, k] even when x and dy are in another
            // layout.
            ASSERT_NEAR(dw->host<float>()[((o * icg + i) * t.k + ky) * t.k + kx], sum, 1e-4)
                << o << " " << ky << " " << kx;
          }
        }
      }
    }
  }
  // A grouped gradient that is not depthwise would not fit its output: refused.
  const Conv2DCase t = {1, 4, 5, 5, 3, 1, 1, 1, 4};
  auto x = randomPlanar({1, 4, 5, 5}, 1);
  auto dy = randomPlanar({1, 4, 5, 5}, 2);
  auto dw = shapedTensor({4, 2, 3, 3}, DataFormat_NCHW);
  // Two groups over four channels is neither of the cases tested above, one group or one group per
  // channel.
  const OpBuffer op = convolutionOp(OpType_Conv2DBackPropFilter, t, 2, {});
  Decomposition run(cpu);
  EXPECT_FALSE(run.decompose(op.get(), {x.get(), dy.get()}, {dw.get()}));
}

// Type 0 is the maximum and 1 the average, as the reference below treats them. Without withType
// the field is not set at all, which differs from setting it to 0.
OpBuffer poolOp(int kernel, int stride, int pad, int type, int padRule, bool global,
                bool withType = true) {
  PoolT param;
  param.kernelX = param.kernelY = kernel;
  param.strideX = param.strideY = stride;
  param.padX = param.padY = pad;
  if (withType) param.poolType = static_cast<int8_t>(type);
  param.padRule = static_cast<int8_t>(padRule);
  param.global = global;
  return makeOp(OpType_PoolGrad, param);
}

// Builds the forward maximum y and a random dy, spreads dy back over the input with plain loops,
// and compares that with the decomposed gradient dx.
TEST(PoolGradGeometry, AverageAndMaximumAgainstANaiveLoop) {
  CpuFixture cpu(2);
  struct Case {
    int n, c, ih, iw, k, stride, pad, padRule;
    bool global;
  };
  const std::vector<Case> cases = {
      {1, 2, 6, 6, 2, 2, 0, 0, false},
      {2, 3, 7, 6, 3, 2, 1, 0, false},  // overlapping windows reaching into the pad
      {1, 2, 5, 5, 3, 1, 0, 2, false},  // same padding
      {2, 5, 4, 3, 0, 0, 0, 0, true},
      {1, 1, 4, 4, 2, 2, 2, 0, false},  // taps whose windows lie wholly in the pad
  };
  for (const Case& t : cases) {
    for (const int type : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " kernel " << t.k << " pad " << t.pad
                                      << " global " << t.global);
      int kx = t.k, sx = t.stride, px = t.pad, oh = 0, ow = 0;
      if (t.global) {
        kx = t.iw;  // square planes only in this table's global cases
        sx = 1;
        oh = ow = 1;
      } else if (t.padRule == 2) {
        // Same padding rounds the output up to ceil(in / stride) and works out the pad itself. For
        // width 5, kernel 3 and stride 1 the output is 5 and v = 4 + 3 - 5 = 2, so px is 1. An odd
        // v puts the smaller half in front. The pad comes from the width and also serves the
        // height, which holds because this row is square.
        oh = (t.ih + sx - 1) / sx;
        ow = (t.iw + sx - 1) / sx;
        const int v = sx * (ow - 1) + kx - t.iw;
        px = v < 1 ? 0 : v / 2;
      } else {
        // The explicit pad applies to both ends, and a last partial window is dropped: 7 rows with
        // kernel 3, stride 2 and pad 1 give (7 + 2 - 3) / 2 + 1 = 4.
        oh = (t.ih + 2 * px - kx) / sx + 1;
        ow = (t.iw + 2 * px - kx) / sx + 1;
      }
      // A global pool covers the plane as it is, so the 4 by 3 row has a window of 12 taps with
      // stride 1 and no pad.
      const int ky = t.global ? t.ih : kx;
      const int sy = t.global ? 1 : sx;
      const int py = t.global ? 0 : px;
      // Values on a grid of quarters make ties in the maximum likely.
      auto x = hostTensor({t.n, t.c, t.ih, t.iw}, DataFormat_NCHW);
      std::mt19937 random(3);
      for (int i = 0; i < TensorUtils::elementCount(x.get()); ++i) {
        // Multiples of 0.25 are exact in binary, so tied values compare equal without rounding.
        x->host<float>()[i] = float(random() % 5) * 0.25f;
      }
      auto dy = randomPlanar({t.n, t.c, oh, ow}, 4);
      // Holds the maximum for both types. The average reference does not use its values, but the
      // op takes the tensor as its second input either way.
      auto y = hostTensor({t.n, t.c, oh, ow}, DataFormat_NCHW);
      const auto xAt = [&](int nc, int iy, int ix) {
        return x->host<float>()[(nc * t.ih + iy) * t.iw + ix];
      };
      for (int nc = 0; nc < t.n * t.c; ++nc) {
        for (int oy = 0; oy < oh; ++oy) {
          for (int ox = 0; ox < ow; ++ox) {
            float best = -std::numeric_limits<float>::infinity();
            for (int a = 0; a < ky; ++a) {
              for (int b = 0; b < kx; ++b) {
                const int iy = oy * sy - py + a, ix = ox * sx - px + b;
                if (iy >= 0 && iy < t.ih && ix >= 0 && ix < t.iw)
                  best = std::max(best, xAt(nc, iy, ix));
              }
            }
            // A window wholly inside the pad keeps minus infinity here. It has no real tap, so the
            // gradient loop below adds nothing for it.
            y->host<float>()[(nc * oh + oy) * ow + ox] = best;
          }
        }
      }
      // Contributions are added up, because with kernel 3 and stride 2 one input can belong to
      // several windows.
      std::vector<double> expected(TensorUtils::elementCount(x.get()), 0.0);
      for (int nc = 0; nc < t.n * t.c; ++nc) {
        for (int oy = 0; oy < oh; ++oy) {
          for (int ox = 0; ox < ow; ++ox) {
            const double g = dy->host<float>()[(nc * oh + oy) * ow + ox];
            const float best = y->host<float>()[(nc * oh + oy) * ow + ox];
            for (int a = 0; a < ky; ++a) {
              for (int b = 0; b < kx; ++b) {
                const int iy = oy * sy - py + a, ix = ox * sx - px + b;
                if (iy < 0 || iy >= t.ih || ix < 0 || ix >= t.iw) continue;
                double& e = expected[(nc * t.ih + iy) * t.iw + ix];
                // The average divides by the full kernel, pads included: a 3 by 3 window at a
                // corner with 4 real taps gives each of them g / 9.
                if (type == 1) e += g / (kx * ky);
                // best is the maximum of this same window, so the test picks out the ties. Each
                // tied tap receives the whole g, not a share of it.
                if (type == 0 && xAt(nc, iy, ix) >= best) e += g;
              }
            }
          }
        }
      }
      // The op gets the table's raw numbers, such as kernel 0 for the global row and pad 0 for
      // same padding, so the decomposition has to derive the real window itself.
      const OpBuffer op = poolOp(t.k, t.stride, t.pad, type, t.padRule, t.global);
      auto dx = shapedTensor({t.n, t.c, t.ih, t.iw}, DataFormat_NCHW);
      Decomposition run(cpu);
      ASSERT_TRUE(run.decompose(op.get(), {x.get(), y.get(), dy.get()}, {dx.get()}));
      ASSERT_EQ(run.run(), kNoError);
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(logicalAt<float>(dx.get(), i), expected[i], 1e-5) << i;
      }
    }
  }
  auto x = randomPlanar({1, 1, 4, 4}, 1);
  auto y = randomPlanar({1, 1, 2, 2}, 1);
  auto dy = randomPlanar({1, 1, 2, 2}, 1);
  auto dx = shapedTensor({1, 1, 4, 4}, DataFormat_NCHW);
  // No pool type field takes the maximum path.
  {
    const OpBuffer op = poolOp(2, 2, 0, 0, 0, false, false);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {x.get(), y.get(), dy.get()}, {dx.get()}));
    // Checks which ops were produced rather than their values; nothing is run, so it does not
    // matter that y is not the real maximum of x.
    EXPECT_EQ(run.countOf(OpType_Eltwise), 1);
  }
  // An unknown pool type, a stride of 0 and a gradient of the wrong size are refused.
  auto wrongDy = randomPlanar({1, 1, 3, 3}, 1);
  // The tuples hold plain pointers; dy and wrongDy own the tensors and must outlive the loop.
  // Kernel 2 with stride 2 on a 4 by 4 input gives 2 by 2, which the 3 by 3 gradient does not
  // match.
  const std::vector<std::tuple<OpBuffer, Tensor*>> refused = {
      {poolOp(2, 2, 0, 2, 0, false), dy.get()},
      {poolOp(2, 0, 0, 1, 0, false), dy.get()},
      {poolOp(2, 2, 0, 1, 0, false), wrongDy.get()},
  };
  for (const auto& [op, gradient] : refused) {
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {x.get(), y.get(), gradient}, {dx.get()}));
  }
}

// The three lists are ordered depth, height, width.
OpBuffer pool3dOp(std::vector<int> kernels, std::vector<int> strides, std::vector<int> pads,
                  int type, bool global) {
  Pool3DT param;
  param.kernels = std::move(kernels);
  param.strides = std::move(strides);
  param.pads = std::move(pads);
  param.poolType = static_cast<int8_t>(type);
  param.global = global;
  return makeOp(OpType_Pooling3D, param);
}

// Pooling over a volume is expected to act as a pool in each plane followed by one along the
// depth. For the maximum the split makes no difference, but for the average it decides the
// divisors.
TEST(Pooling3DGeometry, PlaneThenDepthAgainstANaiveLoop) {
  CpuFixture cpu(2);
  struct Case {
    int n, c, d, h, w;
    std::vector<int> k, s, p;
    bool global;
  };
  const std::vector<Case> cases = {
      {2, 3, 4, 5, 6, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, false},
      {1, 5, 5, 4, 4, {3, 3, 2}, {2, 1, 2}, {1, 1, 0}, false},
      {2, 2, 3, 4, 5, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true},
  };
  for (const Case& t : cases) {
    for (const int type : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " global " << t.global);
      // In the second row depth 5 with kernel 3, stride 2 and pad 1 gives (5 + 2 - 3) / 2 + 1 = 3,
      // height gives 4 and width 2.
      const auto out = [](int in, int k, int s, int p) { return (in + 2 * p - k) / s + 1; };
      const int kd = t.global ? t.d : t.k[0], kh = t.global ? t.h : t.k[1],
                kw = t.global ? t.w : t.k[2];
      // The global row has strides of 0 in the table. Replacing them with 1 keeps the extent
      // formula from dividing by zero and gives one output per axis.
      const int sd = t.global ? 1 : t.s[0], sh = t.global ? 1 : t.s[1], sw = t.global ? 1 : t.s[2];
      const int pd = t.p[0], ph = t.p[1], pw = t.p[2];
      const int od = out(t.d, kd, sd, pd), oh = out(t.h, kh, sh, ph), ow = out(t.w, kw, sw, pw);
      auto x = randomPlanar({t.n, t.c, t.d, t.h, t.w}, 8);
      auto y = shapedTensor({t.n, t.c, od, oh, ow}, DataFormat_NCHW);
      const OpBuffer op = pool3dOp(t.k, t.s, t.p, type, t.global);
      Decomposition run(cpu);
      ASSERT_TRUE(run.decompose(op.get(), {x.get()}, {y.get()}));
      ASSERT_EQ(run.run(), kNoError);
      for (int nc = 0; nc < t.n * t.c; ++nc) {
        for (int z = 0; z < od; ++z) {
          for (int a = 0; a < oh; ++a) {
            for (int b = 0; b < ow; ++b) {
              // The plane step counts its window whole (pads included), the depth step only
              // the real slices.
              double best = -1e30;
              double depthSum = 0;
              int depthCount = 0;
              for (int i = 0; i < kd; ++i) {
                const int zz = z * sd - pd + i;
                // A slice in the depth pad is left out of both the sum and the count.
                if (zz < 0 || zz >= t.d) continue;
                double planeSum = 0;
                for (int j = 0; j < kh; ++j) {
                  for (int k = 0; k < kw; ++k) {
                    const int yy = a * sh - ph + j, xx = b * sw - pw + k;
                    if (yy < 0 || yy >= t.h || xx < 0 || xx >= t.w) continue;
                    const double v = x->host<float>()[((nc * t.d + zz) * t.h + yy) * t.w + xx];
                    best = std::max(best, v);
                    planeSum += v;
                  }
                }
                // In the second row z = 0 covers slices -1, 0 and 1. Two are real, so depthCount
                // is 2, while each plane sum is divided by 3 * 2 = 6 even where the window
                // overlaps the pad.
                depthSum += planeSum / (kh * kw);
                ++depthCount;
              }
              const double expected = type == 0 ? best : depthSum / depthCount;
              const int i = ((nc * od + z) * oh + a) * ow + b;
              ASSERT_NEAR(logicalAt<float>(y.get(), i), expected, 1e-5) << i;
            }
          }
        }
      }
    }
  }
  auto x = randomPlanar({1, 1, 2, 2, 2}, 1);
  auto y = shapedTensor({1, 1, 1, 1, 1}, DataFormat_NCHW);
  // The first case has two kernel entries instead of three; the second has a stride of 0 along the
  // height. The output would fit a 2 x 2 x 2 kernel.
  for (const auto& [k, s] : std::vector<std::pair<std::vector<int>, std::vector<int>>>{
           {{2, 2}, {1, 1, 1}}, {{2, 2, 2}, {1, 0, 1}}}) {
    const OpBuffer op = pool3dOp(k, s, {0, 0, 0}, 0, false);
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {x.get()}, {y.get()}));
  }
}

// The lists run depth, height, width. relu and relu6 are separate flags, and the table sets both
// in one case.
OpBuffer conv3dOp(int oc, std::vector<int> k, std::vector<int> s, std::vector<int> d,
                  std::vector<int> p, std::vector<float> weight, std::vector<float> bias, bool relu,
                  bool relu6) {
  Convolution3DT param;
  param.common = std::make_unique<Convolution3DCommonT>();
  param.common->kernels = std::move(k);
  param.common->strides = std::move(s);
  param.common->dilates = std::move(d);
  param.common->pads = std::move(p);
  param.common->outputCount = oc;
  param.common->relu = relu;
  param.common->relu6 = relu6;
  param.weight = std::move(weight);
  param.bias = std::move(bias);
  return makeOp(OpType_Convolution3D, param);
}

// Reference and op must agree on the weight order: output channel, input channel, then kernel
// depth, height and width.
TEST(Convolution3DGeometry, ProductOfTheUnfoldingAgainstANaiveLoop) {
  CpuFixture cpu(3);
  struct Case {
    int n, ic, oc, d, h, w;
    std::vector<int> k, s, dil, p;
    bool relu, relu6;
  };
  const std::vector<Case> cases = {
      {2, 3, 4, 4, 5, 5, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false},
      {1, 2, 3, 5, 6, 4, {2, 3, 1}, {2, 1, 2}, {1, 2, 1}, {0, 1, 0}, true, false},
      {2, 3, 2, 2, 3, 3, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, true, true},  // one position
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "n " << t.n << " ic " << t.ic);
    const auto out = [](int in, int k, int s, int d, int p) {
      return (in + 2 * p - ((k - 1) * d + 1)) / s + 1;
    };
    // In the second row depth gives (5 - 2) / 2 + 1 = 2. Height has dilation 2, so its kernel of 3
    // spans 5 and gives (6 + 2 - 5) / 1 + 1 = 4. Width gives (4 - 1) / 2 + 1 = 2.
    const int od = out(t.d, t.k[0], t.s[0], t.dil[0], t.p[0]);
    const int oh = out(t.h, t.k[1], t.s[1], t.dil[1], t.p[1]);
    const int ow = out(t.w, t.k[2], t.s[2], t.dil[2], t.p[2]);
    // The number of weights behind one output channel, 3 * 27 = 81 in the first row.
    const int kk = t.ic * t.k[0] * t.k[1] * t.k[2];
    const std::vector<float> weight = seededValues(t.oc * kk, 21);
    const std::vector<float> bias = seededValues(t.oc, 22);
    auto x = randomPlanar({t.n, t.ic, t.d, t.h, t.w}, 23);
    auto y = shapedTensor({t.n, t.oc, od, oh, ow}, DataFormat_NCHW);
    const OpBuffer op = conv3dOp(t.oc, t.k, t.s, t.dil, t.p, weight, bias, t.relu, t.relu6);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {x.get()}, {y.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int n = 0; n < t.n; ++n) {
      for (int o = 0; o < t.oc; ++o) {
        for (int z = 0; z < od; ++z) {
          for (int a = 0; a < oh; ++a) {
            for (int b = 0; b < ow; ++b) {
              // The bias enters once per output value, before any product, and so is also subject
              // to the clamp at the end.
              double sum = bias[o];
              for (int c = 0; c < t.ic; ++c) {
                for (int i = 0; i < t.k[0]; ++i) {
                  for (int j = 0; j < t.k[1]; ++j) {
                    for (int k = 0; k < t.k[2]; ++k) {
                      const int zz = z * t.s[0] - t.p[0] + i * t.dil[0];
                      const int yy = a * t.s[1] - t.p[1] + j * t.dil[1];
                      const int xx = b * t.s[2] - t.p[2] + k * t.dil[2];
                      // Padding counts as zeros, so a tap outside the volume adds nothing.
                      if (zz < 0 || zz >= t.d || yy < 0 || yy >= t.h || xx < 0 || xx >= t.w) {
                        continue;
                      }
                      // Widening the weight first makes the product and the running sum double, so
                      // the reference adds little rounding of its own.
                      sum +=
                          double(
                              weight[(((o * t.ic + c) * t.k[0] + i) * t.k[1] + j) * t.k[2] + k]) *
                          x->host<float>()[(((n * t.ic + c) * t.d + zz) * t.h + yy) * t.w + xx];
                    }
                  }
                }
              }
              // The clamp comes after the full sum; clamping partial sums would give other
              // results. relu6 alone also cuts at 0, then limits to 6.
              if (t.relu || t.relu6) sum = std::max(sum, 0.0);
              if (t.relu6) sum = std::min(sum, 6.0);
              const int idx = (((n * t.oc + o) * od + z) * oh + a) * ow + b;
              ASSERT_NEAR(logicalAt<float>(y.get(), idx), sum, 1e-4) << idx;
            }
          }
        }
      }
    }
  }
  // Weights or biases of the wrong length and short parameter lists are refused.
  auto x = randomPlanar({1, 2, 3, 3, 3}, 1);
  // A 3 x 3 x 3 kernel without pad fits the input exactly once, so this output shape is right for
  // the intended convolution and the faults lie in the parameters.
  auto y = shapedTensor({1, 2, 1, 1, 1}, DataFormat_NCHW);
  const std::vector<OpBuffer> refused = [] {
    std::vector<OpBuffer> ops;
    const std::vector<int> k = {3, 3, 3}, one = {1, 1, 1}, zero = {0, 0, 0};
    // Two outputs times two inputs times 27 taps need 108 weights, so 107 is one short. The next
    // op has three biases for two outputs, the third a kernel list of two entries and the last a
    // stride of 0.
    ops.push_back(conv3dOp(2, k, one, one, zero, std::vector<float>(107), {}, false, false));
    ops.push_back(conv3dOp(2, k, one, one, zero, std::vector<float>(108), {1, 2, 3}, false, false));
    ops.push_back(conv3dOp(2, {3, 3}, one, one, zero, std::vector<float>(108), {}, false, false));
    ops.push_back(conv3dOp(2, k, {1, 0, 1}, one, zero, std::vector<float>(108), {}, false, false));
    return ops;
  }();
  for (const OpBuffer& op : refused) {
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {x.get()}, {y.get()}));
  }
}

}  // namespace
}  // namespace Tavro::test
