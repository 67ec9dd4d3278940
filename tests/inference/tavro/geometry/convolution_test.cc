// Convolutions with their weights as an input, decomposed and run on the CPU backend against a
// naive double-precision convolution.
#include <algorithm>
#include <cfloat>

#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {
namespace {

// The weights reach the operator as a tensor input, and the whole operator has to come down to a
// single MatMul whose result matches a direct sum for each output element.
TEST(ConvolutionGeometry, WeightInputsAgainstANaiveConvolution) {
  CpuFixture cpu(2);
  struct Case {
    int n, ic, oc, iy, ix, k, stride, pad, dilation;
    // With countFromWeights the parameters say kernel 1 and output count 0, so the true extents
    // can come only from the weight tensor.
    bool relu6, bias, countFromWeights;
  };
  const std::vector<Case> cases = {
      {1, 3, 4, 5, 5, 3, 1, 1, 1, false, true, false},
      {2, 2, 3, 6, 7, 3, 2, 0, 1, true, false, true},
      {1, 3, 2, 7, 6, 2, 1, 2, 2, false, true, false},
      {3, 4, 5, 1, 1, 1, 1, 0, 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kernel " << c.k << " stride " << c.stride << " pad "
                                    << c.pad << " batch " << c.n);
    // Dilation spreads the kernel: k = 2 with dilation 2 covers 3 elements. The third case then
    // gives (7 + 4 - 3) / 1 + 1 = 9 rows and (6 + 4 - 3) / 1 + 1 = 8 columns.
    const int span = c.dilation * (c.k - 1) + 1;
    const int oy = (c.iy + 2 * c.pad - span) / c.stride + 1;
    const int ox = (c.ix + 2 * c.pad - span) / c.stride + 1;
    Convolution2DT param;
    param.common = std::make_unique<Convolution2DCommonT>();
    param.common->kernelX = param.common->kernelY = c.countFromWeights ? 1 : c.k;
    param.common->strideX = param.common->strideY = c.stride;
    param.common->padX = param.common->padY = c.pad;
    param.common->dilateX = param.common->dilateY = c.dilation;
    param.common->outputCount = c.countFromWeights ? 0 : c.oc;
    param.common->relu6 = c.relu6;
    const OpBuffer op = makeOp(OpType_Convolution, std::move(param));
    Decomposition run(cpu);
    auto x = hostTensor({c.n, c.ic, c.iy, c.ix}, DataFormat_NCHW);
    auto w = hostTensor({c.oc, c.ic, c.k, c.k}, DataFormat_NCHW);
    auto b = hostTensor({c.oc}, DataFormat_NCHW);
    const auto xs = seededValues(TensorUtils::elementCount(x.get()), 11);
    const auto ws = seededValues(TensorUtils::elementCount(w.get()), 12);
    const auto bs = seededValues(c.oc, 13);
    std::copy(xs.begin(), xs.end(), x->host<float>());
    std::copy(ws.begin(), ws.end(), w->host<float>());
    std::copy(bs.begin(), bs.end(), b->host<float>());
    auto o = shapedTensor({c.n, c.oc, oy, ox}, DataFormat_NCHW);
    std::vector<Tensor*> inputs = {x.get(), w.get()};
    // The bias is an optional third input; the strided case leaves it out and expects sums that
    // start at zero.
    if (c.bias) inputs.push_back(b.get());
    ASSERT_TRUE(run.decompose(op.get(), inputs, {o.get()}));
    // Checked before the run, so that a correct result reached through several products or another
    // kernel still fails.
    EXPECT_EQ(run.countOf(OpType_MatMul), 1);
    ASSERT_EQ(run.run(), kNoError);
    for (int n = 0; n < c.n; ++n) {
      for (int f = 0; f < c.oc; ++f) {
        for (int y = 0; y < oy; ++y) {
          for (int xo = 0; xo < ox; ++xo) {
            double sum = c.bias ? bs[f] : 0.0;
            for (int ch = 0; ch < c.ic; ++ch) {
              for (int ky = 0; ky < c.k; ++ky) {
                for (int kx = 0; kx < c.k; ++kx) {
                  const int yy = y * c.stride + ky * c.dilation - c.pad;
                  const int xx = xo * c.stride + kx * c.dilation - c.pad;
                  // Samples in the padding count as zero, so they are skipped and never index xs
                  // outside its plane.
                  if (yy < 0 || yy >= c.iy || xx < 0 || xx >= c.ix) continue;
                  // Widening before the product keeps the reference free of float rounding. Inputs
                  // are indexed as [n][ic][iy][ix] and weights as [oc][ic][k][k].
                  sum += double{xs[((n * c.ic + ch) * c.iy + yy) * c.ix + xx]} *
                         ws[((f * c.ic + ch) * c.k + ky) * c.k + kx];
                }
              }
            }
            // The clamp comes after the bias and the full sum; clamping partial sums would give
            // other values.
            if (c.relu6) sum = std::min(std::max(sum, 0.0), 6.0);
            // The backend sums in float and perhaps in another order, so the comparison allows a
            // small absolute error.
            ASSERT_NEAR(o->host<float>()[((n * c.oc + f) * oy + y) * ox + xo], sum, 1e-5)
                << n << " " << f << " " << y << " " << xo;
          }
        }
      }
    }
  }
}

TEST(ConvolutionGeometry, GroupsAndShortWeightsFail) {
  CpuFixture cpu(1);
  // The grouped weights have the right count, 4 * 2 * 9 = 72, and are refused for the group alone;
  // with one group the same 72 values fall short of the 4 * 4 * 9 = 144 needed.
  for (const bool grouped : {true, false}) {
    Convolution2DT param;
    param.common = std::make_unique<Convolution2DCommonT>();
    param.common->kernelX = param.common->kernelY = 3;
    param.common->outputCount = 4;
    param.common->group = grouped ? 2 : 1;
    const OpBuffer op = makeOp(OpType_Convolution, std::move(param));
    Decomposition run(cpu);
    auto x = hostTensor({1, 4, 5, 5}, DataFormat_NCHW);
    // Grouped weights hold [4][2][3][3]; the ungrouped case gets too few for [4][4][3][3].
    auto w = hostTensor({4, 2, 3, 3}, DataFormat_NCHW);
    auto o = shapedTensor({1, 4, 3, 3}, DataFormat_NCHW);
    EXPECT_FALSE(run.decompose(op.get(), {x.get(), w.get()}, {o.get()}));
  }
}

}  // namespace
}  // namespace Tavro::test
