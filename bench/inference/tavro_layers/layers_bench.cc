// Three nets of the shapes the effects run, with seeded weights, through real sessions:
//   stack3x3   four 3x3 convolutions 64 to 64 at 56 x 56 with ReLU (C4 input)
//   mobilenet  a MobileNetV2-like net at 224 x 224: stem, 8 inverted residuals, pool, FC 1000,
//              with a planar (NCHW) input as the stand-in models declare
//   segment    an encoder-decoder at 256 x 256 with hard-swish, depthwise blocks, upsampling and
//              skip concatenations, planar input and output
// Usage: tavro_layers_bench NET THREADS [RUNS [low]] prints the median and the best run in ms and
//        the bytes the session's memory planners hold;
//        tavro_layers_bench --benchmark_out=FILE, as `make bench` runs every program, times each
//        net on 1 and 4 threads and measures the error below, and writes the figures as JSON;
//        "low" asks for the low-memory mode (no Winograd convolutions).
//        tavro_layers_bench error [low] prints the 3x3 stack's largest error relative to the
//        largest output of a double-precision direct convolution; "low" asks for the low-memory
//        mode.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_results.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/session_memory.h"

namespace Tavro::test {
namespace {

// Builds three seeded networks in memory, runs them through real interpreter sessions, and reports
// their speed, planned memory and numerical error. A builder returns the serialized model with its
// input dimensions; load turns it into a session, fillInput writes seeded values, and measure
// times the runs. The accuracy path runs the 3x3 stack once and compares it with directStack,
// which regenerates the same weights and image from the same seeds, so the seeds on both sides
// must change together. main either runs one of these from its positional arguments or hands over
// to benchmarkRun, which covers them all and writes a results file.
struct Net {
  std::vector<uint8_t> model;
  std::vector<int> inputDims;
};

// Shared by the model and by directStack, which relies on every layer having equal input and
// output channels and an unchanged side.
constexpr int kStackSide = 56, kStackChannels = 64, kStackLayers = 4;

Net stack3x3() {
  ModelBuilder b;
  int x = b.input("image", {1, kStackChannels, kStackSide, kStackSide}, DataFormat_NC4HW4);
  for (int i = 0; i < kStackLayers; ++i) {
    ConvolutionShape s;
    s.inputCount = s.outputCount = kStackChannels;
    s.kernelX = s.kernelY = 3, s.padX = s.padY = 1, s.relu = true;
    // Seeds go up by two because a layer uses a pair: directStack draws the weights from 100 + 2i
    // and the bias from the next one, so layer 3 has 106 and 107.
    x = b.convolution("c" + std::to_string(i), x, s, 100 + 2 * i);
  }
  b.markOutput(x);
  return {b.finish(), {1, kStackChannels, kStackSide, kStackSide}};
}

// Sets only the channel counts and the activation; kernel, stride and padding stay at
// ConvolutionShape's defaults.
int pointwise(ModelBuilder& b, const std::string& name, int x, int in, int out, bool relu6,
              uint32_t seed) {
  ConvolutionShape s;
  s.inputCount = in, s.outputCount = out, s.relu6 = relu6;
  return b.convolution(name, x, s, seed);
}

int depthwise(ModelBuilder& b, const std::string& name, int x, int channels, int stride, bool relu6,
              uint32_t seed) {
  ConvolutionShape s;
  s.inputCount = channels, s.depthwise = true, s.kernelX = s.kernelY = 3;
  // With a 3x3 kernel, padding 1 keeps the side at stride 1 and halves an even side at stride 2:
  // 28 gives (28 + 2 - 3) / 2 + 1 = 14, rounding the division down.
  s.padX = s.padY = 1, s.strideX = s.strideY = stride, s.relu6 = relu6;
  return b.convolution(name, x, s, seed);
}

Net mobileNet() {
  struct Block {
    int expand, outputs, stride;
  };
  // Expansion factor, output channels and stride of each block. The stem brings 224 down to 112,
  // and the three blocks of stride 2 take it on to 56, 28 and 14.
  constexpr Block kBlocks[] = {{1, 16, 1}, {6, 24, 2}, {6, 24, 1}, {6, 32, 2},
                               {6, 32, 1}, {6, 64, 2}, {6, 64, 1}, {6, 96, 1}};
  ModelBuilder b;
  int x = b.input("image", {1, 3, 224, 224}, DataFormat_NCHW);
  ConvolutionShape stem;
  stem.inputCount = 3, stem.outputCount = 32, stem.kernelX = stem.kernelY = 3;
  stem.strideX = stem.strideY = 2, stem.padX = stem.padY = 1, stem.relu6 = true;
  x = b.convolution("stem", x, stem, 1);
  int channels = 32;
  uint32_t seed = 10;
  for (int i = 0; i < 8; ++i) {
    const Block& k = kBlocks[i];
    const std::string n = "b" + std::to_string(i);
    // The width inside the block: block 1 receives 16 channels and expands them to 96. Block 0 has
    // factor 1, so it goes straight to its depthwise layer with the stem's 32.
    const int hidden = channels * k.expand;
    int y = x;
    if (k.expand != 1) y = pointwise(b, n + "e", y, channels, hidden, true, seed += 2);
    y = depthwise(b, n + "d", y, hidden, k.stride, true, seed += 2);
    y = pointwise(b, n + "p", y, hidden, k.outputs, false, seed += 2);
    // A shortcut needs equal shapes on both sides. Blocks 2, 4 and 6 qualify; blocks 0 and 7 keep
    // the side but change the channels (32 to 16, 64 to 96), so they get none.
    if (k.stride == 1 && k.outputs == channels) y = b.binary(n + "add", BinaryOperation_add, x, y);
    x = y;
    channels = k.outputs;
  }
  x = pointwise(b, "head", x, channels, 320, true, seed += 2);
  x = b.pool("pool", x, 28, 1, 0, true);
  x = pointwise(b, "fc", x, 320, 1000, false, seed += 2);
  b.markOutput(x);
  return {b.finish(), {1, 3, 224, 224}};
}

OpParameterUnion resizeBy2() {
  InterpT resize;
  resize.heightScale = resize.widthScale = 2.0f;
  resize.resizeType = 2;                    // bilinear
  resize.coordinateTransformationMode = 2;  // half-pixel centres
  OpParameterUnion value;
  value.Set(std::move(resize));
  return value;
}

Net segment() {
  ModelBuilder b;
  uint32_t seed = 300;
  int x = b.input("image", {1, 3, 256, 256}, DataFormat_NCHW);
  ConvolutionShape stem;
  stem.inputCount = 3, stem.outputCount = 16, stem.kernelX = stem.kernelY = 3;
  stem.strideX = stem.strideY = 2, stem.padX = stem.padY = 1;
  x = b.unary("stem_hs", UnaryOperation_hardSwish, b.convolution("stem", x, stem, seed += 2));
  // Encoder: inverted residuals with hard-swish, 128 -> 64 -> 32 -> 16.
  struct Block {
    int expand, outputs, stride;
  };
  constexpr Block kBlocks[] = {{4, 24, 2}, {3, 24, 1}, {4, 40, 2},
                               {3, 40, 1}, {4, 64, 2}, {3, 64, 1}};
  int channels = 16;
  // The stem's output, 16 channels at 128 x 128, is the first skip and the last one the decoder
  // takes.
  std::vector<int> skips = {x};
  for (int i = 0; i < 6; ++i) {
    const Block& k = kBlocks[i];
    const std::string n = "e" + std::to_string(i);
    const int hidden = channels * k.expand;
    int y = b.unary(n + "hs1", UnaryOperation_hardSwish,
                    pointwise(b, n + "x", x, channels, hidden, false, seed += 2));
    y = b.unary(n + "hs2", UnaryOperation_hardSwish,
                depthwise(b, n + "d", y, hidden, k.stride, false, seed += 2));
    y = pointwise(b, n + "p", y, hidden, k.outputs, false, seed += 2);
    // Only the stride is tested here, which holds because each stride-1 row of the table repeats
    // the outputs of the row before it. A stride-1 row that changed the channel count would add
    // tensors of different shapes.
    if (k.stride == 1) y = b.binary(n + "add", BinaryOperation_add, x, y);
    x = y;
    channels = k.outputs;
    // Keeps the outputs of blocks 1 (24 channels at 64 x 64) and 3 (40 at 32 x 32). Block 5 is
    // left out by i < 4, as its output is what the decoder starts from.
    if (k.stride == 1 && i < 4) skips.push_back(x);
  }
  // Decoder: upsample, concatenate the skip, mix.
  const int skipChannels[] = {40, 24, 16};
  for (int i = 0; i < 3; ++i) {
    const std::string n = "d" + std::to_string(i);
    x = b.op1(OpType_Interp, n + "up", {x}, resizeBy2());
    // Skips are taken from the back, deepest first, so that the sides agree after doubling: 16
    // becomes 32 and meets the 40-channel skip, then 64 meets 24 channels and 128 meets 16.
    x = b.concat(n + "cat", {x, skips[skips.size() - 1 - i]}, 1);
    // Channels after the concatenation: 64 + 40 = 104, then 40 + 24 = 64, then 24 + 16 = 40.
    // skipChannels must list the skips' real widths in the order they are taken.
    const int in = channels + skipChannels[i];
    channels = std::max(16, skipChannels[i]);
    x = b.unary(n + "hs", UnaryOperation_hardSwish,
                pointwise(b, n + "mix", x, in, channels, false, seed += 2));
    x = b.unary(n + "hs2", UnaryOperation_hardSwish,
                depthwise(b, n + "dw", x, channels, 1, false, seed += 2));
  }
  // The mask has one channel at 128 x 128, half the input's side, since the decoder doubles three
  // times after four halvings.
  x = pointwise(b, "mask", x, channels, 1, false, seed += 2);
  x = b.unary("sigmoid", UnaryOperation_sigmoid, x);
  b.markOutput(x);
  return {b.finish(), {1, 3, 256, 256}};
}

// Interpreters are released through Interpreter::destroy, so the unique_ptr needs this in place of
// its default delete.
struct InterpreterDeleter {
  void operator()(Interpreter* i) const { Interpreter::destroy(i); }
};

// The session is a plain pointer obtained from the interpreter, so it is used only while the
// interpreter is held here. It stays null when either of the two could not be created, and callers
// test it before anything else.
struct Loaded {
  std::unique_ptr<Interpreter, InterpreterDeleter> interpreter;
  Session* session = nullptr;
};

Loaded load(const Net& net, int threads, int memoryMode) {
  registerBackendsOnce();
  Loaded l;
  l.interpreter.reset(Interpreter::createFromBuffer(net.model.data(), net.model.size()));
  ScheduleConfig config;
  config.threadCount = threads;
  BackendConfig backendConfig;
  backendConfig.memoryMode = memoryMode;
  // This is the address of a local, so it has to outlive the createSession call below and is good
  // for no longer than this function.
  config.backendConfig = &backendConfig;
  if (l.interpreter) l.session = l.interpreter->createSession(config);
  return l;
}

void fillInput(Loaded& l, const Net& net, uint32_t seed) {
  Tensor* input = l.interpreter->getSessionInput(l.session, "image");
  size_t count = 1;
  for (int d : net.inputDims) count *= d;
  const auto values = seededValues(count, seed);
  // The staging tensor is planar, so the values are laid down as [channel][y][x] whatever layout
  // the model's input declares, and the copy below converts them. directStack reads its image in
  // that same planar order.
  Tensor staging(input, Tensor::kChannelFirst, true);
  std::copy(values.begin(), values.end(), staging.host<float>());
  input->copyFromHostTensor(&staging);
}

std::vector<float> output(Loaded& l) {
  // No name is passed; each net marks exactly one output.
  Tensor* out = l.interpreter->getSessionOutput(l.session, nullptr);
  Tensor host(out, Tensor::kChannelFirst, true);
  out->copyToHostTensor(&host);
  return {host.host<float>(), host.host<float>() + host.elementSize()};
}

struct Timing {
  double medianMs = 0;
  double bestMs = 0;
  double outputSum = 0;
  size_t plannedBytes = 0;
};

// Nothing, after a message, when the net does not load or a run fails.
std::optional<Timing> measure(const Net& net, int threads, int runs, int memoryMode) {
  Loaded l = load(net, threads, memoryMode);
  if (l.session == nullptr) {
    std::fprintf(stderr, "the net does not load\n");
    return std::nullopt;
  }
  std::vector<double> ms;
  // The first three runs are warm-up and are left out of the figures. The input is refilled before
  // the clock starts, so its copy and layout conversion are not timed.
  for (int i = 0; i < runs + 3; ++i) {
    fillInput(l, net, 2);
    const auto start = std::chrono::steady_clock::now();
    if (l.interpreter->runSession(l.session) != kNoError) {
      std::fprintf(stderr, "the run failed\n");
      return std::nullopt;
    }
    const double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 3) ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  // Needs at least one kept run, which main ensures by its lower bound on RUNS. With an even count
  // the median is the upper of the middle two: of 30 sorted times, the one at index 15.
  Timing timing{.medianMs = ms[ms.size() / 2], .bestMs = ms[0]};
  // Read once after the loop, so the sum describes the last run and its cost stays out of the
  // timings.
  for (float v : output(l)) timing.outputSum += v;
  for (size_t bytes : plannedBytes(l.session)) timing.plannedBytes += bytes;
  return timing;
}

void print(const Timing& t, int runs) {
  std::printf("median %.2f ms  best %.2f ms  (%d runs, output sum %.9g, %.1f MB planned)\n",
              t.medianMs, t.bestMs, runs, t.outputSum, static_cast<double>(t.plannedBytes) / 1e6);
}

int time(const Net& net, int threads, int runs, int memoryMode) {
  const std::optional<Timing> timing = measure(net, threads, runs, memoryMode);
  if (!timing) return 1;
  print(*timing, runs);
  return 0;
}

// The 3x3 stack in double precision, planar [channel][y][x].
std::vector<double> directStack(const std::vector<float>& image) {
  std::vector<double> x(image.begin(), image.end());
  const int n = kStackSide;
  for (int layer = 0; layer < kStackLayers; ++layer) {
    // Same seeds as stack3x3 gives its layers. The weights are ordered [output][input][ky][kx], 9
    // to each channel pair: output 1, input 2, ky 1, kx 0 is at ((1 x 64 + 2) x 3 + 1) x 3 = 597.
    const auto w =
        seededValues(static_cast<size_t>(kStackChannels) * kStackChannels * 9, 100 + 2 * layer);
    const auto bias = seededValues(kStackChannels, 100 + 2 * layer + 1);
    std::vector<double> y(x.size());
    for (int o = 0; o < kStackChannels; ++o) {
      for (int py = 0; py < n; ++py) {
        for (int px = 0; px < n; ++px) {
          double s = bias[o];
          for (int c = 0; c < kStackChannels; ++c) {
            for (int ky = 0; ky < 3; ++ky) {
              const int sy = py + ky - 1;
              // Leaving out taps that fall outside the image amounts to zero padding of one pixel:
              // at py = 0 the kernel's first row would read row -1 and adds nothing.
              if (sy < 0 || sy >= n) continue;
              for (int kx = 0; kx < 3; ++kx) {
                const int sx = px + kx - 1;
                if (sx < 0 || sx >= n) continue;
                s += static_cast<double>(w[((o * kStackChannels + c) * 3 + ky) * 3 + kx]) *
                     x[(static_cast<size_t>(c) * n + sy) * n + sx];
              }
            }
          }
          // Clamping at zero is the ReLU that the model's layers carry.
          y[(static_cast<size_t>(o) * n + py) * n + px] = std::max(0.0, s);
        }
      }
    }
    // Each layer writes to a fresh y, because every output pixel reads neighbours in all channels
    // of x, which must stay unchanged until the layer is done.
    x = std::move(y);
  }
  return x;
}

struct Accuracy {
  double largestError = 0;  // Over the largest output.
  double rmsError = 0;      // Over the output's root mean square.
};

std::optional<Accuracy> accuracy(int memoryMode) {
  const Net net = stack3x3();
  Loaded l = load(net, 1, memoryMode);
  if (l.session == nullptr) return std::nullopt;
  fillInput(l, net, 2);
  if (l.interpreter->runSession(l.session) != kNoError) return std::nullopt;
  const std::vector<float> got = output(l);
  // Seed 2 has to match the fillInput call above, or the two sides would work on different images.
  const auto image = seededValues(static_cast<size_t>(kStackChannels) * kStackSide * kStackSide, 2);
  const std::vector<double> want = directStack(image);
  double largest = 0, worst = 0, sumSquares = 0, sumErr = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    largest = std::max(largest, std::fabs(want[i]));
    worst = std::max(worst, std::fabs(got[i] - want[i]));
    sumSquares += want[i] * want[i];
    sumErr += (got[i] - want[i]) * (got[i] - want[i]);
  }
  // The root mean squares share one element count, which cancels, so the square root of the ratio
  // of the two sums is enough.
  return Accuracy{worst / largest, std::sqrt(sumErr / sumSquares)};
}

void print(const Accuracy& a) {
  std::printf("largest |error| / largest |output| = %.3g, rms error / rms output = %.3g\n",
              a.largestError, a.rmsError);
}

int error(int memoryMode) {
  const std::optional<Accuracy> a = accuracy(memoryMode);
  if (!a) return 1;
  print(*a);
  return 0;
}

// What `make bench` asks of every program in bench/bin: each net on 1 and 4 threads and the 3x3
// stack's error in both memory modes, printed and written as JSON in Google Benchmark's shape.
int benchmarkRun(const char* outPath) {
  constexpr int kRuns = 30;
  // The same value main passes for "low".
  constexpr int kLowMemory = 2;
  nexo::bench::BenchmarkResults results;
  const struct {
    const char* name;
    Net (*make)();
  } nets[] = {{"stack3x3", stack3x3}, {"mobilenet", mobileNet}, {"segment", segment}};
  for (const auto& net : nets) {
    for (const int threads : {1, 4}) {
      const std::string name =
          "TavroLayers/" + std::string(net.name) + "/threads:" + std::to_string(threads);
      std::printf("%-32s ", name.c_str());
      // The net is built again for each thread count, but measure's clock covers only runSession,
      // so building and loading do not count.
      const std::optional<Timing> t = measure(net.make(), threads, kRuns, 0);
      // A failure here or in the accuracy loop returns before Write, so no results file is written
      // from a partial set.
      if (!t) return 1;
      print(*t, kRuns);
      results.Add(name, t->medianMs,
                  {{"best_ms", t->bestMs}, {"planned_bytes", static_cast<double>(t->plannedBytes)}},
                  kRuns);
    }
  }
  for (const int memoryMode : {0, kLowMemory}) {
    const std::string name =
        std::string("TavroLayers/stack3x3_error") + (memoryMode == kLowMemory ? "/low" : "");
    std::printf("%-32s ", name.c_str());
    const std::optional<Accuracy> a = accuracy(memoryMode);
    if (!a) return 1;
    print(*a);
    // An error entry has no duration, so its time is 0 and the figures travel as counters.
    results.Add(name, 0, {{"largest_error", a->largestError}, {"rms_error", a->rmsError}});
  }
  return results.Write(outPath) ? 0 : 1;
}

}  // namespace
}  // namespace Tavro::test

int main(int argc, char** argv) {
  using namespace Tavro::test;
  constexpr std::string_view kOut = "--benchmark_out=";
  const char* benchmarkOut = nullptr;
  bool otherOption = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kOut)) {
      // Points into argv itself, so the path is null-terminated and lasts as long as the program.
      benchmarkOut = argv[i] + kOut.size();
    } else if (argument != "--benchmark_out_format=json") {
      // Any other option leads to the usage message. Positional arguments are let through, and are
      // ignored when an output file is given.
      otherOption = otherOption || argument.starts_with("-");
    }
  }
  if (benchmarkOut != nullptr && !otherOption) return benchmarkRun(benchmarkOut);
  if (argc < 2 || otherOption || benchmarkOut != nullptr) {
    std::fprintf(stderr,
                 "usage: tavro_layers_bench stack3x3|mobilenet|segment THREADS [RUNS [low]]\n"
                 "       tavro_layers_bench error [low]\n"
                 "       tavro_layers_bench --benchmark_out=FILE [--benchmark_out_format=json]\n");
    // Status 2 means a wrong command line, while 1 means that a net failed to load or run, or that
    // the results were not written.
    return 2;
  }
  const std::string name = argv[1];
  // For the error command "low" is the second argument. For a net it is the fourth, so RUNS has to
  // be given before it.
  if (name == "error") return error(argc > 2 && std::strcmp(argv[2], "low") == 0 ? 2 : 0);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  // atoi gives 0 for text that is not a number, which the lower bound turns into one run.
  const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 30);
  const int memoryMode = argc > 4 && std::strcmp(argv[4], "low") == 0 ? 2 : 0;
  if (name == "stack3x3") return time(stack3x3(), threads, runs, memoryMode);
  if (name == "mobilenet") return time(mobileNet(), threads, runs, memoryMode);
  if (name == "segment") return time(segment(), threads, runs, memoryMode);
  std::fprintf(stderr, "unknown net %s\n", name.c_str());
  return 2;
}
