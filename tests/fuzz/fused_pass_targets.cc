// Tavro's passes that rewrite a loaded net by its shapes: a 1x1 product moved before the
// upsampling Interp that only it reads, a depthwise convolution computed band by band within the
// 1x1 product that reads it, the 1x1 expansion before that as well (the whole block of an inverted
// residual), and a 1x1 expansion computed band by band within the depthwise step (or, on a small
// plane, in whole channel groups). A model's shapes are outside input, so here the fuzzer's bytes
// choose them: small valid nets of those shapes, each run on one and four threads (and on a third
// count the bytes choose) and checked against the same net with every step kept apart, as the
// caller keeping the middle tensors keeps them. A band pass keeps every value's bits; a moved
// product stays within the rounding of the two steps' sums.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_session_limits.h"
#include "fuzz/fuzz_targets.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"

namespace nexo::test {
namespace {

using Tavro::test::ConvolutionShape;
using Tavro::test::ModelBuilder;

constexpr int kBinaryAdd = 0;

// Bytes read one after another; once they run out, each read gives its default, so that a cut
// input still makes a net.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int next(int otherwise) { return at_ < bytes_.size() ? bytes_[at_++] : otherwise; }
  // A value of [low, low + count) from the next byte.
  int pick(int low, int count, int otherwise) {
    return at_ < bytes_.size() ? low + bytes_[at_++] % count : otherwise;
  }
  // A value of [low, low + count) from the next two bytes.
  int pickWide(int low, int count, int otherwise) {
    if (at_ + 2 > bytes_.size()) {
      at_ = bytes_.size();
      return otherwise;
    }
    const int value = bytes_[at_] | bytes_[at_ + 1] << 8;
    at_ += 2;
    return low + value % count;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

enum class Shape { kBlock, kResample, kCount };

// How the depthwise step is padded: by padX and padY on both sides, as the input's extents take it
// at each stride (valid, same), or by four pads of its own.
enum class PadForm { kSymmetric, kValid, kSame, kExplicit, kCount };

// What a sum after the last 1x1 product adds: nothing, a second input of the product's shape or
// one broadcast along the axes whose bit is clear, the net's input (of a block), or a second input
// of fewer channels padded with zero channels.
enum class Addend { kNone, kSide, kInput, kPadded, kCount };

// The weights and biases of the products lie in [-range, range), kRange unless the bytes choose
// another (past the float range in sums of products of the largest), the inputs in [-1, 1).
constexpr float kRange = 0.5f;
constexpr float kRanges[] = {kRange, 4.0f, 1e19f, 1e30f};

struct Net {
  Shape shape = Shape::kBlock;
  int channels = 8, expanded = 24, outputs = 8;
  int height = 30, width = 30;
  bool expansion = true, projection = true;  // of a block
  int kernelX = 3, kernelY = 3, strideX = 1, strideY = 1;
  // Top, left, bottom and right; the last two only of explicit pads, which may be negative.
  int pads[4] = {1, 1, 1, 1};
  PadForm padMode = PadForm::kSymmetric;
  int dilateX = 1, dilateY = 1;
  uint8_t activations = 0;  // two bits a step: ReLU, ReLU6
  Addend addend = Addend::kNone;
  uint8_t broadcast = 7;  // of a side addend: bit 0 keeps its channels, 1 its rows, 2 its columns
  bool swapped = false;   // the addend is the sum's first input
  int after = 0;          // what follows the sum: nothing, a ReLU, a ReLU6
  // Of a resample: the Interp's mode (nearest, bilinear, cubic, nearest rounded), its corners and
  // pixel centres, its output plane and offsets.
  int mode = 2;
  bool alignCorners = false, halfPixel = false;
  int outHeight = 60, outWidth = 60;
  int coordinates = 0;
  float offsetX = 0.0f, offsetY = 0.0f;
  int extraThreads = 0;  // a third thread count, 0 for none
  // The input's plane the sessions are resized to after their runs, 0 x 0 for none: each plan
  // decides its passes again.
  int resizedHeight = 0, resizedWidth = 0;
  int batch = 1;  // the passes take a single image
  float range = kRange;
};

Net ReadNet(std::span<const uint8_t> input) {
  ByteReader r(input);
  Net n;
  n.shape = static_cast<Shape>(r.pick(0, static_cast<int>(Shape::kCount), 0));
  const int steps = r.next(3);
  n.expansion = (steps & 1) != 0;
  n.projection = (steps & 2) != 0 || !n.expansion;
  n.channels = r.pick(1, 48, n.channels);
  n.expanded = r.pick(1, 192, n.expanded);
  n.outputs = r.pick(1, 64, n.outputs);
  n.height = r.pickWide(1, 320, n.height);
  n.width = r.pickWide(1, 320, n.width);
  n.kernelX = r.pick(1, 7, n.kernelX);
  n.kernelY = r.pick(1, 7, n.kernelY);
  n.strideX = r.pick(1, 4, n.strideX);
  n.strideY = r.pick(1, 4, n.strideY);
  n.pads[1] = n.pads[3] = r.pick(0, 8, n.pads[1]);
  n.pads[0] = n.pads[2] = r.pick(0, 8, n.pads[0]);
  n.dilateX = r.pick(1, 4, n.dilateX);
  n.dilateY = r.pick(1, 4, n.dilateY);
  n.activations = static_cast<uint8_t>(r.next(0));
  const int sum = r.next(0);
  n.addend = static_cast<Addend>(sum % static_cast<int>(Addend::kCount));
  n.broadcast = static_cast<uint8_t>(sum >> 2 & 7);
  n.swapped = (sum & 32) != 0;
  n.after = (sum >> 6) % 3;
  n.mode = r.pick(1, 4, n.mode);
  const int corners = r.next(0);
  n.alignCorners = (corners & 1) != 0;
  n.halfPixel = (corners & 2) != 0;
  n.coordinates = corners >> 2 & 7;
  n.outHeight = r.pickWide(1, 320, n.outHeight);
  n.outWidth = r.pickWide(1, 320, n.outWidth);
  n.offsetX = static_cast<float>(static_cast<int8_t>(r.next(0))) / 16.0f;
  n.offsetY = static_cast<float>(static_cast<int8_t>(r.next(0))) / 16.0f;
  const int threads[] = {0, 2, 3, 6, 5};
  n.extraThreads = threads[r.pick(0, 5, 0)];
  if ((r.next(0) & 1) != 0) {
    n.resizedHeight = r.pickWide(1, 320, n.height);
    n.resizedWidth = r.pickWide(1, 320, n.width);
  }
  const int more = r.next(0);
  n.batch = 1 + more % 3;
  // A moved product is checked within a bound of its sums' magnitudes: the largest ranges are
  // for the band passes, which keep every value's bits.
  n.range = kRanges[(more >> 2) % (n.shape == Shape::kResample ? 2 : 4)];
  n.padMode = static_cast<PadForm>(r.pick(0, static_cast<int>(PadForm::kCount), 0));
  if (n.padMode == PadForm::kExplicit) {
    for (int& pad : n.pads) pad = r.pick(-2, 10, pad);
  }
  // Wide blocks, whose 1x1 weights pass the caches that a product on one thread plans its tiles
  // by: four times the expanded channels and twice the outputs.
  if ((r.next(0) & 1) != 0) {
    n.expanded *= 4;
    n.outputs *= 2;
  }
  return n;
}

// The activation of step `k` from its two bits.
void Activate(ConvolutionShape& shape, uint8_t activations, int k) {
  shape.relu = (activations >> (2 * k) & 1) != 0;
  shape.relu6 = (activations >> (2 * k + 1) & 1) != 0;
}

// An output side of a window of `kernel` taps dilated by `dilation` at `stride` over `size` padded
// by `before` and `after` (`after` too by `before` unless explicit), as the shape rule takes it;
// 0 or less where it has none.
int64_t WindowOutputs(int size, int kernel, int stride, int before, int after, int dilation,
                      PadForm form) {
  const int64_t span = int64_t{kernel - 1} * dilation + 1;
  switch (form) {
    case PadForm::kValid:
      return (int64_t{size} - span + stride) / stride;
    case PadForm::kSame:
      return (int64_t{size} + stride - 1) / stride;
    case PadForm::kExplicit: {
      const int64_t padded = int64_t{size} + before + after;
      return padded > span - 1 ? (padded - span) / stride + 1 : 0;
    }
    default:
      return (int64_t{size} + 2 * before - span) / stride + 1;
  }
}

// The depthwise step over `channels`, its window, strides, dilations, pads and activation from
// the bytes.
int Depthwise(ModelBuilder& b, const std::string& name, int input, const Net& n, int channels) {
  auto common = std::make_unique<Tavro::Convolution2DCommonT>();
  common->kernelX = n.kernelX;
  common->kernelY = n.kernelY;
  common->strideX = n.strideX;
  common->strideY = n.strideY;
  common->dilateX = n.dilateX;
  common->dilateY = n.dilateY;
  common->inputCount = common->outputCount = common->group = channels;
  common->relu = (n.activations >> 2 & 1) != 0;
  common->relu6 = (n.activations >> 3 & 1) != 0;
  switch (n.padMode) {
    case PadForm::kValid:
      common->padMode = 1;
      break;
    case PadForm::kSame:
      common->padMode = 2;
      break;
    case PadForm::kExplicit:
      common->pads = {n.pads[0], n.pads[1], n.pads[2], n.pads[3]};
      break;
    default:
      common->padX = n.pads[1];
      common->padY = n.pads[0];
      break;
  }
  Tavro::Convolution2DT param;
  param.weight = Tavro::test::seededValues(static_cast<size_t>(channels) * n.kernelX * n.kernelY,
                                           30, -n.range, n.range);
  param.bias = Tavro::test::seededValues(static_cast<size_t>(channels), 31, -n.range, n.range);
  param.common = std::move(common);
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  return b.op1(Tavro::OpType_ConvolutionDepthwise, name, {input}, std::move(value));
}

// Large enough to reach every pass (the band passes from planes of 784 and 8192 pixels, an
// expansion of 3 MB), small enough that a run under the sanitizers ends within the fuzzer's time.
constexpr int64_t kMostFloats = int64_t{1} << 21;
constexpr int64_t kMostProducts = int64_t{1} << 25;

struct Built {
  Bytes model;
  std::vector<std::string> middle;  // the tensors the net with every step apart keeps
  std::vector<std::vector<int>> inputs;
};

// The name of the step that writes a net's last tensor before the sum: "out" without one.
const char* LastName(const Net& n) { return n.addend == Addend::kNone ? "out" : "last"; }

// Appends the sum after `last` of an output of `c` channels over a plane of `h` x `w`, then what
// follows it; gives the net's output, "out".
int AddSum(ModelBuilder& b, const Net& n, int last, int in, int c, int h, int w, Built* built) {
  int addend = -1;
  switch (n.addend) {
    case Addend::kSide: {
      const std::vector<int> dims = {n.batch, n.broadcast & 1 ? c : 1, n.broadcast & 2 ? h : 1,
                                     n.broadcast & 4 ? w : 1};
      addend = b.input("side", dims, Tavro::DataFormat_NC4HW4);
      built->inputs.push_back(dims);
      break;
    }
    case Addend::kInput:
      addend = in;
      break;
    case Addend::kPadded: {
      // Whole channel blocks fewer where the output has more than one, padded with zero
      // channels to the output's.
      const int kept = std::max(1, (c - 1) / 4 * 4);
      const std::vector<int> dims = {n.batch, kept, h, w};
      const int side = b.input("side", dims, Tavro::DataFormat_NC4HW4);
      built->inputs.push_back(dims);
      const int pads = b.constantInt("pads", {8}, {0, 0, 0, c - kept, 0, 0, 0, 0});
      addend = b.op1(Tavro::OpType_Padding, "padded", {side, pads});
      break;
    }
    default:
      return last;
  }
  built->middle.push_back("last");
  const char* name = n.after == 0 ? "out" : "sum";
  int out = n.swapped ? b.binary(name, kBinaryAdd, addend, last)
                      : b.binary(name, kBinaryAdd, last, addend);
  if (n.after != 0) built->middle.push_back("sum");
  if (n.after == 1) out = b.relu("out", out);
  if (n.after == 2) out = b.relu6("out", out);
  return out;
}

// The net the bytes describe, or none past the sizes a run may take or without an output plane.
std::optional<Built> BuildNet(const Net& n) {
  ModelBuilder b;
  Built built;
  const int in = b.input("in", {n.batch, n.channels, n.height, n.width}, Tavro::DataFormat_NC4HW4);
  built.inputs.push_back({n.batch, n.channels, n.height, n.width});
  int64_t floats = int64_t{n.channels} * n.height * n.width;
  int64_t products = 0;
  int out = in;
  if (n.shape == Shape::kBlock) {
    const int expanded = n.expansion ? n.expanded : n.channels;
    int last = in;
    if (n.expansion) {
      ConvolutionShape expand;
      expand.inputCount = n.channels;
      expand.outputCount = expanded;
      expand.valueRange = n.range;
      Activate(expand, n.activations, 0);
      last = b.convolution("wide", last, expand, 20);
      built.middle.push_back("wide");
      floats = std::max(floats, int64_t{expanded} * n.height * n.width);
      products += int64_t{n.channels} * expanded * n.height * n.width;
    }
    const int64_t oh =
        WindowOutputs(n.height, n.kernelY, n.strideY, n.pads[0], n.pads[2], n.dilateY, n.padMode);
    const int64_t ow =
        WindowOutputs(n.width, n.kernelX, n.strideX, n.pads[1], n.pads[3], n.dilateX, n.padMode);
    if (oh <= 0 || ow <= 0) return std::nullopt;
    last = Depthwise(b, n.projection ? "filtered" : LastName(n), last, n, expanded);
    floats = std::max(floats, int64_t{expanded} * oh * ow);
    products += int64_t{expanded} * n.kernelX * n.kernelY * oh * ow;
    int c = expanded;
    if (n.projection) {
      built.middle.push_back("filtered");
      ConvolutionShape projection;
      projection.inputCount = expanded;
      projection.outputCount = n.outputs;
      projection.valueRange = n.range;
      Activate(projection, n.activations, 2);
      last = b.convolution(LastName(n), last, projection, 40);
      c = n.outputs;
      floats = std::max(floats, int64_t{n.outputs} * oh * ow);
      products += int64_t{expanded} * n.outputs * oh * ow;
    }
    if (n.addend == Addend::kInput && (c != n.channels || oh != n.height || ow != n.width)) {
      return std::nullopt;
    }
    out = AddSum(b, n, last, in, c, static_cast<int>(oh), static_cast<int>(ow), &built);
  } else {
    Tavro::InterpT param;
    param.outputHeight = n.outHeight;
    param.outputWidth = n.outWidth;
    param.resizeType = n.mode;
    param.alignCorners = n.alignCorners;
    param.halfPixelCenters = n.halfPixel;
    param.coordinateTransformationMode = static_cast<int8_t>(n.coordinates);
    param.widthOffset = n.offsetX;
    param.heightOffset = n.offsetY;
    Tavro::OpParameterUnion value;
    value.Set(std::move(param));
    const int upsampled = b.op1(Tavro::OpType_Interp, "upsampled", {in}, std::move(value));
    built.middle.push_back("upsampled");
    ConvolutionShape product;
    product.inputCount = n.channels;
    product.outputCount = n.outputs;
    product.valueRange = n.range;
    Activate(product, n.activations, 0);
    const int last = b.convolution(LastName(n), upsampled, product, 40);
    floats = std::max(floats, int64_t{std::max(n.channels, n.outputs)} * n.outHeight * n.outWidth);
    products += int64_t{n.channels} * n.outputs * n.outHeight * n.outWidth;
    if (n.addend == Addend::kInput) return std::nullopt;
    out = AddSum(b, n, last, in, n.outputs, n.outHeight, n.outWidth, &built);
  }
  if (floats * n.batch > kMostFloats || products * n.batch > kMostProducts) return std::nullopt;
  b.markOutput(out);
  built.model = b.finish();
  return built;
}

// Which passes a session took.
struct Passes {
  bool block = false, producer = false, moved = false;
  int pointwise = 0;  // 1x1 products run as such
};

Passes PassesOf(const Tavro::Session* session) {
  Passes p;
  for (const auto& pipeline : session->pipelines()) {
    for (const auto& execution : pipeline->executions()) {
      const auto* product =
          dynamic_cast<const Tavro::PointwiseConvolutionExecution*>(execution.get());
      if (product == nullptr) continue;
      ++p.pointwise;
      p.block = p.block || product->fusedBlock();
      p.producer = p.producer || product->fusedProducer();
    }
    const auto& commands = pipeline->commands().command;
    for (const Tavro::Command& step : commands) {
      if (step.op->type() != Tavro::OpType_Interp || step.inputs.empty()) continue;
      for (const Tavro::Command& other : commands) {
        if (other.op->type() == Tavro::OpType_Convolution && !other.outputs.empty() &&
            other.outputs[0] == step.inputs[0]) {
          p.moved = true;
        }
      }
    }
  }
  return p;
}

// Counts of the passes taken, printed at exit where NEXO_FUZZ_STATS is set.
struct PassCounts {
  long nets = 0, block = 0, producer = 0, expansion = 0, moved = 0;
  ~PassCounts() {
    if (std::getenv("NEXO_FUZZ_STATS") == nullptr) return;
    std::fprintf(stderr,
                 "tavro-fused: %ld nets, %ld blocks, %ld depthwise producers, %ld "
                 "expansions, %ld moved products\n",
                 nets, block, producer, expansion, moved);
  }
};
PassCounts g_counts;

struct Outcome {
  bool ran = false;
  std::vector<float> out;
  Passes passes;
};

// Runs the net twice on `threads`, keeping `keep` (the middle tensors, so that every step runs
// apart): the output in planar order, the same on both runs; then, with `resized`, resizes the
// session's inputs to its inputs' and does the same again into `after`. Not run where the engine
// refuses the net.
Outcome RunNet(const Built& built, int threads, const std::vector<std::string>& keep,
               const Built* resized = nullptr, Outcome* after = nullptr) {
  Outcome outcome;
  Tavro::registerBackendsOnce();
  const std::unique_ptr<Tavro::Interpreter, void (*)(Tavro::Interpreter*)> interpreter(
      Tavro::Interpreter::createFromBuffer(built.model.data(), built.model.size()),
      Tavro::Interpreter::destroy);
  if (!interpreter) return outcome;
  Tavro::ScheduleConfig config;
  config.threadCount = threads;
  config.limits = FuzzLimits();
  config.keepTensors = keep;
  Tavro::Session* session = interpreter->createSession(config);
  if (session == nullptr) return outcome;
  const char* names[] = {"in", "side"};
  // The inputs, filled again before each run: a run may reuse their memory once read.
  const auto fill = [&] {
    for (size_t k = 0; k < built.inputs.size() && k < 2; ++k) {
      Tavro::Tensor* in = interpreter->getSessionInput(session, names[k]);
      if (in == nullptr) return false;
      Tavro::Tensor staging(in, Tavro::Tensor::kChannelFirst, true);
      const auto values = Tavro::test::seededValues(
          static_cast<size_t>(Tavro::TensorUtils::elementCount(in)), 7 + static_cast<uint32_t>(k));
      std::copy(values.begin(), values.end(), staging.host<float>());
      if (!in->copyFromHostTensor(&staging)) return false;
    }
    return true;
  };
  const auto runTwice = [&](Outcome& o) {
    for (int run = 0; run < 2; ++run) {
      if (!fill() || interpreter->runSession(session) != Tavro::kNoError) return;
      const Tavro::Tensor* out = interpreter->getSessionOutput(session, "out");
      if (out == nullptr) return;
      Tavro::Tensor host(out, Tavro::Tensor::kChannelFirst, true);
      if (!out->copyToHostTensor(&host)) return;
      const float* data = host.host<float>();
      std::vector<float> values(data, data + Tavro::TensorUtils::elementCount(&host));
      if (run == 0) {
        o.out = std::move(values);
        continue;
      }
      if (values.size() != o.out.size() ||
          std::memcmp(values.data(), o.out.data(), values.size() * sizeof(float)) != 0) {
        std::fprintf(stderr, "tavro-fused: a second run on %d threads differs from the first\n",
                     threads);
        std::abort();
      }
      o.ran = true;
    }
    o.passes = PassesOf(session);
  };
  runTwice(outcome);
  if (outcome.ran && resized != nullptr && resized->inputs.size() == built.inputs.size()) {
    for (size_t k = 0; k < resized->inputs.size() && k < 2; ++k) {
      Tavro::Tensor* in = interpreter->getSessionInput(session, names[k]);
      if (in != nullptr) interpreter->resizeTensor(in, resized->inputs[k]);
    }
    interpreter->resizeSession(session);
    runTwice(*after);
  }
  interpreter->releaseSession(session);
  return outcome;
}

// The bound on |moved - apart| for each output of a resample, as the session tests take it: each
// side sums the product's channels + 1 terms and an Interp's mix of at most four with weights in
// [0, 1] that sum to one (and the addend); each sum of n terms lies within n x 2^-24 of the sum of
// its terms' magnitudes.
float ResampleBound(const Net& n) {
  const bool sum = n.addend != Addend::kNone;
  const float terms = static_cast<float>(n.channels + 1 + 4 + (sum ? 1 : 0));
  const float magnitude = static_cast<float>(n.channels + 1) * n.range + (sum ? 1.0f : 0.0f);
  return 2.0f * terms * std::ldexp(1.0f, -24) * magnitude;
}

[[noreturn]] void Differs(const Net& n, int threads, const char* what) {
  std::fprintf(
      stderr,
      "tavro-fused: %s on %d threads (shape %d, %d to %d to %d channels, %d x %d, "
      "window %d x %d, strides %d %d, pads %d %d %d %d (form %d), dilations %d %d, steps %d %d, "
      "activations %d, addend %d/%d, after %d, Interp %d to %d x %d, batch %d, range %g)\n",
      what, threads, static_cast<int>(n.shape), n.channels, n.expanded, n.outputs, n.height,
      n.width, n.kernelX, n.kernelY, n.strideX, n.strideY, n.pads[0], n.pads[1], n.pads[2],
      n.pads[3], static_cast<int>(n.padMode), n.dilateX, n.dilateY, n.expansion, n.projection,
      n.activations, static_cast<int>(n.addend), n.broadcast, n.after, n.mode, n.outHeight,
      n.outWidth, n.batch, static_cast<double>(n.range));
  std::abort();
}

// Checks a run of the net with its passes against the run with its steps apart: the same bits,
// or for a moved product within `bound` of them and with the bits of the other thread counts'
// run in `first`.
void Check(const Net& n, int threads, const Outcome& got, const Outcome& apart, float bound,
           std::vector<float>& first) {
  // A pass may refuse a net's shapes, never fail a net that runs apart.
  if (!got.ran) Differs(n, threads, "the net runs apart but not with its passes");
  if (got.out.size() != apart.out.size()) Differs(n, threads, "the output's size differs");
  g_counts.block += got.passes.block;
  g_counts.producer += got.passes.producer;
  // A block's expansion is none of the executions, nor is one that a depthwise step took.
  g_counts.expansion += got.passes.pointwise + (got.passes.block ? 1 : 0) < apart.passes.pointwise;
  g_counts.moved += got.passes.moved;
  if (bound == 0.0f) {
    // The same bits, a value that is not a number aside, whose bits a sum does not keep.
    for (size_t k = 0; k < got.out.size(); ++k) {
      if (std::isnan(got.out[k]) && std::isnan(apart.out[k])) continue;
      if (std::memcmp(&got.out[k], &apart.out[k], sizeof(float)) != 0) {
        Differs(n, threads, "the output's bits differ from the steps apart");
      }
    }
    return;
  }
  for (size_t k = 0; k < got.out.size(); ++k) {
    if (!(std::fabs(got.out[k] - apart.out[k]) <= bound)) {
      Differs(n, threads, "the output differs from the steps apart past their rounding");
    }
  }
  // The same bits on every thread count.
  if (first.empty()) {
    first = got.out;
  } else if (std::memcmp(got.out.data(), first.data(), got.out.size() * sizeof(float)) != 0) {
    Differs(n, threads, "the output's bits differ from one thread's");
  }
}

void RunFusedPasses(std::span<const uint8_t> input) {
  const Net n = ReadNet(input);
  const std::optional<Built> built = BuildNet(n);
  if (!built) return;
  // The same net over the plane the sessions are resized to, for its inputs' extents. The steps
  // apart are resized alike: a plan takes the executions of the plan before it where it can.
  Net m = n;
  m.height = n.resizedHeight;
  m.width = n.resizedWidth;
  std::optional<Built> second;
  if (n.resizedHeight > 0) second = BuildNet(m);
  const Built* resized = second ? &*second : nullptr;
  Outcome secondApart;
  const Outcome apart = RunNet(*built, 1, built->middle, resized, &secondApart);
  if (!apart.ran) return;
  for (const Passes& p : {apart.passes, secondApart.passes}) {
    if (p.block || p.producer || p.moved) {
      Differs(n, 1, "a pass took steps whose middle tensors the caller reads");
    }
  }
  ++g_counts.nets;
  const bool resizes = secondApart.ran;
  const float bound = n.shape == Shape::kResample ? ResampleBound(n) : 0.0f;
  std::vector<float> first, secondFirst;
  for (const int threads : {1, 4, n.extraThreads}) {
    if (threads == 0) continue;
    Outcome after;
    const Outcome got = RunNet(*built, threads, {}, resizes ? resized : nullptr, &after);
    Check(n, threads, got, apart, bound, first);
    if (resizes) Check(m, threads, after, secondApart, bound, secondFirst);
  }
}

// The bytes of a net, in ReadNet's order.
struct Seed {
  Shape shape;
  int steps;  // bit 0 an expansion, bit 1 a projection
  int channels, expanded, outputs, height, width;
  int kernelX, kernelY, strideX, strideY, padX, padY, dilateX, dilateY;
  int activations, sum;
  int mode = 2, corners = 0, outHeight = 0, outWidth = 0;
  int threads = 0;
  int resizedHeight = 0, resizedWidth = 0;
  bool wide = false;
};

Bytes SeedBytes(const Seed& s) {
  const auto wide = [](Bytes& bytes, int value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xff));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  };
  Bytes bytes = {static_cast<uint8_t>(s.shape), static_cast<uint8_t>(s.steps),
                 static_cast<uint8_t>(s.channels - 1), static_cast<uint8_t>(s.expanded - 1),
                 static_cast<uint8_t>(s.outputs - 1)};
  wide(bytes, s.height - 1);
  wide(bytes, s.width - 1);
  for (const int value :
       {s.kernelX - 1, s.kernelY - 1, s.strideX - 1, s.strideY - 1, s.padX, s.padY, s.dilateX - 1,
        s.dilateY - 1, s.activations, s.sum, s.mode - 1, s.corners}) {
    bytes.push_back(static_cast<uint8_t>(value));
  }
  wide(bytes, std::max(0, s.outHeight - 1));
  wide(bytes, std::max(0, s.outWidth - 1));
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.push_back(static_cast<uint8_t>(s.threads));
  if (s.resizedHeight > 0) {
    bytes.push_back(1);
    wide(bytes, s.resizedHeight - 1);
    wide(bytes, s.resizedWidth - 1);
  }
  if (s.wide) {
    if (s.resizedHeight == 0) bytes.push_back(0);
    // One image of the first range, symmetric pads, then the wide bit.
    for (const int value : {0, 0, 1}) bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// A sum of the net's input (addend 2, of the product's channels and plane), then a ReLU (64).
constexpr int kInputSum = 2, kSideSum = 1 | 7 << 2, kPaddedSum = 3 | 7 << 2, kReluAfter = 64;
// ReLU6 on the expansion and the depthwise step (bits 1 and 3).
constexpr int kRelu6Twice = 2 | 8;

std::vector<Bytes> FusedPassSeeds() {
  const Shape block = Shape::kBlock, resample = Shape::kResample;
  const Seed seeds[] = {
      // Whole blocks of output planes from 784 pixels: 3x3 at stride 1 and 2, 5x5, a sum of the
      // input and a ReLU after it, a padded addend, a broadcast one.
      {block, 3, 16, 64, 16, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1, kRelu6Twice, kInputSum | kReluAfter,
       2,     0, 0,  0,  0,  12, 12},
      {block, 3, 13, 38, 7, 57, 43, 3, 3, 2, 2, 1, 1, 1, 1, kRelu6Twice, 0},
      {block, 3, 24, 60, 40,          29,         29, 5, 5, 1, 1,
       2,     2, 1,  1,  kRelu6Twice, kPaddedSum, 2,  0, 0, 0, 2},
      {block, 3, 9, 30, 9, 4, 300, 3, 3, 1, 1, 1, 1, 1, 1, kRelu6Twice, 1 | 5 << 2},
      // A depthwise step and its projection on a plane of 8192 pixels and more, 7x5 dilated.
      {block, 2, 20, 20, 12, 96, 96, 3, 3, 1, 1, 1, 1, 1, 1, 8, kSideSum, 2, 0, 0, 0, 3, 60, 60},
      {block, 2, 28, 28, 16, 90, 100, 7, 5, 1, 1, 3, 4, 1, 2, 0, 0},
      // An expansion of 3 MB that the depthwise step computes band by band.
      {block, 1, 4, 12, 1, 256, 256, 3, 3, 2, 2, 1, 1, 1, 1, kRelu6Twice, 0},
      // Deep expansions of small planes that the depthwise step computes in whole channel groups,
      // with its projection and with none, 3x3, 5x5 and 7x5 dilated, a second net resized past
      // them.
      {block, 3, 36, 120, 12, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, kRelu6Twice, 0, 2, 0, 0, 0, 1},
      {block, 3, 40, 150, 40,          14,        14, 5, 5, 1, 1,
       2,     2, 1,  1,   kRelu6Twice, kInputSum, 2,  0, 0, 0, 2},
      {block, 1, 48, 190, 1, 7, 7, 7, 5, 1, 1, 3, 4, 1, 2, kRelu6Twice, 0, 2, 0, 0, 0, 2, 16, 16},
      // Strided steps from 14 x 14 to 7 x 7 of deep expansions, 3x3 and five taps (whose lines,
      // shorter than 16, read split rows), a 3x3 one at stride 1 on 7 x 7, on two, three and five
      // threads beside one and four.
      {block, 3, 32, 192, 64, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, kRelu6Twice, 0, 2, 0, 0, 0, 1},
      {block, 3, 40, 176, 48, 14, 14, 5, 5, 2, 2, 2, 2, 1, 1, kRelu6Twice, 0, 2, 0, 0, 0, 4},
      {block, 1, 24, 144, 1, 14, 14, 5, 5, 2, 2, 2, 2, 1, 1, 2, 0, 2, 0, 0, 0, 2, 28, 28},
      {block, 3, 48, 160, 48, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, kRelu6Twice, kInputSum, 2, 0, 0, 0, 4},
      // A wide block of 48 to 672 to 112 channels at 14 x 14, whose projection on one thread takes
      // its panels two at a time beside weights larger than the caches.
      {block, 3, 48,          168, 56, 14, 14, 3, 3, 1, 1, 1,   1,
       1,     1, kRelu6Twice, 0,   2,  0,  0,  0, 0, 0, 0, true},
      // 1x1 products after upsampling Interps: bilinear by 2, nearest by uneven factors, a sum. The
      // first nets of each kind are resized to planes on which some passes refuse them.
      {resample, 0, 24, 1, 8, 7, 7, 1, 1, 1, 1, 0, 0, 1, 1, 2, 0, 2, 0, 14, 14, 0, 9, 9},
      {resample, 0, 19, 1, 6, 4, 3, 1, 1, 1, 1, 0, 0, 1, 1, 1, kSideSum, 1, 0, 12, 9, 2},
      {resample, 0, 40, 1, 36, 9, 9, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 2, 1, 17, 17},
  };
  std::vector<Bytes> bytes;
  for (const Seed& s : seeds) bytes.push_back(SeedBytes(s));
  return bytes;
}

}  // namespace

std::vector<FuzzTarget> FusedPassFuzzTargets() {
  return {{"tavro-fused", RunFusedPasses, FusedPassSeeds}};
}

}  // namespace nexo::test
