#pragma once

// The shape-rule interface and its process-wide registry: every operator's output extents,
// element type and format come from the rule registered for its type. The registry is filled
// once by the engine's registration and only read afterwards; rules live for the process.

#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

class SizeComputer {
 public:
  virtual ~SizeComputer() = default;
  // Sets every output's shape; false when the operator cannot take its inputs.
  virtual bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const = 0;
  // Millions of operations; by default the outputs' elements.
  virtual float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const;

  // The input positions whose values (not only shapes) the rule reads.
  std::vector<int> contentInputIndexes;

  // The registered rule's answer. Without a rule, an operator of one input and one output gives
  // its output the input's shape, type and format; any other prints and fails. False for the
  // While and If operators and for inputs of negative extent.
  static bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs);
  // The inputs whose values shape inference reads.
  static std::vector<int> needInputContent(const Op* op, int inputCount);
};

class SizeComputerRegistry {
 public:
  // Creates the registry once; nothing happens when it exists.
  static void init();
  // The registry; null before init.
  static SizeComputerRegistry* get();

  // Keeps the first rule of a type. Rules are never freed: one may serve several types.
  void insert(SizeComputer* computer, int opType);
  const SizeComputer* search(int opType) const;

 private:
  std::vector<std::pair<int, SizeComputer*>> mRules;  // sorted by type
};

}  // namespace Tavro
