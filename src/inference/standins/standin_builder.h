#pragma once

// Builds a stand-in model through the object form of the model schema: a graph input, layers
// with hand-set weights in execution order, and the finished file. Every tensor is named after
// the layer that writes it. Weights are given in the order the model file stores them:
//   convolution                 [outputCount][inputCount][kernelY][kernelX]
//   deconvolution               [inputCount][outputCount][kernelY][kernelX]
//   depthwise kinds             [channel][kernelY][kernelX]
// Padding is symmetric, in pixels; the engine's padding rules for each kind apply.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inference/tavro/schema/model.h"

namespace nexo::standins {

// Kernel, stride and padding of one convolution-like layer.
struct Window {
  int kernel = 1;
  int stride = 1;
  int pad = 0;
};

class StandinBuilder {
 public:
  // `description` goes into the model's own description field and must say that the model is a
  // stand-in.
  explicit StandinBuilder(std::string description);

  // The graph input, NCHW float with extents {1, channels, height, width}; a height or width of
  // -1 leaves it open, for a fully convolutional model.
  int input(const std::string& name, int channels, int height, int width);
  // A float constant of the given extents, NCHW.
  int constant(const std::string& name, std::vector<int> dims, std::vector<float> values);

  int convolution(const std::string& name, int x, int inputCount, int outputCount, Window window,
                  std::vector<float> weights, std::vector<float> bias, bool relu = false);
  int depthwiseConvolution(const std::string& name, int x, int channels, Window window,
                           std::vector<float> weights, std::vector<float> bias, bool relu = false);
  int deconvolution(const std::string& name, int x, int inputCount, int outputCount, Window window,
                    std::vector<float> weights, std::vector<float> bias);
  int softmax(const std::string& name, int x, int axis);
  // Channels of several tensors side by side, in the given order.
  int concat(const std::string& name, std::vector<int> inputs, int axis);

  // Any other operator of one output, with its parameter record.
  int op(Tavro::OpType type, const std::string& name, std::vector<int> inputs,
         Tavro::OpParameterUnion param = {});

  // Declares the tensor an output of the model, in call order.
  void markOutput(int tensor);

  // The finished model bytes, which pass the engine's model verifier.
  std::vector<uint8_t> finish() const;
  // Writes the finished model to `path`, replacing it; false after a message on failure.
  bool write(const std::filesystem::path& path) const;

 private:
  int convolutionLike(Tavro::OpType type, const std::string& name, int x, int inputCount,
                      int outputCount, int group, Window window, std::vector<float> weights,
                      std::vector<float> bias, bool relu);

  Tavro::NetT net_;
};

// Writes model bytes to `path`, replacing it atomically, once they pass the engine's model
// verifier, and their digest beside it (PATH.sha256, see networks/network_digest.h), without which
// no loader takes the model; false after a message on failure.
bool writeModelFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Where a family writes its files: the models folder of the resource tree.
struct StandinOutput {
  std::filesystem::path modelDir;
};

}  // namespace nexo::standins
