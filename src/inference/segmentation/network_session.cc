/*
 * Loads a segmentation network into the inference engine and runs it on float tensors in host
 * memory. load builds the interpreter, the session and the host copies in that order, checks each
 * stage and finishes with a trial run. After that a caller fills hostInput, calls run and reads
 * hostOutput. A load that fails after the interpreter is made goes through release, which leaves
 * the object empty for another attempt.
 */
#include "inference/segmentation/network_session.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "inference/networks/network_digest.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/session.h"

namespace air {
namespace {

// A null tensor, or one without four axes, yields a default NetworkDims instead of being read.
NetworkDims DimsOf(const Tavro::Tensor* tensor) {
  if (tensor == nullptr || tensor->dimensions() != 4) return {};
  return {tensor->batch(), tensor->channel(), tensor->height(), tensor->width()};
}

bool Usable(const NetworkDims& dims) {
  return dims.batch >= 1 && dims.channels >= 1 && dims.height >= 1 && dims.width >= 1;
}

// The element type is checked as well as the pointer, since the callers read and write this memory
// as float.
bool HasFloatMemory(const Tavro::Tensor* tensor) {
  return tensor != nullptr && tensor->host<float>() != nullptr &&
         tensor->getType() == Tavro::ElementType::of<float>() && tensor->elementSize() > 0;
}

}  // namespace

// The engine's own destroy function ends the interpreter, not a plain delete.
void NetworkSession::InterpreterDeleter::operator()(Tavro::Interpreter* interpreter) const {
  Tavro::Interpreter::destroy(interpreter);
}

NetworkSession::NetworkSession() = default;

NetworkSession::~NetworkSession() { release(); }

// The session goes back while its interpreter still exists, and the interpreter is dropped last.
// The tensor pointers came from the session, so they are cleared with it. The null checks let this
// run on a half-loaded or an empty object. refusal_ is kept, so the reason can still be read.
void NetworkSession::release() {
  host_input_.reset();
  host_output_.reset();
  if (interpreter_ != nullptr && session_ != nullptr) {
    interpreter_->releaseSession(session_);
    interpreter_->releaseModel();
  }
  session_ = nullptr;
  input_ = output_ = nullptr;
  interpreter_.reset();
}

// Takes either a path or a buffer, not both, and refuses while a network is loaded. Width and
// height in `options` count only when both are non-zero; otherwise the model keeps its own input
// size.
bool NetworkSession::load(const char* path, const void* buffer, size_t size,
                          const NetworkOptions& options) {
  if (loaded()) return false;
  refusal_.clear();
  const bool has_path = path != nullptr && path[0] != '\0';
  const bool has_buffer = buffer != nullptr && size != 0;
  Tavro::Interpreter* interpreter = nullptr;
  // A path together with a non-null buffer matches neither branch, even if the size is 0, and ends
  // at the null check below.
  if (has_path && buffer == nullptr) {
    // A converted network damaged since the build wrote it would give masks of nobody.
    std::vector<uint8_t> bytes;
    std::string why;
    if (!nexo::networks::ReadCheckedNetwork(path, &bytes, &why)) {
      NEXO_LOGF(LS_ERROR, "Segmentation", "network: %s: %s", path, why.c_str());
      refusal_ = std::move(why);
      return false;
    }
    interpreter = Tavro::Interpreter::createFromBuffer(bytes.data(), bytes.size());
  } else if (!has_path && has_buffer) {
    interpreter = Tavro::Interpreter::createFromBuffer(buffer, size);
  }
  if (interpreter == nullptr) return false;
  // From here on the member owns the interpreter, so each later failure calls release before
  // returning.
  interpreter_.reset(interpreter, InterpreterDeleter{});

  Tavro::BackendConfig backend;
  Tavro::ScheduleConfig config;
  config.forwardType = options.forward_type;
  config.fallbackForwardType = options.fallback_forward_type;
  config.threadCount = options.threads;
  config.backendConfig = &backend;
  session_ = interpreter_->createSession(config);
  if (session_ == nullptr) {
    release();
    return false;
  }
  input_ = interpreter_->getSessionInput(session_, nullptr);
  if (input_ == nullptr || input_->dimensions() != 4) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "network: the model's input is not an image");
    release();
    return false;
  }
  const NetworkDims given = DimsOf(input_);
  if (options.width != 0 && options.height != 0 &&
      (given.width != options.width || given.height != options.height)) {
    // The order is batch, channels, height, width: a request 256 wide and 144 high becomes 1, 3,
    // 144, 256. Resizing the tensor alone is not enough; the session has to be resized after it.
    interpreter_->resizeTensor(input_, 1, 3, options.height, options.width);
    interpreter_->resizeSession(session_);
  }
  // Before any copy of its tensors is made: a damaged file can declare tensors of gigabytes,
  // which the engine refuses to plan.
  if (session_->needResize()) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "network: the model cannot be planned");
    release();
    return false;
  }
  // Fetched after any resize, so the shape checked here and copied below is the one that belongs
  // to the final input size.
  output_ = interpreter_->getSessionOutput(session_, nullptr);
  if (!Usable(DimsOf(input_)) || !Usable(DimsOf(output_))) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "network: the model's input or output has no usable shape");
    release();
    return false;
  }
  // The layouts differ on purpose for callers: the input is filled as interleaved pixels, the
  // output is read one channel plane after another.
  host_input_.reset(new Tavro::Tensor(input_, Tavro::Tensor::kChannelLast, true));
  host_output_.reset(new Tavro::Tensor(output_, Tavro::Tensor::kChannelFirst, true));
  if (!HasFloatMemory(host_input_.get()) || !HasFloatMemory(host_output_.get())) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "network: no memory for the model's input and output");
    release();
    return false;
  }
  // A model that cannot run (an operator without an execution, shapes that do not fit) is
  // refused here rather than answering every frame with stale memory.
  std::memset(host_input_->host<float>(), 0, static_cast<size_t>(host_input_->size()));
  // The shape is compared after the run because host_output_ was sized before it; a different
  // output shape would no longer match the host copy.
  if (!run() || DimsOf(output_) != DimsOf(host_output_.get())) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "network: the model does not run");
    release();
    return false;
  }
  return true;
}

NetworkDims NetworkSession::inputDims() const { return DimsOf(input_); }

NetworkDims NetworkSession::outputDims() const { return DimsOf(output_); }

// Null until a load has made the host copy. The pointer ends with release, so it must not be kept
// beyond that.
float* NetworkSession::hostInput() const {
  return host_input_ != nullptr ? host_input_->host<float>() : nullptr;
}

const float* NetworkSession::hostOutput() const {
  return host_output_ != nullptr ? host_output_->host<float>() : nullptr;
}

// Copies the host input in, runs the session and copies the result out, stopping at the first step
// that fails. On false, hostOutput must not be taken as the answer to the present input.
bool NetworkSession::run() {
  if (!loaded()) return false;
  if (!input_->copyFromHostTensor(host_input_.get())) return false;
  if (interpreter_->runSession(session_) != Tavro::kNoError) return false;
  return output_->copyToHostTensor(host_output_.get());
}

}  // namespace air
