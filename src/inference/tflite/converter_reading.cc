// The file's tensors as the converter reads them: operand counts, declared shapes, images,
// constants, and the model tensors that hold computed ones.

#include <cstring>

#include "inference/tflite/converter.h"

namespace nexo::tflite::internal {

// Turns an operator's tensor indices into what the operator readers work with, and refuses what
// they cannot use. A refusal goes through fail(), and the caller gets false or an empty optional
// and has to stop. Constants come from folded_ or the file's bytes, computed tensors from values_,
// which emit() fills as operators are written, so a tensor's producer has to be converted before
// its readers. operand() and fileOrder() cross between the file's channel-last order and the
// engine's channel-first one.
bool Converter::operands(const Operator& op, size_t least, size_t most, size_t outputs,
                         const char* what) {
  if (op.inputs.size() < least || op.inputs.size() > most || op.outputs.size() != outputs) {
    return fail(std::string("a ") + what + " has the wrong number of operands");
  }
  for (size_t i = 0; i < op.inputs.size(); ++i) {
    // A negative index marks an operand left out. With least = 2 a third operand may be -1, the
    // first two may not.
    if (op.inputs[i] < 0 && i < least) {
      return fail(std::string("a ") + what + " lacks an operand it needs");
    }
  }
  return true;
}

bool Converter::declared(int output, const std::vector<int32_t>& gives) {
  if (tensor(output).shape == gives) return true;
  return fail("tensor " + nameOf(output) + " is declared of another shape than its operator gives");
}

std::optional<Image> Converter::image(int index) {
  const auto& shape = tensor(index).shape;
  if (shape.size() != 4 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0 || shape[3] <= 0) {
    fail("tensor " + tensor(index).name + " is not a 1 x H x W x C activation");
    return std::nullopt;
  }
  // The engine counts a tensor's elements in 32 bits.
  if (elementCount(shape) < 0) {
    fail("tensor " + tensor(index).name + " is larger than 2^31 - 1 elements");
    return std::nullopt;
  }
  return Image{shape[1], shape[2], shape[3]};
}

std::optional<std::vector<float>> Converter::floats(int index) {
  // An absent operand is no failure: callers recognise a missing bias by its zero size.
  if (index < 0) return std::vector<float>();
  if (const auto it = folded_.find(index); it != folded_.end()) return it->second;
  const Tensor& t = tensor(index);
  auto values = t.data.empty() || t.quantized || t.sparsity ? std::nullopt : floatValues(t);
  if (!values) fail("tensor " + t.name + " should be a float constant");
  return values;
}

std::optional<std::vector<int32_t>> Converter::ints(int index) {
  const Tensor& t = tensor(index);
  if (t.data.empty() || t.type != TensorType::kInt32 || t.sparsity) {
    fail("tensor " + t.name + " should be an int32 constant");
    return std::nullopt;
  }
  // Division drops any trailing bytes short of a whole int32, so memcpy never reads past the data.
  std::vector<int32_t> values(t.data.size() / 4);
  std::memcpy(values.data(), t.data.data(), values.size() * 4);
  return values;
}

std::optional<int> Converter::value(int index) {
  if (const auto it = values_.find(index); it != values_.end()) return it->second;
  fail("tensor " + (index < 0 ? std::string("(absent)") : tensor(index).name) +
       " is read before any operator writes it");
  return std::nullopt;
}

std::optional<int> Converter::operand(int index, size_t rank) {
  if (!isConstant(index)) {
    if (tensor(index).shape.size() != rank) {
      fail("operands of different ranks meet at " + nameOf(index));
      return std::nullopt;
    }
    return value(index);
  }
  auto values = floats(index);
  if (!values) return std::nullopt;
  std::vector<int32_t> shape = tensor(index).shape;
  if (shape.size() > rank || static_cast<int64_t>(values->size()) != elementCount(shape)) {
    fail("constant " + nameOf(index) + " does not broadcast against its operator's output");
    return std::nullopt;
  }
  while (shape.size() < rank) shape.insert(shape.begin(), 1);
  // The ones were put in front in the file's order: {8} at rank 4 became {1, 1, 1, 8}, with its
  // values on the channel axis. Filling up after the reorder would leave them on another axis.
  return emitConstant(tavroDims(shape), toChannelFirst(*values, shape));
}

int Converter::fileOrder(int source, int index) {
  const auto& shape = tensor(index).shape;
  // Without a fourth axis, or where both orders coincide, no permute is written.
  if (shape.size() != 4 || sameOrderChannelFirst(shape)) return source;
  return emitPermute(source, {0, 2, 3, 1}, -1);
}

}  // namespace nexo::tflite::internal
