#pragma once

// The shape-rule interface and its process-wide registry: every operator's output extents,
// element type and format come from the rule registered for its type. The registry is filled
// once by the engine's registration and only read afterwards, without a lock; rules live for the
// process. Shape inference runs on the thread that resizes a session.

#include <map>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

class SizeComputer {
 public:
  // The unit of the cost figures: a "million" operations is 2^20 of them.
  static constexpr float kMillionth = 1.0f / 1024.0f / 1024.0f;

  virtual ~SizeComputer() = default;
  // Sets every output's shape; false when the operator cannot take its inputs.
  virtual bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const = 0;
  // Millions of operations; by default the elements of output 0 / 2^20.
  virtual float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const;

  // The input positions whose values (not only shapes) the rule reads.
  std::vector<int> contentInputIndexes;

  // The registered rule's answer. Without a rule, an operator of at least one input and exactly
  // one output gives its output the first input's shape, type and format; any other prints and
  // fails. False for the While and If operators and for inputs of negative extent.
  static bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs);
  // The operator's cost in millions of elements.
  static float computeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs);
  // The inputs whose values shape inference reads; empty for a null op.
  static std::vector<int> needInputContent(const Op* op, int inputCount);
  // Output 0 gets the broadcast of every input's extents, aligned at the last dimension; its
  // type and format are left to the caller. False, after a message, for incompatible extents or
  // for more than 6 dimensions.
  static bool computeBroadCastDims(const Op* op, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs);
};

class SizeComputerRegistry {
 public:
  // Creates the registry and registers every shape rule, once; later calls do nothing.
  static void init();
  // The registry; null before init.
  static SizeComputerRegistry* get();

  // Keeps the first rule of a type. Rules are never freed.
  void insert(SizeComputer* computer, int opType);
  const SizeComputer* search(int opType) const;

 private:
  std::map<int, SizeComputer*> mRules;
};

// Registers every shape rule; run by SizeComputerRegistry::init.
void registerShapeOps();

}  // namespace Tavro
