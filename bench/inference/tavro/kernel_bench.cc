// Single kernels of the CPU backend on one thread, on sizes a MobileNet-shaped net meets: a 3x3
// stride-2 max pool and average pool of one 112 x 112 channel block, the int8 depthwise 3x3 line
// kernel over 112 pixels, and the classifier's product of one row of 1024 features with 1000
// stored rows. Beside them the float kernels of its layers with their data in the cache, the
// speed each layer would have if memory never held it up: a packed product panel, the direct 1x1
// product of a short reduction and the stride-2 depthwise line. The counters give outputs or
// multiply-adds per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {
namespace {

constexpr int kSide = 112;
constexpr int kPooled = (kSide + 2 - 3) / 2 + 1;

std::vector<float> plane(size_t floats) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<float> v(floats);
  for (float& x : v) x = values(random);
  return v;
}

void BM_MaxPool3x3(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const auto src = plane(4 * kSide * kSide);
  std::vector<float> dst(4 * kPooled * kPooled);
  for (auto _ : state) {
    core.maxPoolC4(src.data(), kSide, kSide, dst.data(), kPooled, kPooled, 3, 3, 2, 2, 1, 1);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(
      static_cast<double>(kPooled) * kPooled * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MaxPool3x3);

void BM_AveragePool3x3(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const auto src = plane(4 * kSide * kSide);
  std::vector<float> dst(4 * kPooled * kPooled);
  for (auto _ : state) {
    core.averagePoolC4(src.data(), kSide, kSide, dst.data(), kPooled, kPooled, 3, 3, 2, 2, 1, 1, 0,
                       0);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(
      static_cast<double>(kPooled) * kPooled * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AveragePool3x3);

void BM_DepthwiseLineInt8(benchmark::State& state) {
  std::mt19937 random(2);
  std::uniform_int_distribution<int> bytes(-127, 127);
  std::vector<int8_t> src(4 * (kSide + 2) * 3), weight(4 * 9), dst(4 * kSide);
  for (int8_t& v : src) v = static_cast<int8_t>(bytes(random));
  for (int8_t& v : weight) v = static_cast<int8_t>(bytes(random));
  const int32_t bias[4] = {1, -2, 3, -4};
  const float scale[4] = {0.01f, 0.02f, 0.015f, 0.005f};
  QuantizedPostParameters post{scale, bias, 127, -127};
  const size_t row = 4 * (kSide + 2);
  for (auto _ : state) {
    convDepthwiseLineInt8(dst.data(), src.data(), weight.data(), &post, kSide, 4, 3, 3, 4, row);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kSide) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepthwiseLineInt8);

void BM_ClassifierRow(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  constexpr int kFeatures = 1024, kClasses = 1000;
  const auto a = plane(kFeatures);
  const auto b = plane(static_cast<size_t>(kFeatures) * kClasses);
  const auto bias = plane(kClasses);
  std::vector<float> c(kClasses);
  const MatMulVectorParam param{1, kFeatures, kClasses, 1, false, true};
  for (auto _ : state) {
    core.matMulRowVector(a.data(), b.data(), c.data(), bias.data(), &param, 0);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["outputs/s"] = benchmark::Counter(
      static_cast<double>(kClasses) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifierRow);

// One full panel of 16 positions by l reduction values times h output channels, the panel and the
// weights in the first-level cache: the packed product's own speed, in multiply-adds per second.
void BM_PackedPanel(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const size_t l = static_cast<size_t>(state.range(0)), h = static_cast<size_t>(state.range(1));
  const auto a = plane(16 * l);
  const auto b = plane(h * l);
  const auto bias = plane(h);
  std::vector<float> c(16 * h);
  const size_t parameter[6] = {16 * sizeof(float), l, h, 16 * 4 * sizeof(float), 0, 0};
  const float post[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  for (auto _ : state) {
    core.packedMatMul(c.data(), a.data(), b.data(), parameter, post, bias.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(16 * l * h) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackedPanel)
    ->Args({24, 144})
    ->Args({32, 24})
    ->Args({144, 24})
    ->Args({144, 40})
    ->Args({576, 96});

// The direct 1x1 product of a short reduction over a run of 192 positions of a C4 input of l
// channels into h output channels, everything in the cache: multiply-adds per second.
void BM_FewChannelRun(benchmark::State& state) {
  const FewChannelConvolution kernel = levelVectorKernels().fewChannelConvolution;
  if (kernel == nullptr) {
    state.SkipWithError("no direct product at this level");
    return;
  }
  const size_t l = static_cast<size_t>(state.range(0)), h = static_cast<size_t>(state.range(1));
  constexpr size_t kPositions = 192;
  const auto a = plane(kPositions * l);
  const auto w = plane(h * l);
  const auto bias = plane(h);
  std::vector<float> c(kPositions * h);
  std::vector<int32_t> offsets(l);
  for (size_t k = 0; k < l; ++k)
    offsets[k] = static_cast<int32_t>((k / 4) * 4 * kPositions + k % 4);
  const float post[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  for (auto _ : state) {
    kernel(c.data(), 4 * kPositions, a.data(), kPositions, 1, offsets.data(), l, w.data(), h / 4,
           bias.data(), post);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(kPositions * l * h) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FewChannelRun)->Args({24, 144})->Args({24, 24})->Args({16, 96});

// A 3x3 depthwise convolution at stride 2 of one channel block, 112 x 112 to 56 x 56, through the
// line kernel (the centre's windows): the plane in the second-level cache. Outputs per second.
void BM_DepthwiseStrideTwoPlane(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const auto src = plane(4 * kSide * kSide);
  const auto weight = plane(4 * 9);
  std::vector<float> dst(4 * kPooled * kPooled);
  const size_t row = 4 * kSide;
  for (auto _ : state) {
    core.convDepthwiseLine(dst.data(), src.data(), weight.data(), kPooled - 1, 8, 3, 3, 4, row,
                           kPooled - 1, 2 * row, 4 * kPooled);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(kPooled - 1) * (kPooled - 1) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepthwiseStrideTwoPlane);

}  // namespace
}  // namespace Tavro
