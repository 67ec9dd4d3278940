#pragma once

// The interface of geometry computers, which rewrite an operator into commands (region copies on
// virtual tensors and a few primitive operators), their registry, and the per-pipeline context
// that decomposition works in. The registry is filled once by the engine's registration and only
// read afterwards; a context belongs to one pipeline and its thread.

#include <map>
#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/command.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class GeometryComputer {
 public:
  class Context;

  virtual ~GeometryComputer() = default;
  // Appends the operator's commands to `buffer`; false when it cannot be decomposed.
  virtual bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs, Context& context,
                         CommandBuffer& buffer) const = 0;

  // Runs the computer, then records the outputs left virtual that must be materialised: all of
  // them, or only network outputs when the context asks for that.
  static bool compute(const GeometryComputer& computer, const Op* op,
                      const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      Context& context, CommandBuffer& buffer);

  // The computer for an operator type under a compiler type: 1 always passes through; 2 looks in
  // the second map, then the first; any other value in the first. Never null.
  static const GeometryComputer* search(int opType, int compilerType);
  // Registers a computer for a compiler type (0 or 2); the first of a type stays.
  static void registerComputer(std::shared_ptr<GeometryComputer> computer,
                               const std::vector<int>& opTypes, int compilerType);
  // Creates the registry once; nothing happens when it exists.
  static void init();
};

// The fallback: one command with the operator's own op, inputs and outputs.
class PassThroughGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override;
};

class GeometryComputer::Context {
 public:
  // backend gives constants and temporaries static memory; pendingOnlyOutputs keeps only network
  // outputs pending for materialisation.
  Context(std::shared_ptr<Backend> backend, bool pendingOnlyOutputs, int forwardType);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Empties the pending outputs and gives back the memory of the temporary constants.
  void clear();
  // The constants made for the operator in earlier passes; the first call registers it.
  const std::vector<std::shared_ptr<Tensor>>& searchConst(const Op* op);
  // A constant tensor with static memory, kept under the operator when searchConst registered
  // it; null when the backend has no memory for it.
  std::shared_ptr<Tensor> makeConstTensor(
      const Op* op, const std::vector<int>& shape, ElementType type,
      Tensor::DimensionType dimensionType = Tensor::kChannelFirst);
  // Materialises a virtual tensor into `target`: its regions read past single-region virtual
  // origins where the fusion holds, then one Raster command writes it.
  void rasterizeRecursive(Tensor* tensor, CommandBuffer& target);
  void rasterize(Tensor* tensor, CommandBuffer& target);

  void addPendingOutput(Tensor* tensor) { mPendingOutputs.push_back(tensor); }
  const std::vector<Tensor*>& pendingOutputs() const { return mPendingOutputs; }
  bool pendingOnlyOutputs() const { return mPendingOnlyOutputs; }
  int forwardType() const { return mForwardType; }
  const Op* rasterOp() const { return flatbuffers::GetRoot<Op>(mRasterOp.data()); }

 private:
  void releaseMemory(const std::shared_ptr<Tensor>& tensor);

  std::vector<Tensor*> mPendingOutputs;
  std::map<const Op*, std::vector<std::shared_ptr<Tensor>>> mConstCache;
  const std::vector<std::shared_ptr<Tensor>> mEmptyConstList;
  std::vector<std::shared_ptr<Tensor>> mTempConsts;
  bool mPendingOnlyOutputs;
  std::shared_ptr<Backend> mBackend;
  std::vector<uint8_t> mRasterOp;
  int mForwardType;
};

}  // namespace Tavro
