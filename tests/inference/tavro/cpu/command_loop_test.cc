/*
 * Runs loop operators on the CPU backend and compares their results with plain nested loops
 * written out in the tests. Each test assembles commands from an op, one strided view per operand
 * and lists of slots and steps, then wraps them in a While op whose slot table ties numbers to
 * input and output tensors. Commands run in the order they were added, so a later one can read
 * what an earlier one wrote. Creation comes first, then resize, then run: a While op without loop
 * parameters fails at creation, a malformed command at resize.
 */
#include <cmath>
#include <random>

#include "inference/tavro/backend/cpu/cpu_command_loop.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"

namespace Tavro::test {
namespace {

// Type of the tensors that supply iteration values; a loop refuses to take them from a float
// tensor.
constexpr ElementType kI32{TypeInt, 32, 1};

// Start and step of one operand, counted in elements: position (i, j, k) lies at offset + i *
// stride[0] + j * stride[1] + k * stride[2]. A stride of 0 repeats the same element along that
// axis.
struct View {
  int offset;
  std::array<int, 3> stride;
};

// views, indexes, steps and iterations have one entry per operand, the output first, while size is
// shared by all. In iteration i an operand is moved by step * i, or by step * value[i] when its
// iterations entry names a slot instead of -1. With step 4 and a value of 3 the operand starts 12
// elements in. Lengths are not checked here, which lets a test pass lists that do not match.
std::unique_ptr<RegionCommandT> command(std::unique_ptr<OpT> op, std::vector<View> views,
                                        std::vector<int> indexes, std::vector<int> steps,
                                        std::vector<int> size, std::vector<int> iterations) {
  auto c = std::make_unique<RegionCommandT>();
  c->op = std::move(op);
  for (const View& v : views) {
    auto view = std::make_unique<StrideViewT>();
    view->offset = v.offset;
    view->stride.assign(v.stride.begin(), v.stride.end());
    c->views.push_back(std::move(view));
  }
  c->indexes = std::move(indexes);
  c->steps = std::move(steps);
  c->size = std::move(size);
  c->iterIndexes = std::move(iterations);
  return c;
}

// A unary op with no parameters attached, which the loop carries out as a plain copy.
std::unique_ptr<OpT> copyOp() {
  auto op = std::make_unique<OpT>();
  op->type = OpType_UnaryOp;
  return op;
}

std::unique_ptr<OpT> binaryOp(int code) { return GeometryComputerUtils::makeBinaryOp(code); }
std::unique_ptr<OpT> unaryOp(int code) { return GeometryComputerUtils::makeUnaryOp(code); }
std::unique_ptr<OpT> matmulOp(bool transposeA, bool transposeB) {
  return GeometryComputerUtils::makeMatMulOp(transposeA, transposeB);
}

// Holds a loop operator with everything it refers to, so that resize and run are given the same
// tensors the execution was created with.
struct Loop {
  // Slots: outputs first (0 .. outputs - 1), then inputs.
  Loop(CpuFixture& cpu, LoopParamT loop, std::vector<Tensor*> inputs, std::vector<Tensor*> outputs)
      : inputs(std::move(inputs)), outputs(std::move(outputs)) {
    OpT op;
    op.type = OpType_While;
    op.main.Set(std::move(loop));
    buffer = std::make_unique<OpBuffer>(op);
    // The parameters have the same names as the members and have already been moved from, so
    // this-> is needed to pass the filled vectors.
    execution = cpu.backend->onCreate(this->inputs, this->outputs, buffer->get());
  }
  // Neither call checks execution, which is null when the backend refuses the op, so a test that
  // is not sure of it asserts that first.
  ErrorCode resize() { return execution->onResize(inputs, outputs); }
  ErrorCode run() { return execution->onExecute(inputs, outputs); }

  std::vector<Tensor*> inputs, outputs;
  // Declared before execution and therefore destroyed after it, so the op outlives the execution
  // created from it.
  std::unique_ptr<OpBuffer> buffer;
  std::unique_ptr<Execution> execution;
};

// tensorCount is the size of the slot table, and the two lists give the slot of each input and
// output in turn. loopOf(3, 4, {1, 2}, {0}) makes four iterations over three slots: the output in
// 0, the two inputs in 1 and 2.
LoopParamT loopOf(int tensorCount, int loopCount, std::vector<int> inputIndexes,
                  std::vector<int> outputIndexes, bool parallel = true) {
  LoopParamT loop;
  loop.tensorCount = tensorCount;
  loop.loopCount = loopCount;
  loop.inputIndexes = std::move(inputIndexes);
  loop.outputIndexes = std::move(outputIndexes);
  loop.parallel = parallel;
  return loop;
}

// Gather-like copies: iteration values from an index tensor; a source span that leaves the
// source, at its start or only further in, writes zeros.
TEST(CpuCommandLoop, CopiesReadZerosOutsideTheirSource) {
  CpuFixture cpu(4);
  auto source = hostTensor({16}, DataFormat_NCHW);
  // Values start at 1, so a zero in the output cannot have been read from the source.
  for (int i = 0; i < 16; ++i) source->host<float>()[i] = float(i + 1);
  auto index = hostTensor({4}, DataFormat_NCHW, kI32);
  const int32_t values[4] = {0, 5, -1, 3};
  std::copy(values, values + 4, index->host<int32_t>());
  auto output = hostTensor({16}, DataFormat_NCHW);
  // Filled with a value found nowhere else: rows outside the source must be written with zeros,
  // not skipped.
  for (int i = 0; i < 16; ++i) output->host<float>()[i] = 99.0f;

  LoopParamT loop = loopOf(3, 4, {1, 2}, {0});
  // Four elements of stride 1 per iteration: index 3 starts inside (offset 12) but would read
  // up to 15 + 3 = 18 with a stride of 2 on the inner axis.
  loop.commands.push_back(
      command(copyOp(), {{0, {4, 4, 1}}, {0, {8, 8, 2}}}, {0, 1}, {4, 4}, {1, 1, 4}, {-1, 2}));
  Loop run(cpu, std::move(loop), {source.get(), index.get()}, {output.get()});
  ASSERT_NE(run.execution, nullptr);
  ASSERT_EQ(run.resize(), kNoError);
  ASSERT_EQ(run.run(), kNoError);
  // Index 0 reads elements 0, 2, 4, 6. Index 5 starts at 20 and index -1 at -4, both outside.
  // Index 3 would read 12, 14, 16 and 18, and because the last two lie past the end, its whole row
  // is zero, including the two that exist.
  const float expected[16] = {1, 3, 5, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(output->host<float>()[i], expected[i]) << i;
}

// A batched add whose operands are strided views, in parallel and in order, against the loop's
// definition; a batch index out of range leaves zeros in its result row.
TEST(CpuCommandLoop, BinaryAndUnaryCommandsOverStridedViews) {
  const int batches = 5, rows = 3, columns = 6;
  // Twice the size of b because the view takes every second element. The largest valid pick, 4,
  // starts at 4 * 36 = 144 and reads up to 178 of 180, whereas pick 7 would start at 252.
  auto a = hostTensor({batches * rows * columns * 2}, DataFormat_NCHW);
  auto b = hostTensor({batches * rows * columns}, DataFormat_NCHW);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> values(-1, 1);
  for (int i = 0; i < a->elementSize(); ++i) a->host<float>()[i] = values(random);
  for (int i = 0; i < b->elementSize(); ++i) b->host<float>()[i] = values(random);
  auto index = hostTensor({batches}, DataFormat_NCHW, kI32);
  const int32_t picks[batches] = {4, 0, 2, 7, 1};  // 7 is out of range
  std::copy(picks, picks + batches, index->host<int32_t>());
  for (const bool parallel : {true, false}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "parallel " << parallel << " threads " << threads);
      CpuFixture cpu(threads);
      auto sum = hostTensor({batches * rows * columns}, DataFormat_NCHW);
      auto root = hostTensor({batches * rows * columns}, DataFormat_NCHW);
      // Slots 0 and 1 are the outputs, 2 to 4 the inputs. Slot 5 stays without a tensor, and no
      // command names it.
      LoopParamT loop = loopOf(6, batches, {2, 3, 4}, {0, 1}, parallel);
      const int plane = rows * columns;
      // sum[i] = a[pick[i]] (every second element) + b[i]; then root = sqrt(|sum|) read transposed.
      loop.commands.push_back(
          command(binaryOp(BinaryOperation_add),
                  {{0, {columns, 0, 1}}, {0, {columns * 2, 0, 2}}, {0, {columns, 0, 1}}}, {0, 2, 3},
                  {plane, plane * 2, plane}, {rows, 1, columns}, {-1, 4, -1}));
      // Takes the absolute value and transposes: the output moves along a row of root while the
      // source moves down a column of sum. For c = 2, r = 1 it writes element 2 * 3 + 1 = 7 and
      // reads 2 + 6 = 8, which is sum[1][2]. It reads the first command's result from the same
      // iteration, and each iteration stays within its own plane, so iterations can run side by
      // side.
      loop.commands.push_back(command(unaryOp(UnaryOperation_abs),
                                      {{0, {plane, rows, 1}}, {0, {plane, 1, columns}}}, {1, 0},
                                      {plane, plane}, {1, columns, rows}, {-1, -1}));
      Loop run(cpu, std::move(loop), {a.get(), b.get(), index.get()}, {sum.get(), root.get()});
      ASSERT_NE(run.execution, nullptr);
      ASSERT_EQ(run.resize(), kNoError);
      ASSERT_EQ(run.run(), kNoError);
      for (int i = 0; i < batches; ++i) {
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < columns; ++c) {
            const int p = picks[i];
            // When the pick is out of range the whole result is zero, not just the part from a:
            // b's values for that batch are dropped too.
            const float expected = p < batches
                                       ? a->host<float>()[p * plane * 2 + r * columns * 2 + c * 2] +
                                             b->host<float>()[i * plane + r * columns + c]
                                       : 0.0f;
            ASSERT_EQ(sum->host<float>()[i * plane + r * columns + c], expected);
          }
        }
        // root[i][c][r] = |sum[i][r][c]|, written as rows of `rows` for each column.
        for (int c = 0; c < columns; ++c) {
          for (int r = 0; r < rows; ++r) {
            ASSERT_EQ(root->host<float>()[i * plane + c * rows + r],
                      std::fabs(sum->host<float>()[i * plane + r * columns + c]));
          }
        }
      }
    }
  }
}

// A loop of one iteration, as a broadcast binary operator becomes: large element-wise commands
// whose operands need gathering (a broadcast column, a transposed read) give the same elements
// on one thread and on four, and the second command sees all of the first one's result.
TEST(CpuCommandLoop, OneIterationElementwiseCommandsOnSeveralThreads) {
  const int rows = 64, columns = 96, plane = rows * columns;
  auto a = hostTensor({plane}, DataFormat_NCHW);
  auto b = hostTensor({rows}, DataFormat_NCHW);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> values(-2, 2);
  for (int i = 0; i < plane; ++i) a->host<float>()[i] = values(random);
  for (int i = 0; i < rows; ++i) b->host<float>()[i] = values(random);
  for (const bool parallel : {false, true}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "parallel " << parallel << " threads " << threads);
      CpuFixture cpu(threads);
      auto product = hostTensor({plane}, DataFormat_NCHW);
      auto flipped = hostTensor({plane}, DataFormat_NCHW);
      auto difference = hostTensor({plane}, DataFormat_NCHW);
      // The third output sits in slot 4, behind the inputs in 2 and 3; the two index lists bind
      // slots to tensors, whatever their order.
      LoopParamT loop = loopOf(5, 1, {2, 3}, {0, 1, 4}, parallel);
      // product[r][c] = a[r][c] * b[r]; flipped[c][r] = |product[r][c]|;
      // difference[r][c] = b[r] - a[c][r] (a read as columns x rows).
      loop.commands.push_back(command(binaryOp(BinaryOperation_multiply),
                                      {{0, {columns, 0, 1}}, {0, {columns, 0, 1}}, {0, {1, 0, 0}}},
                                      {0, 2, 3}, {0, 0, 0}, {rows, 1, columns}, {-1, -1, -1}));
      // Needs the finished product: its row c gathers one element from each of the 64 rows, so a
      // thread still multiplying would leave stale values here. flipped[2][1], element 129, reads
      // element 2 + 96 = 98, which is product[1][2].
      loop.commands.push_back(command(unaryOp(UnaryOperation_abs),
                                      {{0, {plane, rows, 1}}, {0, {plane, 1, columns}}}, {1, 0},
                                      {0, 0}, {1, columns, rows}, {-1, -1}));
      // The middle view has a stride only on the outer axis, so one value of b serves a whole row.
      // The last one jumps 64 elements per column: for r = 1, c = 2 it reads 1 + 2 * 64 = 129,
      // which is a[2][1] in the columns x rows reading.
      loop.commands.push_back(command(binaryOp(BinaryOperation_subtract),
                                      {{0, {columns, 0, 1}}, {0, {1, 0, 0}}, {0, {1, 0, rows}}},
                                      {4, 3, 2}, {0, 0, 0}, {rows, 1, columns}, {-1, -1, -1}));
      Loop run(cpu, std::move(loop), {a.get(), b.get()},
               {product.get(), flipped.get(), difference.get()});
      ASSERT_NE(run.execution, nullptr);
      ASSERT_EQ(run.resize(), kNoError);
      ASSERT_EQ(run.run(), kNoError);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
          const float expected = a->host<float>()[r * columns + c] * b->host<float>()[r];
          // Every element comes from a single float operation, so the result must match exactly,
          // however the work is shared out.
          ASSERT_EQ(product->host<float>()[r * columns + c], expected) << r << " " << c;
          ASSERT_EQ(flipped->host<float>()[c * rows + r], std::fabs(expected)) << r << " " << c;
          ASSERT_EQ(difference->host<float>()[r * columns + c],
                    b->host<float>()[r] - a->host<float>()[c * rows + r])
              << r << " " << c;
        }
      }
    }
  }
}

TEST(CpuCommandLoop, MatrixCommandsMultiplyEachBatch) {
  const int batches = 3, M = 5, K = 7, N = 6;
  std::mt19937 random(9);
  std::uniform_real_distribution<float> values(-1, 1);
  auto A = hostTensor({batches * K * M}, DataFormat_NCHW);  // each stored transposed, K x M
  auto B = hostTensor({batches * K * N}, DataFormat_NCHW);
  auto bias = hostTensor({N}, DataFormat_NCHW);
  for (Tensor* t : {A.get(), B.get(), bias.get()}) {
    for (int i = 0; i < t->elementSize(); ++i) t->host<float>()[i] = values(random);
  }
  for (const int threads : {1, 3}) {
    CpuFixture cpu(threads);
    auto C = hostTensor({batches * M * N}, DataFormat_NCHW);
    LoopParamT loop = loopOf(4, batches, {1, 2, 3}, {0});
    // For a matrix product, size holds M, K, N instead of three loop extents, and the fourth
    // operand is the bias. Steps of 30, 35 and 42 move C, A and B on by one matrix, so batch 2
    // starts at 60, 70 and 84; the bias has step 0, and all batches add the same six values.
    loop.commands.push_back(command(
        matmulOp(true, false), {{0, {N, 1, 1}}, {0, {M, 1, 1}}, {0, {N, 1, 1}}, {0, {0, 0, 1}}},
        {0, 1, 2, 3}, {M * N, K * M, K * N, 0}, {M, K, N}, {-1, -1, -1, -1}));
    Loop run(cpu, std::move(loop), {A.get(), B.get(), bias.get()}, {C.get()});
    ASSERT_EQ(run.resize(), kNoError);
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < batches; ++i) {
      for (int m = 0; m < M; ++m) {
        for (int n = 0; n < N; ++n) {
          // Summed in double, so the reference has little rounding of its own. The tolerance
          // leaves room for the float product to add its terms in another order.
          double expected = bias->host<float>()[n];
          for (int k = 0; k < K; ++k) {
            // A is stored as K x M, so row m of the transposed matrix is read down a column: k * M
            // + m.
            expected += double(A->host<float>()[i * K * M + k * M + m]) *
                        B->host<float>()[i * K * N + k * N + n];
          }
          ASSERT_NEAR(C->host<float>()[i * M * N + m * N + n], expected, 1e-5)
              << "threads " << threads << " batch " << i;
        }
      }
    }
  }
}

TEST(CpuCommandLoop, EmptyAndMalformedLoops) {
  CpuFixture cpu(2);
  auto x = hostTensor({8}, DataFormat_NCHW);
  auto y = hostTensor({8}, DataFormat_NCHW);
  for (int i = 0; i < 8; ++i) y->host<float>()[i] = 5.0f;
  {
    // No iterations at all is a valid loop: resize and run both succeed, and the output keeps the
    // 5 written above.
    LoopParamT loop = loopOf(2, 0, {1}, {0});
    loop.commands.push_back(
        command(copyOp(), {{0, {8, 8, 1}}, {0, {8, 8, 1}}}, {0, 1}, {0, 0}, {1, 1, 8}, {-1, -1}));
    Loop run(cpu, std::move(loop), {x.get()}, {y.get()});
    ASSERT_EQ(run.resize(), kNoError);
    ASSERT_EQ(run.run(), kNoError);
    EXPECT_EQ(y->host<float>()[0], 5.0f);
  }
  // Each entry breaks one rule and keeps the others, so a refusal can be traced to a single check.
  const struct {
    std::vector<int> indexes, steps, size, iterations;
  } malformed[] = {
      {{0, 5}, {0, 0}, {1, 1, 8}, {-1, -1}},  // a slot past the table
      {{0, 1}, {0}, {1, 1, 8}, {-1, -1}},     // too few steps
      {{0, 1}, {0, 0}, {1, 8}, {-1, -1}},     // two extents
      {{0, 1}, {0, 0}, {1, 1, 8}, {-1, 1}},   // an index tensor of floats
  };
  for (const auto& m : malformed) {
    // Two slots and two iterations: slot 5 is past the table, and in the last entry slot 1 is x,
    // whose floats cannot serve as iteration values.
    LoopParamT loop = loopOf(2, 2, {1}, {0});
    loop.commands.push_back(command(copyOp(), {{0, {8, 8, 1}}, {0, {8, 8, 1}}}, m.indexes, m.steps,
                                    m.size, m.iterations));
    Loop run(cpu, std::move(loop), {x.get()}, {y.get()});
    // The error has to come from resize, before any run could follow a bad slot or a missing step
    // into memory.
    EXPECT_EQ(run.resize(), kInvalidValue);
  }
  // With no loop parameters there is nothing to build from, so creation itself gives null; the
  // malformed loops above still got an execution and failed one call later.
  OpT op;
  op.type = OpType_While;
  const OpBuffer bare(op);
  EXPECT_EQ(cpu.backend->onCreate({x.get()}, {y.get()}, bare.get()), nullptr);
}

}  // namespace
}  // namespace Tavro::test
