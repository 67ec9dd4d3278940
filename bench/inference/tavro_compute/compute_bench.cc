// The packed float product against a well-known optimised single-precision multiply, both on one
// thread at 512 x 512 x 512; the same product on 8 threads for a large layer; the few-channel
// convolution at each wide level; and the fixed cost of the parallel loop. Items per second are
// multiply-adds.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/levels/level_kernels.h"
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

// The product alone of operands packed once, e pixels (a multiple of 16) by l by h: what the
// layers above spend beside it is their packing, their tails and their stores.
void PackedProductOneThread(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  PackedProduct product(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) {
    for (size_t p = 0; p < product.e / kPanel; ++p) product.panel(core, p);
    benchmark::DoNotOptimize(product.c.data());
  }
  state.SetItemsProcessed(state.iterations() * product.e * product.l * product.h);
}
BENCHMARK(PackedProductOneThread)
    ->Args({192, 112, 672})
    ->Args({192, 672, 112})
    ->Args({192, 1152, 192})
    ->Args({784, 96, 96})
    ->Unit(benchmark::kMicrosecond);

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

// The 1x1 layers of the segmentation and MobileNet-shaped nets: e pixels, l input and h output
// channels, the input gathered from its channel-packed layout into panels as the convolution does,
// then multiplied; one thread. Short reductions spend much of their time outside the product. The
// last rows are layers of the face and hand networks: a reduction of eight over many positions,
// and products that end in a few positions past their last whole panel.
void PointwiseLayerOneThread(benchmark::State& state) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const size_t e = state.range(0), l = state.range(1), h = state.range(2);
  const size_t lBlocks = (l + 3) / 4, hBlocks = (h + 3) / 4;
  const auto input = randomValues(lBlocks * e * 4, 1);
  const auto packedB = randomValues(hBlocks * 4 * l, 2);
  const auto bias = randomValues(hBlocks * 4, 3);
  std::vector<float> c(hBlocks * e * 4), panel(kPanel * l);
  const float post[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  const size_t parameter[6] = {(e % kPanel) * sizeof(float), l, h, e * 4 * sizeof(float), 0, 0};
  for (auto _ : state) {
    for (size_t x = 0; x < e; x += kPanel) {
      const size_t count = std::min(kPanel, e - x);
      float* source = const_cast<float*>(input.data()) + 4 * x;
      const int32_t info[4] = {1, static_cast<int32_t>(e), static_cast<int32_t>(count), 1};
      const int32_t segment[4] = {static_cast<int32_t>(count), static_cast<int32_t>(l), 0, 0};
      core.packMatMulA(panel.data(), &source, info, segment);
      if (count == kPanel) {
        core.packedMatMul(c.data() + 4 * x, panel.data(), packedB.data(), parameter, post,
                          bias.data());
      } else {
        core.packedMatMulRemain(c.data() + 4 * x, panel.data(), packedB.data(), count, parameter,
                                post, bias.data());
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * e * l * h);
}
BENCHMARK(PointwiseLayerOneThread)
    ->Args({16384, 16, 16})
    ->Args({4096, 16, 72})
    ->Args({1024, 24, 96})
    ->Args({1024, 96, 24})
    ->Args({256, 32, 128})
    ->Args({256, 128, 32})
    ->Args({12544, 24, 144})
    ->Args({3136, 144, 24})
    ->Args({196, 576, 160})
    ->Args({9216, 8, 32})
    ->Args({36, 384, 96})
    ->Args({36, 96, 384})
    ->Args({196, 672, 112})
    ->Args({196, 112, 672})
    ->Args({196, 1152, 192})
    ->Args({49, 1152, 192})
    ->Args({784, 96, 96})
    ->Unit(benchmark::kMicrosecond);

// The few-channel convolution with the members of one level (3 AVX2 with FMA, 4 AVX-512), on one
// thread: l input values by `blocks` output blocks over a run of `count` pixels `stride` input
// pixels apart, read in place from C4 planes as the direct 1x1 product (runs of 192) and the tiled
// convolution's first layers (tiles of 16) read them.
void FewChannelConvolutionAtLevel(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  const size_t l = state.range(1), blocks = state.range(2), count = state.range(3);
  const size_t stride = state.range(4);
  const FewChannelConvolution kernel =
      level <= processorKernelLevel() ? vectorKernels(level).fewChannelConvolution : nullptr;
  if (kernel == nullptr) {
    state.SkipWithError("this processor lacks the level, or the level the kernel");
    return;
  }
  const size_t line = 4 * (stride * count + 1);
  const auto input = randomValues(line * ((l + 3) / 4), 4);
  std::vector<int32_t> offsets;
  for (size_t k = 0; k < l; ++k) offsets.push_back(static_cast<int32_t>((k / 4) * line + k % 4));
  const auto weights = randomValues(4 * blocks * l, 5), bias = randomValues(4 * blocks, 6);
  std::vector<float> out(4 * blocks * count);
  for (auto _ : state) {
    kernel(out.data(), 4 * count, input.data(), count, stride, offsets.data(), l, weights.data(),
           blocks, bias.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count * l * 4 * blocks);
}
BENCHMARK(FewChannelConvolutionAtLevel)
    ->ArgsProduct({{3, 4}, {16}, {4, 24}, {192}, {1}})
    ->ArgsProduct({{3, 4}, {24}, {36}, {192}, {1}})
    ->ArgsProduct({{3, 4}, {144}, {6, 10}, {192}, {1}})
    ->ArgsProduct({{3, 4}, {27}, {4, 6}, {16}, {2}})
    ->Unit(benchmark::kMicrosecond);

void ParallelForEightEmpty(benchmark::State& state) {
  std::atomic<int> calls{0};
  for (auto _ : state) parallelFor(8, [&](size_t) { calls.fetch_add(1); });
  benchmark::DoNotOptimize(calls.load());
}
BENCHMARK(ParallelForEightEmpty)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A loop of sixteen empty indices on four seats, with the helpers held awake as a session's run
// holds them: the cost of handing one small layer to the pool and waiting for it.
void ParallelForSeatsHeld(benchmark::State& state) {
  std::atomic<int> calls{0};
  holdParallelHelpers(3);
  for (auto _ : state) parallelForSeats(16, 4, [&](size_t, size_t) { calls.fetch_add(1); });
  releaseParallelHelpers(3);
  benchmark::DoNotOptimize(calls.load());
}
BENCHMARK(ParallelForSeatsHeld)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace Tavro
