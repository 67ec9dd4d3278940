#pragma once

// The While command: a fixed number of iterations, each running a short list of region commands
// (a copy, a unary or binary element-wise operation, or a matrix product) on views of the loop's
// tensors whose offsets move with the iteration number or with an index tensor's values. Every
// view an iteration reads or writes is checked against its tensor: a copy from outside its source
// writes zeros, and any other command whose operands leave their tensors writes zeros into its
// result (or nothing, when the result itself would leave its tensor).

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_matmul.h"
#include "inference/tavro/core/region.h"

namespace Tavro {

class CPUCommandLoop final : public Execution {
 public:
  CPUCommandLoop(Backend* backend, const LoopParam* loop);

  // 0; 1 when scratch runs out; 5 for a malformed body (short vectors, slots out of range, index
  // tensors shorter than the iteration count); a matrix product's failed plan gives its code.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  struct Context {
    std::vector<std::shared_ptr<MatMulExecution>> matmuls;
    std::vector<uint8_t*> pointers;
  };

  // One command of one iteration: its extent, its operands' views (result first) and where each
  // begins, and whether the result and the operands stay inside their tensors.
  struct Operands {
    int32_t size[3] = {0, 0, 0};
    RegionView views[4];
    uint8_t* result = nullptr;
    const uint8_t* operands[3] = {nullptr, nullptr, nullptr};
    bool resultInside = true;
    bool operandsInside = true;
  };
  // How one iteration runs its element-wise commands' rows.
  struct RowRun {
    int contextIndex = 0;
    bool splitRows = false;
  };

  ErrorCode checkBody() const;
  int iterationValue(int slot, int iteration) const;
  // With `splitRows` (a loop of one iteration) each element-wise command spreads its rows over
  // the backend's threads, each with a scratch slot of its own; every element is still computed
  // by the same kernel call on the same operands.
  void runIteration(int iteration, int contextIndex, bool splitRows = false);
  // Places a command's operands for `iteration`, noting every slot's pointer in `context`.
  Operands placeOperands(const RegionCommand* command, int needed, int iteration,
                         Context& context) const;
  // Calls body(a, b, scratch slot) for every row (a, b) of an element-wise command.
  template <typename Body>
  void eachRow(const RegionCommand* command, int needed, const Operands& operands, RowRun run,
               Body&& body) const;
  void runBinary(const RegionCommand* command, const Operands& operands, RowRun run) const;
  void runUnary(const RegionCommand* command, const Operands& operands, RowRun run) const;
  void runCopies();

  const LoopParam* mLoop;
  std::vector<Tensor*> mTensors;
  std::vector<Context> mContexts;
  uint8_t* mScratch = nullptr;
  int mScratchStride = 0;
  // Scratch slots: one per context, or one per thread when a single iteration splits its rows.
  int mScratchSlots = 1;
  int mLoopCount = 0;
};

}  // namespace Tavro
