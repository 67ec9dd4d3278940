// Reductions along one axis, per-channel moments of packed tensors, segment means and the join
// of a string tensor.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "inference/tavro/backend/cpu/cpu_creators.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

// Runs the operators that collapse data: single-axis reductions, moments, segment means and string
// joins. For reductions the creator matches these codes against the model's operation and picks a
// subclass; CPUReduction checks sizes in onResize, then views the tensor as outside * axis *
// inside and calls the float or the integer hook. Moments makes three passes over packed blocks,
// sharing one scratch tensor. Segment averages consecutive rows, relying on the row length stored
// by onResize, and the join builds one string from all inputs. registerReductionCreators ties each
// creator to its operator type.
enum ReductionOperation : int8_t {
  reduceSum = 0,
  reduceMean = 3,
  reduceMax = 4,
  reduceMin = 5,
  reduceProd = 6,
  reduceAll = 8,
  reduceAny = 9,
};

// Base of the reductions. It owns the shape logic, while a subclass supplies one fold for floats
// and one for 32-bit integers, usually by calling a helper below with its start value and
// operation.
class CPUReduction : public Execution {
 public:
  CPUReduction(Backend* backend, int axis) : Execution(backend), mAxis(axis) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    // Axes must already be non-negative: -1 is refused, not counted from the end.
    if (mAxis < 0 || mAxis >= input->dimensions()) return kInvalidValue;
    // One result per position outside the axis, widened to 64 bits so that the product of the two
    // extents cannot overflow before the comparison.
    const int64_t results =
        int64_t{extentProduct(input, 0, mAxis)} * extentProduct(input, mAxis + 1);
    // The output is written as 32-bit values, so both its element count and its element width are
    // checked.
    if (outputs[0]->elementSize() < results || outputs[0]->getType().bits != 32) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    // Shape 2, 3, 4, 5 with axis 1 becomes outside 2, axisLength 3 and inside 20. Source element
    // (o, k, i) lies at (o * 3 + k) * 20 + i, so (1, 2, 7) is 107, and its result goes to 1 * 20 +
    // 7 = 27.
    const int outside = extentProduct(input, 0, mAxis);
    const int axisLength = input->length(mAxis);
    const int inside = extentProduct(input, mAxis + 1);
    // Two branches suffice because the creator lets through only 32-bit int and float inputs.
    if (input->getType().code == TypeInt) {
      onReduceInt(input->host<int32_t>(), outputs[0]->host<int32_t>(), inside, outside, axisLength);
    } else {
      onReduceFloat(input->host<float>(), outputs[0]->host<float>(), inside, outside, axisLength);
    }
    return kNoError;
  }

  // The hooks read outside * axisLength * inside values and must write all outside * inside
  // results, as nothing clears the output beforehand. axisLength may be 0, so each fold needs an
  // answer for an empty axis.
  virtual void onReduceFloat(const float* src, float* dst, int inside, int outside,
                             int axisLength) = 0;
  virtual void onReduceInt(const int32_t* src, int32_t* dst, int inside, int outside,
                           int axisLength) = 0;

 protected:
  int threads() const { return static_cast<const CPUBackend*>(backend())->threadNumber(); }

  // The plain loop over o, i and k: fold(acc, x) from `start`.
  template <typename T, typename Fold>
  static void foldInOrder(const T* src, T* dst, int inside, int outside, int axisLength, T start,
                          Fold fold) {
    for (int o = 0; o < outside; ++o) {
      const T* row = src + static_cast<size_t>(o) * inside * axisLength;
      for (int i = 0; i < inside; ++i) {
        T acc = start;
        for (int k = 0; k < axisLength; ++k)
          acc = fold(acc, row[static_cast<size_t>(k) * inside + i]);
        dst[static_cast<size_t>(o) * inside + i] = acc;
      }
    }
  }

  // Float sum (mean when `mean`), in runs of rows that the threads claim as they finish the last
  // (each row summed alone, in the same order whoever takes it).
  void sumFloat(const float* src, float* dst, int inside, int outside, int axisLength, bool mean) {
    const size_t elements = static_cast<size_t>(outside) * inside * std::max(axisLength, 1);
    // Threads split the outer rows only. Each row writes its own slice of `inside` results, so no
    // locking is needed and the thread count does not change the sums.
    parallelForPieces(static_cast<size_t>(outside), threads(), elements,
                      [&](size_t first, size_t end) {
                        for (int o = static_cast<int>(first); o < static_cast<int>(end); ++o) {
                          const float* row = src + static_cast<size_t>(o) * inside * axisLength;
                          float* out = dst + static_cast<size_t>(o) * inside;
                          // An empty axis has to take this path: the other one starts by copying
                          // the first slice, which would not exist. The path sums one column at a
                          // time.
                          if (inside % 4 != 0 || axisLength == 0) {
                            for (int i = 0; i < inside; ++i) {
                              float sum = 0.0f;
                              for (int k = 0; k < axisLength; ++k)
                                sum += row[static_cast<size_t>(k) * inside + i];
                              out[i] = mean ? sum / static_cast<float>(axisLength) : sum;
                            }
                            continue;
                          }
                          // Starts from slice 0 and adds whole slices, reading memory in order
                          // instead of jumping by `inside` for each value. With inside 4 and
                          // axisLength 3, slice 0 is copied and slices 1 and 2 are added.
                          std::copy(row, row + inside, out);
                          for (int k = 1; k < axisLength; ++k) {
                            const float* slice = row + static_cast<size_t>(k) * inside;
                            for (int i = 0; i < inside; ++i) out[i] += slice[i];
                          }
                          if (mean) {
                            // Multiplying by the reciprocal may differ in the last bit from the
                            // division in the column path, so means are not bit-identical between
                            // the two paths.
                            const float factor = 1.0f / static_cast<float>(axisLength);
                            for (int i = 0; i < inside; ++i) out[i] *= factor;
                          }
                        }
                      });
  }

  // Largest (smallest) float along the axis; contiguous axes fold 8 values a step.
  static void extremeFloat(const float* src, float* dst, int inside, int outside, int axisLength,
                           bool largest) {
    // Keeps `a` when the comparison is false. In the scalar loop a later NaN is thus ignored,
    // while a NaN in first position stays to the end.
    const auto better = [largest](float a, float b) {
      return largest ? (b > a ? b : a) : (b < a ? b : a);
    };
    for (int o = 0; o < outside; ++o) {
      const float* row = src + static_cast<size_t>(o) * inside * axisLength;
      for (int i = 0; i < inside; ++i) {
        // Handled before row[i] is read, since an empty axis has no first value. The result is the
        // finite limit of float, not an infinity.
        if (axisLength == 0) {
          dst[static_cast<size_t>(o) * inside + i] =
              largest ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
          continue;
        }
        float acc = row[i];
        int k = 1;
        // Only with inside 1 are the values along the axis adjacent, as the unit kernels need.
        if (inside == 1) {
          // All four lanes start from a real element, so a lane can never contribute a value that
          // is not in the row.
          float partial[4] = {acc, acc, acc, acc};
          const int units = axisLength / 8;
          if (units > 0) {
            if (largest) {
              reduceMaxUnits(row, partial, units);
            } else {
              reduceMinUnits(row, partial, units);
            }
          }
          for (float p : partial) acc = better(acc, p);
          // The scalar loop takes what the units leave: for 21 values, two units cover 0 to 15 and
          // the loop 16 to 20. Below 8 values k falls back to 0, and comparing row[0] with itself
          // again does no harm.
          k = units * 8;
        }
        for (; k < axisLength; ++k) acc = better(acc, row[static_cast<size_t>(k) * inside + i]);
        dst[static_cast<size_t>(o) * inside + i] = acc;
      }
    }
  }

  // Signed overflow is undefined in C++, so the addition is done on unsigned values and wraps:
  // 2147483647 + 1 gives -2147483648. wrapMul does the same for products.
  static int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  static int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  }

  int mAxis;
};

namespace {

// An empty axis sums to 0 in both hooks. Integer sums wrap through wrapAdd.
class ReduceSum final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float* s, float* d, int in, int out, int len) override {
    sumFloat(s, d, in, out, len, false);
  }
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    foldInOrder<int32_t>(s, d, in, out, len, 0, &wrapAdd);
  }
};

class ReduceMean final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float* s, float* d, int in, int out, int len) override {
    sumFloat(s, d, in, out, len, true);
  }
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    // The destination first holds the wrapped sums and is then divided in place, so the mean is
    // exact only up to truncation and only while the sum fits 32 bits. Values -3 and -4 give -7 /
    // 2 = -3.
    foldInOrder<int32_t>(s, d, in, out, len, 0, &wrapAdd);
    for (size_t i = 0; i < static_cast<size_t>(in) * out; ++i) {
      // Truncating division; an empty axis gives 0.
      d[i] = len > 0 ? static_cast<int32_t>(int64_t{d[i]} / len) : 0;
    }
  }
};

class ReduceMax final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float* s, float* d, int in, int out, int len) override {
    extremeFloat(s, d, in, out, len, true);
  }
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    // The start is the lowest integer, which any element replaces or equals; it is also the result
    // for an empty axis. ReduceMin mirrors this with the highest one.
    foldInOrder<int32_t>(s, d, in, out, len, std::numeric_limits<int32_t>::min(),
                         [](int32_t a, int32_t b) { return std::max(a, b); });
  }
};

class ReduceMin final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float* s, float* d, int in, int out, int len) override {
    extremeFloat(s, d, in, out, len, false);
  }
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    foldInOrder<int32_t>(s, d, in, out, len, std::numeric_limits<int32_t>::max(),
                         [](int32_t a, int32_t b) { return std::min(a, b); });
  }
};

class ReduceProd final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float* s, float* d, int in, int out, int len) override {
    // Runs through the sequential fold from 1, so an empty axis gives 1 and factors are multiplied
    // in axis order.
    foldInOrder<float>(s, d, in, out, len, 1.0f, [](float a, float b) { return a * b; });
  }
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    foldInOrder<int32_t>(s, d, in, out, len, 1, &wrapMul);
  }
};

class ReduceAll final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  // Left empty because the creator builds this class for integer input only; the body exists just
  // to satisfy the pure virtual hook.
  void onReduceFloat(const float*, float*, int, int, int) override {}
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    // The accumulator is always 0 or 1, whatever the input holds: 3, 0, 5 runs 1, 0, 0. An empty
    // axis gives 1, as is usual for a conjunction.
    foldInOrder<int32_t>(s, d, in, out, len, 1,
                         [](int32_t a, int32_t b) { return (a != 0 && b != 0) ? 1 : 0; });
  }
};

class ReduceAny final : public CPUReduction {
 public:
  using CPUReduction::CPUReduction;
  void onReduceFloat(const float*, float*, int, int, int) override {}
  void onReduceInt(const int32_t* s, int32_t* d, int in, int out, int len) override {
    foldInOrder<int32_t>(s, d, in, out, len, 0,
                         [](int32_t a, int32_t b) { return (a != 0 || b > 0) ? 1 : 0; });
  }
};

}  // namespace

class CPUReductionCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty() || op == nullptr) return nullptr;
    const ElementType type = inputs[0]->getType();
    // Both conditions matter: onExecute reads the host memory as int32_t or float, so another
    // width or type code would be misread.
    if (type.bits != 32 || (type.code != TypeInt && type.code != TypeFloat)) return nullptr;
    const auto* param = op->main_as_ReductionParam();
    if (param == nullptr || param->dims() == nullptr || param->dims()->size() == 0) return nullptr;
    // One execution folds one axis, the first in the list. Its range is checked later, in
    // onResize, when the input's dimensions are known.
    const int axis = param->dims()->Get(0);
    const bool isFloat = type.code == TypeFloat;
    switch (param->operation()) {
      case reduceSum:
        return std::make_unique<ReduceSum>(backend, axis);
      case reduceMean:
        return std::make_unique<ReduceMean>(backend, axis);
      case reduceMax:
        return std::make_unique<ReduceMax>(backend, axis);
      case reduceMin:
        return std::make_unique<ReduceMin>(backend, axis);
      case reduceProd:
        return std::make_unique<ReduceProd>(backend, axis);
      // No float kernel exists for the two logical folds; such a reduction is refused rather
      // than left unwritten.
      case reduceAll:
        return isFloat ? nullptr : std::make_unique<ReduceAll>(backend, axis);
      case reduceAny:
        return isFloat ? nullptr : std::make_unique<ReduceAny>(backend, axis);
      default:
        return nullptr;
    }
  }
};

// Mean and variance per image and channel, computed on the packed layout: four channels lie side
// by side, so each block of pixels yields four results at once.
class CPUMoments final : public Execution {
 public:
  CPUMoments(Backend* backend, const MomentsParam* param) : Execution(backend) {
    if (param != nullptr && param->dims() != nullptr) {
      mDims.assign(param->dims()->begin(), param->dims()->end());
    }
    mKeepDims = param != nullptr ? param->keepDims() : true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (outputs.size() < 2) return kInvalidValue;
    const Tensor* input = inputs[0];
    for (const Tensor* t :
         {input, static_cast<const Tensor*>(outputs[0]), static_cast<const Tensor*>(outputs[1])}) {
      if (!packedLayoutFits(t)) return kNotSupported;
    }
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    // Channels come from the input; both outputs hold one pack per image and channel pack.
    const int blocks = input->batch() * ((input->channel() + 3) / 4);
    for (const Tensor* t : {outputs[0], outputs[1]}) {
      if (cpu->paddedElementCount(t) < blocks * 4 || t->batch() != input->batch()) {
        return kNotSupported;
      }
    }
    // The scratch takes the input's shape because it holds one squared deviation per input value.
    mScratch = std::make_shared<Tensor>(input->dimensions(), Tensor::kChannelFirst);
    TensorUtils::copyShape(input, mScratch.get(), true);
    mScratch->buffer.type = ElementType::of<float>();
    if (!backend()->onAcquireBuffer(mScratch.get(), MemoryKind::Dynamic)) return kOutOfMemory;
    // Giving the buffer back at once allows later plans to reuse the memory. That is fine since
    // the deviations are only needed between the second and third pass of one run.
    backend()->onReleaseBuffer(mScratch.get(), MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const int batch = input->batch();
    const int cPacks = (input->channel() + 3) / 4;
    const int plane = extentProduct(input, 2);
    const int meanPlane = extentProduct(outputs[0], 2);
    const int variancePlane = extentProduct(outputs[1], 2);
    const float* in = input->host<float>();
    float* mean = outputs[0]->host<float>();
    float* variance = outputs[1]->host<float>();
    float* scratch = mScratch->host<float>();
    const float divisor = static_cast<float>(plane);
    // Averages each lane over the plane and returns 0 for an empty plane instead of dividing by
    // zero. Used for the variance too, it divides by the full count: 1, 2, 3, 6 has mean 3,
    // squares 4, 1, 0, 9 and variance 14 / 4 = 3.5.
    const auto blockMean = [&](const float* values, float* target) {
      float sum[4] = {0, 0, 0, 0};
      for (int i = 0; i < plane; ++i) {
        for (int j = 0; j < 4; ++j) sum[j] += values[i * 4 + j];
      }
      for (int j = 0; j < 4; ++j) target[j] = plane > 0 ? sum[j] / divisor : 0.0f;
    };
    const size_t blocks = static_cast<size_t>(batch) * cPacks;
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    // Three separate passes, because each reads what the previous one wrote: means, then squared
    // deviations, then their average. Within a pass blocks are independent, so they can run in
    // parallel.
    parallelForThreads(blocks, threads, [&](size_t z) {
      // Block numbers run over images first, then channel packs: with batch 2, z = 3 is pack 1 of
      // image 1. A batch of 0 gives no blocks, so the division is never reached.
      const int a = static_cast<int>(z) / batch, b = static_cast<int>(z) % batch;
      blockMean(in + packedIndex(a, b, 0, batch, plane),
                mean + packedIndex(a, b, 0, batch, meanPlane));
    });
    parallelForThreads(blocks, threads, [&](size_t z) {
      const int a = static_cast<int>(z) / batch, b = static_cast<int>(z) % batch;
      // The same offset serves input and scratch, which share a plane size; the mean has its own
      // plane and so needs its own index.
      const size_t base = packedIndex(a, b, 0, batch, plane);
      const float* m = mean + packedIndex(a, b, 0, batch, meanPlane);
      for (int i = 0; i < plane; ++i) {
        for (int j = 0; j < 4; ++j) {
          const float d = in[base + i * 4 + j] - m[j];
          scratch[base + i * 4 + j] = d * d;
        }
      }
    });
    parallelForThreads(blocks, threads, [&](size_t z) {
      const int a = static_cast<int>(z) / batch, b = static_cast<int>(z) % batch;
      blockMean(scratch + packedIndex(a, b, 0, batch, plane),
                variance + packedIndex(a, b, 0, batch, variancePlane));
    });
    return kNoError;
  }

 private:
  std::vector<int> mDims;
  bool mKeepDims = true;
  std::shared_ptr<Tensor> mScratch;
};

// Averages rows by segment in one forward pass, holding just the current segment and its row
// count. It depends on ids in ascending order, with the rows of a segment next to each other.
class CPUSegment final : public Execution {
 public:
  explicit CPUSegment(Backend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return kInvalidValue;
    // Values per row, all dimensions after the first multiplied. A one-dimensional input has rows
    // of a single value.
    mRowLength = inputs[0]->dimensions() < 2 ? 1 : extentProduct(inputs[0], 1);
    const int rows = inputs[0]->dimensions() > 0 ? inputs[0]->length(0) : 1;
    // onExecute reads one id per input row without further checks, so a shorter id tensor is
    // refused here.
    if (inputs[1]->elementSize() < rows) return kSizeMismatch;
    if (outputs[0]->dimensions() > 0 && outputs[0]->length(0) > 0 &&
        outputs[0]->elementSize() < outputs[0]->length(0) * mRowLength) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    Tensor* output = outputs[0];
    // The rows are built up by addition, so they must start at zero; segments that receive no row
    // keep this zero.
    if (output->size() > 0)
      std::memset(output->buffer.host, 0, static_cast<size_t>(output->size()));
    const int rows = inputs[0]->dimensions() > 0 ? inputs[0]->length(0) : 1;
    // Derived from the real element count, and 0 when rows are empty, which also avoids dividing
    // by zero.
    const int outRows = mRowLength > 0 ? output->elementSize() / mRowLength : 0;
    if (outRows < 1 || rows < 1) return kNoError;
    const float* in = inputs[0]->host<float>();
    const int32_t* ids = inputs[1]->host<int32_t>();
    float* out = output->host<float>();
    const auto finish = [&](int s, int count) {
      if (count == 0) return;  // an empty segment stays zero
      for (int i = 0; i < mRowLength; ++i) out[static_cast<size_t>(s) * mRowLength + i] /= count;
    };
    int s = 0, c = 0;
    for (int r = 0; r < rows; ++r) {
      // An id one above the current segment closes it and opens the next. Rows 2, 4, 9 with ids 0,
      // 0, 1 give 6 / 2 = 3 and 9 / 1 = 9. If the first id is 1, segment 0 is closed with a count
      // of 0 and stays zero. The subtraction is done in 64 bits so that extreme ids cannot
      // overflow.
      if (static_cast<int64_t>(ids[r]) - s == 1) {
        finish(s, c);
        c = 0;
        // Segments past the output's last row are not written.
        if (s + 1 >= outRows) return kNoError;
        ++s;
      }
      float* target = out + static_cast<size_t>(s) * mRowLength;
      const float* source = in + static_cast<size_t>(r) * mRowLength;
      for (int i = 0; i < mRowLength; ++i) target[i] += source[i];
      ++c;
    }
    // No following id closes the last segment, so its sum is still undivided when the loop ends.
    finish(s, c);
    return kNoError;
  }

 private:
  int mRowLength = 1;
};

class CPUReduceJoin final : public Execution {
 public:
  CPUReduceJoin(Backend* backend, const ReduceJoin* param) : Execution(backend) {
    mKeepDims = param != nullptr && param->keepDims();
    if (param != nullptr && param->separator() != nullptr) mSeparator = param->separator()->str();
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // Both tensors must hold string pointers, and the output needs at least one slot, as the
    // result is written to slot 0.
    if (inputs[0]->getType().code != TypeHandle || outputs[0]->getType().code != TypeHandle ||
        outputs[0]->elementSize() < 1) {
      return kNotSupported;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // Comes before slot 0 is overwritten, since the pointer from an earlier run would otherwise be
    // lost.
    TensorUtils::clearHandleData(outputs[0]);
    const int n = inputs[0]->size() / static_cast<int>(sizeof(char*));
    const auto* texts = inputs[0]->host<char*>();
    // The 1 is for the terminator. Texts "ab", null and "c" with separator "-" need 1 + 2 + (0 +
    // 1) + (1 + 1) = 6 bytes and give "ab--c": a null text counts as empty but keeps its
    // separator. With no texts the result is an empty string.
    size_t total = 1;
    std::vector<size_t> lengths(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      lengths[i] = texts[i] != nullptr ? std::strlen(texts[i]) : 0;
      total += lengths[i] + (i > 0 ? mSeparator.size() : 0);
    }
    auto* joined = static_cast<char*>(memoryAllocAlign(total));
    if (joined == nullptr) return kOutOfMemory;
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        std::memcpy(joined + at, mSeparator.data(), mSeparator.size());
        at += mSeparator.size();
      }
      // The test keeps a null text away from memcpy, which must not be given a null pointer even
      // for zero bytes.
      if (lengths[i] > 0) std::memcpy(joined + at, texts[i], lengths[i]);
      at += lengths[i];
    }
    joined[at] = '\0';
    // The output gets a strdup copy, which comes from malloc, while the working buffer belongs to
    // the aligned allocator and must go back through memoryFreeAlign. Freeing it before the null
    // check covers the failure path too.
    char* copy = strdup(joined);
    memoryFreeAlign(joined);
    if (copy == nullptr) return kOutOfMemory;
    outputs[0]->host<char*>()[0] = copy;
    return kNoError;
  }

 private:
  bool mKeepDims = false;
  std::string mSeparator;
};

class CPUSegmentCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    (void)op;
    // Both operands are required here, so an incomplete operator yields no execution at all.
    if (inputs.size() < 2 || outputs.empty()) return nullptr;
    return std::make_unique<CPUSegment>(backend);
  }
};

using CPUMomentsCreator = ParamCreator<CPUMoments, MomentsParam, &Op::main_as_MomentsParam>;
using CPUReduceJoinCreator = ParamCreator<CPUReduceJoin, ReduceJoin, &Op::main_as_ReduceJoin>;

void registerReductionCreators() {
  // Function-local statics are built once and live to the end of the program, as the registered
  // pointers require.
  static const CPUReductionCreator reduction;
  static const CPUMomentsCreator moments;
  static const CPUSegmentCreator segment;
  static const CPUReduceJoinCreator join;
  CPUBackend::addCreator(OpType_Reduction, &reduction);
  CPUBackend::addCreator(OpType_Moments, &moments);
  CPUBackend::addCreator(OpType_Segment, &segment);
  CPUBackend::addCreator(OpType_ReduceJoin, &join);
}

}  // namespace Tavro
