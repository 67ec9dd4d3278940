// Model and weight files come from downloads, so every byte of them is outside input.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>

#include "fuzz/fuzz_session_limits.h"
#include "fuzz/fuzz_targets.h"
#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/networks/hand_finder.h"
#include "inference/networks/network_digest.h"
#include "inference/networks/pose_finder.h"
#include "inference/networks/regions.h"
#include "inference/networks/ssd_decoding.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/pose/person_crop.h"
#include "inference/pose/pose_tracker.h"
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

// Loads a Tavro model, schedules a session on the CPU, resizes it and runs it once, as the
// networks' runner does on loading one. The input's length chooses one to three threads, so that
// the kernels that split their work between threads split it too.
void LoadTavroModel(std::span<const uint8_t> input) {
  static const bool registered = Tavro::insertRuntimeCreator(
      Tavro::ForwardType_CPU, Tavro::registerCPURuntimeCreator(), false);
  (void)registered;
  const std::unique_ptr<Tavro::Interpreter, void (*)(Tavro::Interpreter*)> interpreter(
      Tavro::Interpreter::createFromBuffer(input.data(), input.size()),
      Tavro::Interpreter::destroy);
  if (!interpreter) return;
  Tavro::ScheduleConfig config;
  config.threadCount = 1 + static_cast<int>(input.size() % 3);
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
  ConvolutionShape depthwise =
      ConvolutionShape::squareDepthwise(e.expanded, e.kernel, e.stride, e.pad, e.dilation);
  depthwise.relu = true;
  net.markOutput(
      net.convolution("depthwise", net.convolution("expand", in, expand, 11), depthwise, 13));
  return net.finish();
}

// A transposed convolution, whole or one of each channel, over a small NC4HW4 input.
Bytes DeconvolutionModel(bool depthwise) {
  Tavro::test::ModelBuilder net;
  constexpr int kChannels = 6, kOutputs = 5, kKernel = 4, kStride = 2;
  const int in = net.input("in", {1, kChannels, 7, 9}, Tavro::DataFormat_NC4HW4);
  Tavro::Convolution2DT param;
  param.common = std::make_unique<Tavro::Convolution2DCommonT>();
  Tavro::Convolution2DCommonT& common = *param.common;
  common.kernelX = common.kernelY = kKernel;
  common.strideX = common.strideY = kStride;
  common.padX = common.padY = 1;
  common.inputCount = kChannels;
  common.outputCount = depthwise ? kChannels : kOutputs;
  common.group = depthwise ? kChannels : 1;
  common.relu = true;
  param.weight = Tavro::test::seededValues(
      static_cast<size_t>(kKernel) * kKernel * kChannels * (depthwise ? 1 : kOutputs), 17);
  param.bias = Tavro::test::seededValues(static_cast<size_t>(common.outputCount), 18);
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  net.markOutput(
      net.op1(depthwise ? Tavro::OpType_DeconvolutionDepthwise : Tavro::OpType_Deconvolution,
              "deconvolution", {in}, std::move(value)));
  return net.finish();
}

// A fully connected layer over a planar input, of more outputs than a vector holds.
Bytes FullyConnectedModel() {
  Tavro::test::ModelBuilder net;
  const int in = net.input("in", {2, 4, 3, 5});
  net.markOutput(net.relu("relu", net.innerProduct("fc", in, 37, 60, 19)));
  return net.finish();
}

// The nets whose shapes the pipeline rewrites on several threads: an inverted-residual block (a
// 1x1 expansion, a depthwise convolution, a 1x1 projection plus the block's input, a ReLU), a
// depthwise convolution and the 1x1 product after it over a plane of 9216 pixels, and a 1x1
// product after an upsampling Interp.
std::vector<Bytes> FusedShapeModels() {
  using Tavro::test::ConvolutionShape;
  std::vector<Bytes> models;
  {
    Tavro::test::ModelBuilder net;
    const int in = net.input("in", {1, 16, 28, 28}, Tavro::DataFormat_NC4HW4);
    ConvolutionShape expand;
    expand.inputCount = 16;
    expand.outputCount = 64;
    expand.relu6 = true;
    ConvolutionShape depthwise = ConvolutionShape::squareDepthwise(64, 3, 1, 1, 1);
    depthwise.relu6 = true;
    ConvolutionShape project;
    project.inputCount = 64;
    project.outputCount = 16;
    const int projected = net.convolution(
        "project",
        net.convolution("depthwise", net.convolution("expand", in, expand, 21), depthwise, 23),
        project, 25);
    net.markOutput(net.relu("relu", net.binary("sum", 0, projected, in)));
    models.push_back(net.finish());
  }
  {
    Tavro::test::ModelBuilder net;
    const int in = net.input("in", {1, 20, 96, 96}, Tavro::DataFormat_NC4HW4);
    ConvolutionShape product;
    product.inputCount = 20;
    product.outputCount = 12;
    product.relu = true;
    net.markOutput(net.convolution(
        "product",
        net.convolution("depthwise", in, ConvolutionShape::squareDepthwise(20, 5, 1, 2, 1), 27),
        product, 29));
    models.push_back(net.finish());
  }
  {
    Tavro::test::ModelBuilder net;
    const int in = net.input("in", {1, 24, 7, 7}, Tavro::DataFormat_NC4HW4);
    Tavro::InterpT param;
    param.outputHeight = param.outputWidth = 14;
    param.resizeType = 2;
    Tavro::OpParameterUnion value;
    value.Set(std::move(param));
    ConvolutionShape product;
    product.inputCount = 24;
    product.outputCount = 8;
    product.relu6 = true;
    net.markOutput(net.convolution(
        "product", net.op1(Tavro::OpType_Interp, "upsampled", {in}, std::move(value)), product,
        31));
    models.push_back(net.finish());
  }
  return models;
}

// A small branching net whose operators then name tensors as a damaged model's may: one writes
// what it reads, two feed each other, one reads a tensor that nothing writes, two write one
// tensor, one writes the graph's input, one reads and writes a tensor twice, one reads nothing.
std::vector<Bytes> AliasedTensorModels() {
  Tavro::test::ModelBuilder net;
  const int in = net.input("in", {1, 3, 4, 5});
  const int r = net.op1(Tavro::OpType_ReLU, "r", {in});
  net.markOutput(net.op1(Tavro::OpType_TanH, "t", {r}));
  net.markOutput(net.op1(Tavro::OpType_Sigmoid, "s", {in}));
  const Bytes model = net.finish();
  // Tensors 0 in, 1 r, 2 t, 3 s and 4, which nothing writes; operators 1 ReLU, 2 TanH, 3 Sigmoid.
  const struct {
    int op;
    std::vector<int> inputs;
    std::vector<int> outputs;
  } changes[] = {{2, {1}, {1}}, {1, {2}, {1}}, {1, {1}, {1}},       {3, {4}, {3}},
                 {3, {0}, {2}}, {3, {1}, {0}}, {3, {0, 0}, {3, 3}}, {2, {}, {2}}};
  std::vector<Bytes> models;
  for (const auto& change : changes) {
    const std::unique_ptr<Tavro::NetT> unpacked(Tavro::GetNet(model.data())->UnPack());
    unpacked->tensorNames.push_back("ghost");
    unpacked->oplist[change.op]->inputIndexes = change.inputs;
    unpacked->oplist[change.op]->outputIndexes = change.outputs;
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Tavro::Net::Pack(builder, unpacked.get()));
    models.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }
  return models;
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
  for (const bool depthwise : {false, true}) seeds.push_back(DeconvolutionModel(depthwise));
  seeds.push_back(FullyConnectedModel());
  for (Bytes& model : FusedShapeModels()) seeds.push_back(std::move(model));
  for (Bytes& model : AliasedTensorModels()) seeds.push_back(std::move(model));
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

// What a network file and the digest beside it can be, as the first byte chooses.
enum class DigestCase { kFromInput, kTrue, kMissing, kFolder, kCount };

// Checks a network file against the digest file beside it, as every loader of a network does.
// Bytes: the case, the digest file's length (two bytes, little-endian), the digest file's own bytes
// when the case takes them from the input, then the network's. What is accepted must be the
// network's bytes, and match the hexadecimal digits the digest file starts with; a refusal keeps no
// bytes and says why; a true digest is always accepted, a missing one never.
void CheckNetworkDigest(std::span<const uint8_t> input) {
  constexpr size_t kHead = 3;
  if (input.size() < kHead) return;
  const auto chosen = static_cast<DigestCase>(input[0] % static_cast<int>(DigestCase::kCount));
  const size_t digest_bytes = std::min<size_t>(input[1] | input[2] << 8, input.size() - kHead);
  const auto digest = input.subspan(kHead, digest_bytes);
  const auto network = input.subspan(kHead + digest_bytes);

  static const TempDir dir;
  const std::filesystem::path path = dir.File("net.tavro");
  const std::filesystem::path digest_path = dir.File("net.tavro.sha256");
  std::filesystem::remove_all(digest_path);
  WriteBytes(path, network);
  switch (chosen) {
    case DigestCase::kFromInput:
      WriteBytes(digest_path, digest);
      break;
    case DigestCase::kTrue:
      WriteBytes(digest_path, ToBytes(nexo::networks::DigestFileText(network, "net.tavro")));
      break;
    case DigestCase::kFolder:
      std::filesystem::create_directory(digest_path);
      break;
    default:
      break;
  }
  std::vector<uint8_t> bytes = {1};
  std::string why;
  const bool accepted = nexo::networks::ReadCheckedNetwork(path.string(), &bytes, &why);
  if (!accepted) {
    if (!bytes.empty() || why.empty() || chosen == DigestCase::kTrue) std::abort();
    return;
  }
  if (!std::ranges::equal(bytes, network)) std::abort();
  if (chosen == DigestCase::kMissing || chosen == DigestCase::kFolder) std::abort();
  if (chosen == DigestCase::kFromInput) {
    const std::string hex = nexo::networks::Sha256Hex(network);
    if (digest.size() < hex.size()) std::abort();
    for (size_t i = 0; i < hex.size(); ++i) {
      if (std::tolower(digest[i]) != hex[i]) std::abort();
    }
  }
}

std::vector<Bytes> NetworkDigestSeeds() {
  const Bytes network = ToBytes("TAVRO: a network's bytes");
  const std::string text = nexo::networks::DigestFileText(network, "net.tavro");
  std::vector<Bytes> seeds;
  for (const DigestCase c : {DigestCase::kFromInput, DigestCase::kTrue, DigestCase::kMissing}) {
    Bytes seed = {static_cast<uint8_t>(c), static_cast<uint8_t>(text.size()), 0};
    seed.insert(seed.end(), text.begin(), text.end());
    seed.insert(seed.end(), network.begin(), network.end());
    seeds.push_back(seed);
  }
  // Upper-case digits, a digest without a name, and one damaged in its last digit.
  std::string upper = text, damaged = text;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  damaged[63] = damaged[63] == '0' ? '1' : '0';
  for (const std::string& digest : {upper, text.substr(0, 64), damaged}) {
    Bytes seed = {0, static_cast<uint8_t>(digest.size()), 0};
    seed.insert(seed.end(), digest.begin(), digest.end());
    seed.insert(seed.end(), network.begin(), network.end());
    seeds.push_back(seed);
  }
  return seeds;
}

// Floats read one after another from the fuzzer's bytes; zero once they run out.
class FloatReader {
 public:
  explicit FloatReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  float next() {
    float value = 0.0f;
    if (bytes_.size() >= sizeof value) {
      std::memcpy(&value, bytes_.data(), sizeof value);
      bytes_ = bytes_.subspan(sizeof value);
    } else {
      bytes_ = {};
    }
    return value;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

void AppendFloats(Bytes& bytes, std::span<const float> values) {
  const size_t at = bytes.size();
  bytes.resize(at + values.size_bytes());
  std::memcpy(bytes.data() + at, values.data(), values.size_bytes());
}

void AppendFloats(Bytes& bytes, std::initializer_list<float> values) {
  AppendFloats(bytes, std::span<const float>(values.begin(), values.size()));
}

// The face detection network over weights a damaged or hostile download may hold: the file's
// digest matches (it is the file's own), so every value reaches the graph, its heads and the
// decoding of their boxes. Bytes: the detection's minimum face size, then the weights as floats,
// repeated to fill the file.
void DetectFacesWithWeights(std::span<const uint8_t> input) {
  constexpr size_t kHead = 1;
  if (input.size() < kHead + sizeof(float)) return;
  static const TempDir dir;
  static const std::string path = dir.File("face.model");
  const size_t given = (input.size() - kHead) / sizeof(float);
  std::vector<float> weights(AAI_FACE_DETECTION_WEIGHTS);
  for (size_t i = 0; i < weights.size(); ++i) {
    std::memcpy(&weights[i], input.data() + kHead + i % given * sizeof(float), sizeof(float));
  }
  if (aai_write_model_file(weights.data(), AAI_FACE_DETECTION_WEIGHTS, path.c_str()) != 0) return;
  aai_face_detection_config config{1, 0.5f, input[0], 0, 0, path.c_str(), nullptr, nullptr, 0};
  aai_face_detection_model* model = aai_face_create_detection_model(&config);
  if (model == nullptr) return;
  static aai_matrix* const image = [] {
    aai_matrix* made = aai_image_create(64, 48, AAI_FORMAT_RGB);
    for (int32_t y = 0; y < made->rows; ++y) {
      for (int32_t x = 0; x < made->cols * 3; ++x) {
        made->data[y * made->stride + x] = static_cast<uint8_t>((x * 7 + y * 13) % 251);
      }
    }
    return made;
  }();
  aai_scored_box boxes[AAI_FACE_MAX_FACES];
  int32_t count = 0;
  aai_face_run_detection_model(boxes, &count, AAI_FACE_MAX_FACES, image, model);
  aai_face_destroy_detection_model_record(&model);
}

// Small weights of either sign, large ones, and the values no network should hold.
std::vector<Bytes> FaceDetectionWeightSeeds() {
  std::vector<Bytes> seeds;
  for (const std::initializer_list<float> values :
       {std::initializer_list<float>{0.01f, -0.02f, 0.03f, 0.5f, -0.25f},
        {1e30f, -3e38f, 7.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), -0.5f}}) {
    Bytes seed{10};
    AppendFloats(seed, values);
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// The regions a hand is read from, made of points a network gave (a body's wrist, index and
// pinky points, a hand's landmarks, a palm detection), which a damaged model or an odd frame may
// put anywhere: each is cut from a small frame of every pixel order into a small input, and a
// point is mapped both ways through it. Bytes: the pixel order, the frame's width and height, the
// region's source, then its floats.
void CutHandRegion(std::span<const uint8_t> input) {
  using namespace nexo::networks;
  constexpr size_t kHead = 4;
  if (input.size() < kHead) return;
  const auto order = static_cast<PixelOrder>(input[0] % 5);
  const int width = 1 + input[1] % 40, height = 1 + input[2] % 40;
  FloatReader floats(input.subspan(kHead));
  Region region;
  switch (input[3] % 3) {
    case 0: {
      const Point wrist{floats.next(), floats.next()}, index{floats.next(), floats.next()},
          pinky{floats.next(), floats.next()};
      region = HandFinder::regionFromBody(wrist, index, pinky, kBodyRegionScale);
      break;
    }
    case 1: {
      std::array<HandKeypoint, kHandKeypoints> keypoints;
      for (HandKeypoint& k : keypoints) k = {floats.next(), floats.next(), floats.next()};
      region = HandFinder::regionFromLandmarks(keypoints);
      break;
    }
    default: {
      Detection palm{floats.next(), floats.next(), floats.next(), floats.next(), {}, 1.0f};
      for (int k = 0; k < 7 && !floats.empty(); ++k) {
        palm.keypoints.push_back({floats.next(), floats.next()});
      }
      const FrameView whole{.width = width, .height = height};
      region = HandFinder::regionFromPalm(palm, letterboxRegion(whole), 192);
      break;
    }
  }
  // The planes of any order: a packed frame of four bytes a pixel holds the others' planes too.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 % 253);
  FrameView frame{.order = order, .width = width, .height = height};
  const int stride = order == PixelOrder::kRgb ? 3 * width : 4 * width;
  frame.planes[0] = frame.planes[1] = frame.planes[2] = pixels.data();
  frame.strides[0] = order == PixelOrder::kNv12 || order == PixelOrder::kI420 ? width : stride;
  frame.strides[1] = frame.strides[2] = width + 1;
  const int cut_width = 1 + input[1] / 40 % 6 * 3, cut_height = 1 + input[2] / 40 % 6 * 3;
  std::vector<float> cut(static_cast<size_t>(cut_width) * cut_height * 3);
  CutScratch scratch;
  cutRegion(frame, region, cut, cut_width, cut_height, &scratch);
  float fx = 0.0f, fy = 0.0f, x = 0.0f, y = 0.0f;
  region.toFrame(0.5f, 0.5f, cut_width, cut_height, &fx, &fy);
  region.toInput(fx, fy, cut_width, cut_height, &x, &y);
}

std::vector<Bytes> HandRegionSeeds() {
  std::vector<Bytes> seeds;
  Bytes body{0, 31, 23, 0};
  AppendFloats(body, {10, 20, 14, 12, 18, 13});
  seeds.push_back(body);
  Bytes landmarks{3, 39, 29, 1};
  for (int k = 0; k < 21; ++k) {
    AppendFloats(landmarks, {8.0f + (k % 4) * 2, 30.0f - (k / 4) * 3, 0.0f});
  }
  seeds.push_back(landmarks);
  Bytes palm{4, 15, 35, 2};
  AppendFloats(palm, {0.5f, 0.4f, 0.2f, 0.2f, 0.5f, 0.55f, 0.45f, 0.4f, 0.5f, 0.3f});
  seeds.push_back(palm);
  return seeds;
}

// A small RGB frame whose bytes are a pattern, as the region targets cut from.
struct PatternFrame {
  explicit PatternFrame(int width, int height) : pixels(static_cast<size_t>(width) * height * 3) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 % 253);
    view = {.order = nexo::networks::PixelOrder::kRgb, .width = width, .height = height};
    view.planes[0] = pixels.data();
    view.strides[0] = 3 * width;
  }
  std::vector<uint8_t> pixels;
  nexo::networks::FrameView view;
};

// A single-shot detector's two outputs (a downloaded network's, which a damaged one may fill with
// anything) decoded against anchors of a few layers, merged, and each merged person's landmark
// region made from its first two keypoints as the body finder makes it, cut from a small frame;
// then the body's parts from 35 landmarks. Every detection kept has the keypoints asked for and a
// score that reaches the threshold. Bytes: the input's side in eighths, the keypoint count, the
// layer count, the threshold in 255ths, each layer's stride and anchors per cell, then the floats
// of the boxes, the logits and the landmarks.
void DecodeDetections(std::span<const uint8_t> input) {
  using namespace nexo::networks;
  constexpr size_t kHead = 4;
  constexpr size_t kMaxCuts = 4;
  if (input.size() < kHead) return;
  const int side = 8 * (1 + input[0] % 8);
  const int keypoints = input[1] % 8;
  const size_t layer_count = 1 + input[2] % 3;
  const float threshold = static_cast<float>(input[3]) / 255.0f;
  if (input.size() < kHead + 2 * layer_count) return;
  std::vector<AnchorLayer> layers;
  for (size_t l = 0; l < layer_count; ++l) {
    layers.push_back({4 << (input[kHead + 2 * l] % 4), 1 + input[kHead + 2 * l + 1] % 4});
  }
  const std::vector<Anchor> anchors = makeAnchors(side, layers);
  FloatReader floats(input.subspan(kHead + 2 * layer_count));
  std::vector<float> boxes(anchors.size() * (4 + 2 * static_cast<size_t>(keypoints)));
  std::vector<float> logits(anchors.size());
  for (float& value : boxes) value = floats.next();
  for (float& value : logits) value = floats.next();
  const std::vector<Detection> found =
      decodeDetections(boxes, logits, anchors, side, keypoints, threshold);
  for (const Detection& d : found) {
    if (d.keypoints.size() != static_cast<size_t>(keypoints) || !(d.score >= threshold)) {
      std::abort();
    }
  }
  const std::vector<Detection> merged = weightedSuppression(found, threshold);
  if (merged.size() > found.size()) std::abort();
  const PatternFrame frame(24, 20);
  std::vector<float> cut(12 * 10 * 3);
  CutScratch scratch;
  for (size_t k = 0; k < std::min(merged.size(), kMaxCuts); ++k) {
    const Detection& d = merged[k];
    if (d.keypoints.size() < 2) break;
    const Region region = bodyRegion({d.keypoints[0].x * 24, d.keypoints[0].y * 20},
                                     {d.keypoints[1].x * 24, d.keypoints[1].y * 20});
    cutRegion(frame.view, region, cut, 12, 10, &scratch);
    float x = 0.0f, y = 0.0f;
    region.toFrame(0.5f, 0.5f, 12, 10, &x, &y);
  }
  BodyLandmarks landmarks;
  for (BodyLandmark& l : landmarks) l = {floats.next(), floats.next(), floats.next()};
  bodyParts(landmarks);
}

std::vector<Bytes> DetectionSeeds() {
  // An input of 32 with layers of strides 8 and 16 (16 + 4 cells, two anchors each), two
  // keypoints: most anchors score low, three overlapping ones high.
  Bytes seed = {3, 2, 1, 128, 1, 1, 2, 1};
  constexpr int kAnchors = 2 * (16 + 4);
  std::vector<float> boxes(kAnchors * 8, 0.0f), logits(kAnchors, -5.0f);
  for (const int a : {10, 11, 13}) {
    const float shift = static_cast<float>(a - 11);
    const float box[] = {shift, -shift, 12, 14, 1, 2, shift, -6};
    std::copy(std::begin(box), std::end(box), boxes.begin() + a * 8);
    logits[a] = 3.0f - shift;
  }
  AppendFloats(seed, boxes);
  AppendFloats(seed, logits);
  for (int l = 0; l < nexo::networks::kPoseLandmarkCount + 2; ++l) {
    AppendFloats(seed, {2.0f + l, 40.0f - l, l % 3 == 0 ? 0.2f : 0.9f});
  }
  return {seed};
}

// The body-pose runtime's road from a heat-map network's output (outside input, as the model is)
// to the people it follows: the peaks and limbs decoded, mapped into the frame through the crop,
// tracked from frame to frame and the next crop chosen, over frames of a small grid. Bytes: the
// grid's width and height, the frame's, then each frame's channels.
void FollowPoses(std::span<const uint8_t> input) {
  constexpr size_t kHead = 4;
  if (input.size() < kHead) return;
  const int width = 5 + input[0] % 8, height = 5 + input[1] % 8;
  const int frame_width = 1 + input[2] * 3, frame_height = 1 + input[3] * 3;
  const size_t frame_floats = static_cast<size_t>(width) * height * pose::kChannelCount;
  FloatReader floats(input.subspan(kHead));
  pose::PoseTracker tracker(pose::kPartCount, 0.6f, 0.3f);
  pose::myRect crop = pose::kWholeFrame;
  int empty_frames = 0;
  std::vector<float> tensor(frame_floats), keypoints;
  std::vector<int> identities;
  for (int frame = 0; frame < 4 && !floats.empty(); ++frame) {
    for (float& value : tensor) value = floats.next();
    crop.left = std::clamp(crop.left, 0, frame_width);
    crop.top = std::clamp(crop.top, 0, frame_height);
    crop.width = std::clamp(crop.width, 0, frame_width - crop.left);
    crop.height = std::clamp(crop.height, 0, frame_height - crop.top);
    pose::mergeDecode(tensor.data(), keypoints, width, height, 8, pose::kPartCount, 0.2f);
    pose::mappingPoints(keypoints, frame_width, frame_height, pose::kPartCount, crop);
    tracker.update(keypoints, identities);
    pose::uopdateMaxArea(keypoints, frame_width, frame_height, pose::kPartCount, crop, empty_frames,
                         10);
  }
}

// Two frames of a grid on which one person's parts peak, each limb's field along the limb.
std::vector<Bytes> PoseSeeds() {
  constexpr int kWidth = 12, kHeight = 12;
  std::vector<float> tensor(static_cast<size_t>(kWidth) * kHeight * pose::kChannelCount, 0.0f);
  for (int part = 0; part < pose::kPartCount; ++part) {
    const int x = 2 + part % 8, y = 2 + part / 8 * 3;
    tensor[static_cast<size_t>(part) * kWidth * kHeight + y * kWidth + x] = 0.9f;
  }
  for (size_t i = static_cast<size_t>(pose::kPartCount) * kWidth * kHeight; i < tensor.size();
       ++i) {
    tensor[i] = i % 2 == 0 ? 0.5f : 0.0f;
  }
  Bytes seed{kWidth - 5, kHeight - 5, 100, 60};
  for (int frame = 0; frame < 2; ++frame) AppendFloats(seed, tensor);
  return {seed};
}

}  // namespace

std::vector<FuzzTarget> InferenceFuzzTargets() {
  return {
      {"tavro-model", LoadTavroModel, TavroModelSeeds},
      {"aai-weights", ReadAaiWeights, AaiWeightSeeds},
      {"aai-face-detection", DetectFacesWithWeights, FaceDetectionWeightSeeds},
      {"network-digest", CheckNetworkDigest, NetworkDigestSeeds},
      {"tflite-network", ConvertTfliteNetwork, TfliteNetworkSeeds},
      {"hand-region", CutHandRegion, HandRegionSeeds},
      {"pose-follow", FollowPoses, PoseSeeds},
      {"detections", DecodeDetections, DetectionSeeds},
  };
}

}  // namespace nexo::test
