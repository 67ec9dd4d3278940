/*
 * Finds an operator's output shapes by looking up the rule registered for its type, and tells
 * which inputs must have their values ready before that rule can run. The rules sit in one
 * process-wide table, kept sorted by type so that a lookup is a binary search. The table must be
 * created with init and filled before shapes are computed; without it, each lookup counts as
 * finding no rule.
 */
#include "inference/tavro/geometry/size_computer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

SizeComputerRegistry* gRegistry = nullptr;
constexpr int kWhileType = 600;
constexpr int kIfType = 601;

}  // namespace

float SizeComputer::onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) const {
  (void)op;
  (void)inputs;
  // Counts one operation per output element, in millions: a single output of 2,000,000 elements
  // gives 2.0.
  float total = 0.0f;
  for (const Tensor* t : outputs) total += static_cast<float>(TensorUtils::elementCount(t)) / 1e6f;
  return total;
}

bool SizeComputer::computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  const int type = op->type();
  if (type == kWhileType || type == kIfType) return false;
  // Runs before the lookup, so a rule called from here never sees a negative input extent.
  for (const Tensor* input : inputs) {
    for (int d = 0; d < input->dimensions(); ++d) {
      if (input->length(d) < 0) return false;
    }
  }
  const SizeComputerRegistry* registry = SizeComputerRegistry::get();
  const SizeComputer* computer = registry != nullptr ? registry->search(type) : nullptr;
  if (computer != nullptr) return computer->onComputeSize(op, inputs, outputs);
  // An operator without a rule is taken to keep its input's shape. One that changes the shape must
  // have a rule registered, or it passes here with the wrong extents.
  if (inputs.size() == 1 && outputs.size() == 1) {
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    outputs[0]->buffer.type = inputs[0]->buffer.type;
    return true;
  }
  std::printf("Can't compute size for %d, name=%s\n", type,
              op->name() != nullptr ? op->name()->c_str() : "");
  return false;
}

std::vector<int> SizeComputer::needInputContent(const Op* op, int inputCount) {
  std::vector<int> indexes;
  const SizeComputerRegistry* registry = SizeComputerRegistry::get();
  const SizeComputer* computer = registry != nullptr ? registry->search(op->type()) : nullptr;
  // Copied, because the position added below depends on this operator while the rule is shared by
  // all operators of its type.
  if (computer != nullptr) indexes = computer->contentInputIndexes;
  const bool outputShapeInput = op->type() == OpType_Deconvolution &&
                                op->main_as_Convolution2D() != nullptr &&
                                op->main_as_Convolution2D()->common() != nullptr &&
                                op->main_as_Convolution2D()->common()->hasOutputShape();
  const bool axesInput =
      (op->type() == OpType_Squeeze || op->type() == OpType_Unsqueeze) && inputCount >= 2;
  // The output shape or the axes arrive as the last input, so with three inputs position 2 is
  // added.
  if ((outputShapeInput || axesInput) && inputCount > 0) indexes.push_back(inputCount - 1);
  return indexes;
}

void SizeComputerRegistry::init() {
  static std::once_flag once;
  // Concurrent callers wait until the first has built the registry. get reads the pointer without
  // a lock, so init must have returned before other threads use it.
  std::call_once(once, [] { gRegistry = new SizeComputerRegistry(); });
}

SizeComputerRegistry* SizeComputerRegistry::get() { return gRegistry; }

void SizeComputerRegistry::insert(SizeComputer* computer, int opType) {
  // One search gives both the duplicate test and the insertion point: with types 3 and 7 stored, 5
  // goes in front of 7. Only the type is compared, so the null in the key is never used.
  const auto at = std::lower_bound(mRules.begin(), mRules.end(), std::make_pair(opType, nullptr),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (at != mRules.end() && at->first == opType) return;
  mRules.insert(at, {opType, computer});
}

const SizeComputer* SizeComputerRegistry::search(int opType) const {
  const auto at =
      std::lower_bound(mRules.begin(), mRules.end(), opType,
                       [](const std::pair<int, SizeComputer*>& a, int b) { return a.first < b; });
  return (at != mRules.end() && at->first == opType) ? at->second : nullptr;
}

}  // namespace Tavro
