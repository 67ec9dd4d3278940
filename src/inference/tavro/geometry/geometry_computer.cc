/*
 * Selects a computer for an operator type, runs it, and turns virtual outputs into Raster
 * commands. The registry's init fills two process-wide maps, and search reads them, ending at a
 * fallback that passes the operator through as one command. compute runs the chosen computer and
 * records in the context which virtual outputs still have to be written; materializeRecursive
 * later shortens their region chains and appends the Raster commands, origins before their
 * readers. The context also owns the constants made during decomposition and the serialised Raster
 * operator that those commands point to.
 */
#include "inference/tavro/geometry/geometry_computer.h"

#include <mutex>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Starting capacity in bytes; the builder grows by itself when an operator needs more.
constexpr int kRasterFlatBufferSize = 1024;
// Virtual chains are acyclic in a well-formed net; the bound keeps a malformed one finite.
constexpr int kMaxVirtualDepth = 64;

}  // namespace

bool GeometryComputer::compute(const Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs, Context& context,
                               CommandBuffer& buffer) const {
  const bool result = onCompute(op, inputs, outputs, context, buffer);
  for (Tensor* output : outputs) {
    const TensorDescription* describe = TensorUtils::getDescription(output);
    if (describe->memoryType != MemoryVirtual) continue;
    // A lazy context leaves intermediate outputs unrecorded; they get a Raster command only if
    // something that is emitted later reads them.
    if (!context.lazyRaster() || describe->usage == UsageOutput) {
      context.addVirtualOutput(output);
    }
  }
  return result;
}

const GeometryComputer* GeometryComputer::search(int opType, int compilerType) {
  GeometryComputerRegistry::init();
  return GeometryComputerRegistry::get()->search(opType, compilerType);
}

void GeometryComputer::registerGeometryComputer(std::shared_ptr<GeometryComputer> computer,
                                                const std::vector<int>& opTypes, int compilerType) {
  // Uses get rather than init because registerGeometryOps arrives here from inside init's
  // call_once, and entering the same once_flag again from there would deadlock.
  GeometryComputerRegistry* registry = GeometryComputerRegistry::get();
  for (int type : opTypes) registry->insert(computer, type, compilerType);
}

void GeometryComputer::init() { GeometryComputerRegistry::init(); }

GeometryComputerRegistry* GeometryComputerRegistry::get() {
  // Never deleted, so the computers stay valid for code that still runs while static objects are
  // destroyed at exit.
  static GeometryComputerRegistry* registry = new GeometryComputerRegistry();
  return registry;
}

void GeometryComputerRegistry::init() {
  static std::once_flag once;
  std::call_once(once, [] {
    get();
    registerGeometryOps();
  });
}

bool GeometryComputerRegistry::insert(std::shared_ptr<GeometryComputer> computer, int opType,
                                      int compilerType) {
  if (computer == nullptr) return false;
  if (compilerType == 0) return mDefault.emplace(opType, std::move(computer)).second;
  if (compilerType == 2) return mSecond.emplace(opType, std::move(computer)).second;
  return false;
}

const GeometryComputer* GeometryComputerRegistry::search(int opType, int compilerType) const {
  if (compilerType == 1) return &mFallback;
  if (compilerType == 2) {
    const auto found = mSecond.find(opType);
    if (found != mSecond.end()) return found->second.get();
  }
  // Compiler type 2 also gets here when its own map has no entry, so a computer registered only
  // under 0 serves both.
  const auto found = mDefault.find(opType);
  if (found != mDefault.end()) return found->second.get();
  return &mFallback;
}

bool DefaultGeometryComputer::onCompute(const Op* op, const std::vector<Tensor*>& inputs,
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

GeometryComputer::Context::Context(std::shared_ptr<Backend> constBackend, bool lazyRaster,
                                   int forwardType)
    : mLazyRaster(lazyRaster), mConstBackend(std::move(constBackend)), mForwardType(forwardType) {
  flatbuffers::FlatBufferBuilder builder(kRasterFlatBufferSize);
  OpBuilder op(builder);
  op.add_type(OpType_Raster);
  builder.Finish(op.Finish());
  // The builder ends with this constructor, so its bytes are copied. rasterOp returns a pointer
  // into this vector, which therefore must not change while commands use it.
  mRasterOp.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

GeometryComputer::Context::~Context() {
  clear();
  for (auto& [op, tensors] : mConstCache) {
    for (const auto& tensor : tensors) releaseMemory(tensor);
  }
}

void GeometryComputer::Context::releaseMemory(const std::shared_ptr<Tensor>& tensor) {
  Backend* backend = TensorUtils::getDescription(tensor.get())->backend;
  if (backend == nullptr || tensor->host<uint8_t>() == nullptr) return;
  backend->onReleaseBuffer(tensor.get(), MemoryKind::Static);
  // With the backend cleared, a second call returns early and the memory is given back once.
  TensorUtils::getDescription(tensor.get())->backend = nullptr;
}

void GeometryComputer::Context::clear() {
  mVirtualOutputs.clear();
  for (const auto& tensor : mTempConsts) releaseMemory(tensor);
  mTempConsts.clear();
}

const std::vector<std::shared_ptr<Tensor>>& GeometryComputer::Context::findConstTensors(
    const Op* op) {
  const auto found = mConstCache.find(op);
  if (found != mConstCache.end()) return found->second;
  mConstCache.emplace(op, std::vector<std::shared_ptr<Tensor>>());
  // This list stays empty even after makeConstTensor adds to the cache entry; the caller sees
  // those constants from its next call on.
  return mEmptyConstList;
}

std::shared_ptr<Tensor> GeometryComputer::Context::makeConstTensor(
    const Op* owner, const std::vector<int>& shape, ElementType type,
    Tensor::DimensionType dimensionType) {
  std::shared_ptr<Tensor> tensor(Tensor::createWithShape(shape, type, dimensionType));
  if (tensor == nullptr || mConstBackend == nullptr) return nullptr;
  TensorUtils::getDescription(tensor.get())->usage = UsageConstant;
  if (!mConstBackend->onAcquireBuffer(tensor.get(), MemoryKind::Static)) return nullptr;
  // Set only once the memory is held, since releaseMemory returns the buffer to the backend named
  // here.
  TensorUtils::getDescription(tensor.get())->backend = mConstBackend.get();
  const auto found = mConstCache.find(owner);
  if (found != mConstCache.end()) {
    found->second.push_back(tensor);
  } else {
    mTempConsts.push_back(tensor);
  }
  return tensor;
}

bool GeometryComputer::Context::acquireConstMemory(Tensor* tensor) {
  if (mConstBackend == nullptr || !mConstBackend->onAcquireBuffer(tensor, MemoryKind::Static)) {
    return false;
  }
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  describe->usage = UsageConstant;
  describe->backend = mConstBackend.get();
  return true;
}

void GeometryComputer::Context::materializeRecursive(Tensor* tensor, CommandBuffer& buffer) {
  materializeRecursive(tensor, buffer, 0);
}

void GeometryComputer::Context::materializeRecursive(Tensor* tensor, CommandBuffer& buffer,
                                                     int depth) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  if (describe->memoryType != MemoryVirtual) return;
  for (Region& region : describe->regions) {
    for (int step = 0; step < kMaxVirtualDepth && region.origin != nullptr; ++step) {
      const TensorDescription* origin = TensorUtils::getDescription(region.origin);
      // An origin with several regions cannot be replaced by a single source view, so the walk
      // stops there. When C reads B and B reads A through one region each, a fused C reads A
      // directly and needs no command for B.
      if (origin->memoryType != MemoryVirtual || origin->regions.size() != 1) break;
      if (!TensorUtils::fuseRegion(origin->regions[0], region)) break;
    }
    // The comparison with tensor keeps a region that reads its own tensor from recursing. An
    // origin shared by two regions is written once, because materialize ends its virtual state and
    // the second visit returns at the top.
    if (region.origin != nullptr && region.origin != tensor && depth < kMaxVirtualDepth) {
      materializeRecursive(region.origin, buffer, depth + 1);
    }
  }
  materialize(tensor, buffer);
}

void GeometryComputer::Context::materialize(Tensor* tensor, CommandBuffer& buffer) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  auto holder = std::make_shared<Tensor>(
      tensor, tensor->getDimensionType() == 0 ? Tensor::kChannelLast : Tensor::kChannelFirst,
      false);
  TensorUtils::copyShape(tensor, holder.get(), true);
  holder->buffer.type = tensor->buffer.type;
  TensorDescription* holderDescribe = TensorUtils::getDescription(holder.get());
  // The tensor becomes the destination of the Raster command, so its regions need another virtual
  // tensor to act as the source.
  holderDescribe->regions = std::move(describe->regions);
  describe->regions.clear();
  holderDescribe->memoryType = MemoryVirtual;
  holderDescribe->quantAttr = describe->quantAttr;
  describe->memoryType = MemoryBackend;
  Command command;
  command.op = rasterOp();
  command.inputs = {holder.get()};
  command.outputs = {tensor};
  buffer.command.push_back(std::move(command));
  // The command holds a bare pointer to the holder, so the buffer has to keep it alive.
  buffer.extras.push_back(std::move(holder));
}

}  // namespace Tavro
