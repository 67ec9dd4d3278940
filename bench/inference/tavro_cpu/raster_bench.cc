// Raster copies beside memcpy of the same bytes: a block copy of whole planes, a row copy with a
// gap between rows, a 4-byte transpose, and one NCHW to NC4HW4 layout conversion. One thread, so
// that the figures compare with the single memcpy. Items per second are bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_region_copy.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Times region copies run by the CPU backend beside one plain memcpy of the same 4 MiB of floats.
// Each raster benchmark describes its copy as a Region, from which RasterCase builds a one-thread
// runtime, the tensors and a resized execution before the timed loop begins. runCase then times
// the execute calls alone, each followed by ClobberMemory so that the compiler must keep the
// writes.
constexpr int kChannels = 64;
constexpr int kSide = 128;
constexpr int kPlane = kSide * kSide;

// Members are destroyed in reverse order: the execution first, then the tensors, then the backend
// it was built on, and the runtime last. A new member has to be placed with that in mind.
struct RasterCase {
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Tensor> origin, output, input;
  std::unique_ptr<Execution> execution;

  RasterCase(DataFormat outputFormat, Region region) {
    registerCPURuntimeCreator();
    RuntimeRequest request;
    request.threadCount = 1;
    runtime = std::make_unique<CPURuntime>(request);
    backend = runtime->onCreate();
    origin.reset(Tensor::create({1, kChannels, kSide, kSide}, ElementType::of<float>()));
    TensorUtils::getDescription(origin.get())->format = DataFormat_NCHW;
    output.reset(Tensor::create(
        {1, kChannels, kSide, kSide}, ElementType::of<float>(), nullptr,
        outputFormat == DataFormat_NC4HW4 ? Tensor::kChannelPacked4 : Tensor::kChannelFirst));
    TensorUtils::getDescription(output.get())->format = outputFormat;
    std::memset(origin->buffer.host, 1, static_cast<size_t>(origin->size()));
    input = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
    TensorUtils::copyShape(output.get(), input.get(), true);
    // The input is virtual: its one region points at origin, which holds the source values. The
    // region is the constructor's own copy, so the caller's stays as it was.
    region.origin = origin.get();
    TensorUtils::getDescription(input.get())->memoryType = MemoryVirtual;
    TensorUtils::getDescription(input.get())->regions = {region};
    execution = std::make_unique<CPURegionCopy>(backend.get());
    // Resized once, after the formats and the region are set, so that run() can execute repeatedly
    // without this cost.
    execution->onResize({input.get()}, {output.get()});
  }
  void run() { execution->onExecute({input.get()}, {output.get()}); }
};

Region regionOf(RegionView src, RegionView dst, int a, int b, int c) {
  Region r;
  r.src = src;
  r.dst = dst;
  r.size[0] = a;
  r.size[1] = b;
  r.size[2] = c;
  return r;
}

void runCase(benchmark::State& state, RasterCase& raster) {
  for (auto _ : state) {
    raster.run();
    benchmark::ClobberMemory();
  }
  // 64 x 128 x 128 floats of four bytes make 4194304 bytes an iteration, the amount BM_Memcpy
  // counts too.
  state.SetItemsProcessed(state.iterations() * int64_t{raster.origin->size()});
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> a(size_t{kChannels} * kPlane, 1.0f), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(a.size() * sizeof(float)));
}
BENCHMARK(BM_Memcpy);

void BM_RasterBlockCopy(benchmark::State& state) {
  RasterCase raster(DataFormat_NCHW, regionOf({0, {kPlane, kSide, 1}}, {0, {kPlane, kSide, 1}},
                                              kChannels, kSide, kSide));
  runCase(state, raster);
}
BENCHMARK(BM_RasterBlockCopy);

void BM_RasterRowCopy(benchmark::State& state) {
  // Each row of 127 values: not one block, so rows are copied one by one.
  RasterCase raster(DataFormat_NCHW, regionOf({0, {kPlane, kSide, 1}}, {0, {kPlane, kSide, 1}},
                                              kChannels, kSide, kSide - 1));
  runCase(state, raster);
}
BENCHMARK(BM_RasterRowCopy);

void BM_RasterTranspose(benchmark::State& state) {
  // The last two source strides are swapped. In channel 0, row 1, column 2, the value is read at 1
  // x 1 + 2 x 128 = 257 and written at 1 x 128 + 2 = 130.
  RasterCase raster(DataFormat_NCHW, regionOf({0, {kPlane, 1, kSide}}, {0, {kPlane, kSide, 1}},
                                              kChannels, kSide, kSide));
  runCase(state, raster);
}
BENCHMARK(BM_RasterTranspose);

void BM_RasterPackConversion(benchmark::State& state) {
  // The region is a single run of 1048576 values with equal offsets on both sides, so the change
  // of layout comes from the tensors' formats and not from the strides.
  const int total = kChannels * kPlane;
  RasterCase raster(DataFormat_NC4HW4,
                    regionOf({0, {total, total, 1}}, {0, {total, total, 1}}, 1, 1, total));
  runCase(state, raster);
}
BENCHMARK(BM_RasterPackConversion);

}  // namespace
}  // namespace Tavro
