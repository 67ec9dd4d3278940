// Single kernels of the CPU backend on one thread, on sizes a MobileNet-shaped net meets: a 3x3
// stride-2 max pool and average pool of one 112 x 112 channel block, the int8 depthwise 3x3 line
// kernel over 112 pixels, and the classifier's product of one row of 1024 features with 1000
// stored rows. The counters give outputs per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/int8_kernels.h"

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

}  // namespace
}  // namespace Tavro
