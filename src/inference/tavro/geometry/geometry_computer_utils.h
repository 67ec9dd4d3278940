#pragma once

// The decomposition driver between the schedule and the backend: for every operator of a
// pipeline it infers the output shapes, folds operators that depend only on constants (on the
// backup backend, at once, so that later shapes can read their values) and rewrites the others
// into commands through the geometry computers. Also the makers of the primitive operators that
// geometry computers build at run time.
//
// Called by a pipeline on its own thread at every resize.

#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/command.h"
#include "inference/tavro/core/region.h"
#include "inference/tavro/core/scheduled_op.h"
#include "inference/tavro/geometry/geometry_computer.h"

namespace Tavro {

// The bytes a flatbuffer builder of one generated operator starts with; it grows as needed.
inline constexpr int kBuilderInitialSize = 1024;

class GeometryComputerUtils {
 public:
  // Marks the operators whose results depend only on constants (kind kConstant, outputs constant)
  // and appends their outputs to `constants`. Once per pipeline, before any shape inference.
  static void markConstantOps(std::vector<ScheduledOp>& infos, std::vector<Tensor*>& constants);
  // Shapes, folding and decomposition of every operator into `buffer`: kNoError,
  // kOutOfMemory (a tensor past the limit of one tensor, or no memory to fold into),
  // kNotSupported (decomposition or folded run failed), kComputeSizeError (shapes) or
  // kNoExecution (no execution to fold with, or folding past the limit of folded operations, as
  // commandWork counts them); nothing is appended on failure.
  static ErrorCode computeShapesAndDecompose(std::vector<ScheduledOp>& infos, CommandBuffer& buffer,
                                             GeometryComputer::Context& context,
                                             std::shared_ptr<Backend> backupBackend,
                                             int compilerType, const SessionLimits& limits = {});
  // Copies source's commands into target, materialising first every virtual input read by
  // content, then the context's pending outputs.
  static void appendExecutableCommands(const CommandBuffer& source, CommandBuffer& target,
                                       GeometryComputer::Context& context);
  // Whether an output has an extent below 1.
  static bool hasEmptyOutput(const ScheduledOp& info);

  static Command createBinaryCommand(int binaryOpType, Tensor* input0, Tensor* input1,
                                     Tensor* output);
  // Reduces axis 1 and keeps it with extent 1.
  static Command createReduceCommand(int reductionType, Tensor* input, Tensor* output);
  static Command createUnaryCommand(int unaryOpType, Tensor* input, Tensor* output);
  static Command createMatMulCommand(Tensor* a, Tensor* b, Tensor* c, Tensor* bias, bool transposeA,
                                     bool transposeB);
  // The same operators in object form, for the bodies of region-command loops and for callers
  // that add a name before building.
  static std::unique_ptr<OpT> makeBinaryOp(int binaryOpType);
  static std::unique_ptr<OpT> makeUnaryOp(int unaryOpType);
  static std::unique_ptr<OpT> makeMatMulOp(bool transposeA, bool transposeB);
  // A command of the finished builder's operator.
  static Command createCommand(const flatbuffers::FlatBufferBuilder& builder,
                               const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs);
  // The offset of a Pooling Op table; the caller finishes the builder.
  static flatbuffers::Offset<Op> buildPoolOp(flatbuffers::FlatBufferBuilder& builder, int kernelX,
                                             int kernelY, int strideX, int strideY, int8_t poolType,
                                             int8_t padType, int padX, int padY, bool global,
                                             int8_t countType);

  // A region copying `size` consecutive elements of origin from sourceOffset to destinationOffset.
  static void setLinearRegion(Region& region, Tensor* origin, int sourceOffset, int size,
                              int destinationOffset);
  // Makes destination virtual and appends such a region.
  static void addLinearRegion(Tensor* destination, Tensor* origin, int sourceOffset, int size,
                              int destinationOffset);
};

}  // namespace Tavro
