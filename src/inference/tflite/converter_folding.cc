// What the conversion folds into what the model keeps: the input step into the convolutions
// that read the input, the background twin into the output's convolution, zero pads and clamps
// into the convolutions that read and write them, and float16 and sparse constants into dense
// ones.

#include <algorithm>

#include "inference/tflite/converter.h"

namespace nexo::tflite::internal {

bool Converter::readDequantize(const Operator& op) {
  if (!operands(op, 1, 1, 1, "dequantize")) return false;
  if (!isConstant(op.inputs[0])) {
    return fail("dequantize " + nameOf(op.outputs[0]) + " reads no constant");
  }
  if (!reserve(op.outputs[0], elementCount(tensor(op.inputs[0]).shape))) return false;
  auto values = floats(op.inputs[0]);
  if (!values) return false;
  folded_[op.outputs[0]] = std::move(*values);
  return true;
}

bool Converter::readDensify(const Operator& op) {
  if (!operands(op, 1, 1, 1, "densify")) return false;
  const Tensor& sparse = tensor(op.inputs[0]);
  const std::string& name = nameOf(op.outputs[0]);
  if (!sparse.sparsity || sparse.data.empty() || sparse.quantized ||
      (sparse.type != TensorType::kFloat32 && sparse.type != TensorType::kFloat16)) {
    return fail("densify " + name + " reads no sparse float constant");
  }
  if (tensor(op.outputs[0]).shape != sparse.shape) {
    return fail("densify " + name + " changes its constant's shape");
  }
  const int64_t count = elementCount(sparse.shape);
  if (count < 0 || count > kMaxDenseBytes / static_cast<int64_t>(sizeof(float))) {
    return fail("densify " + name + " would take more than " +
                std::to_string(kMaxDenseBytes >> 20) + " MiB");
  }
  if (!reserve(op.outputs[0], count)) return false;
  auto dense = floatValues(sparse);
  if (!dense) return fail("the sparsity of " + sparse.name + " does not describe its values");
  folded_[op.outputs[0]] = std::move(*dense);
  return true;
}

bool Converter::reserve(int index, int64_t count) {
  const int64_t most = kMaxFoldedBytes / static_cast<int64_t>(sizeof(float));
  if (count < 0 || count > most - foldedCount_) {
    return fail("constant " + nameOf(index) + " would take the constants the conversion makes " +
                "past " + std::to_string(kMaxFoldedBytes >> 20) + " MiB");
  }
  foldedCount_ += count;
  return true;
}

// A zero pad of only the height and width of an image, read only by VALID convolutions (as a
// strided convolution's explicit pad is), becomes those convolutions' own padding: the padded
// image is never written. The input is the one the pad reads, so it must not be the network's
// input when the input step is folded into the convolutions.
bool Converter::foldPadIntoReaders(const Operator& op, const std::vector<int32_t>& pads) {
  const int padded = op.outputs[0];
  const auto& shape = tensor(op.inputs[0]).shape;
  if (shape.size() != 4 || pads.size() != 8 || pads[0] != 0 || pads[1] != 0 || pads[6] != 0 ||
      pads[7] != 0 || (foldInput_ && op.inputs[0] == input_) ||
      std::find(graph_.outputs.begin(), graph_.outputs.end(), padded) != graph_.outputs.end()) {
    return false;
  }
  bool read = false;
  for (const Operator& other : graph_.operators) {
    for (size_t i = 0; i < other.inputs.size(); ++i) {
      if (other.inputs[i] != padded) continue;
      const bool depthwise = other.code == static_cast<int32_t>(BuiltinOp::kDepthwiseConv2d);
      const bool convolution = depthwise || other.code == static_cast<int32_t>(BuiltinOp::kConv2d);
      const int paddingOption = depthwise ? depthwise::kPadding : conv::kPadding;
      if (!convolution || i != 0 ||
          other.options[paddingOption] != static_cast<int>(Padding::kValid)) {
        return false;
      }
      read = true;
    }
  }
  if (!read || !value(op.inputs[0])) return false;
  foldedPads_[padded] = {op.inputs[0], {pads[2], pads[3]}, {pads[4], pads[5]}};
  return true;
}

// A ReLU or ReLU6 whose input only a convolution without activation writes and nothing else reads
// becomes that convolution's own clamp, which it applies while the result is at hand. False when
// the operator must stay an operator of its own.
bool Converter::foldIntoConvolution(const Operator& op, bool relu6) {
  if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[0] < 0 ||
      tensor(op.outputs[0]).shape != tensor(op.inputs[0]).shape) {
    return false;  // the operator's own reader refuses what does not fit
  }
  const int input = op.inputs[0];
  const auto written = values_.find(input);
  if (written == values_.end()) return false;
  const auto producer = convolutions_.find(written->second);
  if (producer == convolutions_.end()) return false;
  int readers = 0;
  for (const Operator& other : graph_.operators) {
    readers += static_cast<int>(std::count(other.inputs.begin(), other.inputs.end(), input));
  }
  if (readers != 1 ||
      std::find(graph_.outputs.begin(), graph_.outputs.end(), input) != graph_.outputs.end()) {
    return false;
  }
  Tavro::Convolution2DCommonT& common =
      *net_.oplist[producer->second]->main.AsConvolution2D()->common;
  if (common.relu || common.relu6) return false;
  (relu6 ? common.relu6 : common.relu) = true;
  values_[op.outputs[0]] = written->second;
  return true;
}

// The output must be the logistic of a one-channel convolution read by nothing else, whose
// negated twin then gives the background channel.
bool Converter::findOutputTwin() {
  if (graph_.outputs.size() != 1) return fail("the network must have exactly one output");
  const int output = graph_.outputs[0];
  const auto out = image(output);
  if (!out) return false;
  if (out->c != 1) return fail("the network's output must be one channel, the person");
  const Operator* logistic = nullptr;
  for (const Operator& op : graph_.operators) {
    if (!op.outputs.empty() && op.outputs[0] == output) logistic = &op;
  }
  if (logistic == nullptr || logistic->code != static_cast<int32_t>(BuiltinOp::kLogistic) ||
      logistic->inputs.size() != 1) {
    return fail("the network's output must come from a logistic");
  }
  const int logits = logistic->inputs[0];
  int readers = 0;
  const Operator* producer = nullptr;
  for (const Operator& op : graph_.operators) {
    readers += static_cast<int>(std::count(op.inputs.begin(), op.inputs.end(), logits));
    if (!op.outputs.empty() && op.outputs[0] == logits) producer = &op;
  }
  const bool convolutionLike =
      producer != nullptr && (producer->code == static_cast<int32_t>(BuiltinOp::kConv2d) ||
                              (producer->code == static_cast<int32_t>(BuiltinOp::kCustom) &&
                               producer->customCode == kTransposedConvolution));
  if (!convolutionLike || readers != 1) {
    return fail("the output's logistic must read a convolution that nothing else reads");
  }
  twin_ = logits;
  return true;
}

// Whether only convolutions read the input (as their data), all without padding when `validOnly`.
bool Converter::inputFeedsOnlyConvolutions(bool validOnly) const {
  for (const Operator& op : graph_.operators) {
    for (size_t i = 0; i < op.inputs.size(); ++i) {
      if (op.inputs[i] != input_) continue;
      if (op.code != static_cast<int32_t>(BuiltinOp::kConv2d) || i != 0) return false;
      if (validOnly && op.options[conv::kPadding] != static_cast<int>(Padding::kValid)) {
        return false;
      }
    }
  }
  return true;
}

// TFLite [out][kh][kw][in] (depthwise [1][kh][kw][channel]) to [out][in][kh][kw]
// ([channel][kh][kw]). A convolution that reads the input takes the input step into its weights
// (and, for an offset, its bias: exact only without padding, which the caller checks).
Weights Converter::convolutionWeights(bool depthwise, bool fromInput, bool twin,
                                      const Kernel& kernel, const std::vector<float>& weights,
                                      const std::vector<float>& bias) const {
  const int kh = kernel.kh, kw = kernel.kw, outputs = kernel.outputs, inputs = kernel.inputs;
  const int count = twin ? 2 : 1;
  Weights w;
  std::vector<float>& tavro = w.weights;
  std::vector<float>& tavroBias = w.bias;
  tavro.resize(static_cast<size_t>(count) * outputs * inputs * kh * kw);
  tavroBias.assign(static_cast<size_t>(count) * outputs, 0.0f);
  for (int copy = 0; copy < count; ++copy) {
    const float sign = twin && copy == 0 ? -1.0f : 1.0f;
    for (int oc = 0; oc < outputs; ++oc) {
      const int dst = copy * outputs + oc;
      if (!bias.empty()) tavroBias[dst] = sign * bias[oc];
      for (int ic = 0; ic < inputs; ++ic) {
        const int source = fromInput && fold_.reverseChannels ? inputs - 1 - ic : ic;
        const float scale = sign * (fromInput ? fold_.scale : 1.0f);
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            const size_t from =
                depthwise ? (static_cast<size_t>(ky) * kw + kx) * outputs + oc
                          : ((static_cast<size_t>(oc) * kh + ky) * kw + kx) * inputs + source;
            tavro[((static_cast<size_t>(dst) * inputs + ic) * kh + ky) * kw + kx] =
                weights[from] * scale;
            if (fromInput && fold_.offset != 0.0f) {
              tavroBias[dst] += sign * weights[from] * fold_.offset;
            }
          }
        }
      }
    }
  }
  return w;
}

}  // namespace nexo::tflite::internal
