/*
 * Runs operators on the CPU: it keeps the registry of creators, the runtime with its static memory
 * pool, and the backend that creates executions, hands out tensor memory and copies between
 * layouts and types. Operators must be registered before onCreate can find them, which
 * registerCPURuntimeCreator does once. onCreate settles the type an operator runs in and, where
 * tensors differ from it, wraps the execution in one that casts the inputs first; a further
 * wrapper can check for non-finite values. Memory is planned in onResize: buffers are acquired and
 * released there in the order of use, and onExecute then works on the addresses kept in the
 * tensors. The cast copies are shared between operators through a cache in the backend, which must
 * be emptied whenever the dynamic pool is.
 */
#include "inference/tavro/backend/cpu/cpu_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"
#include "inference/tavro/backend/cpu/cpu_wrappers.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kMaxThreads = 32;

// A local static is built on first use, so the map exists whichever caller comes first.
std::map<int, const CPUBackend::Creator*>& creatorRegistry() {
  static std::map<int, const CPUBackend::Creator*> registry;
  return registry;
}

constexpr ElementType kFloat32{TypeFloat, 32, 1};
constexpr ElementType kInt8{TypeInt, 8, 1};
constexpr ElementType kInt32{TypeInt, 32, 1};

bool hasQuant(const Tensor* tensor) {
  return TensorUtils::getDescription(tensor)->quantAttr != nullptr;
}

}  // namespace

void setElementType(Tensor* tensor, ElementType type) {
  tensor->setType(TensorUtils::dataTypeOf(type));
}

// A float tensor is measured by the core's own float width, which need not be that of the declared
// type; without a core, the declared type decides.
int cpuElementBytes(const Tensor* tensor, const CoreFunctions* core) {
  if (tensor->getType().code == TypeFloat && core != nullptr) return core->bytes;
  return tensor->getType().bytes();
}

// ---------------------------------------------------------------------------------------------
// Registry

bool CPUBackend::addCreator(int opType, const Creator* creator) {
  auto& registry = creatorRegistry();
  if (registry.count(opType) != 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Error: %d type has be added", opType);
    return false;
  }
  registry.emplace(opType, creator);
  return true;
}

const CPUBackend::Creator* CPUBackend::findCreator(int opType) {
  const auto& registry = creatorRegistry();
  const auto found = registry.find(opType);
  return found == registry.end() ? nullptr : found->second;
}

RuntimeCreator* registerCPURuntimeCreator() {
  static CPURuntimeMaker maker;
  static std::once_flag once;
  // However many callers ask, the operators are registered once; a second pass would have each
  // addCreator refuse its type and log an error.
  std::call_once(once, [] {
    creatorRegistry();
    registerCPUOps();
    initCoreFunctions();
    initCoreInt8Functions();
  });
  return &maker;
}

// ---------------------------------------------------------------------------------------------
// Runtime

CPURuntime::CPURuntime(const RuntimeRequest& request)
    : mStaticAllocator(
          std::make_shared<BufferAllocator>(BufferAllocator::Allocator::createDefault(), 64)),
      mThreadNumber(std::clamp(request.threadCount, 1, kMaxThreads)),
      mLimits(request.limits) {
  // The dynamic pool of each backend draws its chunks from this allocator, so the limit is set
  // before any backend can exist.
  mStaticAllocator->setLimit(mLimits.memoryBytes);
  if (request.config != nullptr) {
    mMemoryMode = request.config->memoryMode;
    mPowerMode = request.config->powerMode;
    mPrecisionMode = request.config->precisionMode;
    mFlags = request.config->flags;
  }
}

std::unique_ptr<Backend> CPURuntime::onCreate(const BackendConfig* config) const {
  // A given config replaces both the precision and the flags of the runtime; nothing is merged.
  int precision = mPrecisionMode;
  size_t flags = mFlags;
  if (config != nullptr) {
    precision = config->precisionMode;
    flags = config->flags;
  }
  // This value is turned into 0 before the backend sees it. The backend compares its flags as a
  // whole with kBackendCheckValues, so the two are values to choose from and not bits to combine.
  if (flags == kBackendConstants) flags = 0;
  return std::make_unique<CPUBackend>(this, precision, flags);
}

void CPURuntime::onGarbageCollect(int level) {
  (void)level;
  mStaticAllocator->release(false);
}

float CPURuntime::onGetMemoryInMB() {
  return static_cast<float>(mStaticAllocator->totalSize()) / 1024.0f / 1024.0f;
}

bool CPURuntime::onSetCache(const void* buffer, size_t size) {
  (void)buffer;
  (void)size;
  return true;
}

std::unique_ptr<Runtime> CPURuntimeMaker::onCreate(const BackendInfo& info) const {
  return std::make_unique<CPURuntime>(info);
}

bool CPURuntimeMaker::onValidate(BackendInfo& info) const {
  info.mode = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Backend

CPUBackend::CPUBackend(const CPURuntime* runtime, int precision, size_t flags)
    : Backend(ForwardType_CPU),
      mCore(getCoreFunctions()),
      mInt8Core(getCoreInt8Functions()),
      mStaticAllocator(runtime->staticAllocator()),
      mDynamicAllocator(std::make_shared<BufferAllocator>(
          BufferAllocator::Allocator::createFromParent(mStaticAllocator.get()), 64)),
      mCheck(flags == kBackendCheckValues),
      mRuntime(runtime),
      mThreadNumber(runtime->threadNumber()),
      mPrecision(precision) {}

CPUBackend::~CPUBackend() {
  // The cache holds bare pointers to copies whose memory lies in the dynamic pool, so it is
  // emptied before that pool goes.
  mCastCache.clear();
  // The dynamic pool gives its chunks back to the static pool before that one may go.
  mDynamicAllocator.reset();
}

float CPUBackend::onMeasure(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                            const Op* op) {
  (void)inputs;
  (void)outputs;
  // The cost is 0 with or without a creator; a missing one shows only in the log here, and as a
  // null execution in onCreate.
  const int type = op != nullptr ? op->type() : 0;
  if (findCreator(type) == nullptr) {
    const char* name = op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
    NEXO_LOGF(LS_WARNING, "Tavro", "Don't support type %s, %s", opTypeName(type), name);
  }
  return 0.0f;
}

// Chooses the type an operator computes in. Raster and the int8 convolutions follow the quantized
// type, as do a convolution without weights in its parameters and a ReLU without slope; the rest
// keep the type of their first output.
ElementType CPUBackend::getRunType(const Op* op, ElementType quantType,
                                   ElementType defaultType) const {
  if (op == nullptr) return defaultType;
  switch (op->type()) {
    case OpType_Raster:
    case OpType_DepthwiseConvInt8:
    case OpType_ConvInt8:
      return quantType;
    case OpType_Convolution:
    case OpType_ConvolutionDepthwise: {
      const auto* conv = op->main_as_Convolution2D();
      if (conv == nullptr || conv->weight() == nullptr) return quantType;
      return defaultType;
    }
    case OpType_ReLU: {
      const auto* relu = op->main_as_ReluParam();
      // An absent slope reads as 0; a NaN slope counts as set.
      if (relu == nullptr || relu->slope() == 0.0f) {
        return quantType;
      }
      return defaultType;
    }
    default:
      return defaultType;
  }
}

std::unique_ptr<Execution> CPUBackend::onCreate(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs, const Op* op) {
  if (op != nullptr && op->type() == OpType_BatchNorm) return nullptr;
  const auto [quantized, quantDataType] = OpCommonUtils::getQuantInfo(inputs);
  // Stays float for inputs that are not quantized. For quantized ones it is the type of the
  // quantization if the first output carries one too, else that output's declared type.
  ElementType quantType = kFloat32;
  if (quantized) {
    if (!outputs.empty() && hasQuant(outputs[0])) {
      quantType = TensorUtils::elementTypeOf(quantDataType);
    } else if (!outputs.empty()) {
      quantType = outputs[0]->getType();
    }
  }
  const ElementType defaultType = outputs.empty() ? kFloat32 : outputs[0]->getType();
  const ElementType runType = getRunType(op, quantType, defaultType);

  int type = op != nullptr ? op->type() : 0;
  // A quantized convolution that runs in int8 has its own operator type, so the lookup below must
  // use the changed type. Only the local type changes; op still reports the original one.
  if (quantized && runType == kInt8) {
    if (type == OpType_Convolution) type = OpType_ConvInt8;
    if (type == OpType_ConvolutionDepthwise) type = OpType_DepthwiseConvInt8;
  }
  const Creator* creator = findCreator(type);
  if (creator == nullptr) {
    const char* name = op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
    NEXO_LOGF(LS_ERROR, "Tavro", "Don't support type [%s], %s", opTypeName(type), name);
    return nullptr;
  }

  std::unique_ptr<Execution> execution;
  bool needCast = false;
  if (quantized) {
    // A raster reads the origins of its input's regions and not the input itself, so the origins
    // decide whether a cast is needed.
    if (type == OpType_Raster) {
      if (!inputs.empty()) {
        setElementType(inputs[0], runType);
        for (const Region& region : TensorUtils::getDescription(inputs[0])->regions) {
          if (region.origin != nullptr && !(region.origin->getType() == runType)) needCast = true;
        }
      }
    } else {
      for (size_t i = 0; i < inputs.size(); ++i) {
        // Inputs whose content the operator does not need, and int32 ones, never call for a cast.
        // CPUTypeAdapterExecution::onResize passes over the same inputs, and the two tests must
        // stay in step.
        if (!OpCommonUtils::opNeedContent(type, static_cast<int>(i))) continue;
        const ElementType t = inputs[i]->getType();
        if (!(t == kInt32) && !(t == runType)) needCast = true;
      }
    }
    for (Tensor* output : outputs) {
      if (!(output->getType() == runType)) {
        // The new type stays on the output, so operators that read it later see the type it is
        // really written in.
        setElementType(output, runType);
        needCast = true;
      }
    }
  }
  if (needCast) {
    // The adapter calls the creator itself, because the inputs must show the run type while the
    // inner execution is made.
    auto adapter =
        std::make_unique<CPUTypeAdapterExecution>(creator, op, this, inputs, outputs, runType);
    if (!adapter->valid()) return nullptr;
    execution = std::move(adapter);
  } else {
    execution = creator->onCreate(inputs, outputs, op, this);
  }
  if (execution == nullptr) return nullptr;
  // The guard goes outermost, so it sees the tensors as the graph holds them, before any cast.
  if (mCheck) execution = std::make_unique<CPUValueGuardExecution>(std::move(execution));
  return execution;
}

bool CPUBackend::onAcquireBuffer(Tensor* tensor, MemoryKind kind) {
  if (tensor == nullptr) return false;
  // An empty tensor has no buffer to give and counts as a failure, so callers must not ask for
  // one.
  const int size = tensor->size();
  if (size <= 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Acquire buffer size = %d", size);
    return false;
  }
  if (static_cast<size_t>(size) > mRuntime->limits().tensorBytes) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Tensor limit of %zu bytes: %d asked",
              mRuntime->limits().tensorBytes, size);
    return false;
  }
  BufferAllocator::ChunkRef chunk;
  switch (kind) {
    case MemoryKind::Static:
      chunk = mStaticAllocator->alloc(size, false);
      break;
    case MemoryKind::Dynamic:
      chunk = mDynamicAllocator->alloc(size, false);
      break;
    case MemoryKind::DynamicSeparate:
      chunk = mDynamicAllocator->alloc(size, true);
      break;
    default:
      NEXO_LOGF(LS_ERROR, "Tavro", "Alloc buffer error for cpu backend");
      return false;
  }
  if (!chunk) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc buffer error for cpu backend");
    return false;
  }
  TensorDescription* description = TensorUtils::getDescription(tensor);
  // The offset is kept beside the address because onReleaseBuffer has to rebuild the chunk from
  // the tensor alone: a host of base + 256 with offset 256 leads back to the pair of base and 256.
  tensor->buffer.host = chunk.address();
  description->extra.offset = chunk.offset;
  description->backend = this;
  if (tensor->getType().code == TypeHandle) {
    // Handles start as zeros, so that an entry not yet set does not show what the pool memory held
    // before.
    std::memset(tensor->buffer.host, 0, static_cast<size_t>(size));
    description->extra.handleFree = &std::free;
  }
  return true;
}

bool CPUBackend::onReleaseBuffer(Tensor* tensor, MemoryKind kind) {
  // A separate chunk is not handed back here, yet the call counts as a success.
  if (kind == MemoryKind::DynamicSeparate) return true;
  if (tensor == nullptr || tensor->buffer.host == nullptr) return false;
  const int32_t offset = TensorUtils::getDescription(tensor)->extra.offset;
  // The host pointer is left in place on purpose of the plan: an execution may release a buffer at
  // the end of onResize and still use it in onExecute, since the release only lets operators
  // planned later take the same memory.
  const BufferAllocator::ChunkRef chunk{tensor->buffer.host - offset, offset};
  if (kind == MemoryKind::Static) {
    mStaticAllocator->free(chunk);
  } else {
    mDynamicAllocator->free(chunk);
  }
  return true;
}

bool CPUBackend::onClearBuffer() {
  // The tensors in the cast cache lose their memory with this pool, so the cache has to be emptied
  // in the same step, or the next plan would read from copies without memory.
  mDynamicAllocator->release(true);
  mCastCache.clear();
  return true;
}

void CPUBackend::onExecuteBegin() const {
  // The calling thread works too, hence one helper fewer than threads. onExecuteEnd must release
  // the same number, so the two computations belong together.
  holdParallelHelpers(static_cast<size_t>(std::max(mThreadNumber, 1) - 1));
}

void CPUBackend::onExecuteEnd() const {
  releaseParallelHelpers(static_cast<size_t>(std::max(mThreadNumber, 1) - 1));
}

ErrorCode CPUBackend::convertShared(const Tensor* src, Tensor* dst) const {
  // An inference's input and output copies run on the caller's thread between the runs, while
  // the pool waits: a large one (a camera picture, a segmentation mask) is cut into pieces that the
  // session's threads claim as they finish the last, a small one runs alone.
  const size_t elements = static_cast<size_t>(std::max(TensorUtils::elementCount(src), 0));
  // Splitting starts at twice the elements that justify one helper; below that the conversion runs
  // whole on the caller's thread.
  const int parts = elements >= 2 * kElementsPerParallelHelper
                        ? static_cast<int>(piecesOf(SIZE_MAX, mThreadNumber))
                        : 1;
  if (parts == 1) return CPUTensorConverter::convert(src, dst, nullptr, 0, 1);
  // Every share meets the same checks of formats and kernels, so any failure is every share's.
  std::atomic<int> failure{kNoError};
  const size_t helpers =
      std::min(helpersOfThreads(mThreadNumber), elements / kElementsPerParallelHelper);
  // Each piece calls the converter with its own index k and the same number of parts, so the
  // pieces together make up one conversion. The helpers are bounded by the size as well as by the
  // threads.
  parallelForWithHelpers(static_cast<size_t>(parts), helpers, [&](size_t k) {
    const ErrorCode code =
        CPUTensorConverter::convert(src, dst, nullptr, static_cast<int>(k), parts);
    if (code != kNoError) failure.store(code, std::memory_order_relaxed);
  });
  return static_cast<ErrorCode>(failure.load(std::memory_order_relaxed));
}

ErrorCode CPUBackend::onCopyBuffer(const Tensor* src, Tensor* dst) const {
  // A tensor without host memory makes the copy do nothing and still report success.
  if (src->buffer.host == nullptr || dst->buffer.host == nullptr) return kNoError;
  const TensorDescription* srcDescription = TensorUtils::getDescription(src);
  const TensorDescription* dstDescription = TensorUtils::getDescription(dst);
  ErrorCode code = kNoError;
  // With equal types only the layout can differ, so one conversion does it, shared between threads
  // when large.
  if (src->getType() == dst->getType()) {
    code = convertShared(src, dst);
    if (code != kNoError) NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUBackend::onCopyBuffer:convert");
    return code;
  }
  if (srcDescription->format == dstDescription->format) {
    code = CPUCast::cast(src, dst, this);
  } else {
    // Type and layout both differ, so the copy takes two steps: a cast into a staging tensor with
    // the source's layout and the target's type, then a conversion of the layout. Float NHWC to
    // int8 NC4HW4 passes through int8 NHWC. The staging memory is its own and not from the pools,
    // and is freed on return.
    Tensor::DimensionType dimensionType = Tensor::kChannelFirst;
    if (srcDescription->format == DataFormat_NHWC) dimensionType = Tensor::kChannelLast;
    if (srcDescription->format == DataFormat_NC4HW4) dimensionType = Tensor::kChannelPacked4;
    std::unique_ptr<Tensor> staging(
        Tensor::create(src->shape(), dst->getType(), nullptr, dimensionType));
    if (staging == nullptr || staging->buffer.host == nullptr) return kOutOfMemory;
    TensorUtils::getDescription(staging.get())->format = srcDescription->format;
    code = CPUCast::cast(src, staging.get(), this);
    if (code == kNoError) code = convertShared(staging.get(), dst);
  }
  if (code != kNoError) NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUBackend::onCopyBuffer:cast");
  return code;
}

int CPUBackend::paddedElementCount(const Tensor* tensor) const {
  int64_t count = 1;
  const bool packed = TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4;
  for (int i = 0; i < tensor->dimensions(); ++i) {
    int64_t extent = tensor->length(i);
    // Channels of a packed tensor fill whole packs: with a pack of 4, the shape 1 x 6 x 5 x 5
    // counts 8 channels and gives 200 elements.
    if (i == 1 && packed) extent = (extent + mCore->pack - 1) / mCore->pack * mCore->pack;
    count *= extent;
  }
  return static_cast<int>(std::clamp<int64_t>(count, 0, INT32_MAX));
}

std::pair<int, int> CPUBackend::splitWork(int total) const {
  const int pack = mCore->pack;
  const int q = total / mThreadNumber;
  // Rounds the share of a thread up to whole packs. For a total of 10, 4 threads and a pack of 4,
  // q is 2, chunk becomes 5 - 1 = 4, and parts is 13 / 4 = 3. The last part may be shorter than
  // chunk. A total below the thread count makes q 0 and gives the pair 0 and 1.
  const int chunk = q + pack - 1 - ((q + pack - 1) % pack);
  const int parts = chunk > 0 ? (total + chunk - 1) / chunk : 1;
  return {chunk, parts};
}

// ---------------------------------------------------------------------------------------------
// Cast wrapper

CPUTypeAdapterExecution::CPUTypeAdapterExecution(const CPUBackend::Creator* creator, const Op* op,
                                                 Backend* backend,
                                                 const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs,
                                                 ElementType runType)
    : Execution(backend),
      mOpType(op != nullptr ? op->type() : 0),
      mCreator(creator),
      mRunType(runType) {
  std::vector<int> remembered;
  remembered.reserve(inputs.size());
  // All types are read before any is changed: a tensor may be given twice.
  for (Tensor* input : inputs) remembered.push_back(TensorUtils::dataTypeOf(input->getType()));
  // The inputs bear the run type only while the inner execution is created, so that the creator
  // chooses for the type it will really get; afterwards the graph's own types come back.
  for (Tensor* input : inputs) setElementType(input, runType);
  mInner = creator->onCreate(inputs, outputs, op, backend);
  for (size_t i = inputs.size(); i-- > 0;) inputs[i]->setType(remembered[i]);
  mValid = mInner != nullptr;
}

// Used by onClone. Only the inner execution is taken over; the casts and copies belong to a plan,
// so the clone needs its own onResize before it can run.
CPUTypeAdapterExecution::CPUTypeAdapterExecution(Backend* backend, int opType,
                                                 const CPUBackend::Creator* creator,
                                                 ElementType runType,
                                                 std::shared_ptr<Execution> inner)
    : Execution(backend),
      mOpType(opType),
      mCreator(creator),
      mRunType(runType),
      mInner(std::move(inner)) {}

CPUTypeAdapterExecution::~CPUTypeAdapterExecution() = default;

ErrorCode CPUTypeAdapterExecution::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  for (Tensor* output : outputs) {
    if (!(output->getType() == mRunType)) setElementType(output, mRunType);
  }
  mInputs.clear();
  mCasts.clear();
  // The copies of the plan before go: their memory was the plan's. Where the plan was not cleared
  // since, the cache forgets them first.
  auto& cache = cpu->castCache();
  std::erase_if(cache, [this](const auto& entry) {
    return std::ranges::any_of(mTemporaries,
                               [&](const auto& t) { return t.get() == entry.second; });
  });
  mTemporaries.clear();
  const bool raster = mOpType == OpType_Raster;
  // One source for each region of a raster, or the inputs themselves. Every source adds exactly
  // one entry to mInputs, so the indexes of both lists match.
  std::vector<Tensor*> sources;
  if (raster) {
    if (inputs.empty()) return kInvalidValue;
    for (const Region& region : TensorUtils::getDescription(inputs[0])->regions) {
      sources.push_back(region.origin);
    }
  } else {
    sources = inputs;
  }
  // The copies read here, made here or by an operator before.
  std::map<Tensor*, Tensor*> read;
  for (size_t i = 0; i < sources.size(); ++i) {
    Tensor* source = sources[i];
    if (source == nullptr || source->getType() == mRunType ||
        !OpCommonUtils::opNeedContent(mOpType, static_cast<int>(i)) ||
        source->getType() == kInt32) {
      mInputs.push_back(source);
      continue;
    }
    // A copy made by an earlier operator, or for the same source earlier in this list, is read
    // again instead of cast twice. It does not enter mCasts: the execution that made it fills it,
    // and so has to run first.
    const auto cached = cache.find(source);
    if (cached != cache.end()) {
      mInputs.push_back(cached->second);
      read.emplace(source, cached->second);
      continue;
    }
    auto temporary = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
    TensorUtils::copyShape(source, temporary.get(), true);
    TensorUtils::setLinearLayout(temporary.get());
    // The cast is given only the two tensors and the backend, so the quantization has to travel on
    // the copy itself.
    TensorUtils::getDescription(temporary.get())->quantAttr =
        TensorUtils::getDescription(source)->quantAttr;
    setElementType(temporary.get(), mRunType);
    if (!cpu->onAcquireBuffer(temporary.get(), MemoryKind::Dynamic)) return kOutOfMemory;
    mInputs.push_back(temporary.get());
    mCasts.emplace(source, temporary.get());
    cache.emplace(source, temporary.get());
    mTemporaries.push_back(std::move(temporary));
  }

  ErrorCode code;
  if (raster) {
    // The inner raster gets a virtual tensor of its own whose regions point to the cast copies.
    // Changing the origins in the graph's tensor would lose the sources, which the next onResize
    // reads again.
    mRasterTensor = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
    TensorUtils::copyShape(inputs[0], mRasterTensor.get(), true);
    setElementType(mRasterTensor.get(), inputs[0]->getType());
    TensorDescription* description = TensorUtils::getDescription(mRasterTensor.get());
    description->memoryType = MemoryVirtual;
    description->regions = TensorUtils::getDescription(inputs[0])->regions;
    for (size_t i = 0; i < description->regions.size(); ++i) {
      description->regions[i].origin = mInputs[i];
    }
    mRasterInput = mRasterTensor.get();
    code = mInner->onResize({mRasterInput}, outputs);
  } else {
    code = mInner->onResize(mInputs, outputs);
  }
  if (code != kNoError) {
    // Refused, it will not run in this plan: an execution made in its place must not find its
    // copies in the cache, which no one would cast into, and their memory goes back to the plan.
    for (const auto& [source, temporary] : mCasts) {
      cache.erase(source);
      cpu->onReleaseBuffer(temporary, MemoryKind::Dynamic);
    }
    mCasts.clear();
    mInputs.clear();
    mTemporaries.clear();
    return code;
  }
  // A copy goes back to the plan with the last reads of its source, which the plan counts.
  read.insert(mCasts.begin(), mCasts.end());
  for (const auto& [source, temporary] : read) {
    // The memory can go when no reads remain beyond those made here. A source listed twice with a
    // useCount of 2 is released now; with 3, a later operator still reads the copy through the
    // cache and releases it. Releasing after the inner onResize keeps the inner buffers from
    // landing on the copies.
    if (TensorUtils::getDescription(source)->useCount <= std::ranges::count(sources, source)) {
      cpu->onReleaseBuffer(temporary, MemoryKind::Dynamic);
    }
  }
  return code;
}

ErrorCode CPUTypeAdapterExecution::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  (void)inputs;
  const auto* cpu = static_cast<const CPUBackend*>(backend());
  // Fills only the copies this execution made. The tensors come from the last onResize and the
  // inputs passed in are not looked at, so a change of inputs needs a new onResize.
  for (const auto& [source, temporary] : mCasts) {
    const ErrorCode code = CPUCast::cast(source, temporary, cpu);
    if (code != kNoError) return code;
  }
  if (mOpType == OpType_Raster) return mInner->onExecute({mRasterInput}, outputs);
  return mInner->onExecute(mInputs, outputs);
}

bool CPUTypeAdapterExecution::onClone(Backend* backend, const Op* op,
                                      std::unique_ptr<Execution>* dst) {
  if (backend == nullptr || dst == nullptr) return true;
  std::unique_ptr<Execution> innerClone;
  // The clone is built around a clone of the inner execution, so when the inner one refuses or
  // gives nothing, the whole clone fails and dst stays untouched.
  if (!mInner->onClone(backend, op, &innerClone) || innerClone == nullptr) return false;
  dst->reset(new CPUTypeAdapterExecution(backend, op != nullptr ? op->type() : 0, mCreator,
                                         mRunType,
                                         std::shared_ptr<Execution>(std::move(innerClone))));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checking wrapper

namespace {

// Reads the buffer as 32-bit floats and stops at the first NaN or infinity. A tensor without host
// memory has nothing to check and passes.
bool holdsNonFinite(const Tensor* tensor) {
  if (tensor->buffer.host == nullptr) return false;
  const int count = tensor->size() / static_cast<int>(sizeof(float));
  const auto* values = tensor->host<const float>();
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return true;
  }
  return false;
}

}  // namespace

// The base class is initialised before mInner, so inner is still set when its backend is read and
// is moved from only afterwards.
CPUValueGuardExecution::CPUValueGuardExecution(std::unique_ptr<Execution> inner)
    : Execution(inner->backend()), mInner(std::move(inner)) {
  mValid = mInner->valid();
}

ErrorCode CPUValueGuardExecution::onExecute(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  for (const Tensor* input : inputs) {
    if (input->getType().code != TypeFloat) continue;
    // A virtual tensor only describes regions of other tensors and has no content of its own to
    // check.
    if (TensorUtils::getDescription(input)->memoryType == MemoryVirtual) continue;
    if (holdsNonFinite(input)) return kInvalidValue;
  }
  const ErrorCode code = mInner->onExecute(inputs, outputs);
  if (code != kNoError) return code;
  // The outputs are checked only after a successful run, so an error of the inner execution is
  // passed on unchanged.
  for (const Tensor* output : outputs) {
    if (output->getType().code == TypeFloat && holdsNonFinite(output)) return kInvalidValue;
  }
  return kNoError;
}

}  // namespace Tavro
