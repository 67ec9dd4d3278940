// Model and weight files come from downloads, so every byte of them is outside input.

#include <memory>

#include "fuzz/fuzz_targets.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tflite/tflite_converter.h"
#include "inference/tflite/tflite_file.h"
#include "support/files.h"
#include "tflite_writer.h"

namespace nexo::test {
namespace {

// What a fuzzed session may plan: far less than the engine allows by default, so that a run
// under the sanitizers, which make the scalar kernels tens of times slower, ends within the
// fuzzer's time limit. The engine's defaults have tests of their own.
Tavro::SessionLimits FuzzLimits() {
  Tavro::SessionLimits limits;
  limits.memoryBytes = size_t{256} << 20;
  limits.tensorBytes = size_t{64} << 20;
  limits.foldedOperations = uint64_t{1} << 26;
  limits.runOperations = uint64_t{1} << 27;
  return limits;
}

// Loads a Tavro model, schedules a session on the CPU, resizes it and runs it once, as the
// networks' runner does on loading one.
void LoadTavroModel(std::span<const uint8_t> input) {
  static const bool registered = Tavro::insertRuntimeCreator(
      Tavro::ForwardType_CPU, Tavro::registerCPURuntimeCreator(), false);
  (void)registered;
  const std::unique_ptr<Tavro::Interpreter, void (*)(Tavro::Interpreter*)> interpreter(
      Tavro::Interpreter::createFromBuffer(input.data(), input.size()),
      Tavro::Interpreter::destroy);
  if (!interpreter) return;
  Tavro::ScheduleConfig config;
  config.threadCount = 1;
  config.limits = FuzzLimits();
  Tavro::Session* session = interpreter->createSession(config);
  if (session == nullptr) return;
  interpreter->resizeSession(session);
  interpreter->runSession(session);
  interpreter->releaseSession(session);
}

// A 1x1 expansion of `inputs` to `expanded` channels over a `height` x `width` plane, then a
// depthwise convolution of the expansion: from 3 MB of expanded plane the depthwise step takes the
// expansion over and computes it band by band. A field left at its default is not written into
// the model, so each window field is set off its default in some seed, for the fuzzer to change.
struct Expansion {
  int inputs, expanded, height, width;
  int kernel, stride, pad, dilation;
};

Bytes ExpansionModel(const Expansion& e) {
  using Tavro::test::ConvolutionShape;
  Tavro::test::ModelBuilder net;
  const int in = net.input("in", {1, e.inputs, e.height, e.width}, Tavro::DataFormat_NC4HW4);
  ConvolutionShape expand;
  expand.inputCount = e.inputs;
  expand.outputCount = e.expanded;
  expand.relu6 = true;
  ConvolutionShape depthwise;
  depthwise.inputCount = e.expanded;
  depthwise.depthwise = true;
  depthwise.kernelX = depthwise.kernelY = e.kernel;
  depthwise.strideX = depthwise.strideY = e.stride;
  depthwise.padX = depthwise.padY = e.pad;
  depthwise.dilateX = depthwise.dilateY = e.dilation;
  depthwise.relu = true;
  net.markOutput(
      net.convolution("depthwise", net.convolution("expand", in, expand, 11), depthwise, 13));
  return net.finish();
}

std::vector<Bytes> TavroModelSeeds() {
  Tavro::test::ModelBuilder net;
  const int in = net.input("in", {1, 3, 8, 8});
  Tavro::test::ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 4;
  shape.kernelX = shape.kernelY = 3;
  shape.padX = shape.padY = 1;
  const int conv = net.convolution("conv", in, shape, 7);
  const int pooled = net.pool("pool", net.relu("relu", conv), 2, 2, 0, false);
  net.markOutput(net.softmax("softmax", net.reshape("flat", pooled, {1, 64}), 1));
  std::vector<Bytes> seeds{net.finish()};
  // Expansions of 3 MB and a little more: a square plane, a wide one whose channel blocks are cut
  // into groups, an odd count of blocks, and many channels over a small plane; then a small one,
  // whose depthwise step runs alone over a copy of its input widened with zeros.
  for (const Expansion& e :
       {Expansion{4, 12, 256, 256, 3, 2, 1, 1}, Expansion{3, 12, 94, 698, 5, 3, 2, 1},
        Expansion{2, 20, 205, 192, 3, 3, 2, 2}, Expansion{1, 1004, 28, 28, 3, 2, 0, 1},
        Expansion{5, 40, 7, 9, 7, 1, 4, 2}}) {
    seeds.push_back(ExpansionModel(e));
  }
  return seeds;
}

// Converts a TensorFlow Lite network both ways the build does; a model that comes out must pass
// the engine's checks (the converter says so) and load, schedule and resize as the tavro-model
// target's do. A conversion that succeeds without a model, or fails without a message, is a fault.
void ConvertTfliteNetwork(std::span<const uint8_t> input) {
  std::string errors[3];
  if (!nexo::tflite::readModel(input, &errors[0]) && errors[0].empty()) std::abort();
  const auto conversions = {nexo::tflite::convertNetwork(input, "fuzz", {-1.0f, 1.0f}, &errors[1]),
                            nexo::tflite::convertSegmentationNetwork(input, "fuzz", &errors[2])};
  for (int i = 1; const auto& conversion : conversions) {
    if (!conversion && errors[i].empty()) std::abort();
    if (conversion && conversion->model.empty()) std::abort();
    if (conversion) LoadTavroModel(conversion->model);
    ++i;
  }
}

// Small graphs of every operator the converter reads, written here rather than downloaded.
std::vector<Bytes> TfliteNetworkSeeds() {
  using nexo::tflite::BuiltinOp;
  using nexo::tflite::test::OptionField;
  using nexo::tflite::test::TfliteWriter;
  const auto ramp = [](size_t count, float scale) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = scale * (static_cast<float>(i % 7) - 3.0f);
    return values;
  };
  const OptionField same{0, 1, 0}, valid{0, 1, 1}, one_w{1, 4, 1}, one_h{2, 4, 1};
  std::vector<Bytes> seeds;
  {
    // The segmentation shape: convolutions from the input to one channel, then a logistic.
    TfliteWriter w;
    const int in = w.tensor({1, 8, 8, 3});
    const int c = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kConv2d,
         {in, w.halfConstant({4, 3, 3, 3}, ramp(108, 0.1f)), w.floatConstant({4}, ramp(4, 0.2f))},
         {c}, {same, one_w, one_h, {3, 1, 3}});
    const int d = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kDepthwiseConv2d,
         {c, w.floatConstant({1, 3, 3, 4}, ramp(36, 0.1f)), w.floatConstant({4}, ramp(4, 0.1f))},
         {d}, {same, {1, 4, 2}, {2, 4, 2}, {3, 4, 1}, {4, 1, 1}});
    const int h = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kHardSwish, {d}, {h});
    const int up = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kResizeBilinear, {h, w.intConstant({2}, {8, 8})}, {up}, {{3, 1, 1}});
    const int sum = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kAdd, {up, c}, {sum});
    const int logits = w.tensor({1, 8, 8, 1});
    std::vector<uint8_t> options(12, 0);
    options[4] = options[8] = 1;  // SAME, strides 1
    w.custom("Convolution2DTransposeBias",
             {sum, w.floatConstant({1, 2, 2, 4}, ramp(16, 0.1f)), w.floatConstant({1}, {0.1f})},
             {logits}, options);
    const int out = w.tensor({1, 8, 8, 1});
    w.op(BuiltinOp::kLogistic, {logits}, {out});
    seeds.push_back(w.finish({in}, {out}));
  }
  {
    // The public operators: several outputs, pads, pools, shapes and a sparse constant.
    TfliteWriter w;
    const int in = w.tensor({1, 6, 6, 3});
    const int c = w.tensor({1, 6, 6, 4});
    w.op(BuiltinOp::kConv2d, {in, w.floatConstant({4, 3, 3, 3}, ramp(108, 0.1f)), -1}, {c},
         {same, one_w, one_h});
    const int p = w.tensor({1, 6, 6, 4});
    w.op(BuiltinOp::kPrelu, {c, w.floatConstant({4}, {0.1f, 0.2f, 0.3f, 0.4f})}, {p});
    const int padded = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kPad, {p, w.intConstant({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0})}, {padded});
    const int pooled = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kMaxPool2d, {padded}, {pooled},
         {valid, {1, 4, 2}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}});
    const int r6 = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kRelu6, {pooled}, {r6});
    const int product = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kMul, {r6, w.floatConstant({1, 1, 1, 4}, ramp(4, 0.5f))}, {product});
    const int space = w.tensor({1, 8, 8, 1});
    w.op(BuiltinOp::kDepthToSpace, {product}, {space}, {{0, 4, 2}});
    const int rows = w.tensor({1, 64});
    w.op(BuiltinOp::kReshape, {space, w.intConstant({2}, {1, 64})}, {rows});
    const int mean = w.tensor({1, 4});
    w.op(BuiltinOp::kMean, {product, w.intConstant({2}, {1, 2})}, {mean});
    const int average = w.tensor({1, 1, 1, 4});
    w.op(BuiltinOp::kAveragePool2d, {product}, {average},
         {valid, {1, 4, 4}, {2, 4, 4}, {3, 4, 4}, {4, 4, 4}});
    const int flat = w.tensor({1, 4});
    w.op(BuiltinOp::kReshape, {average}, {flat});
    const int joined = w.tensor({1, 72});
    w.op(BuiltinOp::kConcatenation, {rows, mean, flat}, {joined}, {{0, 4, 1}});
    std::vector<float> sparse = ramp(5 * 72, 0.05f);
    for (size_t i = 0; i < sparse.size(); i += 3) sparse[i] = 0.0f;
    const int dense = w.tensor({1, 5});
    w.op(BuiltinOp::kFullyConnected,
         {joined, w.sparseConstant(5, 72, sparse), w.floatConstant({5}, ramp(5, 0.1f))}, {dense},
         {{0, 1, 1}});
    const int relu = w.tensor({1, 5});
    w.op(BuiltinOp::kRelu, {dense}, {relu});
    seeds.push_back(w.finish({in}, {relu, space}));
  }
  return seeds;
}

// Reads an aai weight file of as many weights as its bytes can hold before the digest.
void ReadAaiWeights(std::span<const uint8_t> input) {
  static const TempDir dir;
  const std::string path = dir.File("weights.bin");
  WriteBytes(path, input);
  const int32_t count =
      input.size() < AAI_MODEL_DIGEST_BYTES ? 0 : (input.size() - AAI_MODEL_DIGEST_BYTES) / 4;
  std::vector<float> weights(count);
  aai_read_model_file(weights.data(), count, path.c_str());
}

std::vector<Bytes> AaiWeightSeeds() {
  static const TempDir dir;
  const std::string path = dir.File("seed.bin");
  const float weights[] = {0.5f, -1.25f, 3.0f, 1e-3f};
  aai_write_model_file(weights, 4, path.c_str());
  return {ReadBytes(path)};
}

}  // namespace

std::vector<FuzzTarget> InferenceFuzzTargets() {
  return {
      {"tavro-model", LoadTavroModel, TavroModelSeeds},
      {"aai-weights", ReadAaiWeights, AaiWeightSeeds},
      {"tflite-network", ConvertTfliteNetwork, TfliteNetworkSeeds},
  };
}

}  // namespace nexo::test
