#include "inference/tavro/geometry/geometry_computer.h"

#include <mutex>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

struct GeometryRegistry {
  std::map<int, std::shared_ptr<GeometryComputer>> first;   // compiler type 0
  std::map<int, std::shared_ptr<GeometryComputer>> second;  // compiler type 2
  PassThroughGeometryComputer passThrough;
};

GeometryRegistry* gRegistry = nullptr;

constexpr int kRasterFlatBufferSize = 1024;

}  // namespace

bool GeometryComputer::compute(const GeometryComputer& computer, const Op* op,
                               const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs, Context& context,
                               CommandBuffer& buffer) {
  const bool result = computer.onCompute(op, inputs, outputs, context, buffer);
  for (Tensor* output : outputs) {
    const TensorDescription* describe = TensorUtils::getDescription(output);
    if (describe->memoryType != MemoryVirtual) continue;
    if (!context.pendingOnlyOutputs() || describe->usage == UsageOutput) {
      context.addPendingOutput(output);
    }
  }
  return result;
}

const GeometryComputer* GeometryComputer::search(int opType, int compilerType) {
  init();
  if (compilerType == 1) return &gRegistry->passThrough;
  if (compilerType == 2) {
    const auto found = gRegistry->second.find(opType);
    if (found != gRegistry->second.end()) return found->second.get();
  }
  const auto found = gRegistry->first.find(opType);
  if (found != gRegistry->first.end()) return found->second.get();
  return &gRegistry->passThrough;
}

void GeometryComputer::registerComputer(std::shared_ptr<GeometryComputer> computer,
                                        const std::vector<int>& opTypes, int compilerType) {
  init();
  auto& map = compilerType == 2 ? gRegistry->second : gRegistry->first;
  for (int type : opTypes) map.emplace(type, computer);
}

void GeometryComputer::init() {
  static std::once_flag once;
  std::call_once(once, [] { gRegistry = new GeometryRegistry(); });
}

bool PassThroughGeometryComputer::onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs, Context& context,
                                            CommandBuffer& buffer) const {
  (void)context;
  Command command;
  command.op = op;
  command.inputs = inputs;
  command.outputs = outputs;
  buffer.command.push_back(std::move(command));
  return true;
}

GeometryComputer::Context::Context(std::shared_ptr<Backend> backend, bool pendingOnlyOutputs,
                                   int forwardType)
    : mPendingOnlyOutputs(pendingOnlyOutputs),
      mBackend(std::move(backend)),
      mForwardType(forwardType) {
  flatbuffers::FlatBufferBuilder builder(kRasterFlatBufferSize);
  OpBuilder op(builder);
  op.add_type(OpType_Raster);
  builder.Finish(op.Finish());
  mRasterOp.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

GeometryComputer::Context::~Context() {
  clear();
  for (auto& [op, tensors] : mConstCache) {
    for (const auto& tensor : tensors) releaseMemory(tensor);
  }
}

void GeometryComputer::Context::releaseMemory(const std::shared_ptr<Tensor>& tensor) {
  if (tensor->host<uint8_t>() != nullptr && mBackend != nullptr) {
    mBackend->onReleaseBuffer(tensor.get(), MemoryKind::Static);
  }
}

void GeometryComputer::Context::clear() {
  mPendingOutputs.clear();
  for (const auto& tensor : mTempConsts) releaseMemory(tensor);
  mTempConsts.clear();
}

const std::vector<std::shared_ptr<Tensor>>& GeometryComputer::Context::searchConst(const Op* op) {
  const auto found = mConstCache.find(op);
  if (found != mConstCache.end()) return found->second;
  mConstCache.emplace(op, std::vector<std::shared_ptr<Tensor>>());
  return mEmptyConstList;
}

std::shared_ptr<Tensor> GeometryComputer::Context::makeConstTensor(
    const Op* op, const std::vector<int>& shape, ElementType type,
    Tensor::DimensionType dimensionType) {
  std::shared_ptr<Tensor> tensor(Tensor::createWithShape(shape, type, dimensionType));
  if (tensor == nullptr || mBackend == nullptr) return nullptr;
  TensorUtils::getDescription(tensor.get())->usage = UsageConstant;
  if (!mBackend->onAcquireBuffer(tensor.get(), MemoryKind::Static)) return nullptr;
  TensorUtils::getDescription(tensor.get())->backend = mBackend.get();
  const auto found = mConstCache.find(op);
  if (found != mConstCache.end()) {
    found->second.push_back(tensor);
  } else {
    mTempConsts.push_back(tensor);
  }
  return tensor;
}

void GeometryComputer::Context::rasterizeRecursive(Tensor* tensor, CommandBuffer& target) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  if (describe->memoryType != MemoryVirtual) return;
  for (Region& region : describe->regions) {
    // A chain of virtual tensors can be cyclic only in a malformed net; the depth bounds it.
    for (int depth = 0; depth < 64 && region.origin != nullptr; ++depth) {
      const TensorDescription* origin = TensorUtils::getDescription(region.origin);
      if (origin->memoryType != MemoryVirtual || origin->regions.size() != 1) break;
      if (!TensorUtils::fuseRegion(origin->regions[0], region)) break;
    }
    if (region.origin != nullptr && region.origin != tensor)
      rasterizeRecursive(region.origin, target);
  }
  rasterize(tensor, target);
}

void GeometryComputer::Context::rasterize(Tensor* tensor, CommandBuffer& target) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  auto holder = std::make_shared<Tensor>(
      tensor, tensor->getDimensionType() == 0 ? Tensor::kChannelLast : Tensor::kChannelFirst,
      false);
  TensorUtils::copyShape(tensor, holder.get(), true);
  holder->buffer.type = tensor->buffer.type;
  TensorDescription* holderDescribe = TensorUtils::getDescription(holder.get());
  holderDescribe->regions = std::move(describe->regions);
  describe->regions.clear();
  holderDescribe->memoryType = MemoryVirtual;
  holderDescribe->quantAttr = describe->quantAttr;
  describe->memoryType = MemoryBackend;
  Command command;
  command.op = rasterOp();
  command.inputs = {holder.get()};
  command.outputs = {tensor};
  target.command.push_back(std::move(command));
  target.extras.push_back(std::move(holder));
}

}  // namespace Tavro
