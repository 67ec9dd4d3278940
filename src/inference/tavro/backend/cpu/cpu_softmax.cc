// Softmax along one axis: exp(x - max) / sum exp(x - max). A packed input is unpacked into the
// output, normalised into a planar scratch tensor and packed back.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

class CPUSoftmax final : public Execution {
 public:
  CPUSoftmax(Backend* backend, int axis)
      : Execution(backend),
        mAxis(axis),
        mPackedCopy(2, Tensor::kChannelFirst),
        mMaxValue(4),
        mSumValue(4) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    if (!geometry(input)) return kInvalidValue;
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    if (cpu->paddedElementCount(outputs[0]) < cpu->paddedElementCount(input)) return kSizeMismatch;
    // A packed tensor of fewer than two dimensions is laid out as a plain one (no spare lanes).
    mNeedUnpack =
        TensorUtils::getDescription(input)->format == DataFormat_NC4HW4 && input->dimensions() >= 2;
    if (mNeedUnpack) {
      int rest = 1;
      for (int i = 1; i < input->dimensions(); ++i) rest *= input->length(i);
      mPackedCopy.buffer.dimensionCount = 2;
      mPackedCopy.setLength(0, input->length(0));
      mPackedCopy.setLength(1, rest);
      mPackedCopy.setStride(1, 1);
      mPackedCopy.setStride(0, rest);
      TensorUtils::getDescription(&mPackedCopy)->format = DataFormat_NHWC;
      mPackedCopy.buffer.type = input->getType();
      if (!backend()->onAcquireBuffer(&mPackedCopy, MemoryKind::Dynamic)) return kOutOfMemory;
    }
    if (mInside != 1) {
      // A row of maxima and one of sums a thread, refused where their length wraps an int.
      const int64_t values = int64_t{mInside} * cpu->threadNumber();
      if (values > std::numeric_limits<int>::max()) {
        if (mNeedUnpack) backend()->onReleaseBuffer(&mPackedCopy, MemoryKind::Dynamic);
        return kOutOfMemory;
      }
      for (Tensor* t : {&mMaxValue, &mSumValue}) {
        t->buffer.dimensionCount = 1;
        t->setLength(0, static_cast<int>(values));
        t->setStride(0, 1);
        t->buffer.type = ElementType::of<float>();
        if (!backend()->onAcquireBuffer(t, MemoryKind::Dynamic)) return kOutOfMemory;
      }
      backend()->onReleaseBuffer(&mMaxValue, MemoryKind::Dynamic);
      backend()->onReleaseBuffer(&mSumValue, MemoryKind::Dynamic);
    }
    if (mNeedUnpack) backend()->onReleaseBuffer(&mPackedCopy, MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    if (!geometry(input)) return kInvalidValue;
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    float* out = outputs[0]->host<float>();
    if (!mNeedUnpack) {
      run(input->host<float>(), out);
      return kNoError;
    }
    const int batch = input->length(0);
    int plane = 1;
    for (int i = 2; i < input->dimensions(); ++i) plane *= input->length(i);
    int channel = input->dimensions() > 1 ? input->length(1) : 1;
    if (input->getDimensionType() == 0 && input->dimensions() > 3) channel = input->length(3);
    auto* outBytes = outputs[0]->buffer.host;
    ErrorCode code = CPUTensorConverter::convertLayout(input->buffer.host, outBytes,
                                                       DataFormat_NC4HW4, DataFormat_NCHW, batch,
                                                       plane, channel, core->bytes, core, 0, 1);
    if (code != kNoError) return code;
    run(out, mPackedCopy.host<float>());
    return CPUTensorConverter::convertLayout(mPackedCopy.buffer.host, outBytes, DataFormat_NCHW,
                                             DataFormat_NC4HW4, batch, plane, channel, core->bytes,
                                             core, 0, 1);
  }

 private:
  bool geometry(const Tensor* input) {
    const int dims = input->dimensions();
    int a = mAxis < 0 ? mAxis + dims : mAxis;
    if (dims == 0) {
      mOutside = mChannel = mInside = 1;
      return true;
    }
    if (a < 0 || a >= dims) return false;
    mOutside = 1;
    mInside = 1;
    for (int i = 0; i < a; ++i) mOutside *= input->length(i);
    for (int i = a + 1; i < dims; ++i) mInside *= input->length(i);
    mChannel = input->length(a);
    return true;
  }

  void run(const float* src, float* dst) const {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const int threads = cpu->threadNumber();
    const int outside = mOutside, channel = mChannel, inside = mInside;
    if (channel <= 0 || outside <= 0 || inside <= 0) return;
    const size_t rowSize = static_cast<size_t>(channel) * inside;
    // Rows, or runs of them, that the threads claim as they finish the last: each row's values
    // are computed alone, in the same order whoever takes it; the scratch rows are the seats'.
    if (inside == 1) {
      parallelForPieces(static_cast<size_t>(outside), threads,
                        static_cast<size_t>(outside) * rowSize, [&](size_t first, size_t end) {
                          for (int o = static_cast<int>(first); o < static_cast<int>(end); ++o) {
                            if (channel == 1) {
                              dst[o] = 1.0f;
                              continue;
                            }
                            softmaxRow(dst + o * rowSize, src + o * rowSize,
                                       static_cast<size_t>(channel));
                          }
                        });
      return;
    }
    float* maxRows = mMaxValue.host<float>();
    float* sumRows = mSumValue.host<float>();
    parallelForSeats(static_cast<size_t>(outside), static_cast<size_t>(threads),
                     [&](size_t row, size_t seat) {
                       float* maxRow = maxRows + seat * inside;
                       const int o = static_cast<int>(row);
                       const float* s = src + o * rowSize;
                       float* d = dst + o * rowSize;
                       std::copy(s, s + inside, maxRow);
                       for (int k = 1; k < channel; ++k) {
                         for (int i = 0; i < inside; ++i) {
                           if (s[k * inside + i] > maxRow[i]) maxRow[i] = s[k * inside + i];
                         }
                       }
                       for (int k = 0; k < channel; ++k) {
                         for (int i = 0; i < inside; ++i)
                           d[k * inside + i] = maxRow[i] - s[k * inside + i];
                       }
                     });
    const int total = outside * static_cast<int>(rowSize);
    const float offset[2] = {-1.0f, 0.0f};
    forEachRun(*cpu, total, [&](int start, int count) {
      expWithOffset(dst + start, dst + start, offset, static_cast<size_t>(count));
    });
    parallelForSeats(static_cast<size_t>(outside), static_cast<size_t>(threads),
                     [&](size_t row, size_t seat) {
                       float* sumRow = sumRows + seat * inside;
                       const int o = static_cast<int>(row);
                       float* d = dst + o * rowSize;
                       std::fill(sumRow, sumRow + inside, 0.0f);
                       for (int k = 0; k < channel; ++k) {
                         for (int i = 0; i < inside; ++i) sumRow[i] += d[k * inside + i];
                       }
                       for (int k = 0; k < channel; ++k) {
                         for (int i = 0; i < inside; ++i)
                           d[k * inside + i] = d[k * inside + i] / sumRow[i];
                       }
                     });
  }

  int mAxis;
  Tensor mPackedCopy;
  Tensor mMaxValue;
  Tensor mSumValue;
  bool mNeedUnpack = false;
  int mOutside = 1, mChannel = 1, mInside = 1;
};

class CPUSoftmaxCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const auto* param = op != nullptr ? op->main_as_Axis() : nullptr;
    return std::make_unique<CPUSoftmax>(backend, param != nullptr ? param->axis() : 0);
  }
};

void registerSoftmaxCreator() {
  static const CPUSoftmaxCreator creator;
  CPUBackend::addCreator(OpType_Softmax, &creator);
}

}  // namespace Tavro
