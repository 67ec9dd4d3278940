/*
 * Times the CPU matrix-multiply and convolution kernels on seeded operands and reports the speed
 * as GFLOP/s. The blocked multiply and OpenBLAS get the same size and the same matrices, so their
 * two rates can be compared directly. The convolution cases share one body that derives padding,
 * output size and weight count from the benchmark arguments and calls the kernel it is given.
 * SetRate turns a multiply-add count worked out from the shapes into the counter, while the bias
 * case reports bytes instead.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <vector>

#include "inference/aai/cpu/direct_conv.h"
#include "inference/aai/cpu/mat_mul_micro_kernels.h"
#include "inference/aai/toolkit/tensor.h"
#include "nexo/effects/aai_kernels.h"

namespace {

constexpr uint32_t kFloat32 = 6;

// The generator restarts from the same seed on every call, so two calls with the same n return
// equal vectors; the a and b of the multiply benchmarks hold the same numbers.
std::vector<float> Random(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Call this after the timing loop, when iterations() has its final value. Each multiply-add counts
// as two operations: n = 512 gives 134,217,728 of them, or about 0.268 GFLOP per iteration.
void SetRate(benchmark::State& state, double multiply_adds) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * multiply_adds * state.iterations(), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1000);
}

void BM_BlockedMatMul(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = Random(size_t(n) * n), b = Random(size_t(n) * n);
  std::vector<float> c(size_t(n) * n);
  for (auto _ : state) {
    blocked_mat_mul_row_major_real32(n, n, n, a.data(), n, b.data(), 1.0f, 0.0f, n, c.data(), n, 8,
                                     8, mat_mul_micro_kernel_8x8);
    benchmark::DoNotOptimize(c.data());
  }
  SetRate(state, double(n) * n * n);
}
BENCHMARK(BM_BlockedMatMul)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_OpenBlasSgemmOneThread(benchmark::State& state) {
  // The setting holds for the whole process, so it also reaches OpenBLAS calls made after this
  // benchmark.
  openblas_set_num_threads(1);
  const int n = static_cast<int>(state.range(0));
  const auto a = Random(size_t(n) * n), b = Random(size_t(n) * n);
  std::vector<float> c(size_t(n) * n);
  for (auto _ : state) {
    // With beta at 0 the old contents of c are ignored, so each iteration computes the same
    // product instead of adding to the last one.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  SetRate(state, double(n) * n * n);
}
BENCHMARK(BM_OpenBlasSgemmOneThread)->Arg(512)->Unit(benchmark::kMillisecond);

struct Tensor {
  explicit Tensor(std::vector<int32_t> dims)
      : t(aai_tensor_create(static_cast<int32_t>(dims.size()), dims.data(), kFloat32)) {
    // The data is written as count floats, which relies on the tensor having been created with the
    // float type code.
    const auto values = Random(t->count);
    std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
  }
  ~Tensor() { aai_tensor_destroy(&t); }
  aai_tensor* t;
};

using DirectKernel = int (*)(aai_tensor*, const aai_tensor*, const aai_tensor*,
                             const aai_conv_params*, const int32_t*);

// args: width, height, input channels, output channels, kernel, stride, depthwise
void BM_DirectConvolution(benchmark::State& state, DirectKernel kernel) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int in = int(state.range(2)), out = int(state.range(3));
  const int k = int(state.range(4)), s = int(state.range(5));
  const bool depthwise = state.range(6) != 0;
  aai_conv_params p{};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = k;
  p.stride_w = p.stride_h = s;
  // For an odd kernel this keeps the size at stride 1: kernel 3 pads by 1, kernel 5 by 2, and
  // kernel 1 not at all.
  p.pad_w = p.pad_h = (k - 1) / 2;
  p.dilation_w = p.dilation_h = 1;
  p.groups = depthwise ? in : 1;
  // Integer division rounds down: width 160 with kernel 3, stride 2 and pad 1 gives 159 / 2 + 1 =
  // 80, and height 120 gives 60.
  const int out_w = (w + 2 * p.pad_w - k) / s + 1, out_h = (h + 2 * p.pad_h - k) / s + 1;
  Tensor input({w, h, in}), weights({k * k * out * (depthwise ? 1 : in)}),
      output({out_w, out_h, out});
  const int32_t threads = 1;
  for (auto _ : state) {
    if (kernel(output.t, input.t, weights.t, &p, &threads) != 0) state.SkipWithError("failed");
  }
  // A depthwise output value sees one input channel, any other sees all of them. The 160 x 120
  // case makes 80 * 60 * 16 * 9 * 3 = 2,073,600 multiply-adds.
  SetRate(state, double(out_w) * out_h * out * k * k * (depthwise ? 1 : in));
}
BENCHMARK_CAPTURE(BM_DirectConvolution, pointwise, aai_conv5_direct_real32)
    ->Args({40, 30, 64, 64, 1, 1, 0})
    ->Args({80, 60, 32, 64, 1, 1, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DirectConvolution, conv3x3, aai_conv3_direct_real32)
    ->Args({160, 120, 3, 16, 3, 2, 0})
    ->Args({80, 60, 16, 16, 3, 1, 0})
    ->Args({40, 30, 32, 32, 3, 1, 0})
    ->Unit(benchmark::kMicrosecond);
// The final 1 makes the group count equal to the input channels, so input and output channels are
// kept the same in each row.
BENCHMARK_CAPTURE(BM_DirectConvolution, depthwise, aai_conv4_direct_real32)
    ->Args({80, 60, 32, 32, 3, 1, 1})
    ->Args({80, 60, 32, 32, 3, 2, 1})
    ->Args({40, 30, 64, 64, 5, 1, 1})
    ->Args({40, 30, 64, 64, 5, 2, 1})
    ->Unit(benchmark::kMicrosecond);

// The bias epilogue, in place on a planar output.
void BM_ChannelBias(benchmark::State& state) {
  const int channels = 32;
  aai_conv_params p{};
  p.in_channels = p.out_channels = p.groups = channels;
  p.kernel_w = p.kernel_h = 3;
  // Room for nine kernel values per channel and then one bias per channel: 288 + 32 = 320 floats.
  Tensor output({80, 60, channels}), weights({9 * channels + channels});
  const int32_t threads = 1;
  for (auto _ : state) {
    aai_add_channel_bias_planar(output.t, output.t, weights.t, &p, &threads);
    benchmark::DoNotOptimize(output.t->data);
  }
  // The output's bytes are counted once per iteration, although the tensor is both source and
  // destination.
  state.SetBytesProcessed(state.iterations() * output.t->byte_len);
}
BENCHMARK(BM_ChannelBias)->Unit(benchmark::kMicrosecond);

}  // namespace
