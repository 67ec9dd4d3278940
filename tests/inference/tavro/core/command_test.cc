/*
 * Checks that a command given a serialized operator keeps its operator pointer inside its own byte
 * buffer through moves and copies, and leaves a pointer to outside storage alone.
 */
#include "inference/tavro/core/command.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tavro {
namespace {

Command unaryCommand(int operation) {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto param = CreateUnaryOpParam(builder, operation);
  builder.Finish(
      CreateOp(builder, OpType_UnaryOp, 0, 0, 0, OpParameter_UnaryOpParam, param.Union()));
  Command command;
  // The builder dies on return, so the command needs bytes of its own.
  command.setOperator(builder.GetBufferPointer(), builder.GetSize());
  return command;
}

TEST(Command, AnOperatorBuiltAtRunTimeFollowsItsCommand) {
  std::vector<Command> commands;
  for (int operation = 0; operation < 40; ++operation) {
    commands.push_back(unaryCommand(operation));  // the vector moves its commands as it grows
  }
  std::vector<Command> copies = commands;
  // Destroying the originals leaves each copy only its own buffer to point into, which the range
  // checks below confirm.
  commands.clear();
  for (size_t i = 0; i < copies.size(); ++i) {
    const Op* op = copies[i].op;
    ASSERT_GE(reinterpret_cast<const uint8_t*>(op), copies[i].buffer.data());
    ASSERT_LT(reinterpret_cast<const uint8_t*>(op),
              copies[i].buffer.data() + copies[i].buffer.size());
    EXPECT_EQ(op->main_as_UnaryOpParam()->opType(), static_cast<int>(i));
  }

  // An operator that lives elsewhere is kept as it is.
  Command external;
  // No buffer is set here, so copying must not rebase the pointer.
  external.op = copies[3].op;
  Command copy = external;
  EXPECT_EQ(copy.op, copies[3].op);
}

}  // namespace
}  // namespace Tavro
