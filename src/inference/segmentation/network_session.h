#pragma once

// One network of the segmentation or the body-pose runtime: a Tavro interpreter over a model
// file or buffer, one session, and host copies of the session's first input (NHWC floats, which
// the runtime fills) and first output (NCHW floats, which it reads plane by plane).
//
// A model comes from outside: loading fails, keeping nothing, unless the session is made, its
// tensors have a usable shape and host memory, and one trial run on a zero input succeeds. The
// runtime then checks the shapes it relies on itself. Used by one thread at a time; its owner
// serialises the calls.

#include <cstddef>
#include <memory>
#include <string>

namespace Tavro {
class Interpreter;
class Session;
class Tensor;
}  // namespace Tavro

namespace air {

// Batch, channels, height, width, whatever the tensor's layout.
struct NetworkDims {
  int batch = 0;
  int channels = 0;
  int height = 0;
  int width = 0;
  bool operator==(const NetworkDims&) const = default;
};

struct NetworkOptions {
  int forward_type = 0;  // the engine's forward type; one it lacks falls back with a message
  int fallback_forward_type = 0;
  int threads = 4;
  // Non-zero both: the input is resized to batch 1, 3 channels and this size when it differs.
  int width = 0;
  int height = 0;
};

class NetworkSession {
 public:
  NetworkSession();
  ~NetworkSession();
  NetworkSession(const NetworkSession&) = delete;
  NetworkSession& operator=(const NetworkSession&) = delete;

  // From the file when a non-empty path and no buffer are given, from a copy of the buffer when
  // no path (or an empty one) and a buffer with its size are given; any other combination fails.
  // A file loads only when it matches the digest beside it (see networks/network_digest.h).
  // A second load on a loaded network fails.
  bool load(const char* path, const void* buffer, size_t size, const NetworkOptions& options);
  bool loaded() const { return session_ != nullptr; }
  // Why the last load refused its file before reading it (it has no digest beside it, or its
  // bytes do not match it); empty when it did not.
  const std::string& refusal() const { return refusal_; }
  // Drops the session, the model and the host tensors.
  void unload() { release(); }

  NetworkDims inputDims() const;
  NetworkDims outputDims() const;
  // inputDims' width x height x channels values, interleaved, for the first batch.
  float* hostInput() const;
  Tavro::Tensor* hostInputTensor() const { return host_input_.get(); }
  // outputDims' channels planes of height x width values, for the first batch.
  const float* hostOutput() const;
  // Host input to the session input, one run, session output to the host output. False when any
  // step failed; the host output then holds what the last successful run left.
  bool run();

 private:
  void release();

  struct InterpreterDeleter {
    void operator()(Tavro::Interpreter* interpreter) const;
  };
  std::shared_ptr<Tavro::Interpreter> interpreter_;
  Tavro::Session* session_ = nullptr;
  Tavro::Tensor* input_ = nullptr;
  Tavro::Tensor* output_ = nullptr;
  std::unique_ptr<Tavro::Tensor> host_input_;
  std::unique_ptr<Tavro::Tensor> host_output_;
  std::string refusal_;
};

}  // namespace air
