/*
 * Works out an operator's output shapes and cost by looking up the rule object for its type, with
 * built-in answers where none is registered. SizeComputerRegistry::init creates the one registry
 * and fills it; the lookups then only search it. computeOutputSize checks the input extents before
 * a rule runs and the output sizes after it. computeBroadCastDims works without the registry.
 */
#include "inference/tavro/shape/size_computer.h"

#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/shape/shape_registration.h"

namespace Tavro {
namespace {

// Set inside init and never deleted. While it is null, the lookups below behave as if no rule
// existed.
SizeComputerRegistry* gRegistry = nullptr;
constexpr int kWhileType = 600;
constexpr int kIfType = 601;

float elementsOf(const Tensor* t) {
  const int bytes = t->getType().bytes();
  const int size = t->size();
  // An empty tensor, or a type without a byte width, counts as zero elements, which also avoids
  // dividing by zero.
  if (size <= 0 || bytes <= 0) return 0.0f;
  return static_cast<float>(size / bytes);
}

}  // namespace

float SizeComputer::onComputeFlops(const Op*, const std::vector<Tensor*>&,
                                   const std::vector<Tensor*>& outputs) const {
  if (outputs.empty()) return 0.0f;
  return elementsOf(outputs[0]) * SizeComputer::kMillionth;
}

bool SizeComputer::computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  if (op != nullptr) {
    // These two types are turned away before the lookup, so neither a rule nor the copying
    // fallback can answer for them.
    if (op->type() == kWhileType || op->type() == kIfType) return false;
    for (const Tensor* input : inputs) {
      for (int d = 0; d < input->dimensions(); ++d) {
        if (input->length(d) < 0) return false;
      }
    }
    const SizeComputerRegistry* registry = SizeComputerRegistry::get();
    const SizeComputer* computer = registry != nullptr ? registry->search(op->type()) : nullptr;
    if (computer != nullptr) {
      // A rule's refusal is final: the fallback below serves types without a rule and a null op.
      if (!computer->onComputeSize(op, inputs, outputs)) return false;
      // Every later stage indexes tensors with 32-bit integers: a model whose shapes grow past
      // them is refused here, before an executor multiplies its extents.
      for (const Tensor* output : outputs) {
        if (output->size() < 0) {
          NEXO_LOGF(LS_ERROR, "Tavro", "Output of %d is too large", op->type());
          return false;
        }
      }
      return true;
    }
  }
  if (!inputs.empty() && outputs.size() == 1) {
    if (inputs[0] == outputs[0]) return true;
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    outputs[0]->buffer.type = inputs[0]->buffer.type;
    return true;
  }
  const char* name = op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
  NEXO_LOGF(LS_ERROR, "Tavro", "Can't compute size for %d, name=%s",
            op != nullptr ? op->type() : -1, name);
  return false;
}

float SizeComputer::computeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
  const SizeComputerRegistry* registry = SizeComputerRegistry::get();
  const SizeComputer* computer = registry != nullptr ? registry->search(op->type()) : nullptr;
  if (computer != nullptr) return computer->onComputeFlops(op, inputs, outputs);
  // Without a rule, a loop's cost comes from its commands, not its outputs: one command of size
  // 1024 x 512 x 2 adds 1.0, and a loopCount of 10 makes that 10.0.
  if (op->type() == kWhileType && op->main_type() == OpParameter_LoopParam) {
    const LoopParam* loop = op->main_as_LoopParam();
    float sum = 0.0f;
    if (loop->commands() != nullptr) {
      for (const RegionCommand* command : *loop->commands()) {
        const auto* size = command->size();
        if (size == nullptr || size->size() < 3) continue;
        // Each extent becomes a float before multiplying, so large products can't overflow an int.
        sum += static_cast<float>(size->Get(0)) * static_cast<float>(size->Get(1)) *
               static_cast<float>(size->Get(2)) * SizeComputer::kMillionth;
      }
    }
    return sum * static_cast<float>(loop->loopCount());
  }
  float total = 0.0f;
  for (const Tensor* t : outputs) total += elementsOf(t) * SizeComputer::kMillionth;
  return total;
}

std::vector<int> SizeComputer::needInputContent(const Op* op, int inputCount) {
  if (op == nullptr) return {};
  // The position depends on the input count, which a rule's fixed index list can't express: with
  // three inputs the last one is 2.
  if (op->type() == OpType_Deconvolution) {
    const Convolution2D* conv = op->main_as_Convolution2D();
    if (conv != nullptr && conv->common() != nullptr && conv->common()->hasOutputShape()) {
      return {inputCount - 1};
    }
  }
  if (inputCount >= 2 && (op->type() == OpType_Squeeze || op->type() == OpType_Unsqueeze)) {
    return {1};
  }
  const SizeComputerRegistry* registry = SizeComputerRegistry::get();
  const SizeComputer* computer = registry != nullptr ? registry->search(op->type()) : nullptr;
  if (computer != nullptr) return computer->contentInputIndexes;
  return {};
}

bool SizeComputer::computeBroadCastDims(const Op*, const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.empty()) return false;
  // The result starts from the input of highest rank, the first one on a tie, so the others can be
  // aligned to its end.
  const Tensor* widest = inputs[0];
  for (const Tensor* input : inputs) {
    if (input->dimensions() > widest->dimensions()) widest = input;
  }
  const int rank = widest->dimensions();
  if (rank > kMaxTensorDimensions) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Broad cast error, %d dimensions", rank);
    return false;
  }
  int result[kMaxTensorDimensions] = {};
  for (int i = 0; i < rank; ++i) result[i] = widest->length(i);
  for (const Tensor* input : inputs) {
    if (input == widest) continue;
    const int n = input->dimensions();
    for (int k = 0; k < n; ++k) {
      const int d1 = input->length(k);
      // For [2, 3, 4] and [3, 1], k = 0 lands on result[1] and k = 1 on result[2], giving [2, 3,
      // 4].
      int& d2 = result[rank - n + k];
      if (d1 == d2) continue;
      if (d1 != 1 && d2 != 1) {
        NEXO_LOGF(LS_ERROR, "Tavro", "Broad cast error, dim1 = %d, dim2 = %d", d1, d2);
        return false;
      }
      // One of the two is 1 here, so the product is the other one; 0 against 1 gives 0.
      d2 = d1 * d2;
    }
  }
  // Written only after every input has passed, so a mismatch leaves the output as it was.
  outputs[0]->buffer.dimensionCount = rank;
  for (int i = 0; i < rank; ++i) outputs[0]->setLength(i, result[i]);
  return true;
}

void SizeComputerRegistry::init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pointer must be set before registerShapeOps runs, because registerRule inserts through
    // SizeComputerRegistry::get().
    gRegistry = new SizeComputerRegistry();
    registerShapeOps();
  });
}

SizeComputerRegistry* SizeComputerRegistry::get() { return gRegistry; }

void SizeComputerRegistry::insert(SizeComputer* computer, int opType) {
  // emplace does nothing for a type already present, so registration order decides which of two
  // rules wins.
  mRules.emplace(opType, computer);
}

const SizeComputer* SizeComputerRegistry::search(int opType) const {
  const auto found = mRules.find(opType);
  return found != mRules.end() ? found->second : nullptr;
}

void registerShapeOps() {
  shape::registerReshapeShapes();
  shape::registerIndexShapes();
  shape::registerConvolutionShapes();
  shape::registerDetectionShapes();
  shape::registerReductionShapes();
  shape::registerPoolingShapes();
  shape::registerTensorArrayShapes();
}

}  // namespace Tavro
