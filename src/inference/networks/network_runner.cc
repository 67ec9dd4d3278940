/*
 * Loads a digest-checked network file into a Tavro session, runs it on one host-side image and
 * lends out its outputs as spans. Loading does all the checking, including a trial run and a
 * read-back of each output kept, and any refusal leaves the runner empty. After that the order is
 * to fill the input, run, then ask for outputs. A run only marks the host copies stale; the first
 * request for an output or its shape copies it from the session. The spans point into memory the
 * runner owns, so a later read-back may overwrite or replace what they show, and a new load ends
 * them.
 */
#include "inference/networks/network_runner.h"

#include <cstring>
#include <vector>

#include "inference/networks/network_digest.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/schema/model.h"

namespace nexo::networks {
namespace {

bool Fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// Whether the tensor's extents are `shape`, without building a vector of them.
bool SameExtents(const Tavro::Tensor& tensor, const std::vector<int32_t>& shape) {
  if (tensor.dimensions() != static_cast<int>(shape.size())) return false;
  for (int i = 0; i < tensor.dimensions(); ++i) {
    if (tensor.length(i) != shape[static_cast<size_t>(i)]) return false;
  }
  return true;
}

// The spans handed out rest on this test: it refuses a null tensor, one without host memory, one
// of another element type and one of no elements.
bool HasFloatMemory(const Tavro::Tensor* tensor) {
  return tensor != nullptr && tensor->host<float>() != nullptr &&
         tensor->getType() == Tavro::ElementType::of<float>() && tensor->elementSize() > 0;
}

// Extents 1, 39 and 5 give "[1,39,5]"; no extents give "[]".
std::string ShapeText(const std::vector<int32_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// Defined here because the header only declares Tavro::Interpreter; the engine's own destroy()
// takes the place of delete.
void NetworkRunner::InterpreterDeleter::operator()(Tavro::Interpreter* interpreter) const {
  Tavro::Interpreter::destroy(interpreter);
}

NetworkRunner::NetworkRunner() = default;

NetworkRunner::~NetworkRunner() { release(); }

// The session is released while its interpreter still exists, and the raw pointers into it are
// cleared with it. Harmless on an empty runner, so load() can call it at any stage.
void NetworkRunner::release() {
  outputs_.clear();
  host_input_.reset();
  if (interpreter_ != nullptr && session_ != nullptr) interpreter_->releaseSession(session_);
  session_ = nullptr;
  input_tensor_ = nullptr;
  interpreter_.reset();
  input_width_ = input_height_ = 0;
}

bool NetworkRunner::load(const std::string& path, int threads, std::string* error) {
  return load(path, threads, ExpectedShapes{}, error);
}

bool NetworkRunner::load(const std::string& path, int threads, const ExpectedShapes& expected,
                         std::string* error) {
  release();
  // loaded() looks at session_ alone, so a refusal after the session is made must release it, or a
  // half-checked network would count as loaded.
  const auto refuse = [&](std::string message) {
    release();
    return Fail(error, path + ": " + message);
  };
  std::vector<uint8_t> bytes;
  std::string why;
  if (!ReadCheckedNetwork(path, &bytes, &why)) return refuse(why);
  interpreter_.reset(Tavro::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  if (interpreter_ == nullptr) return refuse("not a readable network");
  // The file names its outputs in its own order; one that names none has its single output.
  std::vector<std::string> names;
  const Tavro::Net* net = interpreter_->net();
  if (net != nullptr && net->outputNames() != nullptr) {
    for (const auto* name : *net->outputNames()) names.emplace_back(name->str());
  }
  // The empty name stands for the single unnamed output and becomes a null name when the output is
  // looked up below.
  if (names.empty()) names.emplace_back();
  Tavro::BackendConfig backend;
  Tavro::ScheduleConfig config;
  config.threadCount = threads < 1 ? 1 : threads;
  config.backendConfig = &backend;
  // With outputs_read 2 and five names, the first two are kept, both as the session's end points
  // and as the outputs looked up below. Zero, or a count that reaches all the names, keeps the
  // whole network.
  if (expected.outputs_read != 0 && expected.outputs_read < names.size() && !names[0].empty()) {
    names.resize(expected.outputs_read);
    config.path.outputs = names;
    config.path.mode = Tavro::ScheduleConfig::Path::ByTensor;
  }
  session_ = interpreter_->createSession(config);
  if (session_ == nullptr) return refuse("no session can be made for the network");
  // Before any copy of its input is made: a damaged file can declare tensors of gigabytes, which
  // the engine refuses to plan.
  if (session_->needResize()) return refuse("the network cannot be planned");
  input_tensor_ = interpreter_->getSessionInput(session_, nullptr);
  // The number of dimensions is tested before the extents that assume four of them.
  if (input_tensor_ == nullptr || input_tensor_->dimensions() != 4 || input_tensor_->batch() != 1 ||
      input_tensor_->channel() != 3 || input_tensor_->width() < 1 || input_tensor_->height() < 1) {
    return refuse("the network's input is not one image of three channels");
  }
  input_width_ = input_tensor_->width();
  input_height_ = input_tensor_->height();
  if ((expected.input_width != 0 && expected.input_width != input_width_) ||
      (expected.input_height != 0 && expected.input_height != input_height_)) {
    return refuse("the input is " + std::to_string(input_width_) + " x " +
                  std::to_string(input_height_) + ", not " + std::to_string(expected.input_width) +
                  " x " + std::to_string(expected.input_height));
  }
  // Channel-last whatever layout the session's tensor has, since that is the order in which
  // callers write pixels.
  host_input_.reset(new Tavro::Tensor(input_tensor_, Tavro::Tensor::kChannelLast, true));
  if (!HasFloatMemory(host_input_.get())) return refuse("no memory for the network's input");

  for (const std::string& name : names) {
    Output out;
    out.name = name;
    out.tensor = interpreter_->getSessionOutput(session_, name.empty() ? nullptr : name.c_str());
    if (out.tensor == nullptr) return refuse("the network has no output \"" + name + "\"");
    outputs_.push_back(std::move(out));
  }
  // The trial run reads this memory, so it gets defined values first. size() is in bytes,
  // elementSize() in floats.
  std::memset(host_input_->host<float>(), 0, static_cast<size_t>(host_input_->size()));
  if (!run()) return refuse("the network does not run");
  // Every output is read back once here, so that one without memory is refused now.
  for (Output& out : outputs_) {
    if (!readBack(out)) return refuse("the network does not run");
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    // Only the count is compared: 195 wanted values accept [1,195] as well as [1,39,5]. An output
    // without an entry is not checked.
    const size_t want = i < expected.output_values.size() ? expected.output_values[i] : 0;
    if (want != 0 && output(i).size() != want) {
      return refuse("output " + std::to_string(i) + " has the shape " +
                    ShapeText(outputs_[i].shape) + ", not " + std::to_string(want) + " values");
    }
  }
  // Counted after outputs_read has cut the list, so expecting two outputs while reading one is
  // refused.
  if (expected.output_values.size() > outputs_.size()) {
    return refuse("the network has " + std::to_string(outputs_.size()) + " outputs, not " +
                  std::to_string(expected.output_values.size()));
  }
  return true;
}

std::span<float> NetworkRunner::input() {
  if (host_input_ == nullptr) return {};
  return {host_input_->host<float>(), static_cast<size_t>(host_input_->elementSize())};
}

bool NetworkRunner::run() {
  if (!loaded()) return false;
  for (Output& out : outputs_) out.read = false;
  if (!input_tensor_->copyFromHostTensor(host_input_.get())) return false;
  return interpreter_->runSession(session_) == Tavro::kNoError;
}

bool NetworkRunner::readBack(Output& out) const {
  if (out.read) return true;
  // Shapes may change after a run (a network whose outputs depend on its input's size), so the
  // host copy follows the session's tensor.
  if (out.host == nullptr || !SameExtents(*out.tensor, out.shape)) {
    const std::vector<int> shape = out.tensor->shape();
    // The host copy keeps the session tensor's channel order, so that its values run in row-major
    // order over the shape recorded here.
    const bool last =
        Tavro::TensorUtils::getDescription(out.tensor)->format == Tavro::DataFormat_NHWC;
    out.host.reset(new Tavro::Tensor(
        out.tensor, last ? Tavro::Tensor::kChannelLast : Tavro::Tensor::kChannelFirst, true));
    if (!HasFloatMemory(out.host.get())) {
      // With no host copy left, the next call tries to make it again instead of trusting a shape
      // without memory.
      out.host.reset();
      out.shape.clear();
      return false;
    }
    out.shape.assign(shape.begin(), shape.end());
  }
  // A failed copy leaves the flag false, so the next request tries again.
  out.read = out.tensor->copyToHostTensor(out.host.get());
  return out.read;
}

std::span<const float> NetworkRunner::output(size_t index) const {
  if (index >= outputs_.size() || !readBack(outputs_[index])) return {};
  const Tavro::Tensor* host = outputs_[index].host.get();
  return {host->host<float>(), static_cast<size_t>(host->elementSize())};
}

// The shape is recorded by the read-back, so asking for it costs the copy of the values too, once
// per run.
std::span<const int32_t> NetworkRunner::outputShape(size_t index) const {
  if (index >= outputs_.size() || !readBack(outputs_[index])) return {};
  return outputs_[index].shape;
}

const std::string& NetworkRunner::outputName(size_t index) const {
  // Static, so that the reference returned for an index out of range stays valid after the call.
  static const std::string kNone;
  return index < outputs_.size() ? outputs_[index].name : kNone;
}

}  // namespace nexo::networks
