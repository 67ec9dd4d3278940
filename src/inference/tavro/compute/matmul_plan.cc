#include "inference/tavro/compute/matmul_plan.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "inference/tavro/compute/parallel_for.h"

namespace Tavro {
namespace {

size_t upDiv(size_t x, size_t y) { return (x + y - 1) / y; }
size_t roundUp(size_t x, size_t y) { return upDiv(x, y) * y; }

}  // namespace

MatMulPlan::MatMulPlan(const CoreFunctions* core,
                       StrassenMatrixMultiplier::ScratchAllocator* scratch, int threads,
                       bool transposeA, bool transposeB, bool rowMajorOutput, bool multithread)
    : core_(core),
      scratch_(scratch),
      threads_(multithread ? static_cast<size_t>(std::clamp(threads, 1, 32)) : 1),
      transposeA_(transposeA),
      transposeB_(transposeB),
      rowMajorOutput_(rowMajorOutput),
      multiplier_(core, scratch, threads, multithread, 5) {}

void MatMulPlan::releaseScratch() {
  for (uint8_t* block : heldScratch_) scratch_->free(block);
  heldScratch_.clear();
}

int MatMulPlan::plan(size_t e, size_t l, size_t h, bool hasBias) {
  prepareFunctions_.clear();
  finishFunctions_.clear();
  multiplier_.reset();
  useBiasDirectly_ = false;
  planned_ = false;
  loopElements_ = 0;
  // A product with a vector is cut into the pieces that the threads claim as they finish the
  // last (parallel_for.h): piece p of the kernel's numberThread takes outputs p, p + pieces, ...,
  // each summed as on one thread, so the values do not depend on the thread count.
  if (h == 1 || e == 1) {
    const size_t outputs = h == 1 ? e : h;
    const size_t pieces = piecesOf(outputs, static_cast<int>(threads_));
    loopElements_ = outputs * std::max<size_t>(l, 1);
    const MatMulVectorParam param{static_cast<int32_t>(e), static_cast<int32_t>(l),
                                  static_cast<int32_t>(h), static_cast<int32_t>(pieces),
                                  h == 1 && transposeA_,   h != 1 && transposeB_};
    if (h == 1) {
      record(
          finishFunctions_,
          [this, param](size_t p, const float* A, const float* B, const float* bias, float* C) {
            core_->matMulColumnVector(A, B, C, bias, &param, p);
          },
          pieces);
    } else {
      record(
          finishFunctions_,
          [this, param](size_t p, const float* A, const float* B, const float* bias, float* C) {
            core_->matMulRowVector(A, B, C, bias, &param, p);
          },
          pieces);
    }
    planned_ = true;
    return 0;
  }

  int eP = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&eP, &lP, &hP);
  const size_t bBytes = upDiv(h, hP) * roundUp(l, lP) * hP * sizeof(float);
  const size_t aBytes = upDiv(l, 4) * e * 4 * sizeof(float);
  const size_t cBytes = upDiv(h, 4) * e * 4 * sizeof(float);
  // Scratch of at least one float, so that an empty reduction still has addresses.
  auto take = [&](size_t bytes) {
    uint8_t* block = scratch_->alloc(std::max<size_t>(bytes, sizeof(float)));
    if (block) heldScratch_.push_back(block);
    return block;
  };
  auto* bt = reinterpret_cast<float*>(take(bBytes));
  if (bt == nullptr) return releaseScratch(), 1;
  record(
      prepareFunctions_,
      [this, bt, h, l](size_t, const float*, const float* B, const float*, float*) {
        core_->packMatMulB(bt, B, h, l, transposeB_);
      },
      1);
  auto* at = reinterpret_cast<float*>(take(aBytes));
  auto* ct = at ? reinterpret_cast<float*>(take(cBytes)) : nullptr;
  if (ct == nullptr) return releaseScratch(), 1;
  record(
      prepareFunctions_,
      [this, at, e, l](size_t, const float* A, const float*, const float*, float*) {
        const int32_t offsets[2] = {static_cast<int32_t>(e), static_cast<int32_t>(e)};
        if (transposeA_) {
          core_->packC4(at, A, e, l, offsets);
        } else {
          core_->packC4FromChannelLast(at, A, e, l, offsets);
        }
      },
      1);

  float* biasInput = nullptr;
  uint8_t* paddedBias = nullptr;
  std::vector<float> post;
  if (hasBias) {
    if (h % 4 == 0) {
      useBiasDirectly_ = true;
    } else {
      paddedBias = scratch_->alloc(roundUp(h, 4) * sizeof(float));
      if (paddedBias == nullptr) return releaseScratch(), 1;
      biasInput = reinterpret_cast<float*>(paddedBias);
      record(
          prepareFunctions_,
          [biasInput, h](size_t, const float*, const float*, const float* bias, float*) {
            std::fill_n(biasInput, roundUp(h, 4), 0.0f);
            std::memcpy(biasInput, bias, h * sizeof(float));
          },
          1);
    }
    post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  }

  StrassenMatrixMultiplier::Operands operands;
  operands.e = e;
  operands.l = l;
  operands.h = std::min(upDiv(h, hP) * hP, 4 * upDiv(h, 4));
  operands.aLineStrideBytes = e * 4 * sizeof(float);
  operands.cLineStrideBytes = e * 4 * sizeof(float);
  operands.a = reinterpret_cast<uint8_t*>(at);
  operands.b = reinterpret_cast<uint8_t*>(bt);
  operands.c = reinterpret_cast<uint8_t*>(ct);
  // A bias used in place gets its address at run time; until then any valid address serves.
  operands.bias = hasBias ? (useBiasDirectly_ ? reinterpret_cast<uint8_t*>(ct)
                                              : reinterpret_cast<uint8_t*>(biasInput))
                          : nullptr;
  const int code = multiplier_.plan(operands, post);
  if (paddedBias) scratch_->free(paddedBias);
  if (code != 0) return releaseScratch(), code;

  record(
      finishFunctions_,
      [this, ct, e, h](size_t, const float*, const float*, const float*, float* C) {
        const int32_t offsets[2] = {static_cast<int32_t>(e), static_cast<int32_t>(e)};
        if (rowMajorOutput_) {
          core_->unpackC4ToChannelLast(C, ct, e, h, offsets);
        } else {
          core_->unpackC4(C, ct, e, h, offsets);
        }
      },
      1);
  // Released to the planner as the engine's scratch is: still addressable when the plan runs.
  releaseScratch();
  planned_ = true;
  return 0;
}

void MatMulPlan::run(const float* A, const float* B, const float* bias, float* C) {
  if (!planned_) return;
  // Held to the plan's threads, a pool thread joining for every kElementsPerParallelHelper values
  // of a product with a vector (the other units have one index each).
  const size_t helpers = std::min(threads_ - 1, loopElements_ / kElementsPerParallelHelper);
  for (auto& [unit, count] : prepareFunctions_) {
    parallelForWithHelpers(count, helpers, [&, &unit = unit](size_t t) { unit(t, A, B, bias, C); });
  }
  multiplier_.execute(nullptr, nullptr,
                      useBiasDirectly_ ? reinterpret_cast<const uint8_t*>(bias) : nullptr, nullptr);
  for (auto& [unit, count] : finishFunctions_) {
    parallelForWithHelpers(count, helpers, [&, &unit = unit](size_t t) { unit(t, A, B, bias, C); });
  }
}

}  // namespace Tavro
