/*
 * Checks the commands and regions that GeometryComputerUtils builds. Each command is inspected
 * through its op pointer, with main_as_ accessors that return null when the operator holds another
 * parameter type, so most field checks sit behind a null check. The op must lie inside the buffer
 * of the same command, also after copying. The second test checks the region recorded on a
 * tensor's description.
 */
#include <gtest/gtest.h>

#include <memory>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"

namespace Tavro {
namespace {

TEST(CommandMakers, BuildTheirOperatorsInTheirOwnBuffers) {
  Tensor a, b, c, bias;
  Command matmul = GeometryComputerUtils::createMatMulCommand(&a, &b, &c, nullptr, true, false);
  ASSERT_EQ(matmul.inputs.size(), 2u);
  ASSERT_NE(matmul.op->main_as_MatMulParam(), nullptr);
  EXPECT_TRUE(matmul.op->main_as_MatMulParam()->transposeA());
  EXPECT_FALSE(matmul.op->main_as_MatMulParam()->transposeB());
  EXPECT_EQ(
      GeometryComputerUtils::createMatMulCommand(&a, &b, &c, &bias, false, false).inputs.size(),
      3u);

  // The caller passes only the reduction code 3; the helper itself fixes the axis to 1 and keeps
  // the reduced dimension.
  Command reduce = GeometryComputerUtils::createReduceCommand(3, &a, &b);
  const ReductionParam* param = reduce.op->main_as_ReductionParam();
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(reduce.op->type(), OpType_Reduction);
  EXPECT_EQ(param->operation(), 3);
  ASSERT_EQ(param->dims()->size(), 1u);
  EXPECT_EQ(param->dims()->Get(0), 1);
  EXPECT_TRUE(param->keepDims());

  Command binary = GeometryComputerUtils::createBinaryCommand(2, &a, &b, &c);
  EXPECT_EQ(binary.op->main_as_BinaryOp()->opType(), 2);
  Command unary = GeometryComputerUtils::createUnaryCommand(29, &a, &b);
  EXPECT_EQ(unary.op->main_as_UnaryOpParam()->opType(), 29);

  // Copies keep pointing into their own buffer.
  std::vector<Command> list;
  // The vector grows without a reserve, so its elements get relocated. An op still aimed at the
  // buffer of another command would fail the range check below.
  for (int i = 0; i < 8; ++i) list.push_back(binary);
  const Command copy = list[3];
  EXPECT_GE(reinterpret_cast<const uint8_t*>(copy.op), copy.buffer.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(copy.op), copy.buffer.data() + copy.buffer.size());

  flatbuffers::FlatBufferBuilder builder;
  // A FlatBuffer can be read only after Finish, so the pool operator becomes the root before
  // createCommand takes the builder.
  builder.Finish(GeometryComputerUtils::buildPoolOp(builder, 3, 2, 2, 1, 1, 0, 1, 0, false, 0));
  Command pool = GeometryComputerUtils::createCommand(builder, {&a}, {&b});
  const Pool* p = pool.op->main_as_Pool();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kernelX(), 3);
  EXPECT_EQ(p->kernelY(), 2);
  EXPECT_EQ(p->poolType(), 1);
  EXPECT_EQ(p->padX(), 1);
}

TEST(CommandMakers, LinearRegionsMakeTheirTensorVirtual) {
  std::unique_ptr<Tensor> origin(Tensor::createWithShape({1, 8}, ElementType::of<float>()));
  std::unique_ptr<Tensor> target(Tensor::createWithShape({1, 4}, ElementType::of<float>()));
  // Offset 2 and length 4 select elements 2 to 5 of the 8 in origin, which fill the 4 of target.
  GeometryComputerUtils::addLinearRegion(target.get(), origin.get(), 2, 4, 0);
  const TensorDescription* describe = TensorUtils::getDescription(target.get());
  EXPECT_EQ(describe->memoryType, MemoryVirtual);
  ASSERT_EQ(describe->regions.size(), 1u);
  const Region& r = describe->regions[0];
  EXPECT_EQ(r.src.offset, 2);
  EXPECT_EQ(r.size[0], 1);
  EXPECT_EQ(r.size[2], 4);
  EXPECT_EQ(r.src.stride[0], 1);
  EXPECT_EQ(r.origin, origin.get());
}

}  // namespace
}  // namespace Tavro
