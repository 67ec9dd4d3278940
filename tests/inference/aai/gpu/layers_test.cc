/*
 * Runs GPU layers one kind at a time and compares the downloaded result with a plain computation
 * written out in the test. The usual path is to upload the inputs, make a header for the output,
 * create a layer and hand it to Keep, forward it, then download. Forwarding encodes work into the
 * context's command buffer, and the download commits what is pending and waits, so values can be
 * compared only after it. The layers share the fixture's context and backend_, while each upload
 * and download has its own backend. Further tests cover refusals, buffer sizes, buffer sharing and
 * the point at which command buffers end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/gpu/gpu_fixture.h"
#include "inference/aai/gpu/metal_layers.h"
#include "inference/aai/graph/aai_cg_pool.h"

namespace aai_gpu_test {
namespace {

using aai_gpu::Context;
using aai_gpu::MetalLayer;
using aai_gpu::Size3;

// The cast is unchecked, so the pointer has to come from a create call that makes a MetalLayer.
const MetalLayer* LayerOf(void* layer) { return static_cast<const MetalLayer*>(layer); }

class GpuLayers : public GpuFixture {
 protected:
  // The fixture holds the context as an untyped pointer; this view lets a test look at its command
  // buffers and encoder.
  Context* context() const { return static_cast<Context*>(context_); }
};

// Channel counts that leave padding lanes in the last slice were once skipped.
TEST_F(GpuLayers, ActivationsReachEveryChannel) {
  std::mt19937 rng(11);
  const struct {
    int op;
    float (*f)(float);
  } cases[] = {
      {15, [](float x) { return 1.0f / (1.0f + std::exp(-x)); }},
      {21, [](float x) { return std::min(std::max(x + 3.0f, 0.0f), 6.0f) * x / 6.0f; }},
  };
  for (const auto& c : cases) {
    // Channel counts 5, 13 and 6 leave three, three and two lanes of the last slice unused. The
    // shapes with one and two dimensions take the same layer through vectors and matrices.
    for (const std::vector<int32_t>& dims :
         {std::vector<int32_t>{7, 5, 5}, {3, 3, 13}, {1, 9, 6}, {37}, {5, 3}}) {
      SCOPED_TRACE("op " + std::to_string(c.op) + ", " + std::to_string(dims.size()) + " dims");
      int64_t count = 1;
      for (int32_t d : dims) count *= d;
      // Values from -6 to 6 cover the flat part of hard-swish below -3, its curve, and the
      // straight part above 3.
      const std::vector<float> in = RandomHalves(static_cast<size_t>(count), rng, -6.0f, 6.0f);
      aai_tensor* x = Upload(dims, in);
      aai_tensor* y = Header(dims);
      void* layer =
          Keep(aai_metal_create_unary_layer(y, x, c.op, backend_), aai_metal_release_unary_layer);
      ASSERT_EQ(aai_metal_forward_unary_layer(y, x, layer), 0);
      std::vector<float> expected(in.size());
      for (size_t i = 0; i < in.size(); ++i) expected[i] = c.f(in[i]);
      EXPECT_LT(RelativeError(Download(y), expected), 2e-3);
    }
  }
}

TEST_F(GpuLayers, SumsAndProductsWithFullAndPerChannelOperands) {
  std::mt19937 rng(12);
  // Seven channels fill one slice and three lanes of a second.
  const int w = 5, h = 3, c = 7;
  const int n = w * h * c;
  const std::vector<float> xs = RandomHalves(n, rng);
  const std::vector<float> full = RandomHalves(n, rng);
  const std::vector<float> per_channel = RandomHalves(c, rng);
  const struct {
    const char* what;
    int op;
    bool constant;
    bool channel;
  } cases[] = {
      {"add of two maps", 27, false, false},       {"constant add of a map", 9, true, false},
      {"constant add per channel", 9, true, true}, {"product per channel", 28, false, true},
      {"product of two maps", 28, false, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    aai_tensor* x = Upload({w, h, c}, xs);
    const std::vector<float>& ys = t.channel ? per_channel : full;
    const std::vector<int32_t> ydims =
        t.channel ? std::vector<int32_t>{1, 1, c} : std::vector<int32_t>{w, h, c};
    // A constant operand stays in host memory, with a plain {c} shape when it is per channel. The
    // other operands are uploaded, and there the per-channel one is a 1 x 1 map of c channels.
    aai_tensor* y =
        t.constant ? Host(t.channel ? std::vector<int32_t>{c} : ydims, ys) : Upload(ydims, ys);
    aai_tensor* z = Header({w, h, c});
    void* layer = Keep(aai_metal_create_binary_layer(z, x, y, t.op, backend_),
                       aai_metal_release_binary_layer);
    ASSERT_EQ(aai_metal_forward_binary_layer(z, x, y, layer), 0);
    std::vector<float> expected(n);
    for (int i = 0; i < n; ++i) {
      // Values are in planar order with 15 to a plane, so index 31 belongs to channel 31 / 15 = 2.
      const float b = t.channel ? per_channel[i / (w * h)] : full[i];
      expected[i] = t.op == 28 ? xs[i] * b : xs[i] + b;
    }
    EXPECT_LT(RelativeError(Download(z), expected), 2e-3);
  }
}

TEST_F(GpuLayers, LinearAndMatrixProductsOfOddWidths) {
  std::mt19937 rng(13);
  const int in = 37, out = 11, rows = 3;
  const std::vector<float> xs = RandomHalves(in * rows, rng);
  const std::vector<float> ws = RandomHalves(in * out + out, rng);
  std::vector<float> expected(out * rows);
  for (int r = 0; r < rows; ++r) {
    for (int o = 0; o < out; ++o) {
      double sum = 0.0;
      // Summing in double keeps the reference's own rounding far below the half-precision error
      // being measured. The weights of output o are the 37 values from o * 37 on.
      for (int i = 0; i < in; ++i) sum += double{xs[r * in + i]} * ws[o * in + i];
      expected[r * out + o] = static_cast<float>(sum);
    }
  }
  {
    aai_tensor* x = Upload({in, rows}, xs);
    // Only the first 37 * 11 = 407 values form the matrix; the 11 biases behind them are left out,
    // as op 14 is compared with the plain product.
    aai_tensor* wt = Upload({in, out}, std::vector<float>(ws.begin(), ws.begin() + in * out));
    aai_tensor* z = Header({out, rows});
    void* layer =
        Keep(aai_metal_create_matmul_layer(z, x, wt, 14, backend_), aai_metal_release_matmul_layer);
    ASSERT_EQ(aai_metal_forward_matmul_layer(z, x, wt, layer), 0);
    EXPECT_LT(RelativeError(Download(z), expected), 2e-3);
  }
  // The biases are added in place, so this has to follow the comparison of the plain product
  // above.
  for (int r = 0; r < rows; ++r) {
    for (int o = 0; o < out; ++o) expected[r * out + o] += ws[in * out + o];
  }
  aai_tensor* x = Upload({in, rows}, xs);
  // Op 25 takes weights and biases as one host vector of 418 values.
  aai_tensor* wt = Host({static_cast<int32_t>(ws.size())}, ws);
  aai_tensor* z = Header({out, rows});
  void* layer =
      Keep(aai_metal_create_matmul_layer(z, x, wt, 25, backend_), aai_metal_release_matmul_layer);
  ASSERT_EQ(aai_metal_forward_matmul_layer(z, x, wt, layer), 0);
  EXPECT_LT(RelativeError(Download(z), expected), 2e-3);
}

TEST_F(GpuLayers, PoolingWindowsAndWholePlanes) {
  std::mt19937 rng(14);
  const struct {
    int op, w, h, c;
    aai_pool_params p;
    bool global;
  } cases[] = {
      {23, 13, 11, 6, {3, 3, 2, 2, 1, 1}, false},
      {22, 13, 11, 6, {3, 2, 2, 1, 1, 0}, false},
      {23, 7, 7, 64, {7, 7, 1, 1, 0, 0}, true},
      {22, 9, 5, 3, {9, 5, 1, 1, 0, 0}, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("op " + std::to_string(t.op) + " on " + std::to_string(t.w) + "x" +
                 std::to_string(t.h));
    const std::vector<float> in = RandomHalves(static_cast<size_t>(t.w) * t.h * t.c, rng);
    // The first case gives (13 + 2 - 3) / 2 + 1 = 7 columns and (11 + 2 - 3) / 2 + 1 = 6 rows. The
    // second has different kernel, stride and padding in each direction, so mixing up width and
    // height would show.
    const int ow = (t.w + 2 * t.p.pad_w - t.p.kernel_w) / t.p.stride_w + 1;
    const int oh = (t.h + 2 * t.p.pad_h - t.p.kernel_h) / t.p.stride_h + 1;
    aai_tensor* x = Upload({t.w, t.h, t.c}, in);
    aai_tensor* y = Header({ow, oh, t.c});
    void* layer = Keep(aai_metal_create_pooling_layer(y, x, t.op, &t.p, backend_),
                       aai_metal_release_pooling_layer);
    if (t.global) {
      // A window as large as the plane has its own dispatch, whose depth is the number of slices:
      // 64 channels give 16, and 3 channels give 1.
      EXPECT_EQ(LayerOf(layer)->threads().globalSize, (Size3{1, 1, (t.c + 3) / 4ull}));
      EXPECT_EQ(LayerOf(layer)->threads().localSize, (Size3{32, 1, 1}));
    }
    ASSERT_EQ(aai_metal_forward_pooling_layer(y, x, layer), 0);
    std::vector<float> expected;
    for (int ch = 0; ch < t.c; ++ch) {
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          double sum = 0.0;
          // Starting from minus infinity lets a window of negative values keep its true maximum,
          // where a start of 0 would win instead.
          float best = -INFINITY;
          for (int j = 0; j < t.p.kernel_h; ++j) {
            for (int i = 0; i < t.p.kernel_w; ++i) {
              const int ix = ox * t.p.stride_w - t.p.pad_w + i;
              const int iy = oy * t.p.stride_h - t.p.pad_h + j;
              // Padding never takes part in a maximum and adds nothing to a sum.
              if (ix < 0 || ix >= t.w || iy < 0 || iy >= t.h) continue;
              const float v = in[(static_cast<size_t>(ch) * t.h + iy) * t.w + ix];
              sum += v;
              best = std::max(best, v);
            }
          }
          // The average divides by the full kernel size even where the window hangs over the
          // border. A corner window of the first case covers four real pixels, and their sum is
          // still divided by 9.
          expected.push_back(t.op == 22 ? best
                                        : static_cast<float>(sum / t.p.kernel_w / t.p.kernel_h));
        }
      }
    }
    EXPECT_LT(RelativeError(Download(y), expected), 2e-3);
  }
}

TEST_F(GpuLayers, ConcatenationOfThreeAndFourVectors) {
  std::mt19937 rng(15);
  // The lengths are all multiples of four, which the kernels need; the two lists cover three and
  // four inputs.
  for (const std::vector<int32_t>& lengths : {std::vector<int32_t>{64, 64, 128}, {12, 4, 40, 8}}) {
    std::vector<std::vector<float>> parts;
    std::vector<aai_tensor*> inputs;
    std::vector<float> expected;
    int32_t total = 0;
    for (int32_t n : lengths) {
      parts.push_back(RandomHalves(static_cast<size_t>(n), rng));
      inputs.push_back(Upload({n, 1}, parts.back()));
      expected.insert(expected.end(), parts.back().begin(), parts.back().end());
      total += n;
    }
    aai_tensor* out = Header({total, 1});
    const auto count = static_cast<int32_t>(lengths.size());
    void* layer = Keep(aai_metal_create_concat_layer(out, inputs.data(), 33, count, 0, backend_),
                       aai_metal_release_concat_layer);
    if (count == 3) {
      const MetalLayer* l = LayerOf(layer);
      // 256 values are 64 groups of four, which matches 2 * 32 from the two sizes.
      EXPECT_EQ(l->threads().globalSize, (Size3{2, 1, 1}));
      EXPECT_EQ(l->threads().localSize, (Size3{32, 1, 1}));
    }
    ASSERT_EQ(aai_metal_forward_concat_layer(out, inputs.data(), layer), 0);
    // Joining only moves values that are already exact halves, so equality is required and no
    // tolerance is given.
    EXPECT_EQ(Download(out), expected);
  }
  // Lengths that are no multiple of four, or a map in place of a vector, have no kernel.
  aai_tensor* a = Upload({6, 1}, RandomHalves(6, rng));
  aai_tensor* inputs[3] = {a, a, a};
  aai_tensor* out = Header({18, 1});
  void* layer = Keep(aai_metal_create_concat_layer(out, inputs, 33, 3, 0, backend_),
                     aai_metal_release_concat_layer);
  // Six is not a multiple of four, and the forward call reports that with status 4.
  EXPECT_EQ(aai_metal_forward_concat_layer(out, inputs, layer), 4);
}

TEST_F(GpuLayers, AffineResamplingOnThePixelCentreGrid) {
  std::mt19937 rng(16);
  const int w = 9, h = 7, c = 5, ow = 6, oh = 4;
  const std::vector<float> image = RandomHalves(w * h * c, rng);
  // Two rows of three, taking output coordinates in -1..1 to image coordinates in the same range.
  const std::vector<float> m = {0.75f, 0.125f, 0.0625f, -0.25f, 1.125f, -0.125f};
  aai_tensor* x = Upload({w, h, c}, image);
  aai_tensor* y = Upload({6, 1}, m);
  aai_tensor* z = Header({ow, oh, c});
  void* layer =
      Keep(aai_metal_create_affine_layer(z, x, y, 31, backend_), aai_metal_release_affine_layer);
  ASSERT_EQ(aai_metal_forward_affine_layer(z, x, y, layer), 0);
  std::vector<float> expected;
  for (int ch = 0; ch < c; ++ch) {
    for (int i = 0; i < oh; ++i) {
      for (int j = 0; j < ow; ++j) {
        // Output pixels are taken at their centres: with ow = 6, column 0 lies at 0.5 / 6 * 2 - 1
        // = -0.833. An identity matrix would bring that to 0.0833 * 9 - 0.5 = 0.25 in the
        // nine-column image.
        const double nx = (j + 0.5) / ow * 2 - 1;
        const double ny = (i + 0.5) / oh * 2 - 1;
        const double sx = ((m[0] * nx + m[1] * ny + m[2]) * 0.5 + 0.5) * w - 0.5;
        const double sy = ((m[3] * nx + m[4] * ny + m[5]) * 0.5 + 0.5) * h - 0.5;
        // A plain cast rounds towards zero, so -0.3 would give column 0. Floor gives -1, which
        // at() then counts as zero padding.
        const int x0 = static_cast<int>(std::floor(sx));
        const int y0 = static_cast<int>(std::floor(sy));
        auto at = [&](int xx, int yy) {
          return xx >= 0 && xx < w && yy >= 0 && yy < h
                     ? double{image[(static_cast<size_t>(ch) * h + yy) * w + xx]}
                     : 0.0;
        };
        const double ax = sx - x0;
        const double ay = sy - y0;
        // The four weights sum to 1, so inside the image this is a true average, and near the
        // border it fades to zero.
        expected.push_back(
            static_cast<float>((1 - ax) * (1 - ay) * at(x0, y0) + ax * (1 - ay) * at(x0 + 1, y0) +
                               (1 - ax) * ay * at(x0, y0 + 1) + ax * ay * at(x0 + 1, y0 + 1)));
      }
    }
  }
  EXPECT_LT(RelativeError(Download(z), expected), 2e-3);
}

TEST_F(GpuLayers, BatchNormOfAVectorAndOfAMap) {
  std::mt19937 rng(17);
  // The map is normalised per element like the vector: its 3 * 2 * 5 = 30 values take 120
  // parameters, not four per channel.
  for (const std::vector<int32_t>& dims : {std::vector<int32_t>{37}, {3, 2, 5}}) {
    SCOPED_TRACE(std::to_string(dims.size()) + " dims");
    int n = 1;
    for (int32_t d : dims) n *= d;
    const std::vector<float> xs = RandomHalves(n, rng);
    std::vector<float> ws = RandomHalves(4 * n, rng);
    // The last group is a variance, and it must stay positive for the square root.
    for (int i = 3 * n; i < 4 * n; ++i) ws[i] = std::fabs(ws[i]) + 0.25f;
    aai_tensor* x = Upload(dims, xs);
    aai_tensor* w = Host({4 * n}, ws);
    aai_tensor* y = Header(dims);
    void* layer = Keep(aai_metal_create_batchnorm1d_layer(y, x, w, 10, backend_),
                       aai_metal_release_batchnorm1d_layer);
    // The input comes before the output here, the other way round from the create call.
    ASSERT_EQ(aai_metal_forward_batchnorm1d_layer(x, y, layer), 0);
    std::vector<float> expected(n);
    for (int i = 0; i < n; ++i) {
      // The groups lie one after another: scale, offset, mean, variance. With n = 37, element 0
      // uses ws[0], ws[37], ws[74] and ws[111].
      expected[i] = static_cast<float>(
          (xs[i] - ws[2 * n + i]) * ws[i] / std::sqrt(double{ws[3 * n + i]} + 1e-5) + ws[n + i]);
    }
    EXPECT_LT(RelativeError(Download(y), expected), 2e-3);
  }
}

TEST_F(GpuLayers, TruncationCopiesTheNamedBytes) {
  std::vector<float> values(300);
  // Steps of 0.5 up to 149.5 are exact as halves and all different, so a copy from the wrong place
  // cannot pass the equality below.
  for (int i = 0; i < 300; ++i) values[i] = static_cast<float>(i) * 0.5f;
  aai_tensor* in = Upload({300}, values);
  aai_tensor* out = Header({40});
  // The create call is given no tensors, so the output gets its device buffer here, before
  // forwarding.
  ASSERT_EQ(aai_metal_alloc_tensor_buffer(out, backend_), 0);
  // Start and length count values, not bytes: the result is expected to be values 168 to 207 of
  // the source.
  void* layer =
      Keep(aai_metal_create_truncate_layer(backend_, 168, 40), aai_metal_release_truncate_layer);
  ASSERT_EQ(aai_metal_forward_truncate_layer(out, in, layer), 0);
  EXPECT_EQ(Download(out), std::vector<float>(values.begin() + 168, values.begin() + 208));
  // A copy beyond the end of the source is refused.
  void* beyond =
      Keep(aai_metal_create_truncate_layer(backend_, 290, 40), aai_metal_release_truncate_layer);
  // 290 + 40 = 330 is past the 300 values of the source.
  EXPECT_EQ(aai_metal_forward_truncate_layer(out, in, beyond), 4);
}

TEST_F(GpuLayers, ReshapesShareOnePixelMapsAndReorderOthers) {
  std::mt19937 rng(18);
  const std::vector<float> one = RandomHalves(6, rng);
  aai_tensor* pixel = Upload({1, 1, 6}, one);
  aai_tensor* flat = Header({6, 1});
  aai_metal_converter* shared = aai_metal_create_converter(flat, pixel, 32, backend_);
  ASSERT_EQ(aai_metal_convert_tensor(flat, pixel, shared), 0);
  // In a 1 x 1 map the channels already lie in the order of a flat vector, so the converter passes
  // the same buffer on and copies nothing.
  EXPECT_EQ(flat->gpu_buffer, pixel->gpu_buffer);
  EXPECT_EQ(Download(flat), one);

  const std::vector<float> map = RandomHalves(7 * 7 * 5, rng);
  aai_tensor* in = Upload({7, 7, 5}, map);
  aai_tensor* out = Header({245, 1});
  aai_metal_converter* reorder = aai_metal_create_converter(out, in, 32, backend_);
  ASSERT_EQ(aai_metal_convert_tensor(out, in, reorder), 0);
  // With 49 pixels in a plane, the slices' order of four channels per pixel differs from planar
  // order, so the values are rearranged into a buffer of their own.
  EXPECT_NE(out->gpu_buffer, in->gpu_buffer);
  EXPECT_EQ(Download(out), map);
  // Converters are not handed to Keep, so the test releases them itself, after the last download.
  EXPECT_EQ(aai_metal_release_converter(shared), 0);
  EXPECT_EQ(aai_metal_release_converter(reorder), 0);
  EXPECT_EQ(aai_metal_release_converter(nullptr), 1);
  EXPECT_EQ(aai_metal_convert_tensor(out, in, nullptr), 1);
}

// A map one pixel wide but several high is reordered like any other.
TEST_F(GpuLayers, OutputsOneColumnWideAreReadInPlanarOrder) {
  std::mt19937 rng(19);
  const std::vector<float> values = RandomHalves(5 * 8, rng);
  // Eight channels fill two slices exactly, so only the height of 5 makes device order differ from
  // planar order here.
  aai_tensor* x = Upload({1, 5, 8}, values);
  aai_tensor* y = Header({1, 5, 8});
  void* layer =
      Keep(aai_metal_create_unary_layer(y, x, 21, backend_), aai_metal_release_unary_layer);
  ASSERT_EQ(aai_metal_forward_unary_layer(y, x, layer), 0);
  std::vector<float> expected(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    expected[i] = std::min(std::max(v + 3.0f, 0.0f), 6.0f) * v / 6.0f;
  }
  EXPECT_LT(RelativeError(Download(y), expected), 2e-3);
}

TEST_F(GpuLayers, DeviceBufferSizes) {
  const struct {
    std::vector<int32_t> dims;
    uint64_t bytes;
  } cases[] = {
      {{10, 10, 3}, 800}, {{10, 10, 5}, 1600}, {{4, 4, 8, 2}, 512}, {{5}, 16}, {{1}, 8},
  };
  // Channels round up to a multiple of four at two bytes a value: 10 x 10 x 3 takes 100 * 4 * 2 =
  // 800 bytes, and 5 channels double that. The fourth dimension multiplies, giving 16 * 8 * 2 * 2
  // = 512. Plain vectors round up too, so 5 values take 16 bytes and 1 takes 8.
  for (const auto& c : cases) {
    aai_tensor* t = Header(c.dims);
    ASSERT_EQ(aai_metal_alloc_tensor_buffer(t, backend_), 0);
    EXPECT_EQ(aai_gpu::BufferOf(t)->length(), c.bytes);
  }
  EXPECT_EQ(aai_metal_alloc_tensor_buffer(nullptr, backend_), 1);
  EXPECT_EQ(aai_metal_alloc_tensor_buffer(Header({2}), nullptr), 1);
}

TEST_F(GpuLayers, CallsWithoutABackendTouchNothing) {
  aai_tensor* t = Host({4}, {1, 2, 3, 4});
  EXPECT_EQ(aai_metal_upload_input(t, nullptr), 1);
  EXPECT_EQ(aai_metal_download_outputs(1, &t, nullptr), 1);
  EXPECT_EQ(aai_metal_attach_output_converters(1, &t, nullptr), 1);
  EXPECT_EQ(aai_metal_attach_input_converter(t, nullptr), 1);
  // The refused calls above must not have left a device buffer on the tensor.
  EXPECT_EQ(t->gpu_buffer, nullptr);
  EXPECT_EQ(aai_metal_create_unary_layer(Header({4}), t, 15, nullptr), nullptr);
  EXPECT_EQ(aai_metal_create_backend(nullptr), nullptr);
  // Asking for more outputs than were attached is refused.
  EXPECT_EQ(aai_metal_download_outputs(1, &t, backend_), 1);
  EXPECT_EQ(aai_metal_download_outputs(0, &t, backend_), 0);

  // This backend is not made through Backend(), because the fixture would then destroy it a second
  // time in TearDown.
  aai_metal_backend* backend = aai_metal_create_backend(context_);
  aai_tensor* input = Host({3, 3, 3}, std::vector<float>(27, 1.0f));
  ASSERT_EQ(aai_metal_attach_input_converter(input, backend), 0);
  // Destroying also clears the caller's pointer, which is why the second call finds null and
  // returns 1. The converter's input tensor still belongs to the fixture.
  EXPECT_EQ(aai_metal_destroy_backend(&backend), 0);
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(aai_metal_destroy_backend(&backend), 1);
  EXPECT_EQ(aai_metal_destroy_backend(nullptr), 1);
}

TEST_F(GpuLayers, OnlyCommittingKindsEndTheCommandBuffer) {
  // The counts below hold only when the context does not commit after each shader.
  ASSERT_FALSE(context()->isCommitEachShader());
  std::mt19937 rng(20);
  aai_conv_params p{};
  // As many groups as channels makes the convolution depthwise, with 8 * 3 * 3 = 72 weights.
  p.in_channels = p.out_channels = p.groups = 8;
  p.kernel_w = p.kernel_h = 3;
  p.stride_w = p.stride_h = p.dilation_w = p.dilation_h = p.pad_w = p.pad_h = 1;
  aai_tensor* x = Upload({8, 8, 8}, RandomHalves(512, rng));
  aai_tensor* w = Host({72}, RandomHalves(72, rng));
  aai_tensor* a = Header({8, 8, 8});
  aai_tensor* b = Header({8, 8, 8});
  void* dw =
      Keep(aai_metal_create_conv_layer(a, x, w, &p, 0, backend_), aai_metal_release_conv_layer);
  // One group joins all channels, so the weights grow to 8 * 8 * 9 = 576. The struct is changed
  // only after the first layer has been created from it.
  p.groups = 1;
  aai_tensor* w3 = Host({576}, RandomHalves(576, rng));
  void* full =
      Keep(aai_metal_create_conv_layer(b, a, w3, &p, 0, backend_), aai_metal_release_conv_layer);
  ASSERT_EQ(aai_metal_forward_conv_layer(a, x, w, dw), 0);
  ASSERT_EQ(aai_metal_forward_conv_layer(b, a, w3, full), 0);
  EXPECT_TRUE(context()->waitings().empty());
  EXPECT_EQ(context()->commandBuffer_net()->dispatch_count(), 3u);  // upload, two convolutions
  // The kernel covers the whole 8 x 8 map, which selects the pooling over whole planes. Forwarding
  // that one ends the command buffer: one buffer is then waiting and no encoder is open.
  const aai_pool_params pool{8, 8, 1, 1, 0, 0};
  aai_tensor* c = Header({1, 1, 8});
  void* avg = Keep(aai_metal_create_pooling_layer(c, b, 23, &pool, backend_),
                   aai_metal_release_pooling_layer);
  ASSERT_EQ(aai_metal_forward_pooling_layer(c, b, avg), 0);
  EXPECT_EQ(context()->waitings().size(), 1u);
  EXPECT_EQ(context()->currentEncoder(), nullptr);
  // Called for its effect: it waits for the committed buffers, which empties the list.
  Download(c);
  EXPECT_TRUE(context()->waitings().empty());
}

}  // namespace
}  // namespace aai_gpu_test
