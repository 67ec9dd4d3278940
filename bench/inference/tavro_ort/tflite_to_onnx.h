#pragma once

// Writes a TensorFlow Lite graph as an ONNX graph, for timing a public network on ONNX Runtime
// beside Tavro's conversion of the same file. The graph runs in NCHW, ONNX Runtime's own layout,
// by the converter's rule: activations of rank 4 are held channel-first, the others in the file's
// order, and each rank-4 output is turned back into the file's order. The input is 1 x 3 x H x W
// float RGB in the network's own range; the outputs are the file's, in its order.

#include <optional>
#include <string>
#include <vector>

#include "inference/tflite/tflite_file.h"

namespace nexo::bench {

struct OnnxNetwork {
  std::string model;  // the ONNX model file
  std::string inputName;
  std::vector<int> inputDims;
  std::vector<std::string> outputNames;
  std::vector<std::vector<int>> outputDims;
  double multiplyAdds = 0;
};

// Nullopt with `*error` set for an operator it does not know.
std::optional<OnnxNetwork> tfliteToOnnx(const tflite::Graph& graph, std::string* error);

}  // namespace nexo::bench
