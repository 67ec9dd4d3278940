// A gated recurrent unit layer over a whole sequence, forward and optionally backward, with the
// weights given as input tensors.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/matrix_ops.h"

namespace Tavro {

// Runs the recurrence one batch element at a time, keeping the current state in a single scratch
// vector that step() updates in place. onResize checks the tensor sizes against what the cell will
// read and acquires the scratch, so it must succeed before onExecute. onExecute then loops over
// direction, batch element and time, seeds the state, calls step() and copies the state out.
// Because all steps share the same scratch tensors, the loops cannot be run in parallel as they
// stand.
class CPURNNSequenceGRU final : public Execution {
 public:
  CPURNNSequenceGRU(Backend* backend, const RNNParam* param) : Execution(backend) {
    if (param != nullptr) {
      mHiddenSize = param->numUnits();
      mBidirectional = param->bidirectional();
      mLinearBeforeReset = param->scaleBiasByReset();
      mKeepSequenceOutput = param->allSteps();
    }
  }
  // The destructor body runs before the members are destroyed, so the tensors still exist when
  // their buffers go back to the backend.
  ~CPURNNSequenceGRU() override { releaseScratch(); }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // Buffers of an earlier resize go back first: mAcquired holds raw pointers to tensors that the
    // reset calls below destroy.
    releaseScratch();
    const int directions = mBidirectional ? 2 : 1;
    const int H = mHiddenSize;
    const Tensor* sequence = inputs[0];
    // The inputs are the sequence, then five tensors per direction, then an optional initial
    // state. A missing op parameter leaves the hidden size at 0 and is refused here.
    if (H <= 0 || sequence->dimensions() < 3 ||
        inputs.size() < static_cast<size_t>(1 + 5 * directions)) {
      return kInvalidValue;
    }
    const int T = sequence->length(0), B = sequence->length(1), I = sequence->length(2);
    mInputSize = I;
    // Every weight, bias and state list must hold what the cell reads from it.
    for (int d = 0; d < directions; ++d) {
      const int base = 1 + 5 * d;
      // In order: gate weights, gate bias, candidate weights, candidate bias, and a recurrent bias
      // with H values for each gate and for the candidate. With I = 3 and H = 4 the minimum counts
      // are 56, 8, 28, 4 and 12.
      const int64_t needed[5] = {int64_t{I + H} * 2 * H, 2 * H, int64_t{I + H} * H, H, 3 * H};
      for (int k = 0; k < 5; ++k) {
        if (inputs[base + k]->elementSize() < needed[k] ||
            inputs[base + k]->getType() != ElementType::of<float>()) {
          return kInvalidValue;
        }
      }
    }
    const size_t stateIndex = static_cast<size_t>(1 + 5 * directions);
    mHasInitialState = inputs.size() > stateIndex;
    if (mHasInitialState && inputs[stateIndex]->elementSize() < int64_t{directions} * B * H) {
      return kInvalidValue;
    }
    if (int64_t{sequence->elementSize()} < int64_t{T} * B * I) return kInvalidValue;
    const int64_t stateWidth = int64_t{directions} * B * H;
    if (mKeepSequenceOutput) {
      const Tensor* all = outputs[0];
      // The last step starts T - 1 strides in and needs one full state row, so steps may be spaced
      // wider than the row. Without any steps nothing is written and the test is skipped.
      if (T > 0 && int64_t{all->stride(0)} * (T - 1) + stateWidth > all->elementSize()) {
        return kSizeMismatch;
      }
    }
    if (finalOutput(outputs) != nullptr && finalOutput(outputs)->elementSize() < stateWidth) {
      return kSizeMismatch;
    }
    mHiddenState.reset(Tensor::createWithShape({1, H}, ElementType::of<float>()));
    mStepInput.reset(Tensor::createWithShape({1, I + 2 * H}, ElementType::of<float>()));
    mGates.reset(Tensor::createWithShape({1, 2 * H}, ElementType::of<float>()));
    mCandidate.reset(Tensor::createWithShape({1, H}, ElementType::of<float>()));
    for (Tensor* t : {mHiddenState.get(), mStepInput.get(), mGates.get(), mCandidate.get()}) {
      if (!backend()->onAcquireBuffer(t, MemoryKind::Dynamic)) {
        releaseScratch();
        return kOutOfMemory;
      }
      // A tensor is recorded only once its buffer is acquired, so a failure midway releases
      // exactly those obtained so far.
      mAcquired.push_back(t);
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int directions = mBidirectional ? 2 : 1;
    const int H = mHiddenSize;
    const Tensor* sequence = inputs[0];
    const int T = sequence->length(0), B = sequence->length(1);
    const float* initial =
        mHasInitialState ? inputs[static_cast<size_t>(1 + 5 * directions)]->host<float>() : nullptr;
    Tensor* all = mKeepSequenceOutput ? outputs[0] : nullptr;
    Tensor* final = finalOutput(outputs);
    float* h = mHiddenState->host<float>();
    for (int d = 0; d < directions; ++d) {
      const Tensor* const* weights = &inputs[static_cast<size_t>(1 + 5 * d)];
      for (int b = 0; b < B; ++b) {
        // States are laid out by direction, then batch element, in the initial state and both
        // outputs alike. With B = 2 and H = 4, direction 1 and element 0 start at 8.
        const size_t column = static_cast<size_t>(d * B + b) * H;
        // The state is seeded afresh for each direction and batch element, so nothing carries over
        // from the previous sequence.
        if (initial != nullptr) {
          std::memcpy(h, initial + column, sizeof(float) * H);
        } else {
          std::fill(h, h + H, 0.0f);
        }
        for (int k = 0; k < T; ++k) {
          // Direction 1 reads the sequence from its end, while the output row follows k, the
          // processing order. With T = 3 its row 0 holds the state after reading step 2.
          const int t = d == 0 ? k : T - 1 - k;
          const float* x = sequence->host<float>() + static_cast<size_t>(t) * sequence->stride(0) +
                           static_cast<size_t>(b) * mInputSize;
          step(x, weights);
          if (all != nullptr) {
            std::memcpy(all->host<float>() + static_cast<size_t>(k) * all->stride(0) + column, h,
                        sizeof(float) * H);
          }
        }
        // With no time steps this stores the seed itself, either the initial state or zeros.
        if (final != nullptr) std::memcpy(final->host<float>() + column, h, sizeof(float) * H);
      }
    }
    return kNoError;
  }

 private:
  // The tensor that receives the final states, or null when they are not written.
  Tensor* finalOutput(const std::vector<Tensor*>& outputs) const {
    // Final states go to the second output when all steps are kept, and to the first when they are
    // not. Keeping all steps with a single output is the one case that yields null.
    if (outputs.size() >= 2 && mKeepSequenceOutput) return outputs[1];
    if (outputs.size() >= 2 || !mKeepSequenceOutput) return outputs[0];
    return nullptr;
  }

  // Advances mHiddenState by one time step. w points at the five tensors of the current direction,
  // in the order onResize checks them.
  void step(const float* x, const Tensor* const* w) {
    const int I = mInputSize, H = mHiddenSize;
    float* in = mStepInput->host<float>();
    float* h = mHiddenState->host<float>();
    float* gates = mGates->host<float>();
    const float* rb = w[4]->host<float>();
    // [x, h] times the gate weights, plus both biases.
    std::memcpy(in, x, sizeof(float) * I);
    std::memcpy(in + I, h, sizeof(float) * H);
    auto input = MatrixOps::createView(I + H, 1, in);
    auto gateWeights = MatrixOps::createView(2 * H, I + H, const_cast<float*>(w[0]->host<float>()));
    MatrixOps::multiply(mGates.get(), input.get(), gateWeights.get());
    const float* bg = w[1]->host<float>();
    for (int j = 0; j < 2 * H; ++j) gates[j] = gates[j] + bg[j];
    for (int j = 0; j < 2 * H; ++j) gates[j] = gates[j] + rb[j];
    for (int j = 0; j < 2 * H; ++j) {
      // For a strongly negative sum the exponential overflows to infinity and the gate becomes 0,
      // so the result stays within 0 and 1. A sum of 0 gives 0.5.
      const double e = std::exp(-gates[j]);
      gates[j] = static_cast<float>(1.0 / (1.0 + e));
    }
    // The first H gate values weigh old state against candidate; the second H scale the old state
    // that the candidate sees.
    const float* u = gates;
    float* r = gates + H;
    // Only the state part of the input is replaced. The view `input` covers the same memory, so
    // the second multiply sees x followed by the scaled state.
    for (int j = 0; j < H; ++j) in[I + j] = r[j] * h[j];
    float* work = in + I + H;
    const float* bc = w[3]->host<float>();
    for (int j = 0; j < H; ++j) {
      // The flag decides whether the recurrent bias is also scaled by r. This has to be computed
      // before r is overwritten below.
      work[j] = mLinearBeforeReset ? r[j] * rb[2 * H + j] + bc[j] : rb[2 * H + j] + bc[j];
    }
    auto candidateWeights =
        MatrixOps::createView(H, I + H, const_cast<float*>(w[2]->host<float>()));
    MatrixOps::multiply(mCandidate.get(), input.get(), candidateWeights.get());
    const float* c = mCandidate->host<float>();
    // The reset values are no longer needed, so their half of the gate buffer takes the candidate
    // before tanh. u occupies the other half and stays intact.
    for (int j = 0; j < H; ++j) r[j] = c[j] + work[j];
    // A gate near 1 keeps the old state. With u = 0.25, old state 0.8 and a tanh of 0.5 the new
    // value is 0.2 + 0.375 = 0.575.
    for (int j = 0; j < H; ++j) h[j] = u[j] * h[j] + std::tanh(r[j]) * (1.0f - u[j]);
  }

  void releaseScratch() {
    for (Tensor* t : mAcquired) backend()->onReleaseBuffer(t, MemoryKind::Dynamic);
    mAcquired.clear();
  }

  int mHiddenSize = 0;
  bool mBidirectional = false;
  bool mLinearBeforeReset = false;
  bool mKeepSequenceOutput = false;
  bool mHasInitialState = false;
  int mInputSize = 0;
  std::unique_ptr<Tensor> mHiddenState;
  std::unique_ptr<Tensor> mStepInput;
  std::unique_ptr<Tensor> mGates;
  std::unique_ptr<Tensor> mCandidate;
  // Non-owning; the unique_ptr members above own the tensors.
  std::vector<Tensor*> mAcquired;
};

class CPURNNSequenceGRUCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<CPURNNSequenceGRU>(backend,
                                               op != nullptr ? op->main_as_RNNParam() : nullptr);
  }
};

void registerGRUCreator() {
  // Static storage keeps the registered address valid after this function returns.
  static const CPURNNSequenceGRUCreator creator;
  CPUBackend::addCreator(OpType_RNNSequenceGRU, &creator);
}

}  // namespace Tavro
