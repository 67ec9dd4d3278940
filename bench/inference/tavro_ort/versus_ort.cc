// The Tavro side of the comparison with ONNX Runtime, which scripts/bench.py drives.
//
//   tavro_versus_ort write DIR
//       writes each comparison net twice, as NAME.tavro and as NAME.onnx, from the same seeded
//       float32 weights, beside NAME.input (its input, float32 NCHW), NAME.json (input and output
//       names and extents, multiply-adds) and, for the 3x3 stack, NAME.reference (its output
//       computed in double precision by plain loops, as float64).
//   tavro_versus_ort onnx NETWORK.tflite LOW HIGH BASE [reversed]
//       writes a public network as BASE.onnx (its own input range, every output in the file's
//       order) beside BASE.json, and two inputs of one seeded picture: BASE.ort_input in the
//       network's range LOW..HIGH, BASE.input as Tavro's conversion takes it (RGB 0..255, or in
//       reversed channel order for the segmentation runtime's).
//   tavro_versus_ort run MODEL INPUT THREADS RUNS OUTPUT [low-memory]
//       loads MODEL on Tavro's CPU backend with THREADS threads, runs it RUNS times after two
//       warm-up runs, writes its outputs (float32, in the model's order, one after the other) to
//       OUTPUT and prints one JSON line with the median and fastest run in milliseconds.
//       "low-memory" asks the backend for its low-memory mode, which takes no Winograd path.
//   tavro_versus_ort profile MODEL INPUT THREADS RUNS
//       runs MODEL as "run" does, timing each step of its pipelines on its own, and prints one
//       line per step (median over RUNS in microseconds, its share of the whole, the step's kind,
//       the implementation that ran it, its first input's and its output's extents and, for a
//       convolution, its window and stride), slowest first.
//
// The synthetic ONNX graphs hold the same operators as their Tavro models: Conv with its bias and
// group, Clip for ReLU6, Relu, Add and GlobalAveragePool, with the weights in the same OIHW order.

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/schema/model.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tflite/tflite_file.h"
#include "onnx_proto.h"
#include "tflite_to_onnx.h"

namespace {

using nexo::bench::intAttribute;
using nexo::bench::intsAttribute;
using nexo::bench::onnxTensor;
using nexo::bench::onnxValueInfo;
using nexo::bench::Proto;
using Tavro::test::ConvolutionShape;
using Tavro::test::ModelBuilder;
using Tavro::test::seededValues;

// The schema's binary operation code of an addition.
constexpr int kAdd = 0;
// The backend's memory mode that turns Winograd off.
constexpr int32_t kLowMemory = 2;
constexpr int kWarmUpRuns = 2;

// One net written at once as a Tavro model and as an ONNX graph, operator by operator, so the
// two cannot drift apart. Tensors are named after the operator that writes them in both.
class TwinNet {
 public:
  int input(const std::string& name, std::vector<int> dims) {
    inputName_ = name;
    inputDims_ = dims;
    graph_.message(11, onnxValueInfo(name, dims));
    return tavro_.input(name, std::move(dims), Tavro::DataFormat_NCHW);
  }

  // Weights and biases are drawn from a range scaled to the fan-in, so that activations stay
  // near 1 through the net and a difference of outputs means the same on every net.
  int convolution(const std::string& name, int x, ConvolutionShape shape, uint32_t seed,
                  double outputPixels) {
    const int outputs = shape.depthwise ? shape.inputCount : shape.outputCount;
    const int group = shape.depthwise ? shape.inputCount : shape.group;
    const int perGroup = shape.inputCount / group;
    const int fanIn = perGroup * shape.kernelX * shape.kernelY;
    shape.valueRange = std::sqrt((shape.relu || shape.relu6 ? 6.0f : 3.0f) / fanIn);
    const float range = shape.valueRange;
    const int y = tavro_.convolution(name, x, shape, seed);
    const std::string weight = name + ".weight", bias = name + ".bias";
    graph_.message(
        5, onnxTensor(weight, {outputs, perGroup, shape.kernelY, shape.kernelX},
                      seededValues(static_cast<size_t>(shape.weightCount()), seed, -range, range)));
    graph_.message(5, onnxTensor(bias, {outputs}, seededValues(outputs, seed + 1, -range, range)));
    const std::string convolved = shape.relu || shape.relu6 ? name + ".linear" : name;
    Proto node;
    node.bytes(1, tavro_.tensorName(x))
        .bytes(1, weight)
        .bytes(1, bias)
        .bytes(2, convolved)
        .bytes(3, name);
    node.bytes(4, "Conv");
    node.message(5, intsAttribute("kernel_shape", {shape.kernelY, shape.kernelX}));
    node.message(5, intsAttribute("strides", {shape.strideY, shape.strideX}));
    node.message(5, intsAttribute("pads", {shape.padY, shape.padX, shape.padY, shape.padX}));
    node.message(5, intsAttribute("dilations", {shape.dilateY, shape.dilateX}));
    node.message(5, intAttribute("group", group));
    graph_.message(1, node);
    if (shape.relu6) {
      addClipBounds();
      graph_.message(1, Proto()
                            .bytes(1, convolved)
                            .bytes(1, "clip.min")
                            .bytes(1, "clip.max")
                            .bytes(2, name)
                            .bytes(3, name + ".clip")
                            .bytes(4, "Clip"));
    } else if (shape.relu) {
      graph_.message(
          1, Proto().bytes(1, convolved).bytes(2, name).bytes(3, name + ".relu").bytes(4, "Relu"));
    }
    multiplyAdds_ += outputPixels * outputs * perGroup * shape.kernelX * shape.kernelY;
    return y;
  }

  int add(const std::string& name, int a, int b) {
    const int y = tavro_.binary(name, kAdd, a, b);
    graph_.message(1, Proto()
                          .bytes(1, tavro_.tensorName(a))
                          .bytes(1, tavro_.tensorName(b))
                          .bytes(2, name)
                          .bytes(3, name)
                          .bytes(4, "Add"));
    return y;
  }

  int globalAveragePool(const std::string& name, int x, int side) {
    const int y = tavro_.pool(name, x, side, 1, 0, true);
    graph_.message(1, Proto()
                          .bytes(1, tavro_.tensorName(x))
                          .bytes(2, name)
                          .bytes(3, name)
                          .bytes(4, "GlobalAveragePool"));
    return y;
  }

  void output(int x, std::vector<int> dims) {
    tavro_.markOutput(x);
    outputName_ = tavro_.tensorName(x);
    outputDims_ = std::move(dims);
    graph_.message(12, onnxValueInfo(outputName_, outputDims_));
  }

  std::vector<uint8_t> tavroModel() const { return tavro_.finish(); }

  std::string onnxModel(const std::string& graphName) const {
    return nexo::bench::onnxModel(graph_, graphName);
  }

  std::string description() const {
    auto list = [](const std::vector<int>& dims) {
      std::string text = "[";
      for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
      return text + "]";
    };
    return "{\"input\": \"" + inputName_ + "\", \"input_dims\": " + list(inputDims_) +
           ", \"outputs\": [\"" + outputName_ + "\"], \"output_dims\": [" + list(outputDims_) +
           "], \"multiply_adds\": " + std::to_string(multiplyAdds_) + "}\n";
  }

 private:
  void addClipBounds() {
    if (clipBounds_) return;
    clipBounds_ = true;
    graph_.message(5, onnxTensor("clip.min", {}, {0.0f}));
    graph_.message(5, onnxTensor("clip.max", {}, {6.0f}));
  }

  ModelBuilder tavro_;
  Proto graph_;
  std::string inputName_, outputName_;
  std::vector<int> inputDims_, outputDims_;
  double multiplyAdds_ = 0;
  bool clipBounds_ = false;
};

ConvolutionShape pointwise(int inputs, int outputs, bool relu6) {
  ConvolutionShape shape;
  shape.inputCount = inputs, shape.outputCount = outputs, shape.relu6 = relu6;
  return shape;
}

// Stem, eight inverted residual blocks (expand 1x1, depthwise 3x3, project 1x1, with the input
// added back where stride and width allow), global average pool, a 1x1 classifier of 1000.
TwinNet mobileNetV2(int side) {
  struct Block {
    int expansion, outputs, stride;
  };
  constexpr Block kBlocks[] = {{1, 24, 1}, {6, 24, 2}, {6, 24, 1}, {6, 40, 2},
                               {6, 40, 1}, {6, 96, 2}, {6, 96, 1}, {6, 160, 1}};
  TwinNet net;
  int x = net.input("image", {1, 3, side, side});
  ConvolutionShape stem;
  stem.inputCount = 3, stem.outputCount = 32, stem.kernelX = stem.kernelY = 3;
  stem.strideX = stem.strideY = 2, stem.padX = stem.padY = 1, stem.relu6 = true;
  side /= 2;
  x = net.convolution("stem", x, stem, 1, double{1} * side * side);
  int channels = 32;
  uint32_t seed = 10;
  for (int b = 0; b < 8; ++b) {
    const Block& block = kBlocks[b];
    const std::string prefix = "block" + std::to_string(b);
    const int blockInput = x;
    const int expanded = channels * block.expansion;
    if (block.expansion != 1) {
      x = net.convolution(prefix + ".expand", x, pointwise(channels, expanded, true), seed += 2,
                          double{1} * side * side);
    }
    ConvolutionShape depthwise;
    depthwise.inputCount = expanded, depthwise.depthwise = true;
    depthwise.kernelX = depthwise.kernelY = 3, depthwise.padX = depthwise.padY = 1;
    depthwise.strideX = depthwise.strideY = block.stride, depthwise.relu6 = true;
    side = (side + 2 - 3) / block.stride + 1;
    x = net.convolution(prefix + ".depthwise", x, depthwise, seed += 2, double{1} * side * side);
    x = net.convolution(prefix + ".project", x, pointwise(expanded, block.outputs, false),
                        seed += 2, double{1} * side * side);
    if (block.stride == 1 && block.outputs == channels) x = net.add(prefix, x, blockInput);
    channels = block.outputs;
  }
  x = net.globalAveragePool("pool", x, side);
  x = net.convolution("classifier", x, pointwise(channels, 1000, false), seed += 2, 1);
  net.output(x, {1, 1000, 1, 1});
  return net;
}

// Four equal convolutions of one kernel size, each followed by ReLU when asked.
TwinNet stack(int channels, int side, int kernel, bool relu) {
  TwinNet net;
  int x = net.input("x", {1, channels, side, side});
  for (int i = 0; i < 4; ++i) {
    ConvolutionShape shape = pointwise(channels, channels, false);
    shape.kernelX = shape.kernelY = kernel, shape.padX = shape.padY = kernel / 2;
    shape.relu = relu;
    x = net.convolution("conv" + std::to_string(i), x, shape, 100 + 2 * i, double{1} * side * side);
  }
  net.output(x, {1, channels, side, side});
  return net;
}

// The 3x3 stack again in double precision, from the same seeded weights.
std::vector<double> stackReference(const std::vector<float>& input, int channels, int side) {
  std::vector<double> x(input.begin(), input.end()), y(x.size());
  for (int layer = 0; layer < 4; ++layer) {
    const uint32_t seed = 100 + 2 * layer;
    const float range = std::sqrt(6.0f / (channels * 9));
    const std::vector<float> weight =
        seededValues(static_cast<size_t>(channels) * channels * 9, seed, -range, range);
    const std::vector<float> bias = seededValues(channels, seed + 1, -range, range);
    for (int o = 0; o < channels; ++o) {
      double* out = &y[static_cast<size_t>(o) * side * side];
      std::fill(out, out + side * side, double{bias[o]});
      for (int i = 0; i < channels; ++i) {
        const double* in = &x[static_cast<size_t>(i) * side * side];
        for (int ky = 0; ky < 3; ++ky) {
          for (int kx = 0; kx < 3; ++kx) {
            const double w = weight[((static_cast<size_t>(o) * channels + i) * 3 + ky) * 3 + kx];
            for (int py = 0; py < side; ++py) {
              const int sy = py + ky - 1;
              if (sy < 0 || sy >= side) continue;
              for (int px = 0; px < side; ++px) {
                const int sx = px + kx - 1;
                if (sx >= 0 && sx < side) out[py * side + px] += w * in[sy * side + sx];
              }
            }
          }
        }
      }
      for (int p = 0; p < side * side; ++p) out[p] = std::max(out[p], 0.0);
    }
    std::swap(x, y);
  }
  return x;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(file);
}

int writeNets(const std::string& dir) {
  struct Entry {
    const char* name;
    TwinNet net;
    size_t inputCount;
  };
  Entry nets[] = {
      {"mobilenet_v2", mobileNetV2(224), size_t{3} * 224 * 224},
      {"conv3x3_stack", stack(64, 56, 3, true), size_t{64} * 56 * 56},
      {"conv1x1_stack", stack(256, 28, 1, false), size_t{256} * 28 * 28},
  };
  for (const Entry& entry : nets) {
    const std::string base = dir + "/" + entry.name;
    const std::vector<uint8_t> model = entry.net.tavroModel();
    const std::string onnx = entry.net.onnxModel(entry.name);
    const std::vector<float> input = seededValues(entry.inputCount, 7);
    const std::string description = entry.net.description();
    if (!writeFile(base + ".tavro", model.data(), model.size()) ||
        !writeFile(base + ".onnx", onnx.data(), onnx.size()) ||
        !writeFile(base + ".input", input.data(), input.size() * sizeof(float)) ||
        !writeFile(base + ".json", description.data(), description.size())) {
      std::fprintf(stderr, "cannot write %s.*\n", base.c_str());
      return 1;
    }
    if (std::string_view(entry.name) == "conv3x3_stack") {
      const std::vector<double> reference = stackReference(input, 64, 56);
      if (!writeFile(base + ".reference", reference.data(), reference.size() * sizeof(double))) {
        return 1;
      }
    }
  }
  return 0;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string jsonList(const std::vector<int>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// A public network as ONNX, with its two inputs: a smooth seeded picture of gradients and
// stripes, in the network's range for ONNX Runtime and as bytes for Tavro's conversion.
int writePublicNetwork(const char* path, float low, float high, const std::string& base,
                       bool reversed) {
  const std::vector<uint8_t> file = readFile(path);
  std::string error;
  const auto graph = nexo::tflite::readModel(file, &error);
  const auto onnx = graph ? nexo::bench::tfliteToOnnx(*graph, &error) : std::nullopt;
  if (!onnx) {
    std::fprintf(stderr, "%s: %s\n", path, error.c_str());
    return 1;
  }
  std::string description = "{\"input\": \"" + onnx->inputName +
                            "\", \"input_dims\": " + jsonList(onnx->inputDims) + ", \"outputs\": [";
  std::string dims;
  for (size_t k = 0; k < onnx->outputNames.size(); ++k) {
    description += (k ? ", \"" : "\"") + onnx->outputNames[k] + "\"";
    dims += (k ? ", " : "") + jsonList(onnx->outputDims[k]);
  }
  description += "], \"output_dims\": [" + dims +
                 "], \"multiply_adds\": " + std::to_string(onnx->multiplyAdds) + "}\n";
  const int height = onnx->inputDims[2], width = onnx->inputDims[3];
  const size_t plane = static_cast<size_t>(width) * height;
  std::vector<float> ort(3 * plane), tavro(3 * plane);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float byte = static_cast<float>((x * 5 + y * 3 + c * 85) % 256);
        const size_t at = static_cast<size_t>(y) * width + x;
        ort[c * plane + at] = low + byte / 255.0f * (high - low);
        tavro[(reversed ? 2 - c : c) * plane + at] = byte;
      }
    }
  }
  if (!writeFile(base + ".onnx", onnx->model.data(), onnx->model.size()) ||
      !writeFile(base + ".json", description.data(), description.size()) ||
      !writeFile(base + ".ort_input", ort.data(), ort.size() * sizeof(float)) ||
      !writeFile(base + ".input", tavro.data(), tavro.size() * sizeof(float))) {
    std::fprintf(stderr, "cannot write %s.*\n", base.c_str());
    return 1;
  }
  return 0;
}

struct InterpreterDeleter {
  void operator()(Tavro::Interpreter* i) const { Tavro::Interpreter::destroy(i); }
};

// A model loaded on the CPU backend with its session and its input read from a file.
struct LoadedNet {
  std::unique_ptr<Tavro::Interpreter, InterpreterDeleter> interpreter;
  Tavro::Session* session = nullptr;
  Tavro::Tensor* input = nullptr;
  std::unique_ptr<Tavro::Tensor> inputHost;
  double loadMs = 0;
};

// The model at `modelPath` on `threads` threads with the input at `inputPath`; false after a
// message when either cannot be had.
bool loadNet(const char* modelPath, const char* inputPath, int threads, bool lowMemory,
             LoadedNet* loaded) {
  Tavro::registerBackendsOnce();
  const auto loadStart = std::chrono::steady_clock::now();
  loaded->interpreter.reset(Tavro::Interpreter::createFromFile(modelPath));
  if (loaded->interpreter == nullptr) return false;
  Tavro::BackendConfig backend;
  if (lowMemory) backend.memoryMode = kLowMemory;
  Tavro::ScheduleConfig config;
  config.threadCount = threads;
  config.backendConfig = &backend;
  loaded->session = loaded->interpreter->createSession(config);
  if (loaded->session == nullptr) return false;
  loaded->loadMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart)
          .count();
  loaded->input = loaded->interpreter->getSessionInput(loaded->session, nullptr);
  if (loaded->input == nullptr) return false;
  loaded->inputHost =
      std::make_unique<Tavro::Tensor>(loaded->input, Tavro::Tensor::kChannelFirst, true);
  std::ifstream inputFile(inputPath, std::ios::binary);
  inputFile.read(reinterpret_cast<char*>(loaded->inputHost->host<float>()),
                 static_cast<std::streamsize>(loaded->inputHost->elementSize() * sizeof(float)));
  if (!inputFile) {
    std::fprintf(stderr, "%s does not hold the input\n", inputPath);
    return false;
  }
  return true;
}

int runNet(const char* modelPath, const char* inputPath, int threads, int runs,
           const char* outputPath, bool lowMemory) {
  LoadedNet loaded;
  if (!loadNet(modelPath, inputPath, threads, lowMemory, &loaded)) return 1;
  Tavro::Interpreter* interpreter = loaded.interpreter.get();
  Tavro::Session* session = loaded.session;
  Tavro::Tensor* input = loaded.input;
  // Every output of the model, in its order.
  std::vector<Tavro::Tensor*> outputs;
  std::vector<std::unique_ptr<Tavro::Tensor>> outputHosts;
  const std::vector<uint8_t> modelBytes = readFile(modelPath);
  const Tavro::Net* net = modelBytes.empty() ? nullptr : Tavro::GetNet(modelBytes.data());
  if (net == nullptr || net->outputNames() == nullptr) return 1;
  for (const auto* name : *net->outputNames()) {
    Tavro::Tensor* output = interpreter->getSessionOutput(session, name->c_str());
    if (output == nullptr) return 1;
    outputs.push_back(output);
    outputHosts.push_back(
        std::make_unique<Tavro::Tensor>(output, Tavro::Tensor::kChannelFirst, true));
  }
  std::vector<double> times;
  for (int run = 0; run < kWarmUpRuns + runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    input->copyFromHostTensor(loaded.inputHost.get());
    if (interpreter->runSession(session) != Tavro::kNoError) return 1;
    for (size_t k = 0; k < outputs.size(); ++k) outputs[k]->copyToHostTensor(outputHosts[k].get());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (run >= kWarmUpRuns) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::ofstream outputFile(outputPath, std::ios::binary);
  for (const auto& host : outputHosts) {
    outputFile.write(reinterpret_cast<const char*>(host->host<float>()),
                     static_cast<std::streamsize>(host->elementSize() * sizeof(float)));
  }
  if (!outputFile) return 1;
  std::printf(
      "{\"median_ms\": %.4f, \"min_ms\": %.4f, \"load_ms\": %.2f, \"runs\": %d, \"cpu\": \"%s\"}\n",
      times[times.size() / 2], times.front(), loaded.loadMs, runs,
      Tavro::kernelLevelName(Tavro::processorKernelLevel()));
  return 0;
}

// The name of the class that implements an execution, without its namespace.
std::string executionName(const Tavro::Execution& execution) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(execution).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(execution).name();
  std::free(demangled);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

int profileNet(const char* modelPath, const char* inputPath, int threads, int runs) {
  LoadedNet loaded;
  if (!loadNet(modelPath, inputPath, threads, false, &loaded)) return 1;
  Tavro::Session* session = loaded.session;
  struct Step {
    Tavro::Pipeline* pipeline;
    size_t index;
    std::vector<double> us;
  };
  std::vector<Step> steps;
  for (const auto& pipeline : session->pipelines()) {
    for (size_t i = 0; i < pipeline->executions().size(); ++i) steps.push_back({pipeline.get(), i});
  }
  std::vector<double> wholes;
  for (int run = 0; run < kWarmUpRuns + runs; ++run) {
    loaded.input->copyFromHostTensor(loaded.inputHost.get());
    double whole = 0;
    for (const auto& pipeline : session->pipelines()) pipeline->mainBackend()->onExecuteBegin();
    for (Step& step : steps) {
      const Tavro::Command& command = step.pipeline->commands().command[step.index];
      const auto start = std::chrono::steady_clock::now();
      if (step.pipeline->executions()[step.index]->onExecute(command.inputs, command.outputs) !=
          Tavro::kNoError) {
        return 1;
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      whole += us;
      if (run >= kWarmUpRuns) step.us.push_back(us);
    }
    for (const auto& pipeline : session->pipelines()) pipeline->mainBackend()->onExecuteEnd();
    if (run >= kWarmUpRuns) wholes.push_back(whole);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<std::pair<double, size_t>> order;
  for (size_t k = 0; k < steps.size(); ++k) order.emplace_back(median(steps[k].us), k);
  std::sort(order.rbegin(), order.rend());
  const double whole = median(wholes);
  std::printf("whole %.1f us, %zu steps, %d threads; each step's median and fastest run\n", whole,
              steps.size(), threads);
  for (const auto& [us, k] : order) {
    const Step& step = steps[k];
    const Tavro::Command& command = step.pipeline->commands().command[step.index];
    const auto extentsOf = [](const Tavro::Tensor* tensor) {
      std::string text;
      for (int d = 0; d < tensor->dimensions(); ++d) {
        text += (d ? "x" : "") + std::to_string(tensor->length(d));
      }
      return text;
    };
    // The first input's extents beside the output's, so that a product's reduction shows.
    std::string extents;
    if (!command.inputs.empty()) extents = extentsOf(command.inputs[0]) + " -> ";
    if (!command.outputs.empty()) extents += extentsOf(command.outputs[0]);
    // A convolution's window and stride, which pick its kernel.
    const Tavro::Convolution2D* conv =
        command.op != nullptr ? command.op->main_as_Convolution2D() : nullptr;
    if (conv != nullptr && conv->common() != nullptr) {
      const Tavro::Convolution2DCommon* common = conv->common();
      extents += " " + std::to_string(common->kernelY()) + "x" + std::to_string(common->kernelX()) +
                 "/" + std::to_string(common->strideY());
    }
    const double fastest = *std::min_element(step.us.begin(), step.us.end());
    std::printf("%8.1f %5.1f%% %8.1f %4zu %-14s %-34s %s\n", us, 100 * us / whole, fastest, k,
                step.pipeline->commandInfos()[step.index].type.c_str(),
                executionName(*step.pipeline->executions()[step.index]).c_str(), extents.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return writeNets(argv[2]);
  if ((argc == 6 || argc == 7) && std::string_view(argv[1]) == "onnx") {
    const bool reversed = argc == 7 && std::string_view(argv[6]) == "reversed";
    return writePublicNetwork(argv[2], std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr),
                              argv[5], reversed);
  }
  if ((argc == 7 || argc == 8) && std::string_view(argv[1]) == "run") {
    const int threads = std::atoi(argv[4]), runs = std::atoi(argv[5]);
    const bool lowMemory = argc == 8 && std::string_view(argv[7]) == "low-memory";
    if (threads > 0 && runs > 0) return runNet(argv[2], argv[3], threads, runs, argv[6], lowMemory);
  }
  if (argc == 6 && std::string_view(argv[1]) == "profile") {
    const int threads = std::atoi(argv[4]), runs = std::atoi(argv[5]);
    if (threads > 0 && runs > 0) return profileNet(argv[2], argv[3], threads, runs);
  }
  std::fprintf(stderr,
               "usage: %s write DIR\n"
               "       %s onnx NETWORK.tflite LOW HIGH BASE [reversed]\n"
               "       %s run MODEL INPUT THREADS RUNS OUTPUT [low-memory]\n"
               "       %s profile MODEL INPUT THREADS RUNS\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
