// A MobileNet-shaped net at 224 x 224 through a real session: a strided 3x3 convolution, thirteen
// depthwise 3x3 + pointwise blocks and a pooled classifier, with seeded weights written through
// the model schema. Run on 1 and 4 threads; the counters give the multiply-adds per run, the
// rate, the 4-thread speed-up over the 1-thread run of the same process, and the blocks of memory
// the engine handed out during the runs (planned once per resize, so none). Beside it, one large
// convolution on 1 and 8 threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/session_memory.h"

namespace Tavro::test {
namespace {

// Times two generated models through the engine's own path: build the bytes, create an interpreter
// and a session, fill the input from a channel-first staging tensor, then run. Each benchmark
// keeps its own clock around runSession alone and derives its rates from that, not from the
// library's time. A file-level variable per benchmark carries the one-thread time to the later run
// on more threads, so the one-thread case must come first in the same process; without it the
// speed-up counter is left out.
constexpr int kSide = 224;
constexpr int kClasses = 1000;

// The work is tallied by hand beside each layer as it is added, so a change to the layers must
// change both or the reported rate is wrong.
struct Net {
  std::vector<uint8_t> model;
  double multiplyAdds = 0;
};

// Chains the layers by passing each returned index x as the next layer's input, while side and
// channels track the shape the tally needs. Biases, activations and pooling are not counted. The
// total comes to 568,740,352 multiply-adds.
Net mobileNet() {
  struct Block {
    int stride, outputs;
  };
  constexpr Block kBlocks[] = {{1, 64},  {2, 128},  {1, 128}, {2, 256}, {1, 256},
                               {2, 512}, {1, 512},  {1, 512}, {1, 512}, {1, 512},
                               {1, 512}, {2, 1024}, {1, 1024}};
  Net net;
  ModelBuilder builder;
  int x = builder.input("image", {1, 3, kSide, kSide}, DataFormat_NC4HW4);
  // The padded stride-2 stem halves the side: (224 + 2 - 3) / 2 + 1 = 112.
  int side = kSide / 2;
  ConvolutionShape stem;
  stem.inputCount = 3, stem.outputCount = 32, stem.kernelX = stem.kernelY = 3;
  stem.strideX = stem.strideY = 2, stem.padX = stem.padY = 1, stem.relu6 = true;
  x = builder.convolution("stem", x, stem, 1);
  net.multiplyAdds += static_cast<double>(side) * side * 32 * 3 * 9;
  int channels = 32;
  uint32_t seed = 10;
  int index = 0;
  for (const Block& block : kBlocks) {
    ConvolutionShape depthwise;
    depthwise.inputCount = channels, depthwise.depthwise = true;
    depthwise.kernelX = depthwise.kernelY = 3, depthwise.padX = depthwise.padY = 1;
    depthwise.strideX = depthwise.strideY = block.stride, depthwise.relu6 = true;
    // Raising the seed by 2 before each use gives every layer its own fixed seed: 12 and 14 for
    // the first block, 64 for the classifier.
    x = builder.convolution("dw" + std::to_string(index), x, depthwise, seed += 2);
    // Integer division rounds down before the 1 is added: at stride 2, 112 gives 111 / 2 + 1 = 56,
    // while stride 1 keeps 112. The blocks end at 7.
    side = (side + 2 - 3) / block.stride + 1;
    // A depthwise output reads one input channel, so the channel count enters once, unlike in the
    // pointwise product below.
    net.multiplyAdds += static_cast<double>(side) * side * channels * 9;
    ConvolutionShape pointwise;
    pointwise.inputCount = channels, pointwise.outputCount = block.outputs;
    pointwise.relu6 = true;
    x = builder.convolution("pw" + std::to_string(index), x, pointwise, seed += 2);
    net.multiplyAdds += static_cast<double>(side) * side * channels * block.outputs;
    channels = block.outputs;
    ++index;
  }
  // The kernel equals the remaining side, 7, so the pool leaves one position and the classifier
  // costs just 1024 x 1000.
  x = builder.pool("pool", x, side, 1, 0, true);
  ConvolutionShape classifier;
  classifier.inputCount = channels, classifier.outputCount = kClasses;
  x = builder.convolution("classifier", x, classifier, seed += 2);
  net.multiplyAdds += static_cast<double>(channels) * kClasses;
  builder.markOutput(x);
  net.model = builder.finish();
  return net;
}

struct InterpreterDeleter {
  void operator()(Interpreter* i) const { Interpreter::destroy(i); }
};

// Seconds per run, overwritten by each one-thread call; zero means that none has finished yet.
double oneThreadSeconds = 0;

void BM_MobileNet(benchmark::State& state) {
  registerBackendsOnce();
  // Built on the first call and kept, since the library may call this function several times while
  // it settles the iteration count.
  static const Net net = mobileNet();
  std::unique_ptr<Interpreter, InterpreterDeleter> interpreter(
      Interpreter::createFromBuffer(net.model.data(), net.model.size()));
  ScheduleConfig config;
  config.threadCount = static_cast<int>(state.range(0));
  Session* session = interpreter != nullptr ? interpreter->createSession(config) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("the net does not load");
    return;
  }
  Tensor* input = interpreter->getSessionInput(session, "image");
  const auto values = seededValues(static_cast<size_t>(3) * kSide * kSide, 2);
  // Takes its shape from the session's input but holds plain channel-first floats, so 3 x 224 x
  // 224 values can be copied in flat; copyFromHostTensor then converts to the input's own layout.
  Tensor staging(input, Tensor::kChannelFirst, true);
  std::copy(values.begin(), values.end(), staging.host<float>());
  double seconds = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    input->copyFromHostTensor(&staging);
    // Sampled after the input copy, so that the difference covers the run alone.
    const uint64_t before = engineAllocations(session);
    const auto start = std::chrono::steady_clock::now();
    if (interpreter->runSession(session) != kNoError) {
      state.SkipWithError("the run failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocations += engineAllocations(session) - before;
  }
  const double perRun = seconds / static_cast<double>(state.iterations());
  if (state.range(0) == 1) oneThreadSeconds = perRun;
  state.counters["MACs"] = net.multiplyAdds;
  state.counters["GMACs/s"] = net.multiplyAdds / perRun * 1e-9;
  state.counters["allocations_per_run"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  if (state.range(0) > 1 && oneThreadSeconds > 0) {
    state.counters["speedup"] = oneThreadSeconds / perRun;
  }
}
// One large layer through a real session: a 3 x 3 convolution of 128 channels in and out over
// 56 x 56 pixels, on 1 and 8 threads; the 8-thread run gives its speed-up over the 1-thread run.
double largeLayerOneThreadSeconds = 0;

void BM_LargeConvolution(benchmark::State& state) {
  registerBackendsOnce();
  constexpr int kLayerSide = 56, kLayerChannels = 128;
  // The lambda builds the model once, and static storage keeps its bytes alive longer than any
  // interpreter made from them.
  static const std::vector<uint8_t> model = [] {
    ModelBuilder builder;
    const int x =
        builder.input("x", {1, kLayerChannels, kLayerSide, kLayerSide}, DataFormat_NC4HW4);
    ConvolutionShape layer;
    layer.inputCount = layer.outputCount = kLayerChannels;
    layer.kernelX = layer.kernelY = 3, layer.padX = layer.padY = 1;
    builder.markOutput(builder.convolution("layer", x, layer, 3));
    return builder.finish();
  }();
  std::unique_ptr<Interpreter, InterpreterDeleter> interpreter(
      Interpreter::createFromBuffer(model.data(), model.size()));
  ScheduleConfig config;
  config.threadCount = static_cast<int>(state.range(0));
  Session* session = interpreter != nullptr ? interpreter->createSession(config) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("the layer does not load");
    return;
  }
  Tensor* input = interpreter->getSessionInput(session, "x");
  Tensor staging(input, Tensor::kChannelFirst, true);
  const auto values =
      seededValues(static_cast<size_t>(kLayerChannels) * kLayerSide * kLayerSide, 4);
  std::copy(values.begin(), values.end(), staging.host<float>());
  // The input is written once here and reused by every run, whereas the whole-net benchmark writes
  // it again before each.
  input->copyFromHostTensor(&staging);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (interpreter->runSession(session) != kNoError) {
      state.SkipWithError("the run failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perRun = seconds / static_cast<double>(state.iterations());
  if (state.range(0) == 1) largeLayerOneThreadSeconds = perRun;
  // One 3 x 3 kernel per pair of channels at each pixel: 56 x 56 x 128 x 128 x 9 = 462,422,016.
  const double multiplyAdds = double{kLayerSide} * kLayerSide * kLayerChannels * kLayerChannels * 9;
  state.counters["GMACs/s"] = multiplyAdds / perRun * 1e-9;
  if (state.range(0) > 1 && largeLayerOneThreadSeconds > 0) {
    state.counters["speedup"] = largeLayerOneThreadSeconds / perRun;
  }
}
// Keep 1 ahead of 8, as the speed-up needs the earlier result. Real time is used because the
// default, the main thread's CPU time, would miss work done on other threads.
BENCHMARK(BM_LargeConvolution)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_MobileNet)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace Tavro::test
