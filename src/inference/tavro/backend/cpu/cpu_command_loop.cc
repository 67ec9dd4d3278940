#include "inference/tavro/backend/cpu/cpu_command_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "inference/tavro/backend/cpu/cpu_region_copy.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Operand positions each kind of command reads: result, operands, optional bias.
int operandCount(const RegionCommand* command) {
  const Op* op = command->op();
  switch (op->type()) {
    case OpType_BinaryOp:
      return 3;
    case OpType_UnaryOp:
      return 2;
    case OpType_MatMul:
      return command->indexes()->size() >= 4 ? 4 : 3;
    default:
      return 0;
  }
}

// A row of `count` 4-byte elements `stride` apart, as a contiguous row: the row itself when it
// already is one, else gathered into `scratch` (a broadcast element, stride 0, is repeated).
const uint8_t* gatherRow(uint8_t* scratch, const uint8_t* row, int count, int stride) {
  if (stride == 1) return row;
  if (stride == 0) {
    uint32_t value;
    std::memcpy(&value, row, sizeof value);
    std::fill_n(reinterpret_cast<uint32_t*>(scratch), count, value);
  } else {
    blit4(scratch, row, count, stride, 1);
  }
  return scratch;
}

// Element-wise commands smaller than this run on the calling thread alone.
constexpr int64_t kRowSplitElements = 4096;

bool isPlainCopy(const RegionCommand* command) {
  return command->op()->type() == OpType_UnaryOp &&
         command->op()->main_as_UnaryOpParam() == nullptr;
}

RegionView viewOf(const RegionCommand* command, int position, int64_t offset) {
  const StrideView* view = command->views()->Get(position);
  RegionView result;
  result.offset = static_cast<int32_t>(offset);
  for (int i = 0; i < 3; ++i) result.stride[i] = view->stride()->Get(i);
  return result;
}

bool inside(const RegionView& view, const int32_t size[3], int64_t count) {
  const auto [low, high] = viewSpan(view, size);
  return low > high || (low >= 0 && high < count);
}

bool insideLinear(int64_t offset, int64_t length, int64_t count) {
  return length <= 0 || (offset >= 0 && offset + length <= count);
}

// Zeros every `w`-byte element of `view`'s `size` elements from `base`.
void zeroView(uint8_t* base, const RegionView& view, const int32_t size[3], int w) {
  for (int a = 0; a < size[0]; ++a) {
    for (int b = 0; b < size[1]; ++b) {
      for (int c = 0; c < size[2]; ++c) {
        std::memset(base + int64_t{w} * (int64_t{a} * view.stride[0] + int64_t{b} * view.stride[1] +
                                         int64_t{c} * view.stride[2]),
                    0, static_cast<size_t>(w));
      }
    }
  }
}

// The byte offset of row (a, b) of a view of `stride`.
int64_t rowOffset(const int32_t stride[3], int bytes, int a, int b) {
  return int64_t{bytes} * (int64_t{a} * stride[0] + int64_t{b} * stride[1]);
}

}  // namespace

CPUCommandLoop::CPUCommandLoop(Backend* backend, const LoopParam* loop)
    : Execution(backend), mLoop(loop) {
  mTensors.assign(static_cast<size_t>(std::max(loop->tensorCount(), 0)), nullptr);
}

ErrorCode CPUCommandLoop::checkBody() const {
  const auto* commands = mLoop->commands();
  if (commands == nullptr) return kNoError;
  const int tensorCount = static_cast<int>(mTensors.size());
  for (const RegionCommand* command : *commands) {
    if (command->op() == nullptr || command->indexes() == nullptr) return kInvalidValue;
    const int needed = operandCount(command);
    if (needed == 0) continue;
    const auto* views = command->views();
    const auto* steps = command->steps();
    const auto* size = command->size();
    const auto* iterations = command->iterIndexes();
    if (views == nullptr || steps == nullptr || size == nullptr || iterations == nullptr) {
      return kInvalidValue;
    }
    const int positions = static_cast<int>(iterations->size());
    if (size->size() != 3 || positions < needed ||
        positions > static_cast<int>(command->indexes()->size()) ||
        positions > static_cast<int>(views->size()) ||
        positions > static_cast<int>(steps->size())) {
      return kInvalidValue;
    }
    for (int p = 0; p < positions; ++p) {
      const int slot = command->indexes()->Get(p);
      if (slot < 0 || slot >= tensorCount || mTensors[slot] == nullptr) return kInvalidValue;
      const StrideView* view = views->Get(p);
      if (view->stride() == nullptr || view->stride()->size() != 3) return kInvalidValue;
      const int iterationSlot = iterations->Get(p);
      if (iterationSlot < 0) continue;
      if (iterationSlot >= tensorCount || mTensors[iterationSlot] == nullptr) return kInvalidValue;
      const Tensor* index = mTensors[iterationSlot];
      if (!(index->getType() == ElementType{TypeInt, 32, 1}) ||
          TensorUtils::elementCount(index) < mLoopCount) {
        return kInvalidValue;
      }
    }
  }
  return kNoError;
}

ErrorCode CPUCommandLoop::onResize(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const int bytes = core->bytes;
  std::fill(mTensors.begin(), mTensors.end(), nullptr);
  auto place = [&](const flatbuffers::Vector<int32_t>* indexes,
                   const std::vector<Tensor*>& tensors) {
    if (indexes == nullptr) return true;
    for (size_t i = 0; i < indexes->size() && i < tensors.size(); ++i) {
      const int slot = indexes->Get(static_cast<flatbuffers::uoffset_t>(i));
      if (slot < 0 || slot >= static_cast<int>(mTensors.size())) return false;
      mTensors[slot] = tensors[i];
    }
    return true;
  };
  if (!place(mLoop->inputIndexes(), inputs) || !place(mLoop->outputIndexes(), outputs)) {
    return kInvalidValue;
  }
  mLoopCount = std::max(mLoop->loopCount(), 0);
  const ErrorCode bodyCode = checkBody();
  if (bodyCode != kNoError) return bodyCode;

  const size_t contextCount = mLoop->parallel() ? static_cast<size_t>(cpu->threadNumber()) : 1;
  const auto* commands = mLoop->commands();
  const size_t commandCount = commands != nullptr ? commands->size() : 0;
  mContexts.assign(contextCount, Context{});
  for (Context& context : mContexts) {
    context.pointers.assign(mTensors.size(), nullptr);
    context.matmuls.assign(commandCount, nullptr);
  }
  mScratchStride = 0;
  mScratch = nullptr;
  BufferAllocator* allocator = cpu->getBufferAllocator();
  for (size_t c = 0; c < commandCount; ++c) {
    const RegionCommand* command = commands->Get(static_cast<flatbuffers::uoffset_t>(c));
    const Op* op = command->op();
    if (operandCount(command) == 0) continue;
    const int n0 = command->size()->Get(0);
    const int n1 = command->size()->Get(1);
    const int n2 = command->size()->Get(2);
    auto innermost = [&](int p) { return command->views()->Get(p)->stride()->Get(2); };
    if (op->type() == OpType_BinaryOp) {
      const auto* param = op->main_as_BinaryOp();
      if (core->selectBinaryFunction == nullptr ||
          core->selectBinaryFunction(param != nullptr ? param->opType() : 0) == nullptr) {
        return kNotSupported;
      }
      if (!(innermost(1) == 1 && innermost(2) == 1)) {
        mScratchStride = std::max(mScratchStride, n2 * bytes * 2);
      }
    } else if (op->type() == OpType_UnaryOp && !isPlainCopy(command)) {
      const int code = op->main_as_UnaryOpParam()->opType();
      if (core->selectUnaryFunction == nullptr ||
          core->selectUnaryFunction(code, cpu->precisionMode()) == nullptr) {
        return kNotSupported;
      }
      if (innermost(1) != 1) mScratchStride = std::max(mScratchStride, n2 * bytes);
    } else if (op->type() == OpType_MatMul) {
      const MatMulParam* param = op->main_as_MatMulParam();
      const bool transposeA = param != nullptr && param->transposeA();
      const bool transposeB = param != nullptr && param->transposeB();
      const ElementType f32{TypeFloat, 32, 1};
      std::unique_ptr<Tensor> C(Tensor::createWithShape({n0, n2}, f32));
      std::unique_ptr<Tensor> A(Tensor::createWithShape(
          transposeA ? std::vector<int>{n1, n0} : std::vector<int>{n0, n1}, f32));
      std::unique_ptr<Tensor> B(Tensor::createWithShape(
          transposeB ? std::vector<int>{n2, n1} : std::vector<int>{n1, n2}, f32));
      std::unique_ptr<Tensor> bias;
      std::vector<Tensor*> matmulInputs = {A.get(), B.get()};
      if (command->indexes()->size() >= 4) {
        bias.reset(Tensor::createWithShape({n2}, f32));
        matmulInputs.push_back(bias.get());
      }
      const bool rowMajor = command->views()->Get(0)->stride()->Get(0) != 1;
      const bool several = mContexts.size() > 1;
      if (several) allocator->beginBarrier();
      ErrorCode code = kNoError;
      for (Context& context : mContexts) {
        if (several) allocator->beginGroup();
        auto matmul =
            std::make_shared<MatMulExecution>(cpu, transposeA, transposeB, rowMajor, !several);
        code = matmul->onResize(matmulInputs, {C.get()});
        context.matmuls[c] = std::move(matmul);
        if (several) allocator->endGroup();
        if (code != kNoError) break;
      }
      if (several) allocator->endBarrier();
      if (code != kNoError) return code;
    }
  }
  mScratchSlots = static_cast<int>(mContexts.size());
  if (mLoopCount == 1) mScratchSlots = std::max(mScratchSlots, cpu->threadNumber());
  if (mScratchStride > 0) {
    const BufferAllocator::ChunkRef chunk = allocator->alloc(mScratchStride * mScratchSlots, false);
    if (!chunk) return kOutOfMemory;
    mScratch = chunk.address();
    allocator->free(chunk);
  }
  return kNoError;
}

int CPUCommandLoop::iterationValue(int slot, int iteration) const {
  if (slot < 0) return iteration;
  return mTensors[slot]->host<const int32_t>()[iteration];
}

void CPUCommandLoop::runCopies() {
  const RegionCommand* command = mLoop->commands()->Get(0);
  Tensor* D = mTensors[command->indexes()->Get(0)];
  const Tensor* S = mTensors[command->indexes()->Get(1)];
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  const int w = cpuElementBytes(S, core);
  const int64_t sourceCount = std::max(S->size(), 0) / w;
  const int64_t destinationCount = std::max(D->size(), 0) / w;
  if (S->buffer.host == nullptr || D->buffer.host == nullptr) return;
  Region region;
  for (int i = 0; i < 3; ++i) region.size[i] = command->size()->Get(i);
  const RegionView source0 = viewOf(command, 1, 0);
  const RegionView destination0 = viewOf(command, 0, 0);
  std::copy(source0.stride, source0.stride + 3, region.src.stride);
  std::copy(destination0.stride, destination0.stride + 3, region.dst.stride);
  const BlitFunction blit = elementBlit(w);
  const auto* iterations = command->iterIndexes();
  const int64_t step0 = command->steps()->Get(0);
  const int64_t step1 = command->steps()->Get(1);
  const int64_t offset0 = command->views()->Get(0)->offset();
  const int64_t offset1 = command->views()->Get(1)->offset();
  for (int i = 0; i < mLoopCount; ++i) {
    const int64_t d = iterationValue(iterations->Get(0), i);
    const int64_t s = iterationValue(iterations->Get(1), i);
    const RegionView to = viewOf(command, 0, d * step0 + offset0);
    if (to.offset != d * step0 + offset0 || !inside(to, region.size, destinationCount)) continue;
    const int64_t u = offset1 + s * step1;
    const RegionView from = viewOf(command, 1, u);
    uint8_t* destination = D->buffer.host + int64_t{w} * to.offset;
    if (from.offset == u && inside(from, region.size, sourceCount)) {
      CPURegionCopy::blitRegion(region, w, S->buffer.host + int64_t{w} * u, destination, blit);
      continue;
    }
    // A source outside its tensor (a gather index out of range) reads as zeros.
    zeroView(destination, to, region.size, w);
  }
}

void CPUCommandLoop::runIteration(int iteration, int contextIndex, bool splitRows) {
  const int bytes = static_cast<CPUBackend*>(backend())->coreFunctions()->bytes;
  Context& context = mContexts[static_cast<size_t>(contextIndex)];
  const auto* commands = mLoop->commands();
  const RowRun run{contextIndex, splitRows};
  for (flatbuffers::uoffset_t c = 0; c < commands->size(); ++c) {
    const RegionCommand* command = commands->Get(c);
    const int needed = operandCount(command);
    if (needed == 0) continue;
    const Operands operands = placeOperands(command, needed, iteration, context);
    if (!operands.resultInside) continue;
    const OpType type = command->op()->type();
    const int32_t* n = operands.size;
    if (!operands.operandsInside) {
      if (type == OpType_MatMul) {
        std::memset(operands.result, 0, static_cast<size_t>(bytes) * n[0] * n[2]);
      } else {
        zeroView(operands.result, operands.views[0], n, bytes);
      }
    } else if (type == OpType_BinaryOp) {
      runBinary(command, operands, run);
    } else if (type == OpType_UnaryOp && !isPlainCopy(command)) {
      runUnary(command, operands, run);
    } else if (type == OpType_UnaryOp) {
      Region region;
      std::copy(n, n + 3, region.size);
      std::copy(operands.views[1].stride, operands.views[1].stride + 3, region.src.stride);
      std::copy(operands.views[0].stride, operands.views[0].stride + 3, region.dst.stride);
      CPURegionCopy::blitRegion(region, bytes, operands.operands[0], operands.result,
                                elementBlit(bytes));
    } else if (type == OpType_MatMul) {
      const auto floats = [](const uint8_t* p) { return reinterpret_cast<const float*>(p); };
      context.matmuls[c]->run(floats(operands.operands[0]), floats(operands.operands[1]),
                              floats(operands.operands[2]),
                              reinterpret_cast<float*>(operands.result));
    }
  }
}

CPUCommandLoop::Operands CPUCommandLoop::placeOperands(const RegionCommand* command, int needed,
                                                       int iteration, Context& context) const {
  const int bytes = static_cast<CPUBackend*>(backend())->coreFunctions()->bytes;
  const bool matmul = command->op()->type() == OpType_MatMul;
  const auto* indexes = command->indexes();
  const auto* iterations = command->iterIndexes();
  Operands operands;
  int32_t* n = operands.size;
  for (int i = 0; i < 3; ++i) n[i] = command->size()->Get(i);
  for (int p = 0; p < static_cast<int>(iterations->size()); ++p) {
    const int slot = indexes->Get(p);
    const Tensor* tensor = mTensors[slot];
    const int64_t base =
        int64_t{iterationValue(iterations->Get(p), iteration)} * command->steps()->Get(p) +
        command->views()->Get(p)->offset();
    const int64_t count = std::max(tensor->size(), 0) / bytes;
    context.pointers[slot] = tensor->buffer.host + int64_t{bytes} * base;
    if (p >= needed) continue;
    RegionView& view = operands.views[p];
    view = viewOf(command, p, base);
    bool ok = view.offset == base;
    if (matmul) {
      const int64_t lengths[4] = {int64_t{n[0]} * n[2], int64_t{n[0]} * n[1], int64_t{n[1]} * n[2],
                                  n[2]};
      ok = ok && insideLinear(base, lengths[p], count);
    } else {
      if (p == 0 && !isPlainCopy(command)) view.stride[2] = 1;
      ok = ok && inside(view, n, count);
    }
    if (p == 0) {
      operands.resultInside = ok;
    } else {
      operands.operandsInside = operands.operandsInside && ok;
    }
  }
  // Slots read after every position is placed: two positions may name one slot.
  operands.result = context.pointers[indexes->Get(0)];
  for (int p = 1; p < needed; ++p) operands.operands[p - 1] = context.pointers[indexes->Get(p)];
  return operands;
}

// Rows are independent when the result shares no memory with an operand, so they may then run on
// several threads at once.
template <typename Body>
void CPUCommandLoop::eachRow(const RegionCommand* command, int needed, const Operands& operands,
                             RowRun run, Body&& body) const {
  const int32_t* n = operands.size;
  const int rowCount = n[0] * n[1];
  const auto* indexes = command->indexes();
  const uint8_t* resultBase = mTensors[indexes->Get(0)]->buffer.host;
  bool separate = true;
  for (int p = 1; p < needed; ++p) {
    separate = separate && mTensors[indexes->Get(p)]->buffer.host != resultBase;
  }
  const size_t parts =
      std::min<size_t>(static_cast<size_t>(mScratchSlots), static_cast<size_t>(rowCount));
  if (!run.splitRows || !separate || parts < 2 || int64_t{rowCount} * n[2] < kRowSplitElements) {
    for (int row = 0; row < rowCount; ++row) body(row / n[1], row % n[1], run.contextIndex);
    return;
  }
  parallelForThreads(parts, static_cast<CPUBackend*>(backend())->threadNumber(), [&](size_t part) {
    const int first = static_cast<int>(rowCount * part / parts);
    const int last = static_cast<int>(rowCount * (part + 1) / parts);
    for (int row = first; row < last; ++row) body(row / n[1], row % n[1], static_cast<int>(part));
  });
}

void CPUCommandLoop::runBinary(const RegionCommand* command, const Operands& operands,
                               RowRun run) const {
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  const int bytes = core->bytes;
  const int count = operands.size[2];
  const int32_t* s0 = operands.views[0].stride;
  const int32_t* s1 = operands.views[1].stride;
  const int32_t* s2 = operands.views[2].stride;
  const auto* param = command->op()->main_as_BinaryOp();
  const BinaryKernel kernel = core->selectBinaryFunction(param != nullptr ? param->opType() : 0);
  const bool direct = count == 1 || (s1[2] == 1 && s2[2] == 1);
  // An operand that repeats one element (stride 0) is handed to the kernel as that element; only
  // an operand that is not already a contiguous row is gathered.
  int broadcast = -1;
  if (!direct && s2[2] == 0 && s1[2] != 0) {
    broadcast = 1;
  } else if (!direct && s1[2] == 0 && s2[2] != 0) {
    broadcast = 0;
  }
  eachRow(command, 3, operands, run, [&](int a, int b, int slot) {
    uint8_t* result = operands.result + rowOffset(s0, bytes, a, b);
    const uint8_t* xRow = operands.operands[0] + rowOffset(s1, bytes, a, b);
    const uint8_t* yRow = operands.operands[1] + rowOffset(s2, bytes, a, b);
    if (direct) {
      kernel(result, xRow, yRow, count, -1);
      return;
    }
    uint8_t* t0 = mScratch + int64_t{mScratchStride} * slot;
    uint8_t* t1 = t0 + int64_t{count} * bytes;
    if (broadcast != 0) xRow = gatherRow(t0, xRow, count, s1[2]);
    if (broadcast != 1) yRow = gatherRow(t1, yRow, count, s2[2]);
    kernel(result, xRow, yRow, count, broadcast);
  });
}

void CPUCommandLoop::runUnary(const RegionCommand* command, const Operands& operands,
                              RowRun run) const {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const int bytes = core->bytes;
  const int count = operands.size[2];
  const int32_t* s0 = operands.views[0].stride;
  const int32_t* s1 = operands.views[1].stride;
  const UnaryKernel kernel = core->selectUnaryFunction(
      command->op()->main_as_UnaryOpParam()->opType(), cpu->precisionMode());
  const bool direct = count == 1 || s1[2] == 1;
  eachRow(command, 2, operands, run, [&](int a, int b, int slot) {
    uint8_t* result = operands.result + rowOffset(s0, bytes, a, b);
    const uint8_t* xRow = operands.operands[0] + rowOffset(s1, bytes, a, b);
    if (!direct) xRow = gatherRow(mScratch + int64_t{mScratchStride} * slot, xRow, count, s1[2]);
    kernel(result, xRow, count);
  });
}

ErrorCode CPUCommandLoop::onExecute(const std::vector<Tensor*>& inputs,
                                    const std::vector<Tensor*>& outputs) {
  (void)inputs;
  (void)outputs;
  const auto* commands = mLoop->commands();
  if (commands == nullptr || mLoopCount == 0) return kNoError;
  if (commands->size() == 1 && isPlainCopy(commands->Get(0))) {
    runCopies();
    return kNoError;
  }
  if (mLoopCount == 1) {
    runIteration(0, 0, true);
  } else if (mContexts.size() > 1) {
    // The iterations are claimed one by one, each run in the context of its thread's seat.
    parallelForSeats(static_cast<size_t>(mLoopCount), mContexts.size(), [&](size_t i, size_t k) {
      runIteration(static_cast<int>(i), static_cast<int>(k));
    });
  } else {
    for (int i = 0; i < mLoopCount; ++i) runIteration(i, 0);
  }
  return kNoError;
}

}  // namespace Tavro
