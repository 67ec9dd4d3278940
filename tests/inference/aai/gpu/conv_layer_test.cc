/*
 * Checks the GPU convolution layers against a plain convolution written out from the definition. A
 * case uploads random input, creates the layer, checks which kernel and thread grid it chose, runs
 * it and compares the downloaded result with NaiveConv. Kernel and grid are settled at creation,
 * so they can be checked before any run. Further tests cover the tiled depthwise grouping, the
 * group tuning aid, and shapes that are accepted at creation but fail when run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/gpu/gpu_fixture.h"
#include "inference/aai/gpu/metal_layers.h"
#include "support/log_capture.h"

namespace aai_gpu_test {
namespace {

// The reference for the layer's activation codes, applied once to the finished sum. For v = 1
// codes 2 and 4 both give 4/6; for v = -2 code 5 gives -0.2. Code 0 and unknown codes return v
// unchanged.
float Activate(float v, int type) {
  switch (type) {
    case 1:
      return std::max(v, 0.0f);
    case 2:
      return std::min(std::max(v + 3.0f, 0.0f), 6.0f) * v / 6.0f;
    case 3:
      return std::min(std::max(v, 0.0f), 6.0f);
    case 4:
      return std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f;
    case 5:
      return std::max(0.1f * v, v);
    case 6:
      return std::tanh(v);
    default:
      return v;
  }
}

// Convolution by definition, in double precision: planar input (w, h, c), weights
// [out][in][ky][kx] (or [c][ky][kx] for depthwise), then the biases.
std::vector<float> NaiveConv(const std::vector<float>& in, int w, int h, int c,
                             const std::vector<float>& weights, const aai_conv_params& p, int ow,
                             int oh, bool depthwise, int act) {
  const int oc = p.out_channels;
  const int taps = p.kernel_w * p.kernel_h;
  // The number of weights before the biases, and so the index of the first bias. A 3 x 3 kernel
  // from 5 to 16 channels has 9 * 5 * 16 = 720 weights, and output channel o finds its bias at 720
  // + o.
  const int64_t matrix = depthwise ? int64_t{taps} * oc : int64_t{taps} * c * oc;
  std::vector<float> out(static_cast<size_t>(ow) * oh * oc);
  for (int o = 0; o < oc; ++o) {
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        double sum = p.has_bias != 0 ? weights[matrix + o] : 0.0;
        // A depthwise output channel reads only the input channel of the same index, so this loop
        // then runs once.
        for (int ci = depthwise ? o : 0; ci < (depthwise ? o + 1 : c); ++ci) {
          for (int j = 0; j < p.kernel_h; ++j) {
            for (int i = 0; i < p.kernel_w; ++i) {
              const int iy = y * p.stride_h - p.pad_h + j * p.dilation_h;
              const int ix = x * p.stride_w - p.pad_w + i * p.dilation_w;
              // Taps outside the input are skipped, which equals padding with zeros. With padding
              // 1, output column 0 has its first tap at column -1 and loses it.
              if (ix < 0 || ix >= w || iy < 0 || iy >= h) continue;
              const int64_t wi = depthwise ? (int64_t{o} * taps + j * p.kernel_w + i)
                                           : ((int64_t{o} * c + ci) * taps + j * p.kernel_w + i);
              sum += static_cast<double>(weights[wi]) * in[(int64_t{ci} * h + iy) * w + ix];
            }
          }
        }
        out[(static_cast<size_t>(o) * oh + y) * ow + x] = Activate(static_cast<float>(sum), act);
      }
    }
  }
  return out;
}

struct ConvCase {
  const char* kernel;
  int w, h, c, oc, k, stride, pad, dilation;
  bool depthwise;
  int has_bias, act;
  // Channels count in slices of four, rounded up: 6 output channels make 2 slices. The 1x1 kernels
  // on larger images also take pixels in fours, so 5 x 5 = 25 pixels with 7 output channels give a
  // grid of 7 x 2 x 1.
  aai_gpu::Size3 grid;  // expected thread grid, or all zero when not checked
};

class GpuConvLayer : public GpuFixture {};

TEST_F(GpuConvLayer, EveryKernelMatchesTheDefinitionOnOddShapes) {
  // Channel counts that are not multiples of four test the partly filled last slice, and the odd
  // sizes test the edges. A changed rule for choosing kernels shows up as a wrong name even when
  // the numbers still agree.
  const ConvCase cases[] = {
      {"conv3x3", 16, 16, 5, 16, 3, 1, 1, 1, false, 1, 1, {16, 16, 4}},
      {"conv3x3_no_if", 16, 16, 3, 32, 3, 1, 1, 1, false, 1, 2, {16, 16, 2}},
      {"conv3x3", 16, 16, 3, 36, 3, 1, 1, 1, false, 1, 3, {16, 16, 9}},
      {"conv3x3", 13, 9, 7, 6, 3, 2, 1, 1, false, 0, 0, {7, 5, 2}},
      {"conv1x1_1x1", 1, 1, 13, 21, 1, 1, 0, 1, false, 1, 4, {1, 6, 1}},
      {"conv1x1_z44", 6, 6, 7, 5, 1, 1, 0, 1, false, 1, 5, {9, 2, 1}},
      {"conv1x1", 5, 5, 13, 7, 1, 1, 0, 1, false, 1, 6, {7, 2, 1}},
      {"conv1x1_z44", 11, 7, 4, 3, 1, 2, 0, 1, false, 1, 0, {6, 1, 1}},
      {"conv3x3s1_dw_tiling8x8", 19, 11, 8, 8, 3, 1, 1, 1, true, 1, 2, {19, 11, 2}},
      {"conv3x3s1_dw_tiling8x8", 10, 9, 6, 6, 3, 1, 0, 1, true, 1, 1, {8, 7, 2}},
      {"conv_dw", 17, 13, 12, 12, 3, 2, 1, 1, true, 1, 3, {9, 7, 3}},
      {"conv_dw", 9, 9, 4, 4, 5, 1, 2, 1, true, 0, 0, {9, 9, 1}},
      {"conv", 15, 11, 3, 7, 5, 2, 2, 1, false, 1, 1, {8, 6, 2}},
      {"conv3x3", 12, 10, 5, 4, 3, 1, 2, 2, false, 1, 0, {12, 10, 1}},
      {"conv", 35, 3, 1, 1, 7, 3, 3, 1, false, 1, 0, {0, 0, 0}},
  };
  // One generator with a fixed seed serves all cases in turn, so inserting or reordering a case
  // changes the data of those after it.
  std::mt19937 rng(7);
  for (const ConvCase& t : cases) {
    SCOPED_TRACE(std::string(t.kernel) + " " + std::to_string(t.w) + "x" + std::to_string(t.h) +
                 "x" + std::to_string(t.c) + " -> " + std::to_string(t.oc));
    aai_conv_params p{};
    p.in_channels = t.c;
    p.out_channels = t.oc;
    p.kernel_w = p.kernel_h = t.k;
    p.stride_w = p.stride_h = t.stride;
    p.pad_w = p.pad_h = t.pad;
    p.dilation_w = p.dilation_h = t.dilation;
    p.groups = t.depthwise ? t.c : 1;
    p.has_bias = t.has_bias;
    // The reach of the dilated kernel: 3 taps with dilation 2 span 5 pixels. With padding 2 and
    // stride 1 a width of 12 then stays (4 + 12 - 5) / 1 + 1 = 12.
    const int span = (t.k - 1) * t.dilation + 1;
    const int ow = (2 * t.pad + t.w - span) / t.stride + 1;
    const int oh = (2 * t.pad + t.h - span) / t.stride + 1;
    const int64_t matrix = int64_t{t.k} * t.k * t.oc * (t.depthwise ? 1 : t.c);
    const std::vector<float> in = RandomHalves(static_cast<size_t>(t.w) * t.h * t.c, rng);
    // Biases are appended even when has_bias is 0. NaiveConv then ignores them, so a layer that
    // added them anyway would fail the comparison.
    const std::vector<float> weights =
        RandomHalves(static_cast<size_t>(matrix + t.oc), rng, -0.5f, 0.5f);
    aai_tensor* input = Upload({t.w, t.h, t.c}, in);
    aai_tensor* w = Host({static_cast<int32_t>(weights.size())}, weights);
    aai_tensor* output = Header({ow, oh, t.oc});
    void* layer = Keep(aai_metal_create_conv_layer(output, input, w, &p, t.act, backend_),
                       aai_metal_release_conv_layer);
    ASSERT_NE(layer, nullptr);
    // The handle goes back to the base class first and is then narrowed. Casting the void pointer
    // straight to the derived class would skip any pointer adjustment between the two.
    auto* conv = static_cast<aai_gpu::MetalConvLayer*>(static_cast<aai_gpu::MetalLayer*>(layer));
    EXPECT_STREQ(conv->kernel_name(), t.kernel);
    if (t.grid.width != 0) {
      EXPECT_EQ(conv->gridSize(), t.grid);
    }
    // Checked before the run, since a layer without a pipeline can be created but not run.
    ASSERT_NE(conv->pipeline(), nullptr);
    ASSERT_EQ(aai_metal_forward_conv_layer(output, input, w, layer), 0);
    const std::vector<float> gpu = Download(output);
    const std::vector<float> expected =
        NaiveConv(in, t.w, t.h, t.c, weights, p, ow, oh, t.depthwise, t.act);
    // The tolerance is relative because the reference sums in double precision and exact equality
    // can't be expected.
    EXPECT_LT(RelativeError(gpu, expected), 2e-3);
  }
}

// Groups are 8 x 8 x 1 and the global size counts groups: 20 columns need 3, 9 rows need 2, and 8
// channels make 2 slices.
TEST_F(GpuConvLayer, StrideOneDepthwiseRunsInTilesOfEight) {
  aai_conv_params p{};
  p.in_channels = p.out_channels = p.groups = 8;
  p.kernel_w = p.kernel_h = 3;
  p.stride_w = p.stride_h = p.dilation_w = p.dilation_h = p.pad_w = p.pad_h = 1;
  std::mt19937 rng(3);
  aai_tensor* input = Upload({20, 9, 8}, RandomHalves(20 * 9 * 8, rng));
  // 9 taps for each of 8 channels, with no bias.
  aai_tensor* w = Host({72}, RandomHalves(72, rng));
  aai_tensor* output = Header({20, 9, 8});
  void* layer = Keep(aai_metal_create_conv_layer(output, input, w, &p, 0, backend_),
                     aai_metal_release_conv_layer);
  const auto* conv = static_cast<aai_gpu::MetalLayer*>(layer);
  EXPECT_EQ(conv->threads().localSize, (aai_gpu::Size3{8, 8, 1}));
  EXPECT_EQ(conv->threads().globalSize, (aai_gpu::Size3{3, 2, 2}));
}

// The tuning aid times group shapes on scratch buffers; whichever wins, it covers the grid.
TEST_F(GpuConvLayer, TheTuningAidPicksAShapeThatCoversTheGrid) {
  aai_conv_params p{};
  p.in_channels = p.out_channels = 4;
  p.kernel_w = p.kernel_h = 3;
  p.stride_w = p.stride_h = p.dilation_w = p.dilation_h = p.pad_w = p.pad_h = p.groups = 1;
  std::mt19937 rng(4);
  aai_tensor* input = Upload({6, 5, 4}, RandomHalves(120, rng));
  aai_tensor* w = Host({144}, RandomHalves(144, rng));
  aai_tensor* output = Header({6, 5, 4});
  void* layer = Keep(aai_metal_create_conv_layer(output, input, w, &p, 0, backend_),
                     aai_metal_release_conv_layer);
  auto* conv = static_cast<aai_gpu::MetalConvLayer*>(static_cast<aai_gpu::MetalLayer*>(layer));
  // The capture has to exist before the call, because the winning shape is compared with the line
  // logged during it.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // Four output channels fill one slice, hence the depth of 1.
  const aai_gpu::GridThreads best = conv->testBestGroup({6, 5, 1});
  const std::string printed = log.Said("aai");
  const aai_gpu::Size3 l = best.localSize;
  EXPECT_EQ(printed, "new: " + std::to_string(l.width) + " " + std::to_string(l.height) + " " +
                         std::to_string(l.depth) + "\n");
  // The winner depends on timing, so only bounds are checked. Groups times group size must reach
  // the grid on each axis: a width of 4 would need 2 groups to cover 6 columns.
  EXPECT_GE(l.width, 2u);
  EXPECT_GE(best.globalSize.width * l.width, 6u);
  EXPECT_GE(best.globalSize.height * l.height, 5u);
  EXPECT_GE(best.globalSize.depth * l.depth, 1u);
}

// Creation still returns a layer for these shapes, and the refusal comes as code 4 from the run,
// so callers must check the run's result and not just the handle.
TEST_F(GpuConvLayer, ShapesWithoutAKernelAreRefusedAtTheirRun) {
  std::mt19937 rng(5);
  aai_tensor* input = Upload({6, 6, 8}, RandomHalves(6 * 6 * 8, rng));
  aai_tensor* output = Header({4, 4, 8});
  const struct {
    const char* what;
    int groups, kernel, stride_h, weights;
  } cases[] = {
      {"two groups", 2, 3, 1, 8 * 4 * 9},
      {"unequal strides", 1, 3, 2, 8 * 8 * 9},
      {"weights too short", 1, 3, 1, 8 * 8 * 9 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    aai_conv_params p{};
    p.in_channels = p.out_channels = 8;
    p.kernel_w = p.kernel_h = c.kernel;
    p.stride_w = 1;
    p.stride_h = c.stride_h;
    p.dilation_w = p.dilation_h = 1;
    p.groups = c.groups;
    aai_tensor* w = Host({c.weights}, std::vector<float>(static_cast<size_t>(c.weights), 1.0f));
    void* layer = Keep(aai_metal_create_conv_layer(output, input, w, &p, 0, backend_),
                       aai_metal_release_conv_layer);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(aai_metal_forward_conv_layer(output, input, w, layer), 4);
  }
  // A null layer gives 1, which keeps a bad argument apart from the 4 of a layer that cannot run.
  EXPECT_EQ(aai_metal_forward_conv_layer(output, input, nullptr, nullptr), 1);
  EXPECT_EQ(aai_metal_release_conv_layer(nullptr), 1);
}

}  // namespace
}  // namespace aai_gpu_test
