// nexo-infer: loads a model file, prints its inputs and outputs, runs it on given or generated
// input and ends with one JSON line of output shapes, timings, memory and the kernel level used.
// Every failure is one line on standard error and a non-zero exit: 2 for a missing argument, a flag
// it does not know or a value it refuses, 1 for the rest.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/string_format.h"
#include "common/command_line.h"
#include "common/file_kind.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/schema/model.h"
#include "npy_file.h"
#include "os/files.h"

namespace infer_app {
namespace {

constexpr int kPrecisionNormal = 0;
constexpr int kPrecisionHigh = 1;
constexpr int kPrecisionLow = 2;
constexpr int kMaxThreads = 64;
constexpr int kMaxRuns = 100000;

class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag's value that the option parser let through and the program cannot use: a usage error,
// as much as those the parser refuses.
class BadFlag : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string model;
  std::vector<std::string> inputs;  // NAME=FILE.npy
  std::vector<std::string> shapes;  // NAME=1x3x224x224
  uint32_t seed = 1;
  int threads = 4;
  std::string precision = "normal";
  int runs = 1;
  std::string outDir;
  std::string cpu;  // the highest kernel level, empty for the processor's own
};

struct InterpreterDeleter {
  void operator()(Tavro::Interpreter* interpreter) const {
    Tavro::Interpreter::destroy(interpreter);
  }
};

std::pair<std::string, std::string> splitAssignment(const std::string& text, const char* what) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    throw BadFlag(std::string(what) + " must be NAME=VALUE, not \"" + text + "\"");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::vector<int> parseShape(const std::string& text) {
  std::vector<int> shape;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('x', start), text.size());
    int extent = 0;
    const auto [stop, error] = std::from_chars(text.data() + start, text.data() + end, extent);
    if (error != std::errc() || stop != text.data() + end || extent < 1) {
      throw BadFlag("--shape: a shape is extents of 1 or more joined by x, not \"" + text + "\"");
    }
    shape.push_back(extent);
    start = end + 1;
  }
  if (shape.size() > static_cast<size_t>(Tavro::kMaxTensorDimensions)) {
    throw BadFlag("--shape: a shape has at most six extents: \"" + text + "\"");
  }
  return shape;
}

// A FIFO, which would wait for a writer for ever, or a device of endless bytes is refused before
// it is read, and so is a file larger than any tensor.
std::vector<uint8_t> readFile(const std::string& path, const char* what) {
  os::FileRefusal refusal = os::FileRefusal::kNone;
  const std::optional<std::string> bytes =
      os::ReadRegularFile(path, Tavro::kModelMaxBytes, &refusal);
  const std::string named = "the " + std::string(what) + " " + path;
  if (refusal == os::FileRefusal::kNotRegular) throw BadInput(named + " is not a regular file");
  if (refusal == os::FileRefusal::kTooLarge) {
    throw BadInput(named + " is larger than " + std::to_string(Tavro::kModelMaxBytes) + " bytes");
  }
  if (!bytes) throw BadInput("cannot open " + named);
  return {bytes->begin(), bytes->end()};
}

std::string shapeText(const std::vector<int>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? "x" : "") + std::to_string(shape[i]);
  return text.empty() ? "scalar" : text;
}

const char* formatName(const Tavro::Tensor* tensor) {
  switch (Tavro::TensorUtils::getDescription(tensor)->format) {
    case Tavro::DataFormat_NHWC:
      return "NHWC";
    case Tavro::DataFormat_NC4HW4:
      return "NC4HW4";
    default:
      return "NCHW";
  }
}

const char* typeName(Tavro::ElementType type) {
  if (type == Tavro::ElementType::of<float>()) return "float32";
  if (type == Tavro::ElementType::of<int32_t>()) return "int32";
  if (type == Tavro::ElementType::of<int8_t>()) return "int8";
  if (type == Tavro::ElementType::of<uint8_t>()) return "uint8";
  return "other";
}

// The tensor's host twin in its logical layout: channel last for NHWC, planar otherwise.
std::unique_ptr<Tavro::Tensor> hostTwin(const Tavro::Tensor* tensor, void* data) {
  const auto dimensionType =
      Tavro::TensorUtils::getDescription(tensor)->format == Tavro::DataFormat_NHWC
          ? Tavro::Tensor::kChannelLast
          : Tavro::Tensor::kChannelFirst;
  return std::unique_ptr<Tavro::Tensor>(
      Tavro::Tensor::create(tensor->shape(), tensor->getType(), data, dimensionType));
}

// A file name for an output named by the model: the model is outside input, so its names never
// choose a directory.
std::string safeFileName(const std::string& name) {
  std::string safe;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    safe += plain ? c : '_';
  }
  if (safe.empty() || safe.front() == '.') safe.insert(safe.begin(), '_');
  return safe + ".npy";
}

// The file of each output of `names`, in their order: its file name as safeFileName gives it, or,
// where an output before it has that file already (two names may come to one, as "a/b" and "a_b"
// do), the same with "-2" before ".npy", or "-3" and on: the first that is no output's own.
std::vector<std::string> outputFileNames(const std::vector<std::string>& names) {
  std::set<std::string> own;
  for (const std::string& name : names) own.insert(safeFileName(name));
  std::set<std::string> taken;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    std::string file = safeFileName(name);
    const std::string stem = file.substr(0, file.size() - std::strlen(".npy"));
    for (int n = 2; taken.contains(file); ++n) {
      const std::string numbered = stem + "-" + std::to_string(n) + ".npy";
      if (!taken.contains(numbered) && !own.contains(numbered)) file = numbered;
    }
    taken.insert(file);
    files.push_back(file);
  }
  return files;
}

void fillRandom(Tavro::Tensor* host, std::mt19937& random) {
  const int count = Tavro::TensorUtils::elementCount(host);
  if (host->getType() == Tavro::ElementType::of<float>()) {
    std::uniform_real_distribution<float> values(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) host->host<float>()[i] = values(random);
  } else if (host->getType() == Tavro::ElementType::of<int32_t>()) {
    for (int i = 0; i < count; ++i) host->host<int32_t>()[i] = 0;
  } else {
    std::memset(host->host<void>(), 0, static_cast<size_t>(std::max(0, host->size())));
  }
}

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

using InterpreterPtr = std::unique_ptr<Tavro::Interpreter, InterpreterDeleter>;
using Feeds = std::vector<std::pair<Tavro::Tensor*, std::unique_ptr<Tavro::Tensor>>>;

// The model loaded and scheduled as the options ask; the session belongs to the interpreter.
struct Model {
  InterpreterPtr interpreter;
  Tavro::Session* session = nullptr;
};

// The inputs the command line gives: shapes from --shape and from the --input files, and the
// files' values.
struct GivenInputs {
  std::map<std::string, std::vector<int>> shapes;
  std::map<std::string, NpyArray> arrays;
};

Model openModel(const Options& options) {
  const command_line::FileKind kind = command_line::KindOf(options.model);
  if (!kind.Known()) throw BadInput("cannot open the model " + options.model + ": " + kind.why);
  if (!kind.Regular()) throw BadInput("cannot open the model " + options.model);
  const std::map<std::string, int> precisions = {
      {"normal", kPrecisionNormal}, {"high", kPrecisionHigh}, {"low", kPrecisionLow}};
  Tavro::registerBackendsOnce();
  Model model;
  model.interpreter.reset(Tavro::Interpreter::createFromFile(options.model.c_str()));
  if (model.interpreter == nullptr) {
    throw BadInput("the model " + options.model + " is damaged or was refused");
  }
  Tavro::BackendConfig backendConfig;
  backendConfig.precisionMode = precisions.at(options.precision);
  Tavro::ScheduleConfig config;
  config.threadCount = options.threads;
  config.backendConfig = &backendConfig;
  model.session = model.interpreter->createSession(config);
  if (model.session == nullptr) {
    throw BadInput("the model " + options.model + " cannot be scheduled");
  }
  return model;
}

GivenInputs readGivenInputs(const Options& options) {
  GivenInputs given;
  for (const std::string& text : options.shapes) {
    auto [name, shape] = splitAssignment(text, "--shape");
    given.shapes[name] = parseShape(shape);
  }
  for (const std::string& text : options.inputs) {
    auto [name, path] = splitAssignment(text, "--input");
    NpyArray array;
    std::string error;
    if (!ParseNpy(readFile(path, "input"), &array, &error)) {
      throw BadInput("the input " + path + " is not usable: " + error);
    }
    const auto shape = given.shapes.find(name);
    if (shape != given.shapes.end() && shape->second != array.shape) {
      throw BadInput("the input " + path + " has shape " + shapeText(array.shape) + ", not the " +
                     shapeText(shape->second) + " given for " + name);
    }
    given.shapes[name] = array.shape;
    given.arrays[name] = std::move(array);
  }
  return given;
}

// Resizes the session to the given shapes; the milliseconds the resize took. A full resize is
// timed, even when the shapes are those the session was created with.
double resizeInputs(const Model& model, const GivenInputs& given) {
  const auto& sessionInputs = model.session->inputs();
  for (const auto& [name, shape] : given.shapes) {
    if (sessionInputs.count(name) == 0) throw BadInput("the model has no input named " + name);
  }
  for (const auto& [name, tensor] : sessionInputs) {
    const auto shape = given.shapes.find(name);
    if (shape != given.shapes.end()) model.interpreter->resizeTensor(tensor, shape->second);
    model.interpreter->getSessionInput(model.session, name.c_str());
  }
  model.session->setNeedResize();
  const auto resizeStart = std::chrono::steady_clock::now();
  model.interpreter->resizeSession(model.session);
  const double resizeMs = milliseconds(std::chrono::steady_clock::now() - resizeStart);
  if (model.session->needResize()) {
    throw BadInput("the model cannot take these input shapes");
  }
  return resizeMs;
}

void printTensor(const char* role, const std::string& name, const Tavro::Tensor* tensor) {
  std::printf("%s %s %s %s %s\n", role, rtc::ShownText(name).c_str(),
              shapeText(tensor->shape()).c_str(), typeName(tensor->getType()), formatName(tensor));
}

// One host tensor an input, holding the file's values or random ones from `seed`.
Feeds makeFeeds(const Model& model, const GivenInputs& given, uint32_t seed) {
  std::mt19937 random(seed);
  Feeds feeds;
  for (const auto& [name, tensor] : model.session->inputs()) {
    auto host = hostTwin(tensor, nullptr);
    if (host == nullptr) throw BadInput("the input " + name + " cannot be filled");
    const auto array = given.arrays.find(name);
    if (array != given.arrays.end()) {
      const bool typeFits = array->second.type == NpyType::kFloat32
                                ? tensor->getType() == Tavro::ElementType::of<float>()
                                : tensor->getType() == Tavro::ElementType::of<int32_t>();
      if (!typeFits) {
        throw BadInput("the input file for " + name + " does not hold " +
                       typeName(tensor->getType()) + " values");
      }
      std::memcpy(host->host<void>(), array->second.data.data(), array->second.data.size());
    } else {
      fillRandom(host.get(), random);
    }
    feeds.emplace_back(tensor, std::move(host));
  }
  return feeds;
}

// The median milliseconds of `runs` runs. Planning may lend an input's memory to later tensors
// of a run, so every run refills the inputs.
double timeRuns(const Model& model, const Feeds& feeds, int runs) {
  std::vector<double> runMs;
  for (int r = 0; r < runs; ++r) {
    for (const auto& [tensor, host] : feeds) {
      if (!tensor->copyFromHostTensor(host.get())) throw BadInput("an input cannot be filled");
    }
    const auto start = std::chrono::steady_clock::now();
    const Tavro::ErrorCode code = model.interpreter->runSession(model.session);
    runMs.push_back(milliseconds(std::chrono::steady_clock::now() - start));
    if (code != Tavro::kNoError) {
      throw BadInput("the model failed to run (code " + std::to_string(code) + ")");
    }
  }
  std::sort(runMs.begin(), runMs.end());
  return runMs.size() % 2 == 1 ? runMs[runMs.size() / 2]
                               : (runMs[runMs.size() / 2 - 1] + runMs[runMs.size() / 2]) / 2;
}

// The outputs in the order the model names them, else in the session's order.
std::vector<std::string> outputNames(const Model& model) {
  std::vector<std::string> names;
  const Tavro::Net* net = model.interpreter->net();
  if (net != nullptr && net->outputNames() != nullptr) {
    for (const auto* name : *net->outputNames()) {
      if (name != nullptr) names.push_back(name->str());
    }
  }
  if (names.empty()) {
    for (const auto& [name, tensor] : model.session->outputs()) names.push_back(name);
  }
  return names;
}

// Writes the output into `path`; other types than float32 and int32 are skipped with
// a line on standard error.
void writeOutput(const std::string& name, const Tavro::Tensor* tensor,
                 const std::filesystem::path& path) {
  const bool isFloat = tensor->getType() == Tavro::ElementType::of<float>();
  if (!isFloat && tensor->getType() != Tavro::ElementType::of<int32_t>()) {
    std::fprintf(stderr, "nexo-infer: output %s is %s; only float32 and int32 are written\n",
                 rtc::ShownText(name).c_str(), typeName(tensor->getType()));
    return;
  }
  NpyArray array;
  array.type = isFloat ? NpyType::kFloat32 : NpyType::kInt32;
  array.shape = tensor->shape();
  array.data.resize(array.elementCount() * 4);
  auto host = hostTwin(tensor, array.data.data());
  if (host == nullptr || !tensor->copyToHostTensor(host.get())) {
    throw BadInput("the output " + name + " cannot be read");
  }
  const std::vector<uint8_t> bytes = FormatNpy(array);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) throw BadInput("cannot write " + path.string());
}

// Refuses, before any file is read, the values of --input and --shape that no model could take.
void checkFlags(const Options& options) {
  for (const std::string& text : options.shapes)
    parseShape(splitAssignment(text, "--shape").second);
  for (const std::string& text : options.inputs) splitAssignment(text, "--input");
}

// Refuses, before anything is run or written, an output whose file in `outDir` is the model or
// an input file (by name or through a link): it would be written over what was read.
void checkOutputsSpareTheInputs(const Options& options, const Model& model) {
  if (options.outDir.empty()) return;
  std::vector<std::string> read = {options.model};
  for (const std::string& text : options.inputs)
    read.push_back(splitAssignment(text, "--input").second);
  const std::vector<std::string> names = outputNames(model);
  const std::vector<std::string> files = outputFileNames(names);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::filesystem::path path = std::filesystem::path(options.outDir) / files[i];
    for (const std::string& file : read) {
      std::error_code error;
      if (std::filesystem::equivalent(path, file, error)) {
        throw BadInput("the output " + name + " would be written over " + file +
                       ", which it reads: name another --out directory");
      }
    }
  }
}

int run(const Options& options) {
  checkFlags(options);
  if (!options.cpu.empty()) Tavro::capKernelLevel(*Tavro::kernelLevelByName(options.cpu));
  const Model model = openModel(options);
  checkOutputsSpareTheInputs(options, model);
  const GivenInputs given = readGivenInputs(options);
  const double resizeMs = resizeInputs(model, given);
  for (const auto& [name, tensor] : model.session->inputs()) printTensor("input", name, tensor);
  const Feeds feeds = makeFeeds(model, given, options.seed);
  const double medianMs = timeRuns(model, feeds, options.runs);

  if (!options.outDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.outDir, error);
    if (error) throw BadInput("--out: " + options.outDir + ": " + error.message());
  }
  rapidjson::StringBuffer json;
  rapidjson::Writer<rapidjson::StringBuffer> writer(json);
  writer.StartObject();
  writer.Key("outputs");
  writer.StartArray();
  const std::vector<std::string> names = outputNames(model);
  const std::vector<std::string> files = outputFileNames(names);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const auto found = model.session->outputs().find(name);
    if (found == model.session->outputs().end()) continue;
    const Tavro::Tensor* tensor = found->second;
    printTensor("output", name, tensor);
    writer.StartObject();
    writer.Key("name");
    writer.String(name.c_str());
    writer.Key("shape");
    writer.StartArray();
    for (const int extent : tensor->shape()) writer.Int(extent);
    writer.EndArray();
    writer.EndObject();
    if (!options.outDir.empty()) {
      writeOutput(name, tensor, std::filesystem::path(options.outDir) / files[i]);
    }
  }
  writer.EndArray();
  writer.Key("resize_ms");
  writer.Double(resizeMs);
  writer.Key("run_ms");
  writer.Double(medianMs);
  writer.Key("memory_bytes");
  writer.Int64(static_cast<int64_t>(model.session->memoryInMB() * 1024.0 * 1024.0));
  writer.Key("cpu");
  writer.String(Tavro::kernelLevelName(Tavro::processorKernelLevel()));
  writer.EndObject();
  std::fflush(stdout);
  std::printf("%s\n", json.GetString());
  return 0;
}

}  // namespace
}  // namespace infer_app

namespace {

int ParseAndRun(CLI::App& app, const infer_app::Options& options, int argc, char** argv) {
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  try {
    return infer_app::run(options);
  } catch (const infer_app::BadFlag& error) {
    return command_line::ReportUsageError(app, error.what());
  } catch (const std::exception& error) {
    std::fflush(stdout);
    // The reason may quote the model's own names.
    std::fprintf(stderr, "nexo-infer: %s\n", rtc::ShownText(error.what()).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  infer_app::Options options;
  CLI::App app("Runs a model file and reports its outputs and timings.", "nexo-infer");
  app.add_option("model", options.model, "The model file (.tavro)")->required();
  app.add_option("--input", options.inputs, "NAME=FILE.npy: an input in its logical layout");
  app.add_option("--random-inputs", options.seed,
                 "Seed of the values of every input not given by --input");
  app.add_option("--shape", options.shapes, "NAME=1x3x224x224: resizes an input");
  app.add_option("--threads", options.threads, "Threads of the session")
      ->check(CLI::Range(1, infer_app::kMaxThreads));
  app.add_option("--precision", options.precision, "normal, high or low")
      ->check(CLI::IsMember({"normal", "high", "low"}));
  app.add_option("--runs", options.runs, "Runs timed; the median is reported")
      ->check(CLI::Range(1, infer_app::kMaxRuns));
  app.add_option("--out", options.outDir,
                 "Directory for one NAME.npy per named output, each character of NAME but a "
                 "letter, a digit, '_', '-' and '.' made '_' (and '_' put before a leading '.'); "
                 "an output whose file another before it already has is written as NAME-2.npy "
                 "(or -3 and on: the first that is no output's own file)");
  app.add_option("--cpu", options.cpu,
                 "Highest kernel level to use; the JSON line says the level used, no higher than "
                 "the processor's")
      ->check(CLI::IsMember({"portable", "sse2", "avx2", "avx2-fma", "avx512"}));
  return command_line::ExitCodeOnceOutputIsWritten(app, ParseAndRun(app, options, argc, argv));
}
