// The packed float product against a well-known optimised single-precision multiply, both on one
// thread at 512 x 512 x 512; the same product on 8 threads for a large layer; and the fixed cost
// of the parallel loop. Items per second are multiply-adds.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/parallel_for.h"

namespace Tavro {
namespace {

constexpr size_t kPanel = 16;

std::vector<float> randomValues(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = value(random);
  return v;
}

// A product whose operands are packed once: e pixels in panels of 16, h channels in blocks of 4.
struct PackedProduct {
  size_t e, l, h;
  std::vector<float> panels, packedB, c, bias;
  size_t parameter[6];
  float post[4] = {1.0f, 1.0f, -3.4e38f, 3.4e38f};

  PackedProduct(size_t e_, size_t l_, size_t h_) : e(e_), l(l_), h(h_) {
    panels = randomValues(e * l, 1);
    packedB = randomValues(l * h, 2);
    c.assign(e * h, 0.0f);
    bias = randomValues(h, 3);
    parameter[0] = kPanel * sizeof(float);
    parameter[1] = l;
    parameter[2] = h;
    parameter[3] = e * 4 * sizeof(float);
    parameter[4] = 0;
    parameter[5] = 0;
  }

  void panel(const CoreFunctions& core, size_t p) {
    core.packedMatMul(c.data() + p * kPanel * 4, panels.data() + p * kPanel * l, packedB.data(),
                      parameter, post, bias.data());
  }
};

void PackedMatMulOneThread(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  PackedProduct product(512, 512, 512);
  for (auto _ : state) {
    for (size_t p = 0; p < product.e / kPanel; ++p) product.panel(core, p);
    benchmark::DoNotOptimize(product.c.data());
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512 * 512);
}
BENCHMARK(PackedMatMulOneThread)->Unit(benchmark::kMillisecond);

// The same product with the members of one processor level: 0 portable, 1 SSE2, 2 AVX.
void PackedMatMulOneThreadAtLevel(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (level > processorKernelLevel()) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  CoreFunctions core;
  fillCoreFunctions(core, level);
  PackedProduct product(512, 512, 512);
  for (auto _ : state) {
    for (size_t p = 0; p < product.e / kPanel; ++p) product.panel(core, p);
    benchmark::DoNotOptimize(product.c.data());
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512 * 512);
}
BENCHMARK(PackedMatMulOneThreadAtLevel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void OpenBlasSgemmOneThread(benchmark::State& state) {
  openblas_set_num_threads(1);
  const auto a = randomValues(512 * 512, 1), b = randomValues(512 * 512, 2);
  std::vector<float> c(512 * 512);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 512, 512, 512, 1.0f, a.data(), 512,
                b.data(), 512, 0.0f, c.data(), 512);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512 * 512);
}
BENCHMARK(OpenBlasSgemmOneThread)->Unit(benchmark::kMillisecond);

// A large layer: 56 x 56 pixels, 256 channels in and out. Threads split the panels. The run on
// more than one thread also gives its speed-up over the one-thread run of the same process.
double largeLayerOneThreadSeconds = 0;

void PackedMatMulLargeLayer(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const size_t threads = state.range(0);
  PackedProduct product(56 * 56 / kPanel * kPanel, 256, 256);
  const size_t panels = product.e / kPanel;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    parallelFor(threads, [&](size_t t) {
      for (size_t p = t; p < panels; p += threads) product.panel(core, p);
    });
    benchmark::DoNotOptimize(product.c.data());
  }
  const double perRun =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (threads == 1) largeLayerOneThreadSeconds = perRun;
  if (threads > 1 && largeLayerOneThreadSeconds > 0) {
    state.counters["speedup"] = largeLayerOneThreadSeconds / perRun;
  }
  state.SetItemsProcessed(state.iterations() * product.e * 256 * 256);
}
BENCHMARK(PackedMatMulLargeLayer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void ParallelForEightEmpty(benchmark::State& state) {
  std::atomic<int> calls{0};
  for (auto _ : state) parallelFor(8, [&](size_t) { calls.fetch_add(1); });
  benchmark::DoNotOptimize(calls.load());
}
BENCHMARK(ParallelForEightEmpty)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace Tavro
