#include "inference/tavro/interpreter/pipeline.h"

#include <algorithm>
#include <cfloat>
#include <memory>
#include <optional>
#include <set>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/backend_transfer_execution.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/fused_sum_execution.h"
#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/convolution_geometry_utils.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"

namespace Tavro {
namespace {

bool sharesQuantisation(int type) {
  switch (type) {
    case OpType_Raster:
    case OpType_ReLU:
    case OpType_ReLU6:
    case OpType_Interp:
    case OpType_CropAndResize:
    case OpType_ROIPooling:
    case OpType_Gather:
    case OpType_GatherV2:
    case OpType_ScatterNd:
      return true;
    default:
      return false;
  }
}

using Edges = std::map<Tensor*, std::set<Tensor*>>;

bool propagate(Tensor* from, const Edges& edges, std::set<Tensor*>& visiting) {
  const auto& quant = TensorUtils::getDescription(from)->quantAttr;
  const auto found = edges.find(from);
  if (quant == nullptr || found == edges.end() || !visiting.insert(from).second) return false;
  bool changed = false;
  for (Tensor* to : found->second) {
    auto& target = TensorUtils::getDescription(to)->quantAttr;
    if (target != quant) {
      target = quant;
      changed = true;
    }
  }
  for (Tensor* to : found->second) changed = propagate(to, edges, visiting) || changed;
  return changed;
}

// The tensors a command reads: region origins for a virtual input.
template <typename F>
void forEachRead(Tensor* input, F&& f) {
  const TensorDescription* describe = TensorUtils::getDescription(input);
  if (describe->memoryType == MemoryVirtual) {
    for (const Region& region : describe->regions) f(region.origin);
  } else {
    f(input);
  }
}

// Which step writes each tensor and how many steps read it.
struct Dataflow {
  explicit Dataflow(const std::vector<Command>& commands) {
    for (size_t i = 0; i < commands.size(); ++i) {
      for (Tensor* input : commands[i].inputs) {
        forEachRead(input, [&](Tensor* t) { readers[t] += 1; });
      }
      for (Tensor* output : commands[i].outputs) producers[output] = i;
    }
  }
  // Read by one step only, and never by the caller.
  bool readOnce(const Tensor* t) const {
    const auto found = readers.find(t);
    return found != readers.end() && found->second == 1 &&
           TensorUtils::getDescription(t)->usage == UsageNormal;
  }

  std::map<const Tensor*, int> readers;
  std::map<const Tensor*, size_t> producers;
};

bool separateStorage(const Tensor* tensor) {
  const TensorUsage usage = TensorUtils::getDescription(tensor)->usage;
  return usage == UsageInput || usage == UsageConstant || usage == UsageTrainable ||
         tensor->getType().code == TypeHandle;
}

// Gives the tensor memory of the execution's backend unless it has a backend already.
bool acquire(Tensor* tensor, Backend* backend) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  if (describe->backend != nullptr) return true;
  TensorUtils::setLinearLayout(tensor);
  const MemoryKind kind =
      separateStorage(tensor) ? MemoryKind::DynamicSeparate : MemoryKind::Dynamic;
  if (!backend->onAcquireBuffer(tensor, kind)) return false;
  describe->backend = backend;
  return true;
}

constexpr int kBinaryAdd = 0;

bool isPackedFloat(const Tensor* tensor) {
  const TensorDescription* describe = TensorUtils::getDescription(tensor);
  return describe->format == DataFormat_NC4HW4 && describe->memoryType != MemoryVirtual &&
         tensor->getType() == ElementType::of<float>() && tensor->dimensions() == 4;
}

bool sameShape(const Tensor* a, const Tensor* b) {
  if (a->dimensions() != b->dimensions()) return false;
  for (int i = 0; i < a->dimensions(); ++i) {
    if (a->length(i) != b->length(i)) return false;
  }
  return true;
}

// A sum of two packed float images of the output's shape.
bool isPackedSum(const Command& command) {
  const BinaryOp* param = command.op->main_as_BinaryOp();
  if (command.op->type() != OpType_BinaryOp || param == nullptr || param->opType() != kBinaryAdd ||
      command.inputs.size() != 2 || command.outputs.size() != 1 ||
      command.inputs[0] == command.inputs[1]) {
    return false;
  }
  const Tensor* output = command.outputs[0];
  for (const Tensor* t : {command.inputs[0], command.inputs[1], command.outputs[0]}) {
    if (!isPackedFloat(t) || !sameShape(t, output)) return false;
  }
  return true;
}

constexpr int kBinaryMultiply = 2;

// A float product of a packed image and a packed vector of one value per channel of its batch
// (a squeeze-and-excitation gate), to an image of the output's shape.
bool isChannelProduct(const Command& command, const Tensor* output) {
  const BinaryOp* param = command.op->main_as_BinaryOp();
  if (command.op->type() != OpType_BinaryOp || param == nullptr ||
      param->opType() != kBinaryMultiply || command.inputs.size() != 2 ||
      command.outputs.size() != 1 || !isPackedFloat(command.outputs[0]) ||
      !sameShape(command.outputs[0], output)) {
    return false;
  }
  int images = 0, vectors = 0;
  for (const Tensor* t : command.inputs) {
    if (!isPackedFloat(t) || t->length(0) != output->length(0) ||
        t->length(1) != output->length(1)) {
      return false;
    }
    images += sameShape(t, output);
    vectors += t->length(2) == 1 && t->length(3) == 1;
  }
  return images == 1 && vectors == 1 && int64_t{output->length(2)} * output->length(3) > 1;
}

// The activation of a ReLU (a slope for negative values) or ReLU6 step from packed `input` to a
// packed float image of its shape, into `sum`; false for any other step.
bool activationOf(const Command& command, const Tensor* input, FusedSum* sum) {
  if (command.inputs.size() != 1 || command.inputs[0] != input || command.outputs.size() != 1 ||
      !isPackedFloat(command.outputs[0]) || !sameShape(command.outputs[0], input)) {
    return false;
  }
  if (command.op->type() == OpType_ReLU) {
    const ReluParam* param = command.op->main_as_ReluParam();
    sum->activation = FusedSum::Activation::kRelu;
    sum->slope = param != nullptr ? param->slope() : 0.0f;
    return true;
  }
  if (command.op->type() == OpType_ReLU6) {
    const Relu6Param* param = command.op->main_as_Relu6Param();
    sum->activation = FusedSum::Activation::kClamp;
    sum->minimum = param != nullptr ? param->minValue() : 0.0f;
    sum->maximum = param != nullptr ? param->maxValue() : 6.0f;
    return true;
  }
  return false;
}

// A float hard-swish step from packed `input` to a packed float image of its shape.
bool isPackedHardSwish(const Command& command, const Tensor* input) {
  const UnaryOpParam* param = command.op->main_as_UnaryOpParam();
  return command.op->type() == OpType_UnaryOp && param != nullptr &&
         param->opType() == UnaryOperation_hardSwish && command.inputs.size() == 1 &&
         command.inputs[0] == input && command.outputs.size() == 1 && isPackedFloat(input) &&
         isPackedFloat(command.outputs[0]) && sameShape(command.outputs[0], input);
}

// The packed image that a Raster step only extends with zero channels: its one region copies all
// of a packed float image of one batch, whole channel blocks of it, into the first channels of
// the output in the same order. Null for any other step.
Tensor* zeroExtended(const Command& command) {
  if (command.op->type() != OpType_Raster || command.inputs.size() != 1 ||
      command.outputs.size() != 1) {
    return nullptr;
  }
  const TensorDescription* describe = TensorUtils::getDescription(command.inputs[0]);
  const Tensor* output = command.outputs[0];
  if (describe->memoryType != MemoryVirtual || describe->regions.size() != 1 ||
      !isPackedFloat(output)) {
    return nullptr;
  }
  const Region& region = describe->regions[0];
  Tensor* origin = region.origin;
  if (origin == nullptr || region.mark != 0 || !isPackedFloat(origin) || origin->length(0) != 1 ||
      output->length(0) != 1 || origin->length(1) % 4 != 0 ||
      origin->length(1) >= output->length(1) || origin->length(2) != output->length(2) ||
      origin->length(3) != output->length(3) || region.src.offset != 0 || region.dst.offset != 0) {
    return nullptr;
  }
  int64_t run = 1;
  for (int i = 2; i >= 0; --i) {
    if (region.size[i] == 1) continue;
    if (region.src.stride[i] != run || region.dst.stride[i] != run) return nullptr;
    run *= region.size[i];
  }
  return run == TensorUtils::elementCount(origin) ? origin : nullptr;
}

}  // namespace

Pipeline::Pipeline(std::vector<Schedule::OpInfo> infos, std::shared_ptr<Backend> mainBackend,
                   std::shared_ptr<Backend> backupBackend, std::shared_ptr<Backend> constantBackend,
                   int compileMode, const SessionLimits& limits)
    : mMainBackend(std::move(mainBackend)),
      mBackupBackend(std::move(backupBackend)),
      mConstantBackend(std::move(constantBackend)),
      mInfos(std::move(infos)),
      mContext(mBackupBackend, true, mMainBackend->type()),
      mCompileMode(compileMode),
      mLimits(limits) {
  GeometryComputerUtils::markConstantOps(mInfos, mFoldedConstants);
}

Pipeline::~Pipeline() {
  mExecutions.clear();
  if (mDecomposedOnce) releaseFoldedConstants();
  mExecutionCache.clear();
}

void Pipeline::releaseFoldedConstants() {
  for (Tensor* tensor : mFoldedConstants) {
    TensorDescription* describe = TensorUtils::getDescription(tensor);
    if (TensorUtils::elementCount(tensor) > 0 && describe->backend == mBackupBackend.get()) {
      mBackupBackend->onReleaseBuffer(tensor, MemoryKind::Static);
    }
    describe->backend = nullptr;
  }
}

void Pipeline::dropPlan() {
  mExecutions.clear();
  mExecutionCache.clear();
  mSums.clear();
  mProducers.clear();
  mExpansions.clear();
  mOwnExpansions.clear();
  mCommandInfos.clear();
  mContext.clear();
  mCommands.command.clear();
  mCommands.extras.clear();
  if (mDecomposedOnce) releaseFoldedConstants();
  mMainBackend->onClearBuffer();
  mBackupBackend->onClearBuffer();
}

ErrorCode Pipeline::encode(bool staticForm) {
  mExecutions.clear();
  if (staticForm) {
    mCommands.command.clear();
    mCommands.extras.clear();
    for (const Schedule::OpInfo& info : mInfos) {
      Command command;
      command.op = info.op;
      command.inputs = info.inputs;
      command.outputs = info.outputs;
      mCommands.command.push_back(std::move(command));
    }
  } else {
    mContext.clear();
    mCommands.command.clear();
    mCommands.extras.clear();
    if (mDecomposedOnce) releaseFoldedConstants();
    mDecomposedOnce = true;
    const ErrorCode code = GeometryComputerUtils::computeShapesAndDecompose(
        mInfos, mCommands, mContext, mBackupBackend, mCompileMode, mLimits);
    if (code != kNoError) return code;
  }
  propagateQuantisation();
  commuteResamples();
  fuseSums();
  markProducers();
  mExecutions.assign(mCommands.command.size(), nullptr);
  mCommandInfos.clear();
  for (size_t i = 0; i < mCommands.command.size(); ++i) {
    const Op* op = mCommands.command[i].op;
    CommandInfo info;
    info.type = opTypeName(op->type());
    info.name = op->name() != nullptr ? op->name()->str() : info.type + std::to_string(i);
    mCommandInfos.push_back(std::move(info));
  }
  return kNoError;
}

void Pipeline::commuteResamples() {
  std::vector<Command>& commands = mCommands.command;
  if (mMainBackend->type() != ForwardType_CPU) return;
  const Dataflow flow(commands);
  const auto plainFloat = [](const Tensor* t) {
    return isPackedFloat(t) && TensorUtils::getDescription(t)->quantAttr == nullptr;
  };
  // A 1x1 product of one image to another of its plane and of no more channels.
  const auto narrowingProduct = [](const Command& step) {
    const Convolution2D* conv = step.op->main_as_Convolution2D();
    const Convolution2DCommon* common = conv != nullptr ? conv->common() : nullptr;
    if (step.op->type() != OpType_Convolution || common == nullptr || step.inputs.size() != 1 ||
        step.outputs.size() != 1) {
      return false;
    }
    const Tensor* in = step.inputs[0];
    const Tensor* out = step.outputs[0];
    return common->kernelX() == 1 && common->kernelY() == 1 && common->strideX() == 1 &&
           common->strideY() == 1 && common->dilateX() == 1 && common->dilateY() == 1 &&
           common->group() <= 1 && in->width() == out->width() && in->height() == out->height() &&
           out->channel() <= in->channel();
  };
  // An Interp whose every output pixel is a mix of its source pixels with weights that sum to one.
  const auto mixing = [](const Command& step) {
    const Interp* param = step.op->main_as_Interp();
    if (step.op->type() != OpType_Interp || param == nullptr || step.inputs.size() != 1 ||
        step.outputs.size() != 1) {
      return false;
    }
    constexpr int kNearest = 1, kBilinear = 2, kNearestRound = 4;
    const int mode = param->resizeType();
    return mode == kNearest || mode == kBilinear || mode == kNearestRound;
  };
  // The product's activation, which follows the Interp as a clamp step of its own.
  struct Moved {
    size_t product;
    std::optional<Command> clamp;
  };
  std::vector<std::optional<Moved>> moved(commands.size());
  bool any = false;
  for (size_t j = 0; j < commands.size(); ++j) {
    if (!narrowingProduct(commands[j])) continue;
    Tensor* middle = commands[j].inputs[0];
    const auto producer = flow.producers.find(middle);
    if (producer == flow.producers.end() || producer->second >= j) continue;
    const size_t i = producer->second;
    if (!mixing(commands[i]) || moved[i] || !flow.readOnce(middle)) continue;
    Tensor* small = commands[i].inputs[0];
    Tensor* output = commands[j].outputs[0];
    if (!plainFloat(small) || !plainFloat(middle) || !plainFloat(output) ||
        small->batch() != middle->batch() || small->channel() != middle->channel() ||
        int64_t{small->width()} * small->height() >= int64_t{middle->width()} * middle->height()) {
      continue;
    }
    const auto shaped = [&](int channels) {
      auto t = std::make_shared<Tensor>(small, Tensor::kChannelPacked4, false);
      t->setLength(1, channels);
      TensorUtils::setLinearLayout(t.get());
      Tensor* raw = t.get();
      mCommands.extras.push_back(std::move(t));
      return raw;
    };
    const Convolution2DCommon* common = commands[j].op->main_as_Convolution2D()->common();
    const bool relu = common->relu(), relu6 = common->relu6();
    Tensor* product = shaped(output->channel());
    Command convolution;
    if (relu || relu6) {
      // The product without its activation, which then clamps the upsampled image.
      std::unique_ptr<OpT> plain(commands[j].op->UnPack());
      plain->main.AsConvolution2D()->common->relu = false;
      plain->main.AsConvolution2D()->common->relu6 = false;
      flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
      builder.Finish(Op::Pack(builder, plain.get()));
      convolution = GeometryComputerUtils::createCommand(builder, {small}, {product});
    } else {
      convolution = std::move(commands[j]);
      convolution.inputs = {small};
      convolution.outputs = {product};
    }
    Command resample = std::move(commands[i]);
    resample.inputs = {product};
    Moved step{j, std::nullopt};
    if (relu || relu6) {
      Tensor* mixed = shaped(output->channel());
      mixed->setLength(2, output->height());
      mixed->setLength(3, output->width());
      TensorUtils::setLinearLayout(mixed);
      resample.outputs = {mixed};
      flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
      builder.Finish(ConvolutionGeometryUtils::buildClampOp(builder, 0.0f, relu6 ? 6.0f : FLT_MAX));
      step.clamp = GeometryComputerUtils::createCommand(builder, {mixed}, {output});
    } else {
      resample.outputs = {output};
    }
    commands[i] = std::move(convolution);
    commands[j] = std::move(resample);
    moved[j] = std::move(step);
    any = true;
  }
  if (!any) return;
  std::vector<Command> ordered;
  ordered.reserve(commands.size() + commands.size() / 2);
  for (size_t k = 0; k < commands.size(); ++k) {
    ordered.push_back(std::move(commands[k]));
    if (moved[k] && moved[k]->clamp) ordered.push_back(std::move(*moved[k]->clamp));
  }
  commands = std::move(ordered);
}

void Pipeline::fuseSums() {
  std::vector<Command>& commands = mCommands.command;
  mSums.assign(commands.size(), std::nullopt);
  if (mMainBackend->type() != ForwardType_CPU) return;
  const Dataflow flow(commands);
  const auto& producers = flow.producers;
  // Read once, by the step that follows, and never by the caller.
  auto readOnce = [&](const Tensor* t) { return flow.readOnce(t); };
  std::vector<bool> gone(commands.size(), false);
  for (size_t j = 0; j < commands.size(); ++j) {
    if (gone[j] || !isPackedSum(commands[j])) continue;
    for (int q = 0; q < 2; ++q) {
      Tensor* result = commands[j].inputs[q];
      const auto producer = producers.find(result);
      if (producer == producers.end() || producer->second >= j || !readOnce(result)) continue;
      const size_t i = producer->second;
      const Command& convolution = commands[i];
      // A per-channel product adds its sum to each run of values it writes, and a depthwise
      // convolution to each band of rows (the 3x3 one; the others take it as a pass after
      // writing), in place of a pass of the sum's own that reads the whole result again.
      const bool product = isChannelProduct(convolution, commands[j].outputs[0]);
      const OpType type = convolution.op->type();
      const bool depthwise = type == OpType_ConvolutionDepthwise &&
                             TensorUtils::getDescription(result)->quantAttr == nullptr;
      if (gone[i] || mSums[i] ||
          (!product && ((type != OpType_Convolution && !depthwise) ||
                        convolution.inputs.size() != 1 || convolution.outputs.size() != 1))) {
        continue;
      }
      FusedSum sum;
      Tensor* output = commands[j].outputs[0];
      if (readOnce(output)) {
        for (size_t k = j + 1; k < commands.size(); ++k) {
          if (std::find(commands[k].inputs.begin(), commands[k].inputs.end(), output) ==
              commands[k].inputs.end()) {
            continue;
          }
          if (!gone[k] && activationOf(commands[k], output, &sum)) {
            gone[k] = true;
            output = commands[k].outputs[0];
          }
          break;
        }
      }
      // An addend that is another result extended with zero channels (a channel pad) is read
      // unextended, the convolution adding zeros past its channels, and is never written.
      Tensor* addend = commands[j].inputs[1 - q];
      if (const auto padding = producers.find(addend); !product && !depthwise &&
                                                       padding != producers.end() &&
                                                       !gone[padding->second] && readOnce(addend)) {
        if (Tensor* unpadded = zeroExtended(commands[padding->second])) {
          gone[padding->second] = true;
          addend = unpadded;
        }
      }
      Command fused = convolution;
      fused.inputs =
          product ? std::vector<Tensor*>{convolution.inputs[0], convolution.inputs[1], addend}
                  : std::vector<Tensor*>{convolution.inputs[0], addend};
      fused.outputs = {output};
      commands[j] = std::move(fused);
      mSums[j] = sum;
      gone[i] = true;
      break;
    }
  }
  // A hard-swish step alone after a convolution (a depthwise one too) whose result only it
  // reads: the convolution applies it to each part of its output as it writes it, on the thread
  // that wrote it, in place of a pass of its own that reads the whole output again (from the other
  // processors' caches on several threads). A depthwise step given one neither takes its producer
  // nor is taken by the product after it (markProducers).
  for (size_t k = 0; k < commands.size(); ++k) {
    if (gone[k] || commands[k].inputs.size() != 1) continue;
    Tensor* result = commands[k].inputs[0];
    const auto producer = producers.find(result);
    if (producer == producers.end() || producer->second >= k || !readOnce(result) ||
        !isPackedHardSwish(commands[k], result)) {
      continue;
    }
    const size_t i = producer->second;
    Command& convolution = commands[i];
    const OpType type = convolution.op->type();
    if (gone[i] || mSums[i] ||
        (type != OpType_Convolution && type != OpType_ConvolutionDepthwise) ||
        convolution.inputs.size() != 1 || convolution.outputs.size() != 1 ||
        TensorUtils::getDescription(result)->quantAttr != nullptr) {
      continue;
    }
    FusedSum activation;
    activation.activation = FusedSum::Activation::kHardSwish;
    activation.withAddend = false;
    convolution.outputs = {commands[k].outputs[0]};
    mSums[i] = activation;
    gone[k] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) {
      commands[kept] = std::move(commands[i]);
      mSums[kept] = mSums[i];
    }
    ++kept;
  }
  commands.resize(kept);
  mSums.resize(kept);
}

void Pipeline::markProducers() {
  std::vector<Command>& commands = mCommands.command;
  mProducers.assign(commands.size(), -1);
  mExpansions.assign(commands.size(), -1);
  mOwnExpansions.assign(commands.size(), -1);
  if (mMainBackend->type() != ForwardType_CPU) return;
  const Dataflow flow(commands);
  // Per depthwise step: the producer it may take over, or -1.
  std::vector<int> own(commands.size(), -1);
  auto plainFloat = [](const Tensor* t) {
    return isPackedFloat(t) && TensorUtils::getDescription(t)->quantAttr == nullptr;
  };
  // The earlier step of `type` that makes step j's first input, which step j alone reads, both
  // steps plain floats of one input and one output (step j's sum aside); -1 if there is none.
  const auto soleProducer = [&](size_t j, OpType type) -> int {
    const Command& step = commands[j];
    Tensor* middle = step.inputs[0];
    const auto producer = flow.producers.find(middle);
    if (producer == flow.producers.end() || producer->second >= j) return -1;
    const size_t i = producer->second;
    const Command& first = commands[i];
    if (first.op->type() != type || first.inputs.size() != 1 || first.outputs.size() != 1 ||
        mSums[i] || !flow.readOnce(middle) || !plainFloat(middle) || !plainFloat(first.inputs[0]) ||
        !plainFloat(step.outputs[0])) {
      return -1;
    }
    return static_cast<int>(i);
  };
  // On several threads, a small output plane: its tasks, whole channel groups over the whole
  // plane, then compute their own expanded channels, which no other processor wrote
  // (CPUConvolutionDepthwise and DepthwiseConvolution3x3::onFuseProducer, which decide by the
  // channels too).
  const bool threaded = static_cast<const CPUBackend*>(mMainBackend.get())->threadNumber() > 1;
  const auto smallPlaneOwnsExpansion = [&](const Command& step) {
    const Convolution2D* conv = step.op->main_as_Convolution2D();
    const Convolution2DCommon* common = conv != nullptr ? conv->common() : nullptr;
    const Tensor* out = step.outputs[0];
    return threaded && common != nullptr &&
           int64_t{out->width()} * out->height() <= kOwnExpansionPlanePixels;
  };
  for (size_t j = 0; j < commands.size(); ++j) {
    Command& step = commands[j];
    if (step.op->type() != OpType_ConvolutionDepthwise || step.inputs.size() != 1 ||
        step.outputs.size() != 1 || mSums[j]) {
      continue;
    }
    const int found = soleProducer(j, OpType_Convolution);
    if (found < 0) continue;
    const size_t i = static_cast<size_t>(found);
    if (TensorUtils::elementCount(step.inputs[0]) * int64_t{sizeof(float)} < kFusedProducerBytes &&
        !smallPlaneOwnsExpansion(step)) {
      continue;
    }
    own[j] = static_cast<int>(i);
  }
  const auto keepOwn = [&] {
    for (size_t j = 0; j < commands.size(); ++j) {
      if (own[j] < 0) continue;
      commands[j].inputs.push_back(commands[static_cast<size_t>(own[j])].inputs[0]);
      mProducers[j] = own[j];
    }
  };
  // A depthwise convolution whose output only a 1x1 convolution of the same plane reads, on
  // several threads, on a plane the product may take it over on: the product
  // (PointwiseConvolutionExecution::onFuseProducer, which decides by the channels too) then
  // computes it band by band, the layer ending once where it ended twice. A depthwise step that
  // takes its own producer, and a product that a depthwise step takes, stay as they are; on one
  // thread nothing is marked, and the memory plan stays as it was.
  if (static_cast<const CPUBackend*>(mMainBackend.get())->threadNumber() <= 1) {
    keepOwn();
    return;
  }
  std::vector<bool> taken(commands.size(), false);
  for (const int i : own) {
    if (i >= 0) taken[static_cast<size_t>(i)] = true;
  }
  // A 1x1 convolution of a plane of at least `pixels` pixels.
  const auto pointwise = [](const Command& step, int64_t pixels) {
    const Convolution2D* conv = step.op->main_as_Convolution2D();
    const Convolution2DCommon* common = conv != nullptr ? conv->common() : nullptr;
    const Tensor* in = step.inputs[0];
    const Tensor* out = step.outputs[0];
    return common != nullptr && common->kernelX() == 1 && common->kernelY() == 1 &&
           common->strideX() == 1 && common->strideY() == 1 && common->group() <= 1 &&
           in->width() == out->width() && in->height() == out->height() &&
           int64_t{out->width()} * out->height() >= pixels;
  };
  // Where the depthwise input is in turn a 1x1 convolution's output that only it reads, of a
  // plane the product may take the whole block over on, that convolution is marked too
  // (mExpansions): the product is then offered the three steps (onFuseBlock), and else the
  // depthwise step alone. Its input is added to the product's inputs after the depthwise
  // step's, so that both stay alive until the product has run. A depthwise step that may take
  // its own producer is offered to the block first (mOwnExpansions keeps that producer, for the
  // depthwise step to take where the product does not take the block), and else stays as it is.
  for (size_t j = 0; j < commands.size(); ++j) {
    Command& step = commands[j];
    if (step.op->type() != OpType_Convolution || step.inputs.size() != (mSums[j] ? 2u : 1u) ||
        step.outputs.size() != 1 || taken[j] ||
        !pointwise(step, PointwiseConvolutionExecution::kBlockPlanePixels)) {
      continue;
    }
    const int found = soleProducer(j, OpType_ConvolutionDepthwise);
    if (found < 0 || mProducers[static_cast<size_t>(found)] >= 0) continue;
    const size_t i = static_cast<size_t>(found);
    const int expansion = soleProducer(i, OpType_Convolution);
    const int ownProducer = own[i];
    const bool block = expansion >= 0 &&
                       (!taken[static_cast<size_t>(expansion)] || ownProducer == expansion) &&
                       mProducers[static_cast<size_t>(expansion)] < 0 &&
                       pointwise(commands[static_cast<size_t>(expansion)], 0);
    if (ownProducer >= 0 && !block) continue;
    if (!block && !pointwise(step, PointwiseConvolutionExecution::kFusedPlanePixels)) continue;
    const Command& first = commands[i];
    step.inputs.push_back(first.inputs[0]);
    mProducers[j] = static_cast<int>(i);
    if (block) {
      step.inputs.push_back(commands[static_cast<size_t>(expansion)].inputs[0]);
      mExpansions[j] = expansion;
      taken[static_cast<size_t>(expansion)] = true;
      if (ownProducer >= 0) {
        mOwnExpansions[i] = ownProducer;
        own[i] = -1;
      }
    }
  }
  keepOwn();
}

void Pipeline::fuseProducers(const std::vector<bool>& bare) {
  // The producer's place in the run, once the step after it has taken it over.
  class Skipped final : public Execution {
   public:
    explicit Skipped(Backend* backend) : Execution(backend) {}
    ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
      return kNoError;
    }
  };
  for (size_t j = 0; j < mProducers.size(); ++j) {
    const int i = mProducers[j];
    if (i < 0 || !bare[j] || !bare[static_cast<size_t>(i)]) continue;
    std::shared_ptr<Execution>& producer = mExecutions[static_cast<size_t>(i)];
    const int k = j < mExpansions.size() ? mExpansions[j] : -1;
    if (k >= 0 && bare[static_cast<size_t>(k)]) {
      std::shared_ptr<Execution>& expansion = mExecutions[static_cast<size_t>(k)];
      auto* product = dynamic_cast<PointwiseConvolutionExecution*>(mExecutions[j].get());
      if (product != nullptr &&
          product->onFuseBlock(expansion, mCommands.command[static_cast<size_t>(k)].inputs,
                               producer)) {
        expansion = std::make_shared<Skipped>(expansion->backend());
        producer = std::make_shared<Skipped>(producer->backend());
        continue;
      }
      // The block not taken, a depthwise step that may take its own producer does, as it
      // would have where no block was offered.
      if (static_cast<size_t>(i) < mOwnExpansions.size() &&
          mOwnExpansions[static_cast<size_t>(i)] == k) {
        if (producer->onFuseProducer(expansion, mCommands.command[static_cast<size_t>(k)].inputs)) {
          expansion = std::make_shared<Skipped>(expansion->backend());
        }
        continue;
      }
    }
    if (mExecutions[j]->onFuseProducer(producer,
                                       mCommands.command[static_cast<size_t>(i)].inputs)) {
      producer = std::make_shared<Skipped>(producer->backend());
    }
  }
}

void Pipeline::propagateQuantisation() {
  bool anyQuantised = false;
  for (const Command& command : mCommands.command) {
    for (const Tensor* output : command.outputs) {
      anyQuantised = anyQuantised || TensorUtils::getDescription(output)->quantAttr != nullptr;
    }
  }
  if (!anyQuantised) return;
  Edges forward;
  Edges backward;
  for (const Command& command : mCommands.command) {
    if (!sharesQuantisation(command.op->type()) || command.outputs.empty()) continue;
    Tensor* output = command.outputs[0];
    auto link = [&](Tensor* input) {
      if (input == nullptr) return;
      forward[input].insert(output);
      backward[output].insert(input);
    };
    if (command.op->type() == OpType_Raster) {
      if (!command.inputs.empty()) {
        for (const Region& region : TensorUtils::getDescription(command.inputs[0])->regions) {
          link(region.origin);
        }
      }
    } else {
      for (Tensor* input : command.inputs) link(input);
    }
  }
  auto startsOf = [](Edges& edges, const Edges& other) {
    for (const auto& [tensor, set] : other) {
      if (set.size() > 1) {
        for (Tensor* t : set) edges.erase(t);
      }
    }
    std::set<Tensor*> reached;
    for (const auto& [tensor, set] : edges) reached.insert(set.begin(), set.end());
    std::vector<Tensor*> starts;
    for (const auto& [tensor, set] : edges) {
      if (reached.count(tensor) == 0) starts.push_back(tensor);
    }
    return starts;
  };
  const std::vector<Tensor*> forwardStarts = startsOf(forward, backward);
  const std::vector<Tensor*> backwardStarts = startsOf(backward, forward);
  for (int passes = 0; passes < 3;) {
    bool changed = false;
    for (Tensor* start : forwardStarts) {
      std::set<Tensor*> visiting;
      changed = propagate(start, forward, visiting) || changed;
    }
    if (changed) {
      ++passes;
      continue;
    }
    for (Tensor* start : backwardStarts) {
      std::set<Tensor*> visiting;
      changed = propagate(start, backward, visiting) || changed;
    }
    if (!changed) break;
    ++passes;
  }
}

// kOutOfMemory when a tensor gets no memory.
ErrorCode Pipeline::placeAndResize(size_t i, std::shared_ptr<Execution>& execution,
                                   const FusedSum* sum, std::vector<bool>& bare) {
  const Command& command = mCommands.command[i];
  // The cache keeps the bare execution; each plan decides its sum again.
  bare[i] = true;
  if (!execution->onFuseSum(sum)) {
    execution = std::make_shared<FusedSumExecution>(execution, *sum);
    bare[i] = false;
  }
  Backend* backend = execution->backend();
  bool acquired = true;
  bool bridging = false;
  for (Tensor* input : command.inputs) {
    forEachRead(input, [&](Tensor* t) {
      acquired = acquired && acquire(t, backend);
      bridging = bridging || needsBackendTransfer(t, backend);
    });
  }
  for (Tensor* output : command.outputs) acquired = acquired && acquire(output, backend);
  if (!acquired) return kOutOfMemory;
  // The cache keeps the bare execution: each plan decides the bridging again.
  if (bridging) {
    execution = std::make_shared<BackendTransferExecution>(mBackupBackend.get(), execution, true);
    bare[i] = false;
  }
  return execution->onResize(command.inputs, command.outputs);
}

ErrorCode Pipeline::allocMemory() {
  for (const Command& command : mCommands.command) {
    for (Tensor* input : command.inputs) {
      forEachRead(input, [](Tensor* t) { TensorUtils::getDescription(t)->useCount = 0; });
    }
  }
  for (const Command& command : mCommands.command) {
    for (Tensor* input : command.inputs) {
      forEachRead(input, [](Tensor* t) { TensorUtils::getDescription(t)->useCount += 1; });
    }
  }
  mMainBackend->onClearBuffer();
  mBackupBackend->onClearBuffer();
  for (const Command& command : mCommands.command) {
    for (Tensor* output : command.outputs) {
      TensorDescription* describe = TensorUtils::getDescription(output);
      if (describe->usage != UsageConstant && describe->usage != UsageTrainable) {
        describe->backend = nullptr;
      }
    }
  }
  mMainBackend->onResizeBegin();
  // Which executions run as created, neither wrapped nor skipped.
  std::vector<bool> bare(mCommands.command.size(), false);
  for (size_t i = 0; i < mCommands.command.size(); ++i) {
    const Command& command = mCommands.command[i];
    std::shared_ptr<Execution>& execution = mExecutions[i];
    const FusedSum* sum = i < mSums.size() && mSums[i] ? &*mSums[i] : nullptr;
    // A fused sum's addend, or the input a marked producer reads, is no input of the operator
    // itself: a convolution's own input is the first, a product's the first two.
    const bool producerMarked = i < mProducers.size() && mProducers[i] >= 0;
    const int type = command.op->type();
    const size_t ownInputs = type == OpType_BinaryOp ? 2 : 1;
    const std::vector<Tensor*> own =
        (sum != nullptr || producerMarked) && command.inputs.size() > ownInputs
            ? std::vector<Tensor*>(command.inputs.begin(),
                                   command.inputs.begin() + static_cast<ptrdiff_t>(ownInputs))
            : command.inputs;
    const bool cacheable =
        command.buffer.empty() && type != OpType_BinaryOp && type != OpType_Raster;
    auto create = [&](bool keep) -> ErrorCode {
      std::unique_ptr<Execution> made = mMainBackend->onCreate(own, command.outputs, command.op);
      if (made == nullptr) made = mBackupBackend->onCreate(own, command.outputs, command.op);
      if (made == nullptr) {
        NEXO_LOGF(LS_ERROR, "Tavro", "Create exection error : %d", type);
        return kNotSupported;
      }
      if (!made->valid()) return kOutOfMemory;
      execution = std::move(made);
      if (keep && cacheable) mExecutionCache[command.op] = execution;
      return kNoError;
    };
    // An execution kept from an earlier plan was chosen for the shapes of then.
    bool kept = false;
    if (execution == nullptr) {
      const auto cached = mExecutionCache.find(command.op);
      if (cached != mExecutionCache.end()) {
        execution = cached->second;
        kept = true;
      } else if (const ErrorCode code = create(true); code != kNoError) {
        return code;
      }
    }
    ErrorCode code = placeAndResize(i, execution, sum, bare);
    if (code != kNoError && kept) {
      // It may refuse the new shapes where the execution a fresh session would choose takes
      // them: that one is made for this plan, and the cache keeps the first for the shapes it
      // was chosen for.
      if (const ErrorCode created = create(false); created != kNoError) return created;
      code = placeAndResize(i, execution, sum, bare);
    }
    if (code != kNoError) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Resize error for type = %s, name = %s ",
                mCommandInfos[i].type.c_str(), mCommandInfos[i].name.c_str());
      return code;
    }
    for (Tensor* input : command.inputs) {
      forEachRead(input, [](Tensor* t) {
        TensorDescription* describe = TensorUtils::getDescription(t);
        describe->useCount -= 1;
        const bool releasable = describe->usage == UsageNormal || describe->usage == UsageInput;
        if (describe->useCount == 0 && describe->memoryType == MemoryBackend && releasable &&
            t->getType().code != TypeHandle && describe->backend != nullptr) {
          describe->backend->onReleaseBuffer(t, MemoryKind::Dynamic);
        }
      });
    }
  }
  fuseProducers(bare);
  mMainBackend->onResizeEnd();
  return kNoError;
}

ErrorCode Pipeline::execute() {
  mMainBackend->onExecuteBegin();
  for (size_t i = 0; i < mCommands.command.size(); ++i) {
    const Command& command = mCommands.command[i];
    const ErrorCode code = mExecutions[i]->onExecute(command.inputs, command.outputs);
    if (code != kNoError) {
      mMainBackend->onExecuteEnd();
      return code;
    }
  }
  mMainBackend->onExecuteEnd();
  return kNoError;
}

}  // namespace Tavro
