// Element-wise binary operators: the inputs are brought to the output's shape and layout, either
// as virtual broadcast copies or, on the CPU, by one loop operator that applies the operator
// window by window over the broadcast input's own elements. Two inputs that are views of packed
// results of the output's shape are combined in the packed layout, without planar copies; so, on
// the CPU, are a view of a packed result and one value per channel.

#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

constexpr int kLoopForwardTypes[] = {ForwardType_CPU, 13};

int formatOf(const Tensor* tensor) { return TensorUtils::getDescription(tensor)->format; }

std::unique_ptr<StrideViewT> viewOf(const RegionView& view) {
  auto result = std::make_unique<StrideViewT>();
  result->offset = view.offset;
  result->stride.assign(view.stride, view.stride + 3);
  return result;
}

bool loopFormAllowed(int forwardType) {
  for (int type : kLoopForwardTypes) {
    if (type == forwardType) return true;
  }
  return false;
}

// Operations that give zero for two zeros, so that they may run on packed operands.
bool keepsZero(const Op* op) {
  const BinaryOp* param = op->main_as_BinaryOp();
  if (param == nullptr) return false;
  switch (param->opType()) {
    case GeometryViews::kBinaryAdd:
    case GeometryViews::kBinarySubtract:
    case GeometryViews::kBinaryMultiply:
    case GeometryViews::kBinaryMinimum:
    case GeometryViews::kBinaryMaximum:
      return true;
    default:
      return false;
  }
}

}  // namespace

class BinaryGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() != 2 || outputs.size() != 1) return false;
    Tensor* a = inputs[0];
    Tensor* b = inputs[1];
    Tensor* o = outputs[0];
    // Products of extents: a channel padded to a block of four must not hide a broadcast.
    const int aCount = TensorUtils::elementCount(a);
    const int bCount = TensorUtils::elementCount(b);
    const int oCount = TensorUtils::elementCount(o);
    const int oFormat = formatOf(o);
    if (aCount == 1 || bCount == 1) {
      // The execution repeats a single value itself; the other input is read element for element
      // and so must already be in the output's layout. A single value in channel blocks counts
      // its padding, so it takes the output's layout too.
      std::vector<Tensor*> operands = {a, b};
      for (int i = 0; i < 2; ++i) {
        Tensor* t = operands[i];
        const int count = i == 0 ? aCount : bCount;
        const bool readsAsOne = count == 1 && formatOf(t) != DataFormat_NC4HW4;
        const bool matches = count == oCount && formatOf(t) == oFormat;
        if (readsAsOne || matches) continue;
        Tensor* converted = outputShapedCopy(t, o, buffer);
        if (converted == nullptr) return false;
        operands[i] = converted;
      }
      appendOperator(op, operands, outputs, buffer);
      return true;
    }
    const bool aNeeds = aCount != oCount || formatOf(a) != oFormat ||
                        (formatOf(a) == DataFormat_NC4HW4 && a->dimensions() != o->dimensions());
    const bool bMatches = bCount == oCount && formatOf(b) == oFormat;
    const bool bWrongRank = formatOf(b) == DataFormat_NC4HW4 && b->dimensions() != o->dimensions();
    const bool bNeeds = !bMatches || bWrongRank;
    if (!aNeeds && !bNeeds) {
      if (Tensor* pa = RegionUtils::packedSource(a); pa != nullptr && keepsZero(op)) {
        if (Tensor* pb = RegionUtils::packedSource(b);
            pb != nullptr && pa->dimensions() == o->dimensions() && pa->getType() == o->getType()) {
          RegionUtils::appendPackedElementwise(op, {pa, pb}, o, buffer);
          return true;
        }
      }
      appendOperator(op, {a, b}, outputs, buffer);
      return true;
    }
    if (context.forwardType() == ForwardType_CPU && keepsZero(op) && aNeeds != bNeeds &&
        appendPackedChannelBroadcast(op, a, b, aNeeds ? 0 : 1, o, buffer)) {
      return true;
    }
    if (loopFormAllowed(context.forwardType()) && formatOf(a) == oFormat &&
        formatOf(b) == oFormat && oFormat != DataFormat_NC4HW4 && aNeeds != bNeeds &&
        a->getType() == ElementType::of<float>()) {
      if (appendLoop(op, a, b, aNeeds ? 0 : 1, outputs, buffer)) return true;
    }
    std::vector<Tensor*> operands = {a, b};
    for (int i = 0; i < 2; ++i) {
      if (i == 0 ? !aNeeds : !bNeeds) continue;
      operands[i] = outputShapedCopy(operands[i], o, buffer);
      if (operands[i] == nullptr) return false;
    }
    appendOperator(op, operands, outputs, buffer);
    return true;
  }

 private:
  // A virtual copy of `input` broadcast to the output's shape and layout, kept in the buffer.
  static Tensor* outputShapedCopy(Tensor* input, Tensor* o, CommandBuffer& buffer) {
    auto broadcast = std::make_shared<Tensor>(
        o, static_cast<Tensor::DimensionType>(o->getDimensionType() == 0 ? 0 : 1), false);
    TensorUtils::copyShape(o, broadcast.get(), true);
    broadcast->buffer.type = input->getType();
    if (!RegionUtils::broadcastTo(input, broadcast.get())) return nullptr;
    buffer.extras.push_back(broadcast);
    return broadcast.get();
  }

  static void appendOperator(const Op* op, std::vector<Tensor*> inputs,
                             const std::vector<Tensor*>& outputs, CommandBuffer& buffer) {
    Command command;
    command.op = op;
    command.inputs = std::move(inputs);
    command.outputs = outputs;
    buffer.command.push_back(std::move(command));
  }

  // Whether `t` holds one value per channel of the four-dimensional planar `o`: the same batch and
  // channels, every other extent 1.
  static bool perChannelOf(const Tensor* t, const Tensor* o) {
    if (t->dimensions() != 4 || o->dimensions() != 4 || formatOf(t) != DataFormat_NCHW) {
      return false;
    }
    return t->length(0) == o->length(0) && t->length(1) == o->length(1) && t->length(2) == 1 &&
           t->length(3) == 1;
  }

  // A planar output of a view of a packed result and one value per channel (input
  // `broadcastIndex`, such as the channel weights of an attention block): the operator runs on
  // the packed result and a packed copy of the channel values, which the CPU execution repeats
  // over each plane, and the output becomes a view of its packed result. False when the inputs
  // are not of that kind.
  static bool appendPackedChannelBroadcast(const Op* op, Tensor* a, Tensor* b, int broadcastIndex,
                                           Tensor* o, CommandBuffer& buffer) {
    Tensor* full = broadcastIndex == 0 ? b : a;
    Tensor* channels = broadcastIndex == 0 ? a : b;
    if (formatOf(o) != DataFormat_NCHW || o->getType() != ElementType::of<float>() ||
        !perChannelOf(channels, o) || channels->getType() != o->getType() ||
        TensorUtils::elementCount(full) != TensorUtils::elementCount(o) ||
        o->length(2) * o->length(3) <= 1) {
      return false;
    }
    Tensor* packedFull = RegionUtils::packedSource(full);
    if (packedFull == nullptr || packedFull->dimensions() != 4 ||
        packedFull->getType() != o->getType()) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (packedFull->length(i) != o->length(i)) return false;
    }
    Tensor* packedChannels = RegionUtils::packedSource(channels);
    if (packedChannels == nullptr) {
      auto copy = std::make_shared<Tensor>(channels, Tensor::kChannelPacked4, false);
      RegionUtils::convertFormat(channels, copy.get());
      buffer.extras.push_back(copy);
      packedChannels = copy.get();
    }
    std::vector<Tensor*> operands = {packedFull, packedChannels};
    if (broadcastIndex == 0) std::swap(operands[0], operands[1]);
    RegionUtils::appendPackedElementwise(op, std::move(operands), o, buffer);
    return true;
  }

  // One loop operator over the broadcast regions of input `broadcastIndex`; false when that
  // input does not broadcast to the output.
  static bool appendLoop(const Op* op, Tensor* a, Tensor* b, int broadcastIndex,
                         const std::vector<Tensor*>& outputs, CommandBuffer& buffer) {
    Tensor* o = outputs[0];
    Tensor scratch(o, o->getDimensionType() == 0 ? Tensor::kChannelLast : Tensor::kChannelFirst,
                   false);
    TensorUtils::copyShape(o, &scratch, true);
    Tensor* source = broadcastIndex == 0 ? a : b;
    if (!RegionUtils::broadcastTo(source, &scratch)) return false;

    auto loop = std::make_unique<LoopParamT>();
    loop->inputIndexes = {0, 1};
    loop->outputIndexes = {2};
    loop->tensorCount = 3;
    loop->loopCount = 1;
    loop->parallel = false;
    for (const Region& region : TensorUtils::getDescription(&scratch)->regions) {
      auto command = std::make_unique<RegionCommandT>();
      command->op.reset(op->UnPack());
      command->indexes = {2, 0, 1};
      command->steps = {0, 0, 0};
      command->iterIndexes = {-1, -1, -1};
      command->size.assign(region.size, region.size + 3);
      command->views.push_back(viewOf(region.dst));
      command->views.push_back(viewOf(broadcastIndex == 0 ? region.src : region.dst));
      command->views.push_back(viewOf(broadcastIndex == 1 ? region.src : region.dst));
      loop->commands.push_back(std::move(command));
    }
    OpT loopOp;
    loopOp.type = OpType_While;
    if (op->name() != nullptr) loopOp.name = op->name()->str();
    loopOp.main.type = OpParameter_LoopParam;
    loopOp.main.value = loop.release();
    flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
    builder.Finish(CreateOp(builder, &loopOp));
    buffer.command.push_back(GeometryComputerUtils::createCommand(builder, {a, b}, outputs));
    return true;
  }
};

// Shape-only operators: the output reads the input's elements in order.
class SqueezeGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    return shareElements(inputs[0], outputs[0]);
  }

  // The output takes a copy of a virtual input's regions, or one full copy of it.
  static bool shareElements(Tensor* input, Tensor* output) {
    if (TensorUtils::elementCount(input) != TensorUtils::elementCount(output)) return false;
    TensorDescription* outputDescribe = TensorUtils::getDescription(output);
    const TensorDescription* inputDescribe = TensorUtils::getDescription(input);
    if (inputDescribe->memoryType == MemoryVirtual) {
      outputDescribe->regions = inputDescribe->regions;
    } else {
      outputDescribe->regions.assign(1, Region{});
      TensorUtils::makeFullRegion(&outputDescribe->regions[0], input);
    }
    outputDescribe->memoryType = MemoryVirtual;
    return true;
  }
};

class ReshapeGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.empty() || outputs.size() != 1) return false;
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const ReshapeParam* param = op->main_as_ReshapeParam();
    if (formatOf(input) != DataFormat_NC4HW4 || param == nullptr ||
        param->dimFormat() != DataFormat_NHWC) {
      return SqueezeGeometryComputer::shareElements(input, output);
    }
    if (TensorUtils::elementCount(input) != TensorUtils::elementCount(output)) return false;
    auto inputNhwc = std::make_shared<Tensor>(input->dimensions(), Tensor::kChannelLast);
    TensorUtils::copyShapeToFormat(input, inputNhwc.get(), DataFormat_NHWC);
    RegionUtils::convertFormat(input, inputNhwc.get());
    buffer.extras.push_back(inputNhwc);
    auto outputNhwc = std::make_shared<Tensor>(output->dimensions(), Tensor::kChannelLast);
    TensorUtils::copyShapeToFormat(output, outputNhwc.get(), DataFormat_NHWC);
    buffer.extras.push_back(outputNhwc);
    SqueezeGeometryComputer::shareElements(inputNhwc.get(), outputNhwc.get());
    RegionUtils::convertFormat(outputNhwc.get(), output);
    return true;
  }
};

void registerBinaryGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<BinaryGeometryComputer>(),
                                             {OpType_BinaryOp}, 0);
}

void registerReshapeGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ReshapeGeometryComputer>(),
                                             {OpType_Reshape}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<SqueezeGeometryComputer>(),
                                             {OpType_Squeeze, OpType_Unsqueeze, OpType_ExpandDims,
                                              OpType_Flatten, OpType_QuantizedReshape},
                                             0);
}

}  // namespace Tavro
