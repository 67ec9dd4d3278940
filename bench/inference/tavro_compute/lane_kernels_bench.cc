// The kernels whose lanes never meet, each at one processor level (the argument: 0 portable,
// 1 SSE2, 2 AVX, 3 AVX2 with FMA, 4 AVX-512), on the sizes of the public networks' layers: the
// depthwise line (at strides one and two), the element-wise and activation passes and the
// exponential, bias and clamp, bilinear resampling, max and average pooling, the global average
// and the rows of a deconvolution, whose taps tile its output or not. Items per second are output
// floats. A level above this processor's is reported as skipped.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/math_kernels.h"

namespace Tavro {
namespace {

std::vector<float> randomValues(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = value(random);
  return v;
}

// The tables of the benchmark's level, or null (and the run skipped) above this processor's.
struct Level {
  CoreFunctions core;
  const VectorKernels* vectors = nullptr;

  explicit Level(benchmark::State& state) {
    const auto level = static_cast<KernelLevel>(state.range(0));
    if (level > detectedKernelLevel()) {
      state.SkipWithError("this processor lacks the level");
      return;
    }
    fillCoreFunctions(core, level);
    vectors = &vectorKernels(level);
  }
};

void levels(benchmark::internal::Benchmark* b, std::vector<int64_t> sizes) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    for (int64_t size : sizes) b->Args({level, size});
  }
}

// A whole plane of one channel block, width x width outputs of a taps x taps window at stride 1
// from an input padded by taps / 2 on each side, as the depthwise convolution runs its centre.
void depthwiseLineStrideOne(benchmark::State& state, size_t taps) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t width = static_cast<size_t>(state.range(1)), padded = width + taps - 1;
  const auto src = randomValues(4 * padded * padded, 1), weight = randomValues(4 * taps * taps, 2);
  std::vector<float> dst(4 * width * width);
  for (auto _ : state) {
    level.core.convDepthwiseLine(dst.data(), src.data(), weight.data(), width, 4, taps, taps, 4,
                                 4 * padded, width, 4 * padded, 4 * width);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
void DepthwiseLine5x5(benchmark::State& state) { depthwiseLineStrideOne(state, 5); }
BENCHMARK(DepthwiseLine5x5)->Apply([](auto* b) { levels(b, {7, 14, 28, 56}); });
void DepthwiseLine3x3(benchmark::State& state) { depthwiseLineStrideOne(state, 3); }
BENCHMARK(DepthwiseLine3x3)->Apply([](auto* b) { levels(b, {7, 14, 28, 56}); });

// The same at stride two, a window three or five taps wide (the third argument), width x width
// outputs from an input of 2 width + taps - 1 pixels a side, as the networks' downsampling
// layers run theirs.
void DepthwiseLineStrideTwo(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t width = static_cast<size_t>(state.range(1));
  const size_t taps = static_cast<size_t>(state.range(2)), padded = 2 * width + taps - 1;
  const auto src = randomValues(4 * padded * padded, 1), weight = randomValues(4 * taps * taps, 2);
  std::vector<float> dst(4 * width * width);
  for (auto _ : state) {
    level.core.convDepthwiseLine(dst.data(), src.data(), weight.data(), width, 8, taps, taps, 4,
                                 4 * padded, width, 8 * padded, 4 * width);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(DepthwiseLineStrideTwo)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    for (int64_t taps : {3, 5}) {
      for (int64_t width : {7, 14, 28, 56}) b->Args({level, width, taps});
    }
  }
});

void BinaryAdd(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const int count = static_cast<int>(state.range(1));
  const auto a = randomValues(count, 3), b = randomValues(count, 4);
  std::vector<float> out(count);
  const BinaryKernel add = level.vectors->chooseBinaryLanes(0);
  for (auto _ : state) {
    add(out.data(), a.data(), b.data(), count, -1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BinaryAdd)->Apply([](auto* b) { levels(b, {1003, 16 * 128 * 128}); });

void HardSwish(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t count = static_cast<size_t>(state.range(1));
  const auto src = randomValues(count, 5);
  std::vector<float> out(count);
  for (auto _ : state) {
    level.vectors->hardSwish(out.data(), src.data(), count);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(HardSwish)->Apply([](auto* b) { levels(b, {16 * 128 * 128}); });

// The exponential of the logistic and of softmax, in blocks of eight.
void Exponential(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t count = static_cast<size_t>(state.range(1));
  const auto src = randomValues(count, 14);
  std::vector<float> out(count);
  const float offset[2] = {-1.0f, 1.0f};
  for (auto _ : state) {
    level.vectors->expWithOffsetBlocks8(out.data(), src.data(), offset, kExpConstants, count / 8);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(Exponential)->Apply([](auto* b) { levels(b, {2 * 256 * 256}); });

// The depthwise convolution's bias and clamp over one output plane of a channel block.
void AddBiasClamp(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t pixels = static_cast<size_t>(state.range(1));
  std::vector<float> c = randomValues(4 * pixels, 6);
  const auto bias = randomValues(4, 7);
  const float post[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  for (auto _ : state) {
    level.core.addBiasClamp(c.data(), c.data(), bias.data(), pixels, 0, 0, 1, post);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(4 * pixels));
}
BENCHMARK(AddBiasClamp)->Apply([](auto* b) { levels(b, {7 * 7, 56 * 56}); });

// One output line of a bilinear doubling: its columns, then the blend of two such lines.
void BilinearLine(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t columns = static_cast<size_t>(state.range(1)), inputWidth = columns / 2;
  const auto line = randomValues(4 * inputWidth, 8), top = randomValues(4 * columns, 9);
  std::vector<int32_t> positions(2 * columns);
  std::vector<float> fractions(columns);
  for (size_t j = 0; j < columns; ++j) {
    positions[2 * j] = static_cast<int32_t>(j / 2);
    positions[2 * j + 1] = static_cast<int32_t>(std::min(j / 2 + 1, inputWidth - 1));
    fractions[j] = j % 2 == 0 ? 0.25f : 0.75f;
  }
  std::vector<float> result(4 * columns), blended(4 * columns);
  for (auto _ : state) {
    level.vectors->bilinearColumnsC4(result.data(), line.data(), positions.data(), fractions.data(),
                                     columns);
    level.vectors->bilinearRows(blended.data(), top.data(), result.data(), 0.25f, 4 * columns);
    benchmark::DoNotOptimize(blended.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(4 * columns));
}
BENCHMARK(BilinearLine)->Apply([](auto* b) { levels(b, {64, 256}); });

// A 2 x 2 window at stride 2, and a 3 x 3 one at stride 2 with padding, over one plane.
void MaxPool(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const int32_t width = static_cast<int32_t>(state.range(1));
  const bool three = state.range(2) != 0;
  const int32_t kernel = three ? 3 : 2, pad = three ? 1 : 0, out = width / 2;
  const auto src = randomValues(4 * static_cast<size_t>(width) * width, 10);
  std::vector<float> dst(4 * static_cast<size_t>(out) * out);
  for (auto _ : state) {
    level.core.maxPoolC4(src.data(), width, width, dst.data(), out, out, kernel, kernel, 2, 2, pad,
                         pad);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(MaxPool)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    b->Args({level, 64, 0});
    b->Args({level, 64, 1});
  }
});

// Average pooling of one plane: a 3 x 3 window at stride 2 with padding, and at stride 1.
void AveragePool(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const int32_t width = static_cast<int32_t>(state.range(1));
  const int32_t stride = static_cast<int32_t>(state.range(2));
  const int32_t out = (width + 2 - 3) / stride + 1;
  const auto src = randomValues(4 * static_cast<size_t>(width) * width, 14);
  std::vector<float> dst(4 * static_cast<size_t>(out) * out);
  for (auto _ : state) {
    level.core.averagePoolC4(src.data(), width, width, dst.data(), out, out, 3, 3, stride, stride,
                             1, 1, 0, 0);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(AveragePool)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    b->Args({level, 56, 2});
    b->Args({level, 56, 1});
  }
});

// The global average of the planes of 1280 channels of 7 x 7 (a classifier's pool) and of 128
// channels of 16 x 16. Items per second are input floats.
void GlobalAverage(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t side = static_cast<size_t>(state.range(1)), planes = state.range(2) / 4;
  const size_t pixels = side * side;
  const auto src = randomValues(4 * pixels * planes, 15);
  std::vector<float> dst(4 * planes);
  for (auto _ : state) {
    level.vectors->globalAverageC4(src.data(), 4 * pixels, dst.data(), 4, planes, pixels);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(GlobalAverage)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    b->Args({level, 7, 1280});
    b->Args({level, 16, 128});
  }
});

// One input row's kernel row of a deconvolution whose taps do not tile its output, 64 input pixels
// wide: a 4 x 4 kernel at stride 2 with padding 1, and a 3 x 3 one at stride 1 with padding 1.
// Items per second are taps added.
void DeconvolutionScatterRow(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const int width = static_cast<int>(state.range(1)), stride = static_cast<int>(state.range(2));
  const int kernel = stride == 2 ? 4 : 3, pad = 1, out = (width - 1) * stride + kernel - 2 * pad;
  std::vector<int32_t> runs;
  int64_t added = 0;
  for (int kx = 0; kx < kernel; ++kx) {
    const int start = kx - pad;
    int first = 0;
    while (first < width && start + first * stride < 0) ++first;
    int end = first;
    while (end < width && start + end * stride < out) ++end;
    runs.insert(runs.end(), {first, end - first, start + first * stride});
    added += end - first;
  }
  const auto taps = randomValues(4 * static_cast<size_t>(width) * kernel, 16);
  std::vector<float> row(4 * static_cast<size_t>(out), 0.0f);
  for (auto _ : state) {
    level.vectors->deconvolutionScatterRow(row.data(), taps.data(), 4 * width, runs.data(), kernel,
                                           stride);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * added);
}
BENCHMARK(DeconvolutionScatterRow)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    b->Args({level, 64, 2});
    b->Args({level, 64, 1});
  }
});

// A planar image into C4 planes and back: three channels of 224 x 224 (a network's input) and
// 32 of 56 x 56.
void LayoutMoves(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t width = static_cast<size_t>(state.range(1)),
               depth = static_cast<size_t>(state.range(2));
  const size_t area = width * width, blocks = (depth + 3) / 4;
  const auto planar = randomValues(depth * area, 13);
  std::vector<float> packed(4 * blocks * area), back(depth * area);
  const int32_t planes[2] = {static_cast<int32_t>(area), static_cast<int32_t>(area)};
  for (auto _ : state) {
    level.core.packC4(packed.data(), planar.data(), area, depth, planes);
    level.core.unpackC4(back.data(), packed.data(), area, depth, planes);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * depth * area));
}
BENCHMARK(LayoutMoves)->Apply([](auto* b) {
  for (int64_t level = 0; level <= static_cast<int64_t>(KernelLevel::kAvx512); ++level) {
    b->Args({level, 224, 3});
    b->Args({level, 56, 32});
  }
});

// One output row of a 2 x 2 deconvolution at stride 2, 128 input pixels wide.
void DeconvolutionTileRow(benchmark::State& state) {
  const Level level(state);
  if (level.vectors == nullptr) return;
  const size_t width = static_cast<size_t>(state.range(1));
  const auto taps = randomValues(2 * 4 * width, 11), bias = randomValues(4, 12);
  const float post[4] = {1.0f, 1.0f, -3.4e38f, 3.4e38f};
  std::vector<float> out(2 * 4 * width);
  for (auto _ : state) {
    level.vectors->deconvolutionTileRow(out.data(), taps.data(), 4 * width, width, 2, bias.data(),
                                        post);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(DeconvolutionTileRow)->Apply([](auto* b) { levels(b, {128}); });

}  // namespace
}  // namespace Tavro
