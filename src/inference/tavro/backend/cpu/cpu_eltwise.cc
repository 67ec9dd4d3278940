// Eltwise folds two or more equal inputs left to right with one binary float kernel; Select
// picks per element from input 1 or input 2 by a 32-bit condition.

#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/parallel_for.h"

namespace Tavro {

// Two executions share this unit, each built by its own creator, which registerEltwiseCreators
// hands to the CPU backend. The fold's creator unpacks kind and coefficients from the op; on each
// execution the fold then checks sizes, looks up a kernel and runs it in ranges over the padded
// extent of input 0. The select does its checks in onResize and relies on them in onExecute, so it
// has to be resized before it runs. The values below are matched against the kind stored in the
// op.
enum EltwiseType : int8_t {
  eltwiseProduct = 0,
  eltwiseSum = 1,
  eltwiseMaximum = 2,
  eltwiseSubtract = 3,
};

class CPUEltwise final : public Execution {
 public:
  CPUEltwise(Backend* backend, int type, std::vector<float> coefficients)
      : Execution(backend), mType(type), mCoefficients(std::move(coefficients)) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    // The extent comes from input 0 alone. Larger inputs or a larger output pass the checks, and
    // only their first n elements take part.
    const int n = cpu->paddedElementCount(inputs[0]);
    const int bytes = core->bytes;
    // Every input is read over input 0's extent and the output written over it.
    if (inputs.size() < 2 || cpu->paddedElementCount(outputs[0]) < n) return kSizeMismatch;
    for (const Tensor* input : inputs) {
      if (cpu->paddedElementCount(input) < n) return kSizeMismatch;
    }
    uint8_t* out = outputs[0]->buffer.host;
    // Two or more coefficients are accepted only when the first two are 1 and 0, which reduces the
    // result to input 0 whatever the kind. A shorter list goes on to the kernel path.
    if (mCoefficients.size() >= 2) {
      if (mCoefficients[0] == 1.0f && mCoefficients[1] == 0.0f) {
        // memmove permits the output to share memory with input 0, and the n > 0 test keeps a
        // negative count from turning into a huge size_t.
        if (n > 0) std::memmove(out, inputs[0]->buffer.host, static_cast<size_t>(n) * bytes);
        return kNoError;
      }
      return kNotSupported;
    }
    int32_t code = 0;
    switch (mType) {
      case eltwiseProduct:
        code = BinaryOperation_multiply;
        break;
      case eltwiseSum:
        code = BinaryOperation_add;
        break;
      case eltwiseMaximum:
        code = BinaryOperation_maximum;
        break;
      case eltwiseSubtract:
        code = BinaryOperation_subtract;
        break;
      default:
        NEXO_LOGF(LS_ERROR, "Tavro", "Don't support %d type for eltwise", mType);
        return kSizeMismatch;
    }
    const BinaryKernel kernel =
        core->selectBinaryFunction != nullptr ? core->selectBinaryFunction(code) : nullptr;
    // A core with no selector and a selector with no kernel for the code both end here, before any
    // output is written.
    if (kernel == nullptr) return kNotSupported;
    // Each run carries the complete fold over its own range, so no run waits for another's result.
    // Offsets are in bytes because the element width depends on the core: start 64 at 2 bytes per
    // element gives offset 128.
    forEachRun(*cpu, n, [&](int start, int count) {
      const size_t off = static_cast<size_t>(start) * bytes;
      kernel(out + off, inputs[0]->buffer.host + off, inputs[1]->buffer.host + off, count, -1);
      // From the third input on, the output is both left operand and destination. The order
      // matters for subtraction: 10, 3 and 2 give 7 and then 5.
      for (size_t i = 2; i < inputs.size(); ++i) {
        kernel(out + off, out + off, inputs[i]->buffer.host + off, count, -1);
      }
    });
    return kNoError;
  }

 private:
  int mType;
  std::vector<float> mCoefficients;
};

class CPUSelect final : public Execution {
 public:
  explicit CPUSelect(Backend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3) return kInvalidValue;
    for (const Tensor* t : {inputs[0], inputs[1], inputs[2], outputs[0]}) {
      // Only the width is compared, because onExecute moves the values as raw 32-bit words without
      // interpreting them.
      if (t->getType().bits != 32) return kNotSupported;
    }
    const int n = outputs[0]->elementSize();
    // The condition covers every output element; each value input is one value or all of them.
    if (inputs[0]->elementSize() < n) return kSizeMismatch;
    for (const Tensor* t : {inputs[1], inputs[2]}) {
      if (t->elementSize() != 1 && t->elementSize() < n) return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int n = outputs[0]->elementSize();
    const int countTrue = inputs[1]->elementSize();
    const int countFalse = inputs[2]->elementSize();
    const auto* condition = inputs[0]->host<int32_t>();
    const auto* x = inputs[1]->host<uint32_t>();
    const auto* y = inputs[2]->host<uint32_t>();
    auto* out = outputs[0]->host<uint32_t>();
    for (int i = 0; i < n; ++i) {
      // A value input of one element is broadcast by pinning its index to 0. Condition {1, 0, 1}
      // with x {5} and y {7, 8, 9} gives {5, 8, 5}.
      out[i] = condition[i] != 0 ? x[countTrue == 1 ? 0 : i] : y[countFalse == 1 ? 0 : i];
    }
    return kNoError;
  }
};

class CPUEltwiseCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const auto* param = op != nullptr ? op->main_as_EltwiseParam() : nullptr;
    std::vector<float> coefficients;
    if (param != nullptr && param->coefficients() != nullptr) {
      coefficients.assign(param->coefficients()->begin(), param->coefficients()->end());
    }
    // An op without parameters becomes a product with no coefficients, since kind 0 is
    // eltwiseProduct.
    return std::make_unique<CPUEltwise>(backend, param != nullptr ? param->opKind() : 0,
                                        std::move(coefficients));
  }
};

class CPUSelectCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    (void)op;
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    return std::make_unique<CPUSelect>(backend);
  }
};

void registerEltwiseCreators() {
  // The backend is given addresses, so the creators are static and outlive this call.
  static const CPUEltwiseCreator eltwise;
  static const CPUSelectCreator select;
  CPUBackend::addCreator(OpType_Eltwise, &eltwise);
  CPUBackend::addCreator(OpType_Select, &select);
}

}  // namespace Tavro
