#pragma once

// One converted public network on a Tavro session: one image input (height x width x 3 floats,
// channel-last, RGB 0..255; each network's own value range is folded into the model file) and
// any number of outputs, read in the file's order, each as its values in row-major order over its
// shape.
//
// A model file is outside input: loading fails with a message that names the file, keeping
// nothing, unless it is a regular file that matches the digest the build wrote beside it (see
// network_digest.h; the file is read once, and the bytes checked are the bytes loaded), the session
// is made, the input is an image of three channels, every output has memory, one trial run succeeds
// and the shapes the caller expects are the ones the file has. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Tavro {
class Interpreter;
class Session;
class Tensor;
}  // namespace Tavro

namespace nexo::networks {

// What a road relies on: the input's size, and the number of values of each of the first
// outputs (shapes differ between converters in their leading ones, the values do not). Zero or
// absent entries are not checked.
struct ExpectedShapes {
  int input_width = 0;
  int input_height = 0;
  std::vector<size_t> output_values;
  // How many of the first outputs the road reads: the session computes those alone, leaving out
  // the operators that only the others need (a body network's mask and heat maps). 0 for all.
  size_t outputs_read = 0;
};

class NetworkRunner {
 public:
  NetworkRunner();
  ~NetworkRunner();
  NetworkRunner(const NetworkRunner&) = delete;
  NetworkRunner& operator=(const NetworkRunner&) = delete;

  // False with the reason in `error` (when not null); a loaded runner is replaced.
  bool load(const std::string& path, int threads, std::string* error);
  bool load(const std::string& path, int threads, const ExpectedShapes& expected,
            std::string* error);
  bool loaded() const { return session_ != nullptr; }

  int inputWidth() const { return input_width_; }
  int inputHeight() const { return input_height_; }
  // inputHeight() x inputWidth() x 3 floats for the caller to fill.
  std::span<float> input();
  // Input to the session and one run. False when a step failed.
  bool run();

  // An output of the last run, read back from the session on its first use after the run: a
  // network's outputs that a road never reads (a hand network's world coordinates) cost no copy,
  // and those past ExpectedShapes::outputs_read are neither computed nor held. Empty when it
  // cannot be read back.
  size_t outputCount() const { return outputs_.size(); }
  std::span<const float> output(size_t index) const;
  std::span<const int32_t> outputShape(size_t index) const;
  const std::string& outputName(size_t index) const;

 private:
  void release();

  struct Output {
    std::string name;
    Tavro::Tensor* tensor = nullptr;
    std::unique_ptr<Tavro::Tensor> host;
    std::vector<int32_t> shape;
    bool read = false;  // whether `host` holds the last run's values
  };
  // Reads the output back unless it already holds the last run's values; false when it cannot.
  bool readBack(Output& out) const;
  struct InterpreterDeleter {
    void operator()(Tavro::Interpreter* interpreter) const;
  };
  std::unique_ptr<Tavro::Interpreter, InterpreterDeleter> interpreter_;
  Tavro::Session* session_ = nullptr;
  Tavro::Tensor* input_tensor_ = nullptr;
  std::unique_ptr<Tavro::Tensor> host_input_;
  // Read back as they are asked for, by the one thread that runs the network.
  mutable std::vector<Output> outputs_;
  int input_width_ = 0;
  int input_height_ = 0;
};

}  // namespace nexo::networks
