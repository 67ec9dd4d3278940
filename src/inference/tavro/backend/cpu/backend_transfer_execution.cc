/*
 * Lets an execution read inputs that live on another backend. needsBackendTransfer() tells whether
 * a tensor's memory differs from what a target backend reads; BackendTransferExecution wraps the
 * execution and does the copying. Its onResize() plans and allocates the copies and resizes the
 * inner execution on them, and onExecute() refills them and runs it. Both share mTransfers, keyed
 * by source tensor, mOrder, which fixes the copying order, and mInputs, so onResize() must have
 * succeeded before onExecute().
 */
#include "inference/tavro/backend/cpu/backend_transfer_execution.h"

#include <utility>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kCpuLike = 13;
constexpr int kNeverTransfers = 5;

struct Storage {
  int bytes = 4;
  int pack = 4;
};

// A null backend also ends up with the defaults of 4 and 4, as the cast of a null pointer gives
// null.
Storage storageOf(const Backend* backend) {
  const auto* holder = dynamic_cast<const CoreFunctionsHolder*>(backend);
  if (holder == nullptr || holder->coreFunctions() == nullptr) return {};
  return {holder->coreFunctions()->bytes, holder->coreFunctions()->pack};
}

bool cpuLike(int type) { return type == ForwardType_CPU || type == kCpuLike; }

}  // namespace

// A missing backend on either side counts as the CPU. Equal types need no copy, and different
// types need one unless both are CPU-like; then the storage decides.
bool needsBackendTransfer(const Tensor* tensor, const Backend* target) {
  const int a = target != nullptr ? target->type() : ForwardType_CPU;
  if (a == kNeverTransfers) return false;
  const Backend* source = TensorUtils::getDescription(tensor)->backend;
  const int d = source != nullptr ? source->type() : ForwardType_CPU;
  // Only a source of type kCpuLike is asked for its storage; a plain CPU source is taken to have
  // the defaults.
  const Storage sourceStorage = d == kCpuLike ? storageOf(source) : Storage{};
  if (d == a) return false;
  if (!cpuLike(d) || !cpuLike(a)) return true;
  const Storage targetStorage = target != nullptr ? storageOf(target) : Storage{};
  if (sourceStorage.bytes != targetStorage.bytes) return true;
  if (sourceStorage.pack == targetStorage.pack) return false;
  // With equal element sizes the pack matters only to NC4HW4, which groups channels by it: packs
  // of 4 and 8 need a copy in that format but none in NCHW.
  return TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4;
}

// The base class is initialised before the members, so inner is still set when its backend is
// read, and is moved only afterwards. The wrapper thus reports the inner execution's backend.
BackendTransferExecution::BackendTransferExecution(Backend* cpuBackend,
                                                   std::shared_ptr<Execution> inner, bool constFlag)
    : Execution(inner->backend()),
      mCpuBackend(cpuBackend),
      mInner(std::move(inner)),
      mConstFlag(constFlag) {
  mValid = mInner->valid();
}

// Gives the copy a shape and type but no memory; onResize() acquires that later. The quantisation
// attributes go along so that the values keep their meaning.
std::shared_ptr<Tensor> BackendTransferExecution::makeCopy(const Tensor* tensor) const {
  auto copy = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
  TensorUtils::copyShape(tensor, copy.get(), true);
  TensorUtils::padShapeToFourDims(copy.get());
  copy->buffer.type = tensor->getType();
  TensorUtils::getDescription(copy.get())->quantAttr =
      TensorUtils::getDescription(tensor)->quantAttr;
  return copy;
}

// Returns the tensor the inner execution should read in place of this one: the tensor itself when
// its owner has the executing backend's type, otherwise a copy, whose transfer is recorded for
// onResize() to allocate.
Tensor* BackendTransferExecution::copyFor(Tensor* tensor) {
  Backend* executing = mInner->backend();
  Backend* owner = TensorUtils::getDescription(tensor)->backend;
  if (owner == nullptr) owner = mCpuBackend;
  if (owner->type() == executing->type()) return tensor;
  const auto found = mTransfers.find(tensor);
  if (found != mTransfers.end()) return found->second.copy.get();
  const int cpuType = mCpuBackend->type();
  if (owner->type() == cpuType) {
    auto copy = makeCopy(tensor);
    mTransfers[tensor] = {executing, executing, copy};
    mOrder.push_back(tensor);
    return copy.get();
  }
  if (executing->type() == cpuType) {
    auto copy = makeCopy(tensor);
    mTransfers[tensor] = {mCpuBackend, owner, copy};
    mOrder.push_back(tensor);
    return copy.get();
  }
  // Neither side is the CPU, so the data takes two hops through a staged CPU tensor. The source
  // goes into mOrder before the staged tensor, since the second hop reads what the first wrote.
  // The map owns the staged tensor, which keeps its raw pointer valid as a key.
  auto staged = makeCopy(tensor);
  TensorUtils::getDescription(staged.get())->usage = TensorUtils::getDescription(tensor)->usage;
  auto copy = makeCopy(staged.get());
  TensorUtils::getDescription(copy.get())->usage = TensorUtils::getDescription(tensor)->usage;
  mTransfers[tensor] = {mCpuBackend, owner, staged};
  mTransfers[staged.get()] = {executing, executing, copy};
  mOrder.push_back(tensor);
  mOrder.push_back(staged.get());
  return copy.get();
}

ErrorCode BackendTransferExecution::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  mInputs.assign(inputs.size(), nullptr);
  mTransfers.clear();
  mOrder.clear();
  mVirtualProxies.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor* input = inputs[i];
    const TensorDescription* description = TensorUtils::getDescription(input);
    // A virtual tensor's content is described by regions of other tensors, so the origins are
    // copied instead. The regions are redirected in a proxy, which leaves the input's own
    // description unchanged for its other readers.
    if (description->memoryType == MemoryVirtual) {
      auto proxy = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
      TensorUtils::copyShape(input, proxy.get(), true);
      proxy->buffer.type = input->getType();
      TensorDescription* proxyDescription = TensorUtils::getDescription(proxy.get());
      proxyDescription->memoryType = MemoryVirtual;
      proxyDescription->regions = description->regions;
      for (Region& region : proxyDescription->regions) {
        if (region.origin != nullptr) region.origin = copyFor(region.origin);
      }
      mInputs[i] = proxy.get();
      // mInputs holds raw pointers, so the proxies must live here until the next resize.
      mVirtualProxies.push_back(std::move(proxy));
    } else {
      mInputs[i] = copyFor(input);
    }
  }
  for (Tensor* source : mOrder) {
    Transfer& transfer = mTransfers[source];
    const bool constant = mConstFlag && TensorUtils::getDescription(source)->usage == UsageConstant;
    // A constant is copied once, now, and onExecute() skips it. Its buffer is therefore acquired
    // as DynamicSeparate, because the contents must outlast this resize.
    if (constant) {
      if (!transfer.allocating->onAcquireBuffer(transfer.copy.get(), MemoryKind::DynamicSeparate)) {
        return kOutOfMemory;
      }
      const ErrorCode code = transfer.copying->onCopyBuffer(source, transfer.copy.get());
      if (code != kNoError) return code;
      TensorUtils::getDescription(transfer.copy.get())->usage = UsageConstant;
      transfer.constant = true;
    } else if (!transfer.allocating->onAcquireBuffer(transfer.copy.get(), MemoryKind::Dynamic)) {
      return kOutOfMemory;
    }
  }
  // The copies are still held while the inner execution resizes, so that memory it acquires there
  // is not laid over its own inputs. They are released afterwards even when it fails, each with
  // the kind it was acquired with.
  const ErrorCode result = mInner->onResize(mInputs, outputs);
  for (Tensor* source : mOrder) {
    Transfer& transfer = mTransfers[source];
    transfer.allocating->onReleaseBuffer(
        transfer.copy.get(), transfer.constant ? MemoryKind::DynamicSeparate : MemoryKind::Dynamic);
  }
  return result;
}

// Works from the tensors recorded by the last onResize(), not from the inputs passed in, so those
// source tensors must still exist. The first failed copy ends the run before the inner execution
// starts.
ErrorCode BackendTransferExecution::onExecute(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  (void)inputs;
  for (Tensor* source : mOrder) {
    const Transfer& transfer = mTransfers[source];
    if (transfer.constant) continue;
    const ErrorCode code = transfer.copying->onCopyBuffer(source, transfer.copy.get());
    if (code != kNoError) return code;
  }
  return mInner->onExecute(mInputs, outputs);
}

}  // namespace Tavro
