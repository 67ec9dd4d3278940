// ArgMax and ArgMin along an axis (with top-K positions and values on packed input), and Where,
// the coordinates of every positive element.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr int kUnsupportedAxis = 10000;

// The K best candidates of one row, best first: the largest values for ArgMax, the smallest for
// ArgMin, among the values that pass the threshold. Equal values keep the earlier position first.
void selectTopK(const float* row, int length, int stride, float threshold, int topK, bool largest,
                std::vector<std::pair<int, float>>& chosen) {
  // Only values that reach the threshold become candidates, so fewer than topK pairs may come back
  // and the callers must handle a short list. A NaN fails the comparison and is dropped, which
  // also keeps the sort's ordering consistent.
  chosen.clear();
  if (topK <= 0) return;
  for (int k = 0; k < length; ++k) {
    const float v = row[static_cast<size_t>(k) * stride];
    if (v >= threshold) chosen.emplace_back(k, v);
  }
  const auto better = [largest](const std::pair<int, float>& a, const std::pair<int, float>& b) {
    return largest ? a.second > b.second : a.second < b.second;
  };
  const size_t keep = std::min(chosen.size(), static_cast<size_t>(topK));
  // The sort is stable and the candidates were gathered by rising position, so ties stay in that
  // order: the row 3, 7, 7, 1 with topK 2 and largest set yields (1, 7) and (2, 7).
  std::stable_sort(chosen.begin(), chosen.end(), better);
  chosen.resize(keep);
}

}  // namespace

// Reduces one axis to the positions of its extremes. onResize folds the shape into mOutside x
// mAxisLength x mInside and checks that the output can hold the result; onExecute trusts these
// numbers. Planar input gives one int32 position per row, while packed input goes through a planar
// copy and gives topK positions as floats, with their values if asked.
class CPUArgMax final : public Execution {
 public:
  CPUArgMax(Backend* backend, const ArgMax* param, bool isMax)
      : Execution(backend), mInputPlanar(4), mOutputPlanar(4), mIsMax(isMax ? 1 : 0) {
    // Without parameters the member defaults stay: axis 0, topK 0 and no values.
    if (param != nullptr) {
      mOutMaxVal = param->setting0();
      mTopK = param->setting1();
      mAxis = param->axis();
      mSoftmaxThreshold = param->setting3();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    mPlanar = TensorUtils::getDescription(input)->format != DataFormat_NC4HW4;
    mOutside = mAxisLength = mInside = 1;
    int axis = mAxis;
    if (axis < 0) axis += input->dimensions();
    // The range check below would refuse this axis too; testing it first gives packed input
    // kNotSupported rather than kInvalidValue.
    if (!mPlanar && axis == kUnsupportedAxis) {
      NEXO_LOGF(LS_ERROR, "Tavro", "error in argmax, not implemented error.");
      return kNotSupported;
    }
    if (axis < 0 || axis >= input->dimensions()) return kInvalidValue;
    mNormalizedAxis = axis;
    if (mPlanar || axis != 0) {
      // For a 2 x 3 x 4 x 5 input and axis 1 this gives mOutside 2, mAxisLength 3 and mInside 20,
      // so neighbours along the axis lie 20 elements apart.
      mOutside = extentProduct(input, 0, axis);
      mAxisLength = input->length(axis);
      mInside = extentProduct(input, axis + 1);
    } else if (input->width() >= 2) {
      // Axis 0 of packed input searches the width if it is 2 or more, else the height if that is,
      // else the channels. In these three cases mInside is the output's extent, the step from one
      // result row to the next, and not a product of input extents.
      mOutside = input->height() * input->channel();
      mAxisLength = input->width();
      mInside = output->width();
    } else if (input->height() < 2) {
      mOutside = 1;
      mAxisLength = input->channel();
      mInside = output->channel();
    } else {
      mOutside = input->channel();
      mAxisLength = input->height();
      mInside = output->height();
    }
    if (mPlanar) {
      if (output->elementSize() < int64_t{mOutside} * mInside) return kSizeMismatch;
      return kNoError;
    }
    if (mTopK < 0 || mOutMaxVal < 0) return kInvalidValue;
    // Every row writes topK positions, and as many values with outMaxVal.
    const int64_t written =
        axis != 0 ? int64_t{mOutside} * mInside * (mOutMaxVal + 1) * mTopK
                  : int64_t{mOutside - 1} * mInside + (mOutMaxVal != 0 ? 2 : 1) * int64_t{mTopK};
    // With axis 0, 3 rows, mInside 5, topK 2 and values wanted, this is 2 * 5 + 2 * 2 = 14
    // elements: the last row needs room only for what it writes. The positions are stored as
    // floats, hence the check of the type.
    if (TensorUtils::elementCount(output) < written || output->getType().code != TypeFloat) {
      return kSizeMismatch;
    }
    // Rows start mInside elements apart, so a row that writes more than that would run into the
    // next one.
    if (axis == 0 && mOutside > 0 &&
        int64_t{mInside} < (mOutMaxVal != 0 ? 2 : 1) * int64_t{mTopK}) {
      return kSizeMismatch;
    }
    for (auto [source, target] :
         {std::pair{input, &mInputPlanar}, std::pair{output, &mOutputPlanar}}) {
      target->buffer.dimensionCount = source->dimensions();
      for (int i = 0; i < source->dimensions(); ++i) target->setLength(i, source->length(i));
      TensorUtils::getDescription(target)->format = DataFormat_NCHW;
      target->buffer.type = ElementType::of<float>();
      TensorUtils::setLinearLayout(target);
      if (!backend()->onAcquireBuffer(target, MemoryKind::Dynamic)) return kOutOfMemory;
    }
    // Both copies are acquired before either is released, so they cannot share memory with each
    // other. The release only lets later operators of the plan reuse the memory; onExecute still
    // reads the host pointers set here.
    backend()->onReleaseBuffer(&mInputPlanar, MemoryKind::Dynamic);
    backend()->onReleaseBuffer(&mOutputPlanar, MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    if (mPlanar) {
      const float* in = input->host<float>();
      auto* out = output->host<int32_t>();
      for (int o = 0; o < mOutside; ++o) {
        for (int i = 0; i < mInside; ++i) {
          // The comparison is strict, so the first of several equal extremes wins, and a row in
          // which nothing beats the start value reports position 0. This path uses neither topK
          // nor the threshold.
          float best = mIsMax ? -kFloatMax : kFloatMax;
          int index = 0;
          for (int k = 0; k < mAxisLength; ++k) {
            const float v = in[(static_cast<size_t>(o) * mAxisLength + k) * mInside + i];
            if (mIsMax ? v > best : v < best) {
              best = v;
              index = k;
            }
          }
          out[static_cast<size_t>(o) * mInside + i] = index;
        }
      }
      return kNoError;
    }
    ErrorCode code = backend()->onCopyBuffer(input, &mInputPlanar);
    if (code != kNoError) return code;
    const float* planar = mInputPlanar.host<float>();
    // With the threshold on, a value must reach the even share of its row, such as 0.25 for an
    // axis of 4. Otherwise the lowest finite float lets every finite value pass.
    const float threshold = mSoftmaxThreshold != 0 ? 1.0f / mAxisLength : -kFloatMax;
    const int values = mOutMaxVal + 1;
    std::vector<std::pair<int, float>> chosen;
    if (mNormalizedAxis != 0) {
      // Written in planar order: into the output itself, or through the planar copy when the
      // output is packed.
      const bool packedOut = TensorUtils::getDescription(output)->format == DataFormat_NC4HW4;
      float* out = packedOut ? mOutputPlanar.host<float>() : output->host<float>();
      for (int o = 0; o < mOutside; ++o) {
        // Each inner position j owns a run of topK positions, followed by a run of topK values
        // when they are wanted. With topK 2 and values 2, j = 1 puts its positions at base + 4 and
        // 5 and its values at base + 6 and 7.
        const size_t base = static_cast<size_t>(o) * mInside * values * mTopK;
        for (int j = 0; j < mInside; ++j) {
          selectTopK(planar + static_cast<size_t>(o) * mInside * mAxisLength + j, mAxisLength,
                     mInside, threshold, mTopK, mIsMax != 0, chosen);
          for (int m = 0; m < mTopK; ++m) {
            // Places beyond the candidates found are filled with 0, so that no old memory content
            // reaches the output.
            const bool has = m < static_cast<int>(chosen.size());
            out[base + static_cast<size_t>(mTopK) * (j * values) + m] =
                has ? static_cast<float>(chosen[m].first) : 0.0f;
            if (mOutMaxVal != 0) {
              out[base + static_cast<size_t>(mTopK) * (j * values + 1) + m] =
                  has ? chosen[m].second : 0.0f;
            }
          }
        }
      }
      return packedOut ? backend()->onCopyBuffer(&mOutputPlanar, output) : kNoError;
    }
    float* out = mOutputPlanar.host<float>();
    for (int o = 0; o < mOutside; ++o) {
      // The searched dimension is the innermost one longer than 1, so a row is contiguous and its
      // stride is 1.
      selectTopK(planar + static_cast<size_t>(o) * mAxisLength, mAxisLength, 1, threshold, mTopK,
                 mIsMax != 0, chosen);
      const size_t base = static_cast<size_t>(o) * mInside;
      for (int m = 0; m < mTopK; ++m) {
        const bool has = m < static_cast<int>(chosen.size());
        out[base + m] = has ? static_cast<float>(chosen[m].first) : 0.0f;
        if (mOutMaxVal != 0) out[base + mTopK + m] = has ? chosen[m].second : 0.0f;
      }
    }
    return backend()->onCopyBuffer(&mOutputPlanar, output);
  }

 private:
  Tensor mInputPlanar;
  Tensor mOutputPlanar;
  int mTopK = 0, mOutMaxVal = 0, mSoftmaxThreshold = 0, mAxis = 0;
  // The axis with a negative value counted from the end; onExecute picks the output layout by
  // whether it is 0.
  int mNormalizedAxis = 0;
  int mOutside = 1, mAxisLength = 1, mInside = 1;
  bool mPlanar = true;
  int mIsMax;
};

class CPUWhere final : public Execution {
 public:
  explicit CPUWhere(Backend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // Elements are read and written as int32, so only the width matters. A 32-bit float passes the
    // same test for positive values: its sign bit makes the integer negative, and 0.0 reads as 0.
    if (inputs[0]->getType().bits != 32 || outputs[0]->getType().bits != 32) return kNotSupported;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const int n = input->size() / 4;
    const int dims = input->dimensions();
    const auto* values = input->host<int32_t>();
    auto* out = outputs[0]->host<int32_t>();
    // Rows beyond what the output holds are not written.
    const int64_t capacity = outputs[0]->elementSize();
    int64_t row = 0;
    for (int p = 0; p < n; ++p) {
      if (values[p] <= 0) continue;
      if ((row + 1) * dims > capacity) break;
      // Peels the flat position into coordinates, outermost stride first. In a 2 x 3 input with
      // strides 3 and 1, p = 5 gives 5 / 3 = 1, leaves 2, and writes the row (1, 2). A stride of 0
      // takes the whole rest as the coordinate.
      int rest = p;
      for (int d = 0; d < dims; ++d) {
        const int s = input->stride(d);
        const int c = s != 0 ? rest / s : rest;
        out[row * dims + d] = c;
        rest -= s * c;
      }
      ++row;
    }
    return kNoError;
  }
};

class CPUArgMaxCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty() || op == nullptr) return nullptr;
    // One creator serves both operators: any type other than ArgMin searches for the largest
    // values.
    return std::make_unique<CPUArgMax>(backend, op->main_as_ArgMax(), op->type() != OpType_ArgMin);
  }
};

class CPUWhereCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    (void)op;
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<CPUWhere>(backend);
  }
};

void registerArgMaxCreators() {
  // The registry keeps bare pointers, so the creators are static and outlive every lookup.
  static const CPUArgMaxCreator argMax;
  static const CPUWhereCreator where;
  CPUBackend::addCreator(OpType_ArgMax, &argMax);
  CPUBackend::addCreator(OpType_ArgMin, &argMax);
  CPUBackend::addCreator(OpType_Where, &where);
}

}  // namespace Tavro
