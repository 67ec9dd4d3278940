// Activations without executions of their own become primitive operators: TanH and Sigmoid one
// unary operator each (a unary operator that keeps zeros runs on the packed result its input is a
// view of, rather than on a planar copy), ELU, Selu and Threshold chains of unary, binary and
// select operators; a reduction over several axes becomes a chain of single-axis reductions on
// reshaped views. ReLU, a ReLU6 whose range holds zero and PReLU run on the packed result their
// input is a view of too.

#include <memory>

#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

// Makes a one-element float constant of empty shape, which the binary and select commands below
// pair with a full tensor. Callers keep the raw pointer after the local shared_ptr is gone, so
// they rely on the context holding its own reference. Null means the constant could not be made,
// and each caller turns that into a false result.
Tensor* scalar(const Op* op, float value, GeometryComputer::Context& context) {
  std::shared_ptr<Tensor> constant =
      context.makeConstTensor(op, {}, ElementType::of<float>(), Tensor::kChannelLast);
  if (constant == nullptr) return nullptr;
  constant->host<float>()[0] = value;
  return constant.get();
}

// Unary operations whose value at zero is zero.
bool keepsZero(int code) {
  // Unlisted codes fall to false, which only costs the packed shortcut. Sigmoid and Exp must stay
  // out: they give 0.5 and 1 at zero.
  switch (code) {
    case GeometryViews::kUnaryAbs:
    case GeometryViews::kUnaryNegative:
    case GeometryViews::kUnarySquare:
    case GeometryViews::kUnarySqrt:
    case GeometryViews::kUnaryTanh:
    case GeometryViews::kUnaryHardSwish:
    case GeometryViews::kUnaryGeluTanh:
    case GeometryViews::kUnaryGeluErf:
      return true;
    default:
      return false;
  }
}

// PReLU's execution reads packed channels only: a planar input is packed for it first. False
// for any other operator or input, which the caller handles.
bool packPlanarPRelu(const Op* op, const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs, CommandBuffer& buffer) {
  // An input already in NC4HW4 is refused here because it needs no packing; the caller then passes
  // the operator on unchanged.
  if (op->type() != OpType_PReLU || inputs.size() != 1 || outputs.size() != 1 ||
      TensorUtils::getDescription(inputs[0])->format == DataFormat_NC4HW4 ||
      inputs[0]->getType() != ElementType::of<float>()) {
    return false;
  }
  auto packedInput = std::make_shared<Tensor>(inputs[0], Tensor::kChannelPacked4, false);
  RegionUtils::convertFormat(inputs[0], packedInput.get());
  RegionUtils::appendPackedElementwise(op, {packedInput.get()}, outputs[0], buffer);
  // The command refers to the packed tensor by raw pointer, so the buffer's extras must own it
  // once this function returns. The move comes last because the lines above still read the
  // pointer.
  buffer.extras.push_back(std::move(packedInput));
  return true;
}

}  // namespace

// Otherwise the operator stays as it is.
class UnaryGeometryComputer : public DefaultGeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    const UnaryOpParam* param = op->main_as_UnaryOpParam();
    Tensor* packed = inputs.size() == 1 ? RegionUtils::packedSource(inputs[0]) : nullptr;
    // The shortcut needs all of these at once: a packed source, one output, a readable parameter,
    // a zero-keeping code and float elements. If one is missing, the operator goes on to the
    // default path.
    if (packed != nullptr && outputs.size() == 1 && param != nullptr &&
        keepsZero(param->opType()) && packed->getType() == ElementType::of<float>()) {
      RegionUtils::appendPackedElementwise(op, {packed}, outputs[0], buffer);
      return true;
    }
    if (packPlanarPRelu(op, inputs, outputs, buffer)) return true;
    return DefaultGeometryComputer::onCompute(op, inputs, outputs, context, buffer);
  }
};

// ReLU, a ReLU6 whose range holds zero and PReLU run on the packed result their input is a view
// of, as the element-wise operators that keep zeros do; otherwise they stay as they are, but for
// PReLU, whose execution runs on packed channels only.
class ReluGeometryComputer : public DefaultGeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    Tensor* packed = inputs.size() == 1 ? RegionUtils::packedSource(inputs[0]) : nullptr;
    // The packed source is tried before packPlanarPRelu, so a PReLU whose input is a view of a
    // packed result uses that result directly instead of being packed a second time.
    if (packed != nullptr && outputs.size() == 1 && keepsZero(op) &&
        packed->getType() == ElementType::of<float>()) {
      RegionUtils::appendPackedElementwise(op, {packed}, outputs[0], buffer);
      return true;
    }
    if (packPlanarPRelu(op, inputs, outputs, buffer)) return true;
    return DefaultGeometryComputer::onCompute(op, inputs, outputs, context, buffer);
  }

 private:
  static bool keepsZero(const Op* op) {
    switch (op->type()) {
      case OpType_ReLU:
        return true;
      case OpType_ReLU6: {
        const Relu6Param* param = op->main_as_Relu6Param();
        // A clamp maps zero to itself only when its range contains zero: [0, 6] and [-1, 1]
        // qualify, while [1, 6] would turn zero into 1. Both bounds are inclusive, and a missing
        // parameter counts as qualifying.
        return param == nullptr || (param->minValue() <= 0.0f && param->maxValue() >= 0.0f);
      }
      case OpType_PReLU:  // a slope times zero is never taken: zero is not below zero
        return true;
      default:
        return false;
    }
  }
};

// Computes x > 0 ? x : alpha * (exp(x) - 1) for ELU, and the same with both branches multiplied by
// scale for Selu. Both branches are evaluated for every element and a select picks one at the end.
// With ELU and alpha 1, x = 2 gives 2 and x = -1 gives about 0.368 - 1 = -0.632.
class EluGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    Tensor* x = inputs[0];
    const bool selu = op->type() == OpType_Selu;
    float alpha = 0.0f;
    float scale = 0.0f;
    if (selu) {
      if (const SeluParam* param = op->main_as_SeluParam()) {
        scale = param->scale();
        // Folding scale into alpha saves a multiplication on the negative branch: alpha 1.5 and
        // scale 2 give a single factor of 3. The positive branch still needs scale by itself, so
        // it is kept for the constant s.
        alpha = param->alpha() * scale;
      }
    } else if (const ScalarParam* param = op->main_as_ScalarParam()) {
      // Without a parameter alpha stays 0, so the negative branch is zero and ELU acts as ReLU.
      alpha = param->value();
    }
    Tensor* one = scalar(op, 1.0f, context);
    Tensor* a = scalar(op, alpha, context);
    Tensor* zero = scalar(op, 0.0f, context);
    Tensor* s = selu ? scalar(op, scale, context) : nullptr;
    // All constants are checked before the first command is appended, so a failure here leaves the
    // command buffer as it was.
    if (one == nullptr || a == nullptr || zero == nullptr || (selu && s == nullptr)) return false;
    const ElementType type = x->getType();
    // From here the order of the commands matters, as each reads what earlier ones write: e1 =
    // exp(x), e2 = e1 - 1, e3 = e2 * a. The intermediates take the shape of x.
    Tensor* e1 = GeometryViews::extraLike(buffer, x, type);
    buffer.command.push_back(
        GeometryComputerUtils::createUnaryCommand(GeometryViews::kUnaryExp, x, e1));
    Tensor* e2 = GeometryViews::extraLike(buffer, x, type);
    buffer.command.push_back(
        GeometryComputerUtils::createBinaryCommand(GeometryViews::kBinarySubtract, e1, one, e2));
    Tensor* e3 = GeometryViews::extraLike(buffer, x, type);
    buffer.command.push_back(
        GeometryComputerUtils::createBinaryCommand(GeometryViews::kBinaryMultiply, e2, a, e3));
    // The comparison result is int32 whatever the type of x. The test is strict, so x = 0 takes
    // the exponential branch, where exp(0) - 1 gives zero as well.
    Tensor* condition = GeometryViews::extraLike(buffer, x, ElementType::of<int32_t>());
    buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
        GeometryViews::kBinaryGreater, x, zero, condition));
    // ELU passes x itself to the select; only Selu needs a scaled copy.
    Tensor* positive = x;
    if (selu) {
      positive = GeometryViews::extraLike(buffer, x, type);
      buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
          GeometryViews::kBinaryMultiply, x, s, positive));
    }
    buffer.command.push_back(GeometryViews::selectCommand(condition, positive, e3, outputs[0]));
    return true;
  }
};

// Writes 1 where the input is greater than the threshold and 0 elsewhere. Equality counts as not
// greater: with a threshold of 0.5, an input of 0.5 gives 0 and 0.7 gives 1. A missing parameter
// means a threshold of 0.
class ThresholdGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    const ScalarParam* param = op->main_as_ScalarParam();
    Tensor* threshold = scalar(op, param != nullptr ? param->value() : 0.0f, context);
    Tensor* zero = scalar(op, 0.0f, context);
    Tensor* one = scalar(op, 1.0f, context);
    if (threshold == nullptr || zero == nullptr || one == nullptr) return false;
    Tensor* condition = GeometryViews::extraLike(buffer, inputs[0], ElementType::of<int32_t>());
    buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
        GeometryViews::kBinaryGreater, inputs[0], threshold, condition));
    buffer.command.push_back(GeometryViews::selectCommand(condition, one, zero, outputs[0]));
    return true;
  }
};

// Replaces the operator with a newly built unary one on the same inputs and outputs, so no
// intermediate tensors are needed.
class TanhSigmoidGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() != 1 || outputs.size() != 1) return false;
    // Anything other than TanH is treated as Sigmoid, which holds because registration admits just
    // these two types. Registering a further type here needs its own case.
    const int code =
        op->type() == OpType_TanH ? GeometryViews::kUnaryTanh : GeometryViews::kUnarySigmoid;
    // The unary operator keeps the model operator's name, which callbacks and profiles show.
    std::unique_ptr<OpT> unary = GeometryComputerUtils::makeUnaryOp(code);
    if (op->name() != nullptr) unary->name = op->name()->str();
    flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
    builder.Finish(CreateOp(builder, unary.get()));
    buffer.command.push_back(GeometryComputerUtils::createCommand(builder, inputs, outputs));
    return true;
  }
};

// Each step views its source as [outside, axis, inside] and reduces the middle extent to 1; the
// result feeds the next step. For example, steps {2, 3, 4} and {2, 4, 1} take 24 elements to [2,
// 1, 4], then view those 8 as [2, 4, 1] and reduce them to [2, 1, 1].
class ReductionGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const ReductionParam* param = op->main_as_ReductionParam();
    const int code = param != nullptr ? param->operation() : 0;
    // An empty product is written into the output's constant memory right here and appends no
    // command. The memory must be acquired before the fill, since the host pointer is written
    // directly.
    if (code == GeometryViews::kReduceProd && TensorUtils::elementCount(x) == 0) {
      // The product of nothing is 1, in every element of the output.
      if (!context.acquireConstMemory(y)) return false;
      const int count = TensorUtils::elementCount(y);
      if (y->getType() == ElementType::of<float>()) {
        std::fill(y->host<float>(), y->host<float>() + count, 1.0f);
      } else if (y->getType().bits == 32) {
        // Every other 32-bit type is filled with the integer bit pattern of 1; other widths are
        // refused below.
        std::fill(y->host<int32_t>(), y->host<int32_t>() + count, 1);
      } else {
        return false;
      }
      return true;
    }
    const std::vector<ReduceStep> steps = OpCommonUtils::computeReduceDims(inputs, op);
    TensorDescription* describe = TensorUtils::getDescription(y);
    if (steps.empty()) {
      // Nothing to reduce: the output is the input.
      if (TensorUtils::elementCount(x) != TensorUtils::elementCount(y)) return false;
      // The output becomes a virtual tensor with one region over all of x, so no command is
      // appended. The equal element counts checked above are what make this full region fit.
      describe->memoryType = MemoryVirtual;
      describe->regions.assign(1, Region{});
      TensorUtils::makeFullRegion(&describe->regions[0], x);
      return true;
    }
    const auto dimensionType = static_cast<Tensor::DimensionType>(x->getDimensionType());
    Tensor* source = x;
    for (const ReduceStep& step : steps) {
      std::shared_ptr<Tensor> view(Tensor::createWithShape({step.outside, step.axis, step.inside},
                                                           x->getType(), dimensionType));
      std::shared_ptr<Tensor> reduced(
          Tensor::createWithShape({step.outside, 1, step.inside}, x->getType(), dimensionType));
      if (view == nullptr || reduced == nullptr) return false;
      // The view reinterprets the source's elements in order, so both must hold the same number;
      // otherwise the region would not match the view's shape.
      if (TensorUtils::elementCount(view.get()) != TensorUtils::elementCount(source)) return false;
      TensorDescription* viewDescribe = TensorUtils::getDescription(view.get());
      viewDescribe->memoryType = MemoryVirtual;
      viewDescribe->regions.assign(1, Region{});
      TensorUtils::makeFullRegion(&viewDescribe->regions[0], source);
      // The commands and the next view use raw pointers to these tensors, so the buffer must own
      // both beyond this iteration.
      buffer.extras.push_back(view);
      buffer.extras.push_back(reduced);
      buffer.command.push_back(
          GeometryComputerUtils::createReduceCommand(code, view.get(), reduced.get()));
      source = reduced.get();
    }
    if (TensorUtils::elementCount(source) != TensorUtils::elementCount(y)) return false;
    // The last reduction writes to its own intermediate, and the output is a view of that. This
    // lets the output have any shape with the same element count, with the reduced axes kept as 1
    // or dropped.
    describe->memoryType = MemoryVirtual;
    describe->regions.assign(1, Region{});
    TensorUtils::makeFullRegion(&describe->regions[0], source);
    return true;
  }
};

// One instance serves both types; it has no fields, and onCompute tells Selu from ELU by the
// operator's type.
void registerEluGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<EluGeometryComputer>(),
                                             {OpType_ELU, OpType_Selu}, 0);
}

void registerThresholdGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ThresholdGeometryComputer>(),
                                             {OpType_Threshold}, 0);
}

// These three types are the ones the private keepsZero switch decides on; a type added here
// without a case there would never take the packed path.
void registerReluGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ReluGeometryComputer>(),
                                             {OpType_ReLU, OpType_ReLU6, OpType_PReLU}, 0);
}

void registerUnaryGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<UnaryGeometryComputer>(),
                                             {OpType_UnaryOp}, 0);
}

void registerTanhSigmoidGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<TanhSigmoidGeometryComputer>(),
                                             {OpType_TanH, OpType_Sigmoid}, 0);
}

void registerReductionGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ReductionGeometryComputer>(),
                                             {OpType_Reduction}, 0);
}

}  // namespace Tavro
