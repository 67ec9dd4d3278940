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
  // Appends the operator's commands to `buffer` or makes outputs virtual; false when it cannot be
  // decomposed.
  virtual bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs, Context& context,
                         CommandBuffer& buffer) const = 0;

  // Runs onCompute, then records the outputs left virtual that must be materialised: all of
  // them, or only network outputs when the context is lazy. Whatever the result.
  bool compute(const Op* op, const std::vector<Tensor*>& inputs,
               const std::vector<Tensor*>& outputs, Context& context, CommandBuffer& buffer) const;

  // The computer for an operator type under a compiler type: 1 always the fallback; 2 the second
  // map, then the default one; any other value the default map. Never null.
  static const GeometryComputer* search(int opType, int compilerType);
  // Registers one computer for each type: compiler type 0 in the default map, 2 in the second;
  // any other value registers nothing. An entry already present stays.
  static void registerGeometryComputer(std::shared_ptr<GeometryComputer> computer,
                                       const std::vector<int>& opTypes, int compilerType);
  // Creates and fills the registry once.
  static void init();
};

// The fallback: one command with the operator's own op, inputs and outputs.
class DefaultGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override;
};

// One per process: the computers by operator type for compiler types 0 and 2 and the fallback.
class GeometryComputerRegistry {
 public:
  // Creates the registry when it does not exist and runs registerGeometryOps, once.
  static void init();
  // The registry, created empty when needed; filling it is init's work.
  static GeometryComputerRegistry* get();

  // Inserts without replacing; false when the type already has an entry or compilerType is
  // neither 0 nor 2.
  bool insert(std::shared_ptr<GeometryComputer> computer, int opType, int compilerType);
  const GeometryComputer* search(int opType, int compilerType) const;

 private:
  std::map<int, std::shared_ptr<GeometryComputer>> mDefault;  // compiler type 0
  std::map<int, std::shared_ptr<GeometryComputer>> mSecond;   // compiler type 2
  DefaultGeometryComputer mFallback;
};

// Runs every registration function of the decompositions; once, from the registry's init.
void registerGeometryOps();

class GeometryComputer::Context {
 public:
  // constBackend gives constants static memory; lazyRaster keeps only network outputs pending
  // for materialisation; forwardType is the pipeline's main backend's.
  Context(std::shared_ptr<Backend> constBackend, bool lazyRaster, int forwardType);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Empties the pending outputs and gives back the memory of the temporary constants; the
  // cached constants stay.
  void clear();
  // The constants made for the operator in earlier passes, in creation order. The first call
  // registers the operator (and returns an empty list), so that its constants made from then on
  // are kept for the context's life.
  const std::vector<std::shared_ptr<Tensor>>& findConstTensors(const Op* op);
  // A constant tensor with static memory, kept under the owner when findConstTensors registered
  // it, else until the next clear; null when the backend has no memory for it.
  std::shared_ptr<Tensor> makeConstTensor(
      const Op* owner, const std::vector<int>& shape, ElementType type,
      Tensor::DimensionType dimensionType = Tensor::kChannelFirst);
  // Static memory for a tensor the caller holds; on success it becomes a constant of the
  // context's backend.
  bool acquireConstMemory(Tensor* tensor);
  // Materialises a virtual tensor: its regions first read past single-region virtual origins
  // where the fusion holds, the origins left virtual are materialised, then one Raster command
  // writes it.
  void materializeRecursive(Tensor* tensor, CommandBuffer& buffer);
  // Moves the tensor's regions to a new virtual tensor kept in the buffer's extras and appends
  // the Raster command that writes the tensor from it.
  void materialize(Tensor* tensor, CommandBuffer& buffer);

  void addVirtualOutput(Tensor* tensor) { mVirtualOutputs.push_back(tensor); }
  const std::vector<Tensor*>& virtualOutputs() const { return mVirtualOutputs; }
  bool lazyRaster() const { return mLazyRaster; }
  int forwardType() const { return mForwardType; }
  const std::shared_ptr<Backend>& constBackend() const { return mConstBackend; }
  const Op* rasterOp() const { return flatbuffers::GetRoot<Op>(mRasterOp.data()); }

 private:
  void releaseMemory(const std::shared_ptr<Tensor>& tensor);
  void materializeRecursive(Tensor* tensor, CommandBuffer& buffer, int depth);

  std::vector<Tensor*> mVirtualOutputs;
  std::map<const Op*, std::vector<std::shared_ptr<Tensor>>> mConstCache;
  const std::vector<std::shared_ptr<Tensor>> mEmptyConstList;
  std::vector<std::shared_ptr<Tensor>> mTempConsts;
  bool mLazyRaster;
  std::shared_ptr<Backend> mConstBackend;
  std::vector<uint8_t> mRasterOp;
  int mForwardType;
};

}  // namespace Tavro
