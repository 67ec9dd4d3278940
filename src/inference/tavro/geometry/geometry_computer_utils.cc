/*
 * Prepares a list of scheduled operators for execution: finds those whose results can be computed
 * ahead, infers shapes, folds the constant ones and decomposes the rest into commands.
 * markConstantOps has to run before computeShapesAndDecompose, which reads the kinds and usages it
 * sets. Shape inference and folding advance together in list order, because a later shape may
 * depend on a folded value; decomposition starts only when all shapes are known. Both paths end in
 * appendExecutableCommands, which puts the Raster commands for virtual inputs ahead of the
 * commands that read them. The remaining functions serialise small operators and build linear
 * regions for geometry computers.
 */
#include "inference/tavro/geometry/geometry_computer_utils.h"

#include <algorithm>
#include <cinttypes>

#include "base/logging.h"
#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/command_work.h"
#include "inference/tavro/shape/size_computer.h"

namespace Tavro {
namespace {

// Gives an empty string for an operator without a name, as the log calls pass the result to %s,
// which must not get null.
const char* nameOf(const Op* op) { return op->name() != nullptr ? op->name()->c_str() : ""; }
// The name, or for an operator without one its type's.
const char* labelOf(const Op* op) {
  return op->name() != nullptr && op->name()->size() != 0 ? op->name()->c_str()
                                                          : opTypeName(op->type());
}

void setUsage(Tensor* tensor, TensorUsage usage) {
  TensorUtils::getDescription(tensor)->usage = usage;
}
bool isConstant(const Tensor* tensor) {
  return TensorUtils::getDescription(tensor)->usage == UsageConstant;
}

void markConstant(ScheduledOp& info) {
  for (Tensor* output : info.outputs) setUsage(output, UsageConstant);
  info.kind = ScheduledOp::kConstant;
}

Command commandOf(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<Op> op,
                  std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
  // createCommand reads the builder's buffer, which FlatBuffers makes available only after Finish.
  builder.Finish(op);
  Command command = GeometryComputerUtils::createCommand(builder, {}, {});
  command.inputs = std::move(inputs);
  command.outputs = std::move(outputs);
  return command;
}

// The Op table of one operator whose parameter table the builder already holds.
flatbuffers::Offset<Op> opTableOf(flatbuffers::FlatBufferBuilder& builder, OpType type,
                                  OpParameter parameterType, flatbuffers::Offset<void> parameter) {
  // FlatBuffers cannot build one table inside another, so the parameter table must be finished
  // before this builder starts.
  OpBuilder op(builder);
  op.add_type(type);
  op.add_main_type(parameterType);
  op.add_main(parameter);
  return op.Finish();
}

// The object form of one operator and its parameter.
template <class Parameter>
std::unique_ptr<OpT> opOf(OpType type, Parameter parameter) {
  auto op = std::make_unique<OpT>();
  op->type = type;
  op->main.Set(std::move(parameter));
  return op;
}

// Whether a folded command's input can be read: a virtual tensor reads its regions, any other
// tensor with elements needs memory.
bool hasContent(const Tensor* tensor) {
  // A null entry does not block folding; it counts as an input that was left out.
  if (tensor == nullptr) return true;
  if (TensorUtils::getDescription(tensor)->memoryType == MemoryVirtual) return true;
  return tensor->buffer.host != nullptr || tensor->elementSize() == 0;
}

// Folds one constant operator on the backup backend: kNoError, or why it could not. `work` is
// what the resize has folded so far, in element operations; a command that would take it past
// `limit` is not run.
ErrorCode foldOperator(const ScheduledOp& info, GeometryComputer::Context& context,
                       const std::shared_ptr<Backend>& backend, uint64_t limit, uint64_t& work) {
  // Drops the pending outputs and temporary constants of the operator folded before this one,
  // whose commands have already run.
  context.clear();
  CommandBuffer decomposed;
  CommandBuffer executable;
  const GeometryComputer* computer = GeometryComputer::search(info.op->type(), 2);
  if (!computer->compute(info.op, info.inputs, info.outputs, context, decomposed)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Const Folder Error in geometry for %s", nameOf(info.op));
    return kNotSupported;
  }
  // The folding context is not lazy, so every output left virtual was recorded and gets a Raster
  // command here. The folded result therefore ends up in real memory.
  GeometryComputerUtils::appendExecutableCommands(decomposed, executable, context);
  for (const Command& command : executable.command) {
    const uint64_t more = commandWork(command);
    // work never exceeds limit, so the subtraction cannot wrap, whereas work + more could. With a
    // limit of 100 and 90 already folded, a command of 10 still runs and one of 11 is refused.
    if (more > limit - work) {
      NEXO_LOGF(LS_ERROR, "Tavro",
                "Folding limit of %" PRIu64 " operations: %s asks %" PRIu64
                " more than the %" PRIu64 " folded",
                limit, labelOf(info.op), more, work);
      return kNoExecution;
    }
    work += more;
    std::unique_ptr<Execution> execution =
        backend->onCreate(command.inputs, command.outputs, command.op);
    if (execution == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Const Folder Error for %s", nameOf(info.op));
      return kNoExecution;
    }
    for (Tensor* output : command.outputs) {
      TensorDescription* describe = TensorUtils::getDescription(output);
      // An output that already has a backend keeps its memory; acquiring again would replace the
      // buffer that other commands use.
      if (describe->backend != nullptr) continue;
      TensorUtils::setLinearLayout(output);
      if (!backend->onAcquireBuffer(output, MemoryKind::Static)) return kOutOfMemory;
      // Recording the backend lets later commands skip this tensor and lets the loop at the end
      // find what it has to release.
      describe->backend = backend.get();
    }
    if (execution->onResize(command.inputs, command.outputs) != kNoError) return kNotSupported;
    // A model can declare a constant with no content; what reads it has nothing to fold.
    if (!std::all_of(command.inputs.begin(), command.inputs.end(), hasContent)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Const Folder Error: %s reads a tensor without content",
                nameOf(info.op));
      return kNotSupported;
    }
    if (execution->onExecute(command.inputs, command.outputs) != kNoError) return kNotSupported;
  }
  // Intermediate results can go only after the last command has run, since later commands may read
  // them. The operator's own outputs are marked constant, not normal, and so keep their memory.
  // Clearing the backend stops a tensor written by two commands from being released twice.
  for (const Command& command : executable.command) {
    for (Tensor* output : command.outputs) {
      TensorDescription* describe = TensorUtils::getDescription(output);
      if (describe->usage == UsageNormal && describe->backend == backend.get()) {
        backend->onReleaseBuffer(output, MemoryKind::Static);
        describe->backend = nullptr;
      }
    }
  }
  return kNoError;
}

// Bytes the tensor's extents describe, channels padded as its layout stores them; the largest
// count for extents past any count. Unknown extents count as none.
uint64_t describedBytes(const Tensor* tensor) {
  const bool packed = TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4;
  // A type that reports less than one byte is counted as one, so the product cannot drop to zero
  // because of the type.
  uint64_t bytes = static_cast<uint64_t>(std::max(tensor->getType().bytes(), 1));
  for (int i = 0; i < tensor->dimensions(); ++i) {
    int64_t extent = tensor->length(i);
    if (extent < 0) return 0;
    // Rounds channels up to a multiple of four: 3 becomes 4 and 5 becomes 8. A packed 1x3x224x224
    // tensor of a 4-byte type thus counts 4 * 4 * 224 * 224 = 802816 bytes.
    if (i == 1 && packed) extent = (extent + 3) / 4 * 4;
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(extent), &bytes)) return UINT64_MAX;
  }
  return bytes;
}

// Whether every tensor an operator reads or writes stays within the limit of one tensor, checked
// before and after its shapes are inferred, so that neither a shape rule nor a geometry computer
// works on extents past it (their counts are 32-bit).
bool withinTensorLimit(const ScheduledOp& info, const std::vector<Tensor*>& tensors, size_t limit) {
  for (const Tensor* tensor : tensors) {
    if (tensor == nullptr) continue;
    const uint64_t bytes = describedBytes(tensor);
    // A tensor of exactly the limit is accepted.
    if (bytes <= limit) continue;
    NEXO_LOGF(LS_ERROR, "Tavro", "Tensor limit of %zu bytes: %s has a tensor of %" PRIu64, limit,
              labelOf(info.op), bytes);
    return false;
  }
  return true;
}

}  // namespace

// Works in four steps: mark operators whose needed inputs are all constant, force constant the
// inputs that shape inference must read, carry that demand back to the producers, then collect the
// outputs. Results are appended to constants without clearing it.
void GeometryComputerUtils::markConstantOps(std::vector<ScheduledOp>& infos,
                                            std::vector<Tensor*>& constants) {
  for (ScheduledOp& info : infos) {
    if (info.op->type() == OpType_Const) continue;
    bool constant = true;
    for (size_t i = 0; i < info.inputs.size(); ++i) {
      // An input whose content is not needed does not stop the operator from being constant. One
      // pass is enough when producers precede their readers, because markConstant changes the
      // outputs that later operators test.
      if (!isConstant(info.inputs[i]) &&
          OpCommonUtils::opNeedContent(info.op->type(), static_cast<int>(i))) {
        constant = false;
        break;
      }
    }
    if (constant) markConstant(info);
  }
  bool changed = false;
  for (ScheduledOp& info : infos) {
    const int type = info.op->type();
    if (type == OpType_Const || type == OpType_Where) continue;
    const int count = static_cast<int>(info.inputs.size());
    // Shape inference reads the values of these inputs, so they must be computed before the
    // reader's shape is known, even if their producer did not qualify above.
    for (int index : SizeComputer::needInputContent(info.op, count)) {
      if (index < 0 || index >= count) continue;
      if (!isConstant(info.inputs[index])) {
        setUsage(info.inputs[index], UsageConstant);
        changed = true;
      }
    }
  }
  // Each sweep turns operators with a constant output constant and demands the same of their
  // inputs. For A, B, C in a chain where C's shape reads B's output, the first sweep marks B, the
  // second marks A and the third changes nothing. It ends because a marked operator is skipped
  // from then on.
  while (changed) {
    changed = false;
    for (ScheduledOp& info : infos) {
      if (info.kind == ScheduledOp::kConstant) continue;
      bool anyConstant = false;
      for (Tensor* output : info.outputs) anyConstant = anyConstant || isConstant(output);
      if (!anyConstant) continue;
      markConstant(info);
      for (Tensor* input : info.inputs) setUsage(input, UsageConstant);
      changed = true;
    }
  }
  for (ScheduledOp& info : infos) {
    if (info.kind != ScheduledOp::kConstant) continue;
    for (Tensor* output : info.outputs) {
      setUsage(output, UsageConstant);
      constants.push_back(output);
    }
  }
}

// One extent below 1 in one output is enough, and a negative extent counts as empty too. An output
// without dimensions is a scalar and does not count.
bool GeometryComputerUtils::hasEmptyOutput(const ScheduledOp& info) {
  for (const Tensor* output : info.outputs) {
    for (int d = 0; d < output->dimensions(); ++d) {
      if (output->length(d) < 1) return true;
    }
  }
  return false;
}

ErrorCode GeometryComputerUtils::computeShapesAndDecompose(
    std::vector<ScheduledOp>& infos, CommandBuffer& buffer, GeometryComputer::Context& context,
    std::shared_ptr<Backend> backupBackend, int compilerType, const SessionLimits& limits) {
  // Folding has its own context so that its pending outputs and temporary constants do not mix
  // with the caller's. Its destructor gives back the constants it still holds on every return
  // path.
  GeometryComputer::Context folding(backupBackend, false, 0);
  CommandBuffer decomposed;
  // Counts over all operators of this call, so the folding limit bounds the whole pass and not
  // each operator.
  uint64_t folded = 0;
  for (ScheduledOp& info : infos) {
    if (!withinTensorLimit(info, info.inputs, limits.tensorBytes)) return kOutOfMemory;
    if (!SizeComputer::computeOutputSize(info.op, info.inputs, info.outputs)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Compute Shape Error for %s", nameOf(info.op));
      return kComputeSizeError;
    }
    if (!withinTensorLimit(info, info.outputs, limits.tensorBytes)) return kOutOfMemory;
    for (Tensor* output : info.outputs) TensorUtils::padShapeToFourDims(output);
    // Folding happens right after the operator's own shapes are set, so that the next operator's
    // shape inference can read the result. An empty output has no elements to compute.
    if (info.kind == ScheduledOp::kConstant && !hasEmptyOutput(info)) {
      const ErrorCode code =
          foldOperator(info, folding, backupBackend, limits.foldedOperations, folded);
      if (code != kNoError) return code;
    }
  }
  // Constant operators already have their results, and an operator with an empty output produces
  // no command.
  for (ScheduledOp& info : infos) {
    if (info.kind == ScheduledOp::kConstant || hasEmptyOutput(info)) continue;
    const GeometryComputer* computer = GeometryComputer::search(info.op->type(), compilerType);
    if (!computer->compute(info.op, info.inputs, info.outputs, context, decomposed)) {
      return kNotSupported;
    }
  }
  // Runs after all operators are decomposed, since it also writes the outputs that compute
  // recorded in the context.
  appendExecutableCommands(decomposed, buffer, context);
  return kNoError;
}

void GeometryComputerUtils::appendExecutableCommands(const CommandBuffer& source,
                                                     CommandBuffer& target,
                                                     GeometryComputer::Context& context) {
  if (&source != &target) {
    // Commands refer to these tensors by bare pointers, so the target must share their ownership.
    target.extras.insert(target.extras.end(), source.extras.begin(), source.extras.end());
  }
  // Copied first, so that appending to the target cannot disturb a source that is the target.
  const std::vector<Command> commands = source.command;
  if (&source == &target) target.command.clear();
  for (const Command& original : commands) {
    Command command = original;
    const int type = command.op->type();
    for (size_t i = 0; i < command.inputs.size(); ++i) {
      Tensor* input = command.inputs[i];
      // An input read only for its shape can stay virtual, which saves a Raster command.
      if (!OpCommonUtils::opNeedContent(type, static_cast<int>(i))) continue;
      if (TensorUtils::getDescription(input)->memoryType == MemoryVirtual) {
        // Appends to the target before the command itself, so the data is written by the time the
        // command reads it. A second reader finds the tensor no longer virtual and adds nothing.
        context.materializeRecursive(input, target);
      }
    }
    target.command.push_back(std::move(command));
  }
  // Pending outputs come last; those that a command above already caused to be written are skipped
  // inside.
  for (Tensor* pending : context.virtualOutputs()) context.materializeRecursive(pending, target);
}

Command GeometryComputerUtils::createBinaryCommand(int binaryOpType, Tensor* input0, Tensor* input1,
                                                   Tensor* output) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  BinaryOpBuilder param(builder);
  param.add_opType(binaryOpType);
  return commandOf(
      builder, opTableOf(builder, OpType_BinaryOp, OpParameter_BinaryOp, param.Finish().Union()),
      {input0, input1}, {output});
}

Command GeometryComputerUtils::createReduceCommand(int reductionType, Tensor* input,
                                                   Tensor* output) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  // The vector has to be created before the parameter builder opens its table. Axis 1 with kept
  // dimensions turns an input of 2x3x4 into 2x1x4.
  const auto dims = builder.CreateVector(std::vector<int32_t>{1});
  ReductionParamBuilder param(builder);
  param.add_operation(static_cast<int8_t>(reductionType));
  param.add_dims(dims);
  param.add_keepDims(true);
  return commandOf(
      builder,
      opTableOf(builder, OpType_Reduction, OpParameter_ReductionParam, param.Finish().Union()),
      {input}, {output});
}

Command GeometryComputerUtils::createUnaryCommand(int unaryOpType, Tensor* input, Tensor* output) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  UnaryOpParamBuilder param(builder);
  param.add_opType(unaryOpType);
  return commandOf(
      builder, opTableOf(builder, OpType_UnaryOp, OpParameter_UnaryOpParam, param.Finish().Union()),
      {input}, {output});
}

Command GeometryComputerUtils::createMatMulCommand(Tensor* a, Tensor* b, Tensor* c, Tensor* bias,
                                                   bool transposeA, bool transposeB) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  MatMulParamBuilder param(builder);
  param.add_transposeA(transposeA);
  param.add_transposeB(transposeB);
  const auto paramOffset = param.Finish();
  std::vector<Tensor*> inputs = {a, b};
  // The bias is an optional third input; without one the command has two inputs and not a null
  // entry.
  if (bias != nullptr) inputs.push_back(bias);
  return commandOf(builder,
                   opTableOf(builder, OpType_MatMul, OpParameter_MatMulParam, paramOffset.Union()),
                   std::move(inputs), {c});
}

// Sets the same field as createBinaryCommand but returns the unserialised object form, with no
// tensors attached.
std::unique_ptr<OpT> GeometryComputerUtils::makeBinaryOp(int binaryOpType) {
  BinaryOpT param;
  param.opType = binaryOpType;
  return opOf(OpType_BinaryOp, std::move(param));
}

std::unique_ptr<OpT> GeometryComputerUtils::makeUnaryOp(int unaryOpType) {
  UnaryOpParamT param;
  param.opType = unaryOpType;
  return opOf(OpType_UnaryOp, std::move(param));
}

std::unique_ptr<OpT> GeometryComputerUtils::makeMatMulOp(bool transposeA, bool transposeB) {
  MatMulParamT param;
  param.transposeA = transposeA;
  param.transposeB = transposeB;
  return opOf(OpType_MatMul, std::move(param));
}

Command GeometryComputerUtils::createCommand(const flatbuffers::FlatBufferBuilder& builder,
                                             const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  Command command;
  // The builder must be finished before this call, as GetBufferPointer requires it.
  command.setOperator(builder.GetBufferPointer(), builder.GetSize());
  command.inputs = inputs;
  command.outputs = outputs;
  return command;
}

// Returns an offset into the caller's builder and does not finish it, so the caller still has to
// call Finish before creating a command.
flatbuffers::Offset<Op> GeometryComputerUtils::buildPoolOp(flatbuffers::FlatBufferBuilder& builder,
                                                           int kernelX, int kernelY, int strideX,
                                                           int strideY, int8_t poolType,
                                                           int8_t padType, int padX, int padY,
                                                           bool global, int8_t countType) {
  PoolBuilder param(builder);
  param.add_kernelX(kernelX);
  param.add_kernelY(kernelY);
  param.add_strideX(strideX);
  param.add_strideY(strideY);
  param.add_padX(padX);
  param.add_padY(padY);
  param.add_global(global);
  param.add_poolType(poolType);
  param.add_padRule(padType);
  // When countType is 0 the field is not written, and readers get the schema's default.
  if (countType != 0) param.add_countMode(countType);
  return opTableOf(builder, OpType_Pooling, OpParameter_Pool, param.Finish().Union());
}

void GeometryComputerUtils::setLinearRegion(Region& region, Tensor* origin, int sourceOffset,
                                            int size, int destinationOffset) {
  // Resetting first removes whatever the region held; the other two sizes and the strides keep
  // Region's defaults.
  region = Region();
  region.src.offset = sourceOffset;
  region.dst.offset = destinationOffset;
  region.size[2] = size;
  region.origin = origin;
}

void GeometryComputerUtils::addLinearRegion(Tensor* destination, Tensor* origin, int sourceOffset,
                                            int size, int destinationOffset) {
  TensorDescription* describe = TensorUtils::getDescription(destination);
  describe->memoryType = MemoryVirtual;
  Region region;
  setLinearRegion(region, origin, sourceOffset, size, destinationOffset);
  // Regions add up over calls, so several sources can fill one tensor: 6 elements at destination
  // offset 0 and then 4 at offset 6 cover elements 0 to 9. Regions already present are kept.
  describe->regions.push_back(region);
}

}  // namespace Tavro
