// The sliding-window and matrix rules against the index formulas of their operators: the last
// output position of every window must read inside the (padded) input, and one more must not.

#include <gtest/gtest.h>

#include "inference/tavro/shape/shape_test_support.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

using Extents = std::vector<int>;

// NCHW or NHWC extents of an image.
Extents image(DataFormat format, int n, int c, int h, int w) {
  return format == DataFormat_NHWC ? Extents{n, h, w, c} : Extents{n, c, h, w};
}

// The largest count of windows of effective size k, stride s, that fit in an axis of size m
// padded by (before, after): the last window starts at (count - 1) * s - before.
int windowsThatFit(int m, int before, int after, int k, int s) {
  int count = 0;
  while ((count * s) + k <= m + before + after) ++count;
  return count;
}

TEST(WindowRules, ConvolutionMatchesTheWindowsThatFit) {
  const struct {
    int kernel, stride, dilation, pad;
  } windows[] = {{1, 1, 1, 0}, {3, 1, 1, 1}, {3, 2, 1, 1},
                 {5, 3, 2, 2}, {2, 2, 1, 0}, {7, 1, 3, 0}};
  for (DataFormat format : {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4}) {
    for (int batch : {1, 3}) {
      for (int channels : {3, 9}) {
        for (const auto& w : windows) {
          for (const int h : {7, 16, 23}) {
            SCOPED_TRACE(testing::Message() << EnumNameDataFormat(format) << " n " << batch << " c "
                                            << channels << " h " << h << " k " << w.kernel << " s "
                                            << w.stride << " d " << w.dilation << " p " << w.pad);
            const int width = h + 2;
            const int k = w.dilation * (w.kernel - 1) + 1;
            if (k > h) continue;  // no window fits; covered by the malformed operators
            Convolution2DT conv;
            conv.common = std::make_unique<Convolution2DCommonT>();
            auto& c = *conv.common;
            c.kernelX = c.kernelY = w.kernel;
            c.strideX = c.strideY = w.stride;
            c.dilateX = c.dilateY = w.dilation;
            c.padX = c.padY = w.pad;
            c.outputCount = 5;
            c.inputCount = channels;
            TensorSet t;
            Tensor* in = t.shape(image(format, batch, channels, h, width), format);
            Tensor* out = t.out();
            ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                                        {in}, {out}));
            const int oh = windowsThatFit(h, w.pad, w.pad, k, w.stride);
            const int ow = windowsThatFit(width, w.pad, w.pad, k, w.stride);
            EXPECT_EQ(extentsOf(out), image(format, batch, 5, oh, ow));
            EXPECT_EQ(formatOf(out), format);
            // Explicit pads (top, left, bottom, right) give the same windows.
            c.pads = {w.pad, 0, w.pad + 1, 1};
            ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                                        {in}, {out}));
            EXPECT_EQ(extentsOf(out),
                      image(format, batch, 5, windowsThatFit(h, w.pad, w.pad + 1, k, w.stride),
                            windowsThatFit(width, 0, 1, k, w.stride)));
            // "same" keeps ceil(m / s) windows; "valid" those without padding.
            c.pads.clear();
            c.padMode = 2;
            ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                                        {in}, {out}));
            EXPECT_EQ(extentsOf(out), image(format, batch, 5, (h + w.stride - 1) / w.stride,
                                            (width + w.stride - 1) / w.stride));
            c.padMode = 1;
            ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                                        {in}, {out}));
            EXPECT_EQ(extentsOf(out), image(format, batch, 5, windowsThatFit(h, 0, 0, k, w.stride),
                                            windowsThatFit(width, 0, 0, k, w.stride)));
          }
        }
      }
    }
  }
}

TEST(WindowRules, ConvolutionWeightsChannelsAndCost) {
  TensorSet t;
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  Tensor* out = t.out();
  // Kernel and output count from a weight input.
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                              {t.shape({1, 3, 9, 9}), t.shape({16, 3, 5, 5})},
                                              {out}));
  EXPECT_EQ(extentsOf(out), (Extents{1, 16, 5, 5}));
  // A channel count the filter does not have fails with one input only.
  conv.common->inputCount = 4;
  conv.common->outputCount = 8;
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, conv).get(),
                                               {t.shape({2, 3, 6, 5})}, {out}));
  EXPECT_EQ(log.Said("Tavro"),
            "Error for compute convolution shape, inputCount:4, group:1, inputChannel: 3, "
            "batch:2, width:5, height:6. Input data channel may be mismatch with filter channel "
            "count\n");
  // Cost: Cin x Cout / group x kernel x output pixels, in millions.
  conv.common->inputCount = 9;
  conv.common->group = 3;
  conv.common->kernelX = conv.common->kernelY = 3;
  conv.common->padX = conv.common->padY = 1;
  const OpBuffer op = makeOp(OpType_Convolution, conv);
  Tensor* in = t.shape({3, 9, 10, 10});
  ASSERT_TRUE(SizeComputer::computeOutputSize(op.get(), {in}, {out}));
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.get(), {in}, {out}), 9.0f * 8 / 3 * 9 * 300 / 1e6f);
}

TEST(WindowRules, DeconvolutionInvertsTheWindow) {
  for (DataFormat format : {DataFormat_NCHW, DataFormat_NHWC}) {
    for (int batch : {1, 3}) {
      SCOPED_TRACE(testing::Message() << EnumNameDataFormat(format) << " n " << batch);
      TensorSet t;
      Convolution2DT conv;
      conv.common = std::make_unique<Convolution2DCommonT>();
      auto& c = *conv.common;
      c.kernelX = c.kernelY = 4;
      c.strideX = c.strideY = 2;
      c.padX = c.padY = 1;
      c.outputCount = 3;
      Tensor* in = t.shape(image(format, batch, 9, 10, 7), format);
      Tensor* out = t.out();
      const auto deconv = [&] {
        EXPECT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Deconvolution, conv).get(),
                                                    {in, t.ints({1, 0, 0, 3})}, {out}));
        return extentsOf(out);
      };
      // A convolution of the output with the same window gives back the input's extent.
      EXPECT_EQ(deconv(), image(format, batch, 3, 20, 14));
      c.outputPads = {1, 1};
      EXPECT_EQ(deconv(), image(format, batch, 3, 21, 15));
      c.padMode = 2;
      EXPECT_EQ(deconv(), image(format, batch, 3, 20, 14));
      // A requested NHWC shape wins when both of its extents are positive.
      c.hasOutputShape = true;
      EXPECT_EQ(deconv(), image(format, batch, 3, 20, 14));
      ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Deconvolution, conv).get(),
                                                  {in, t.ints({1, 19, 13, 3})}, {out}));
      EXPECT_EQ(extentsOf(out), image(format, batch, 3, 19, 13));
    }
  }
}

// A model's window and paddings can put a transposed convolution's output past any extent: such
// a layer is refused, where one whose output still fits is sized.
TEST(WindowRules, DeconvolutionRefusesOutputsPastTheIntegerRange) {
  constexpr int kBig = 1 << 30;
  const struct {
    const char* name;
    int stride, dilation, pad, outputPad, padMode;
    bool sized;
    int height;  // when sized
  } cases[] = {
      {"a stride of 2^30 over 9 rows", kBig, 1, 1, 0, 0, false, 0},
      {"a stride of 2^20 over 9 rows", 1 << 20, 1, 1, 0, 0, true, (1 << 23) + 2},
      {"a dilation of 2^30", 2, kBig, 1, 0, 0, false, 0},
      {"an output padding near the integer limit", 2, 1, 1, INT32_MAX - 2, 0, false, 0},
      {"a padding of minus 2^30", 2, 1, -kBig, 0, 0, false, 0},
      {"the same padding at a stride of 2^30", kBig, 1, 0, 0, 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TensorSet t;
    Convolution2DT conv;
    conv.common = std::make_unique<Convolution2DCommonT>();
    auto& common = *conv.common;
    common.kernelX = common.kernelY = 4;
    common.strideX = common.strideY = c.stride;
    common.dilateX = common.dilateY = c.dilation;
    common.padX = common.padY = c.pad;
    common.padMode = static_cast<int8_t>(c.padMode);
    if (c.outputPad != 0) common.outputPads = {c.outputPad, 0};
    common.outputCount = 3;
    Tensor* out = t.out();
    const bool sized = SizeComputer::computeOutputSize(makeOp(OpType_Deconvolution, conv).get(),
                                                       {t.shape({1, 2, 9, 1})}, {out});
    EXPECT_EQ(sized, c.sized);
    if (sized) {
      EXPECT_EQ(extentsOf(out), (Extents{1, 3, c.height, 2}));
    }
  }
}

TEST(WindowRules, PoolingCeilingValidSameAndGlobal) {
  const auto pool = [](int size, int kernel, int stride, int rule, bool ceil, DataFormat format,
                       int batch) {
    PoolT p;
    p.kernelX = p.kernelY = kernel;
    p.strideX = p.strideY = stride;
    p.padRule = rule;
    p.ceilMode = ceil;
    TensorSet t;
    Tensor* out = t.out();
    EXPECT_TRUE(SizeComputer::computeOutputSize(
        makeOp(OpType_Pooling, p).get(), {t.shape(image(format, batch, 9, size, size), format)},
        {out}));
    return extentsOf(out);
  };
  for (DataFormat format : {DataFormat_NCHW, DataFormat_NHWC}) {
    for (int batch : {1, 3}) {
      EXPECT_EQ(pool(7, 3, 2, 0, true, format, batch), image(format, batch, 9, 3, 3));
      EXPECT_EQ(pool(8, 3, 2, 0, true, format, batch), image(format, batch, 9, 4, 4));
      EXPECT_EQ(pool(8, 3, 2, 0, false, format, batch), image(format, batch, 9, 3, 3));
      EXPECT_EQ(pool(7, 3, 2, 2, true, format, batch), image(format, batch, 9, 4, 4));
      EXPECT_EQ(pool(7, 3, 2, 1, true, format, batch), image(format, batch, 9, 3, 3));
      EXPECT_EQ(pool(4, 9, 1, 0, true, format, batch), image(format, batch, 9, 1, 1));
    }
  }
  PoolT global;
  global.global = true;
  global.kernelX = 100;
  TensorSet t;
  Tensor* out = t.out();
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_PoolInt8, global).get(),
                                              {t.shape({3, 9, 5, 6})}, {out}));
  EXPECT_EQ(extentsOf(out), (Extents{3, 9, 1, 1}));
  PoolT padded;
  padded.padRule = 1;
  padded.padX = 1;
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Pooling, padded).get(),
                                               {t.shape({1, 3, 5, 5})}, {out}));
  EXPECT_EQ(log.Said("Tavro"), "valid or same mode pool should not have explict pad value\n");
}

TEST(WindowRules, ThreeDimensionalWindows) {
  TensorSet t;
  Tensor* out = t.out();
  Pool3DT pool;
  pool.kernels = {2, 3, 3};
  pool.strides = {2, 2, 1};
  pool.pads = {0, 1, 1};
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Pooling3D, pool).get(),
                                              {t.shape({3, 9, 8, 7, 5})}, {out}));
  EXPECT_EQ(extentsOf(out), (Extents{3, 9, 4, 4, 5}));
  pool.global = true;
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Pooling3D, pool).get(),
                                              {t.shape({1, 4, 8, 8, 8})}, {out}));
  EXPECT_EQ(extentsOf(out), (Extents{1, 4, 1, 1, 1}));
  pool.global = false;
  pool.padRule = 3;
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Pooling3D, pool).get(),
                                               {t.shape({1, 4, 8, 8, 8})}, {out}));
  EXPECT_EQ(log.Said("Tavro"), "PoolPadType 3 not support\n");

  Convolution3DT conv;
  conv.common = std::make_unique<Convolution3DCommonT>();
  conv.common->kernels = {3, 3, 1};
  conv.common->strides = {1, 2, 1};
  conv.common->dilates = {2, 1, 1};
  conv.common->pads = {1, 1, 0};
  conv.common->outputCount = 6;
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution3D, conv).get(),
                                              {t.shape({3, 5, 8, 9, 4})}, {out}));
  EXPECT_EQ(extentsOf(out), (Extents{3, 6, 6, 5, 4}));
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution3D, conv).get(),
                                               {t.shape({3, 5, 8, 9})}, {out}));
}

// Windows, strides and paddings near the integer limits: a stride past every extent still gives
// one window, and an output past any extent is refused.
TEST(WindowRules, ThreeDimensionalWindowsNearTheIntegerRange) {
  const struct {
    const char* name;
    int kernel, stride, pad, padRule;
    bool sized;
  } cases[] = {
      {"the same padding at the largest stride", 2, INT32_MAX, 0, 2, true},
      {"a kernel of minus 2^31 + 1, no padding", -INT32_MAX, 1, 0, 1, false},
      {"a padding of 2^30", 2, 1, 1 << 30, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TensorSet t;
    Tensor* out = t.out();
    Pool3DT pool;
    pool.kernels = {c.kernel, 1, 1};
    pool.strides = {c.stride, 1, 1};
    pool.pads = {c.pad, 0, 0};
    pool.padRule = c.padRule;
    const bool sized = SizeComputer::computeOutputSize(makeOp(OpType_Pooling3D, pool).get(),
                                                       {t.shape({1, 2, 8, 3, 3})}, {out});
    EXPECT_EQ(sized, c.sized);
    if (sized) {
      EXPECT_EQ(extentsOf(out), (Extents{1, 2, 1, 3, 3}));
    }
  }
}

TEST(WindowRules, MatrixProductsAndInnerProducts) {
  const struct {
    Extents a, b;
    bool ta, tb;
    Extents c;
  } cases[] = {
      {{2, 3}, {3, 4}, false, false, {2, 4}},
      {{3, 2}, {3, 4}, true, false, {2, 4}},
      {{2, 3}, {4, 3}, false, true, {2, 4}},
      {{5, 2, 3}, {3, 4}, false, false, {5, 2, 4}},
      {{3, 1, 2, 3}, {7, 3, 4}, false, false, {3, 7, 2, 4}},
  };
  for (const auto& c : cases) {
    TensorSet t;
    Tensor* out = t.out();
    MatMulParamT p;
    p.transposeA = c.ta;
    p.transposeB = c.tb;
    ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_MatMul, p).get(),
                                                {t.shape(c.a), t.shape(c.b)}, {out}));
    EXPECT_EQ(extentsOf(out), c.c);
    BatchMatMulParamT q;
    q.transposeA = c.ta;
    q.transposeB = c.tb;
    ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_BatchMatMul, q).get(),
                                                {t.shape(c.a), t.shape(c.b)}, {out}));
    EXPECT_EQ(extentsOf(out), c.c);
  }
  TensorSet t;
  Tensor* out = t.out();
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_MatMul).get(),
                                               {t.shape({5, 2, 3}), t.shape({6, 3, 4})}, {out}));
  EXPECT_EQ(log.Said("Tavro"), "Don't support broadcast for MatMulOp, i0=5, i1=6\n");
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_MatMul).get(),
                                               {t.shape({2, 3}), t.shape({4, 5})}, {out}));
  // The extents past the first two are 1, so the product is not dropped as empty.
  InnerProductParamT ip;
  ip.outputCount = 10;
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_InnerProduct, ip).get(),
                                              {t.shape({3, 9, 1, 1})}, {t.out(), out}));
  Tensor* fresh = t.shape({0, 0, 0, 0});
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_InnerProduct, ip).get(),
                                              {t.shape({3, 9, 2, 2})}, {fresh}));
  EXPECT_EQ(extentsOf(fresh), (Extents{3, 10, 1, 1}));
  EXPECT_EQ(fresh->getType(), ElementType::of<float>());
}

}  // namespace
}  // namespace Tavro::test
