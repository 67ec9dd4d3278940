// Pooling of packed tensors against a naive window loop written from the operator's definition.

#include <algorithm>
#include <cmath>
#include <utility>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"

namespace Tavro::test {
namespace {

// One pooling setup with square kernel, stride and pad. The output extents are written out by hand
// rather than computed: they shape the output tensor and also enter the reference's "same" pads.
struct PoolCase {
  const char* name;
  int8_t type;
  int kernel, stride, pad;
  int8_t padRule;
  bool padsVector;
  int8_t countMode;
  bool global;
  int outW, outH;
};

// The naive result of one output position of one logical channel plane.
double naivePool(const PoolCase& k, const float* plane, int iw, int ih, int ox, int oy) {
  int kw = k.kernel, kh = k.kernel, sw = k.stride, sh = k.stride, pw = k.pad, ph = k.pad;
  // Global pooling makes the whole input the one window, whatever kernel, stride and pad say; the
  // case in the table leaves them at 0.
  if (k.global) {
    kw = sw = iw;
    kh = sh = ih;
    pw = ph = 0;
  }
  if (k.padRule == PoolPadType_Valid) pw = ph = 0;
  if (k.padRule == PoolPadType_Same) {
    // The total padding is what the last window needs beyond the input, and the half put in front
    // rounds down. For "avg same" that is ((4 - 1) * 2 + 3 - 7) / 2 = 1 column.
    pw = std::max(0, (k.outW - 1) * sw + kw - iw) / 2;
    ph = std::max(0, (k.outH - 1) * sh + kh - ih) / 2;
  }
  const int x0 = ox * sw - pw, y0 = oy * sh - ph;
  // Lower than any finite float, so the first covered pixel replaces it.
  double best = -1e300, sum = 0;
  int covered = 0;
  // The window is clipped to the input, so covered counts real pixels only and padding never takes
  // part in a maximum.
  for (int y = std::max(0, y0); y < std::min(ih, y0 + kh); ++y) {
    for (int x = std::max(0, x0); x < std::min(iw, x0 + kw); ++x) {
      best = std::max<double>(best, plane[y * iw + x]);
      sum += plane[y * iw + x];
      ++covered;
    }
  }
  // Every type other than average is treated as a maximum, which the case with type 7 relies on.
  if (k.type != PoolType_AvgPool) return best;
  // The mere presence of a pads vector turns rule 0 into 1, and that changes how an average
  // counts.
  const int padType = (k.padRule == 0 && k.padsVector) ? 1 : k.padRule;
  // An explicit count mode wins. Otherwise mode 1, which counts padding, applies to pad type 0,
  // and mode 2, which counts covered pixels only, to the others.
  const int mode = k.countMode != 0 ? k.countMode : (padType != 0 ? 2 : 1);
  // Mode 1 clips the window at the end of the padding. At the corner of "avg include padding" it
  // counts (2 + 1) * (2 + 1) = 9 where 4 pixels are covered. In the "ceil window" case the last
  // window starts at column 6, row 3 and counts 2 * 1 = 2, not 9.
  const int count =
      mode == 1 ? (std::min(ih + ph, y0 + kh) - y0) * (std::min(iw + pw, x0 + kw) - x0) : covered;
  // A window that counts nothing gives 0 instead of a division by zero.
  return count < 1 ? 0.0 : sum / count;
}

TEST(CpuPool, WindowsPadsAndCountModesMatchTheDefinition) {
  CpuFixture cpu(4);
  const int iw = 7, ih = 5;
  const PoolCase cases[] = {
      {"max 3x3 s1 p1", 0, 3, 1, 1, 0, false, 0, false, 7, 5},
      {"type 7 is max", 7, 2, 2, 0, 0, false, 0, false, 3, 2},
      {"avg include padding", 1, 3, 1, 1, 0, false, 0, false, 7, 5},
      {"avg pads vector excludes", 1, 3, 1, 1, 0, true, 0, false, 7, 5},
      {"avg count mode 2", 1, 3, 1, 1, 0, false, 2, false, 7, 5},
      {"avg same", 1, 3, 2, 0, 2, false, 0, false, 4, 3},
      {"max valid ignores pads", 0, 3, 2, 2, 1, false, 0, false, 3, 2},
      {"avg global", 1, 0, 0, 0, 0, false, 0, true, 1, 1},
      {"avg ceil window past the pads", 1, 3, 3, 0, 0, false, 1, false, 3, 2},
  };
  forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
    auto x = randomTensor({batch, channels, ih, iw}, format, -3.0f, 3.0f, batch + channels);
    for (const PoolCase& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << " batch " << batch << " channels " << channels);
      PoolT param;
      param.poolType = k.type;
      param.kernelX = param.kernelY = k.kernel;
      param.strideX = param.strideY = k.stride;
      param.padX = param.padY = k.pad;
      param.padRule = k.padRule;
      param.countMode = k.countMode;
      param.global = k.global;
      // The vector repeats the pad already in padX and padY, so this case differs from "avg
      // include padding" only in how the average is divided.
      if (k.padsVector) param.pads = {k.pad, k.pad, k.pad, k.pad};
      const std::vector<int> outShape = {batch, channels, k.outH, k.outW};
      auto out = hostTensor(outShape, format);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Pooling, param), {x.get()}, {out.get()}), kNoError);
      std::vector<float> plane(static_cast<size_t>(iw * ih));
      for (int n = 0; n < batch; ++n) {
        for (int c = 0; c < channels; ++c) {
          for (int s = 0; s < iw * ih; ++s) {
            // Gathers one logical channel from its lane of the packed tensor into a plain plane,
            // so naivePool needs to know nothing of the layout.
            plane[s] = x->host<float>()[positionIn(format, n, c, s, batch, channels, iw * ih)];
          }
          for (int oy = 0; oy < k.outH; ++oy) {
            for (int ox = 0; ox < k.outW; ++ox) {
              const size_t p =
                  positionIn(format, n, c, oy * k.outW + ox, batch, channels, k.outW * k.outH);
              ASSERT_NEAR(out->host<float>()[p], naivePool(k, plane.data(), iw, ih, ox, oy), 1e-4)
                  << n << " " << c << " " << ox << " " << oy;
            }
          }
        }
      }
    }
  });
}

// A global average over more planes than threads, which takes several planes at once: every
// channel is the float sum of its pixels in order times the reciprocal of their count, on any
// thread count, and so is an average whose one window is the whole input. The threads take the
// planes in fours; ten planes (one image) leave a last piece of two.
TEST(CpuPool, GlobalAverageOfManyPlanesSumsEachPlaneInPixelOrder) {
  for (const int batch : {2, 1}) {
    // In packs of four, 37 channels take ten planes per image, the last with a single channel in
    // use.
    const int channels = 37, ih = 5, iw = 7;
    auto x = randomTensor({batch, channels, ih, iw}, DataFormat_NC4HW4, -3.0f, 3.0f, 11);
    PoolT global;
    global.poolType = PoolType_AvgPool;
    global.global = true;
    // Not marked global, but its kernel is as large as the input, so one window covers everything
    // and the result has to be the same.
    PoolT whole;
    whole.poolType = PoolType_AvgPool;
    whole.kernelX = iw;
    whole.kernelY = ih;
    whole.strideX = whole.strideY = 1;
    for (const auto& [param, threads] :
         {std::pair{global, 1}, std::pair{global, 3}, std::pair{global, 4}, std::pair{global, 8},
          std::pair{whole, 3}}) {
      SCOPED_TRACE(testing::Message() << (param.global ? "global" : "whole window") << ", "
                                      << threads << " threads, batch " << batch);
      CpuFixture cpu(threads);
      auto out = hostTensor({batch, channels, 1, 1}, DataFormat_NC4HW4);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Pooling, param), {x.get()}, {out.get()}), kNoError);
      for (int n = 0; n < batch; ++n) {
        for (int c = 0; c < channels; ++c) {
          // Float on purpose, unlike naivePool: the comparison below is exact, so the reference
          // has to round at every step as the kernel does.
          float sum = 0.0f;
          for (int s = 0; s < iw * ih; ++s) {
            sum +=
                x->host<float>()[positionIn(DataFormat_NC4HW4, n, c, s, batch, channels, iw * ih)];
          }
          EXPECT_EQ(out->host<float>()[positionIn(DataFormat_NC4HW4, n, c, 0, batch, channels, 1)],
                    sum * (1.0f / static_cast<float>(iw * ih)))
              << n << " " << c;
        }
      }
    }
  }
}

TEST(CpuPool, Int8KernelsAndPlanarRefusal) {
  CpuFixture cpu(3);
  const ElementType i8 = ElementType::of<int8_t>();
  auto x = hostTensor({2, 10, 3, 3}, DataFormat_NC4HW4, i8);
  // The cast wraps, which spreads the values over both signs: element 5 is 145 and becomes -111.
  for (int i = 0; i < x->elementSize(); ++i) x->host<int8_t>()[i] = static_cast<int8_t>(i * 29);
  PoolT maxParam;
  maxParam.kernelX = maxParam.kernelY = 2;
  maxParam.strideX = maxParam.strideY = 1;
  PoolT avgParam = maxParam;
  avgParam.poolType = PoolType_AvgPool;
  auto maxOut = hostTensor({2, 10, 2, 2}, DataFormat_NC4HW4, i8);
  auto avgOut = hostTensor({2, 10, 2, 2}, DataFormat_NC4HW4, i8);
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Pooling, maxParam), {x.get()}, {maxOut.get()}), kNoError);
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Pooling, avgParam), {x.get()}, {avgOut.get()}), kNoError);
  // 6 planes of 3 x 3 pixels of 4 lanes; every plane of every image pooled.
  for (int plane = 0; plane < 6; ++plane) {
    for (int oy = 0; oy < 2; ++oy) {
      for (int ox = 0; ox < 2; ++ox) {
        // All four lanes are compared, including the two unused ones in the third plane of each
        // image, as 10 channels fill two and a half packs.
        for (int lane = 0; lane < 4; ++lane) {
          int best = -128, sum = 0;
          for (int y = oy; y < oy + 2; ++y) {
            for (int xx = ox; xx < ox + 2; ++xx) {
              const int v = x->host<int8_t>()[((plane * 3 + y) * 3 + xx) * 4 + lane];
              best = std::max(best, v);
              sum += v;
            }
          }
          const size_t p = ((plane * 2 + oy) * 2 + ox) * 4 + lane;
          ASSERT_EQ(maxOut->host<int8_t>()[p], best);
          // std::lround rounds halves away from zero, so a sum of 6 gives 2 and a sum of -6 gives
          // -2.
          ASSERT_EQ(avgOut->host<int8_t>()[p], static_cast<int>(std::lround(sum / 4.0)));
        }
      }
    }
  }
  auto planar = hostTensor({1, 3, 4, 4}, DataFormat_NCHW);
  auto planarOut = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Pooling, maxParam), {planar.get()}, {planarOut.get()}),
            kNotSupported);
}

// Kernels, strides and pads come from the model: windows whose reach over the input passes the
// int range, where the kernels work positions out, are refused, whatever the output's extents.
TEST(CpuPool, RefusesWindowsThatReachPastTheIntRange) {
  CpuFixture cpu(1);
  // The first case reaches row 256 * 8388610 = 2147484160, above the int maximum of 2147483647. In
  // the second, the pad plus the 2 input rows is 2^31, and in the third the last window starts 2 *
  // 2^30 = 2^31 rows after the first.
  const struct {
    const char* name;
    int8_t type, padRule;
    int kernel, stride, pad;
    int outH;
  } cases[] = {
      {"max, 257 rows at a stride of 8388610", PoolType_MaxPool, 0, 2, 8388610, 0, 257},
      {"average, a pad of 2^31 - 2", PoolType_AvgPool, 0, 2, 1, 2147483646, 3},
      {"same pads, 3 rows at a stride of 2^30", PoolType_MaxPool, PoolPadType_Same, 2, 1 << 30, 0,
       3},
  };
  auto x = hostTensor({1, 4, 2, 2}, DataFormat_NC4HW4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolT param;
    param.poolType = c.type;
    param.padRule = c.padRule;
    param.kernelX = param.kernelY = c.kernel;
    param.strideX = param.strideY = c.stride;
    param.padX = param.padY = c.pad;
    auto out = hostTensor({1, 4, c.outH, 1}, DataFormat_NC4HW4);
    // A different code from the planar refusal above: the layout is supported here, but the
    // parameters are not valid.
    EXPECT_EQ(runOp(cpu, makeOp(OpType_Pooling, param), {x.get()}, {out.get()}), kInvalidValue);
  }
}

}  // namespace
}  // namespace Tavro::test
