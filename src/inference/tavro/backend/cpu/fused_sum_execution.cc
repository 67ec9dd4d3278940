/*
 * Wraps another execution so that a residual sum, an activation or both are applied in place to
 * its finished output. Resize validates the layouts and records how many four-float blocks the
 * output and the addend hold; execute runs the inner step first and then splits those blocks over
 * threads. The sum can be replaced or switched off, which makes the wrapper a plain pass-through.
 * The recorded counts belong to the last resize, so a changed sum needs a new resize before the
 * next run.
 */
#include "inference/tavro/backend/cpu/fused_sum_execution.h"

#include <algorithm>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/fused_sum.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

// The base class is initialised before the members, so inner is still usable for backend() when it
// is moved afterwards. It must not be null.
FusedSumExecution::FusedSumExecution(std::shared_ptr<Execution> inner, const FusedSum& sum)
    : Execution(inner->backend()), mInner(std::move(inner)), mSum(sum) {}

// A null sum turns the extra pass off; a later non-null one turns it on again.
bool FusedSumExecution::onFuseSum(const FusedSum* sum) {
  mWithSum = sum != nullptr;
  if (sum != nullptr) mSum = *sum;
  return true;
}

ErrorCode FusedSumExecution::onResize(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs) {
  if (!mWithSum) return mInner->onResize(inputs, outputs);
  const auto* cpu = static_cast<const CPUBackend*>(backend());
  const auto packedFloat = [](const Tensor* t) {
    return TensorUtils::getDescription(t)->format == DataFormat_NC4HW4 &&
           t->getType() == ElementType::of<float>();
  };
  if (!mSum.withAddend) {
    // An activation alone, over the step's whole output.
    if (inputs.empty() || outputs.size() != 1) return kInvalidValue;
    if (!packedFloat(outputs[0]) || cpu->coreFunctions()->bytes != 4) return kSizeMismatch;
    mBlocks = static_cast<size_t>(cpu->paddedElementCount(outputs[0])) / 4;
    // With zero addend blocks, every piece in onExecute takes the branch without an addend.
    mAddendBlocks = 0;
    return mInner->onResize(inputs, outputs);
  }
  // A step that runs its producer within it carries the producer's input after the addend.
  if (inputs.size() < 2 || outputs.size() != 1) return kInvalidValue;
  const Tensor* addend = inputs[1];
  const Tensor* output = outputs[0];
  // An addend of fewer channels holds the first whole blocks of a single image.
  const bool fewer =
      addend->dimensions() > 1 && output->dimensions() > 1 && addend->length(1) < output->length(1);
  // Compares elements per channel: 1x32x10x10 and 1x64x10x10 both give 100. The max avoids
  // dividing by a zero channel count.
  const bool sameImage = addend->dimensions() == output->dimensions() &&
                         TensorUtils::elementCount(addend) / std::max(1, addend->length(1)) ==
                             TensorUtils::elementCount(output) / std::max(1, output->length(1));
  // A shorter addend must end on a block boundary and have batch 1, so that its data lines up with
  // the start of the output.
  if (!packedFloat(addend) || !packedFloat(output) || cpu->coreFunctions()->bytes != 4 ||
      !sameImage ||
      (fewer ? addend->length(1) % 4 != 0 || addend->length(0) != 1
             : cpu->paddedElementCount(addend) != cpu->paddedElementCount(output))) {
    return kSizeMismatch;
  }
  // For 64 output channels of 10x10 and a 32-channel addend, this gives 1600 blocks, of which the
  // addend holds the first 800.
  mBlocks = static_cast<size_t>(cpu->paddedElementCount(output)) / 4;
  mAddendBlocks = static_cast<size_t>(cpu->paddedElementCount(addend)) / 4;
  mInnerInputs.assign(1, inputs[0]);
  return mInner->onResize(mInnerInputs, outputs);
}

ErrorCode FusedSumExecution::onExecute(const std::vector<Tensor*>& inputs,
                                       const std::vector<Tensor*>& outputs) {
  if (!mWithSum) return mInner->onExecute(inputs, outputs);
  // The inner step's input list is the one made at resize, so that a run allocates nothing.
  if (mSum.withAddend) {
    // Fails if no resize with an addend has prepared the list.
    if (mInnerInputs.size() != 1) return kInvalidValue;
    mInnerInputs[0] = inputs[0];
  }
  if (const ErrorCode code = mInner->onExecute(mSum.withAddend ? mInnerInputs : inputs, outputs);
      code != kNoError) {
    return code;
  }
  const auto* cpu = static_cast<const CPUBackend*>(backend());
  auto* c = outputs[0]->host<float>();
  const float* addend = mSum.withAddend ? inputs[1]->host<float>() : nullptr;
  parallelForPieces(mBlocks, cpu->threadNumber(), mBlocks * 4, [&](size_t begin, size_t end) {
    // Splits a piece where the addend ends. With 800 addend blocks, piece [700, 1000) gets held =
    // 800: 100 blocks with the addend, then 200 without. A piece wholly before or after that point
    // makes just one call.
    const size_t held = std::clamp(mAddendBlocks, begin, end);
    if (held > begin) applyFusedSum(mSum, c + 4 * begin, addend + 4 * begin, held - begin, 0, 1);
    if (end > held) applyFusedSum(mSum, c + 4 * held, nullptr, end - held, 0, 1);
  });
  return kNoError;
}

}  // namespace Tavro
