/*
 * Runs 8-bit integer operators on the CPU backend: conversion to and from float, dequantizing,
 * addition, pooling, softmax and logistic. Creators check an operator's parameter table before
 * building its execution, because the constructors and onResize read it without testing for null.
 * onResize validates shapes and derives the shifts, limits and copies that onExecute reads, so a
 * resize has to succeed before a run. Conversions, additions and unsigned average pooling work on
 * packs of four channels, ordered by pack, then image, then position. Unsigned max pooling and the
 * NHWC kernels expect channel-last data, so int8 pooling copies into that layout and back.
 */
#include "inference/tavro/backend/cpu/cpu_int8_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_creators.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/fixed_point.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kPack = 4;

// Integer division truncates, so adding 3 first rounds a non-negative count up: 5 gives 8 / 4 * 4
// = 8, while 4 stays 4 and 0 stays 0.
int roundUp4(int n) { return (n + 3) / 4 * 4; }
int packsOf(const Tensor* t) { return (t->channel() + 3) / 4; }
// The static cast relies on the backend being a CPUBackend. The floor of 1 keeps a thread count of
// zero or less from reaching the parallel loops.
int threadsOf(const Backend* backend) {
  return std::max(1, static_cast<const CPUBackend*>(backend)->threadNumber());
}
const CoreInt8Functions* int8Core(const Backend* backend) {
  return static_cast<const CPUBackend*>(backend)->int8Functions();
}

// Positions of an image after batch and channel: the extents from dimension 2 on.
int planeOf(const Tensor* t) { return t->dimensions() < 3 ? 1 : extentProduct(t, 2); }

// A one-dimensional float table in static memory, zero beyond the copied values.
std::shared_ptr<Tensor> scaleTable(Backend* backend, const flatbuffers::Vector<float>* values) {
  const int n = static_cast<int>(values->size());
  // The length is rounded up to whole packs, so the pointer handed out for the last pack still has
  // four entries behind it: 6 scales take 8 entries, the last two zero.
  std::shared_ptr<Tensor> table(
      Tensor::createWithShape({roundUp4(n)}, ElementType::of<float>(), Tensor::kChannelLast),
      [backend](Tensor* t) {
        // The deleter holds a raw backend pointer, so the table must be dropped before the backend
        // is destroyed. A null host marks a table that got no storage, and then nothing is handed
        // back.
        if (t->buffer.host != nullptr) backend->onReleaseBuffer(t, MemoryKind::Static);
        delete t;
      });
  if (!backend->onAcquireBuffer(table.get(), MemoryKind::Static)) {
    // Users of the table detect failure by this null host: ScaledInt8Conversion turns it into
    // mValid, CPUEltwiseInt8 into kOutOfMemory. It also keeps the deleter from releasing storage
    // that was not acquired.
    table->buffer.host = nullptr;
    return table;
  }
  float* dst = table->host<float>();
  std::memset(dst, 0, sizeof(float) * roundUp4(n));
  // A single scale is repeated over a whole pack, so reading four lanes yields the same factor in
  // each of them.
  if (n == 1) {
    std::fill_n(dst, 4, values->Get(0));
  } else {
    std::memcpy(dst, values->data(), sizeof(float) * n);
  }
  return table;
}

// A table of per-channel scales must cover every channel of the tensor (or be a single scale).
bool scalesCover(const Tensor* table, int count, const Tensor* tensor) {
  // Both sides count whole packs: 6 channels need 2 * 4 = 8 entries, which 6 scales rounded up
  // provide. The count is passed separately because one scale and four scales both give a table of
  // length 4.
  return count == 1 || table->length(0) >= packsOf(tensor) * 4;
}

// ---------------------------------------------------------------------------------------------
// Float to int8 and back.

// The base of both conversions: a scale per channel (or one for the whole tensor) and the zero
// point. A run splits the tensor into units that share one scale pack: the whole of an image
// under a single scale, otherwise one channel pack of one image.
class ScaledInt8Conversion : public Execution {
 public:
  // mSingleScale is computed from mScaleCount, which works because members are initialised in
  // declaration order; keep mScaleCount declared before it. The table must hold at least one
  // scale, which hasScales checks before construction.
  ScaledInt8Conversion(Backend* backend, const Int8QuantParam* param)
      : Execution(backend),
        mScaleTensor(scaleTable(backend, param->tensorScale())),
        mScaleCount(static_cast<int>(param->tensorScale()->size())),
        mZeroPoint(param->zeroPoint()),
        mSingleScale(mScaleCount == 1) {
    // A constructor cannot return an error code, so a failed allocation is recorded here.
    mValid = mScaleTensor->buffer.host != nullptr;
  }

  // The run addresses both tensors by the packed layout and takes four scales per pack, so another
  // layout or too short a table is refused here, before onExecute touches the buffers.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (!packedLayoutFits(inputs[0]) || !packedLayoutFits(outputs[0])) return kNotSupported;
    if (!scalesCover(mScaleTensor.get(), mScaleCount, inputs[0])) return kInvalidValue;
    return kNoError;
  }

 protected:
  // Calls unit(first element, pixels, scale pack) for every unit of `input` on the parallel loop.
  template <typename Unit>
  void forEachUnit(const Tensor* input, Unit&& unit) const {
    const int packs = packsOf(input), batch = input->batch(), plane = planeOf(input);
    // Images run inside each channel pack: unit a of the per-channel form is pack a / batch.
    const int units = mSingleScale ? batch : batch * packs;
    // Under a single scale the packed buffer is cut into `batch` equal runs. With several images
    // and packs these runs need not coincide with the images, which lie inside each pack, but that
    // does not matter because the same factor applies everywhere.
    const size_t unitPixels = static_cast<size_t>(mSingleScale ? plane * packs : plane);
    const float* scales = mScaleTensor->host<float>();
    parallelForThreads(static_cast<size_t>(units), threadsOf(backend()), [&](size_t a) {
      // Integer division recovers the pack. With batch 2 and 3 packs there are 6 units, and unit 5
      // is image 1 of pack 5 / 2 = 2, whose scales start at entry 8. With a plane of 10 pixels it
      // starts at element 5 * 10 * 4 = 200. Units cover disjoint ranges, so threads do not write
      // to the same elements.
      const float* scale = scales + (mSingleScale ? 0 : kPack * (a / batch));
      unit(a * unitPixels * kPack, unitPixels, scale);
    });
  }

  std::shared_ptr<Tensor> mScaleTensor;
  // The number of scales in the parameter table, before rounding up to whole packs.
  int mScaleCount;
  int8_t mZeroPoint;
  bool mSingleScale;
};

// Hands each unit to the backend's floatToInt8 kernel together with the clamp limits. One offset
// serves source and destination, because it counts elements rather than bytes and both tensors use
// the packed layout.
class CPUFloatToInt8 final : public ScaledInt8Conversion {
 public:
  CPUFloatToInt8(Backend* backend, const Int8QuantParam* param)
      : ScaledInt8Conversion(backend, param),
        mClampMin(param->clampMin()),
        mClampMax(param->clampMax()) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const float* src = inputs[0]->host<float>();
    int8_t* dst = outputs[0]->host<int8_t>();
    const CoreInt8Functions* core = int8Core(backend());
    forEachUnit(inputs[0], [&](size_t start, size_t pixels, const float* scale) {
      core->floatToInt8(src + start, dst + start, pixels, scale, mClampMin, mClampMax, mZeroPoint);
    });
    return kNoError;
  }

 private:
  int8_t mClampMin, mClampMax;
};

// Inherits the base constructor, since the way back to float takes no clamp limits. Mind the
// argument order: this kernel takes the destination first and the scale before the pixel count,
// the reverse of floatToInt8.
class CPUInt8ToFloat final : public ScaledInt8Conversion {
 public:
  using ScaledInt8Conversion::ScaledInt8Conversion;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int8_t* src = inputs[0]->host<int8_t>();
    float* dst = outputs[0]->host<float>();
    const CoreInt8Functions* core = int8Core(backend());
    forEachUnit(inputs[0], [&](size_t start, size_t pixels, const float* scale) {
      core->int8ToFloat(dst + start, src + start, scale, pixels, mZeroPoint);
    });
    return kNoError;
  }
};

// ---------------------------------------------------------------------------------------------
// Dequantize.

template <typename T>
class CPUDequantize final : public Execution {
 public:
  // Turns integers into floats either from a stored scale and zero point (mAffine) or from a
  // minimum and maximum that arrive as tensors. `halfRange` is what moves the lowest code of T to
  // zero: 128 for int8_t, 0 for unsigned types. The input quantization table is read here even
  // when mAffine is false, so it has to be present.
  CPUDequantize(Backend* backend, const DequantizeParam* param, float halfRange)
      : Execution(backend),
        mHalfRange(halfRange),
        mMode(param->mode()),
        mAffine(param->useInputQuant() == 1),
        mZeroPoint(param->inputQuant()->zeroPoint()),
        mScale(param->inputQuant()->scale()) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The buffer is read as T, so an element size other than sizeof(T) would be misread or
    // overrun.
    if (inputs[0]->getType().bytes() != static_cast<int>(sizeof(T))) return kNotSupported;
    // Without a stored scale, the range comes from the first element of two further inputs: input
    // 1 holds the minimum and input 2 the maximum.
    if (!mAffine &&
        (inputs.size() < 3 || inputs[1]->elementSize() < 1 || inputs[2]->elementSize() < 1)) {
      return kInvalidValue;
    }
    if (outputs[0]->elementSize() < inputs[0]->elementSize()) return kSizeMismatch;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const T* q = inputs[0]->host<T>();
    float* out = outputs[0]->host<float>();
    if (mAffine) {
      const int count = inputs[0]->elementSize();
      for (int i = 0; i < count; ++i) {
        // The subtraction is done in 64 bits because a 32-bit code minus the zero point can leave
        // the int32_t range. With zero point 10 and scale 0.5, code 30 becomes 20 * 0.5 = 10.
        out[i] = static_cast<float>(static_cast<int64_t>(q[i]) - mZeroPoint) * mScale;
      }
      return kNoError;
    }
    const float minValue = inputs[1]->host<float>()[0];
    const float maxValue = inputs[2]->host<float>()[0];
    const int count = TensorUtils::elementCount(inputs[0]);
    constexpr bool kIs32 = sizeof(T) == 4;
    const float range = sizeof(T) == 1 ? 255.0f : 65535.0f;
    // The step is the range divided by the number of intervals between the codes, 255 for 8 bits.
    // 4294967295 has no exact float value, so the 32-bit case divides in double and narrows the
    // result.
    const float step =
        kIs32 ? static_cast<float>(static_cast<double>(maxValue - minValue) / 4294967295.0)
              : (maxValue - minValue) / range;
    switch (mMode) {
      // Mode 0 spreads the codes evenly from minimum to maximum. For int8_t and a range of -1 to 1
      // the step is 2 / 255: code -128 gives (-128 + 128) * step - 1 = -1, and code 127 gives 255
      // * step - 1 = 1.
      case 0:
        for (int i = 0; i < count; ++i) {
          out[i] = (static_cast<float>(q[i]) + mHalfRange) * step + minValue;
        }
        return kNoError;
      case 1: {
        // Mode 1 moves the minimum to the nearest multiple of the step, so that real zero lies on
        // the grid of codes. A range of 0.3 to 255.3 in uint8_t has step 1 and m = 0, so code 10
        // gives 10. Equal minimum and maximum make the step zero, and the test avoids dividing by
        // it.
        const float m = minValue == maxValue ? minValue : std::round(minValue / step) * step;
        for (int i = 0; i < count; ++i) {
          out[i] = static_cast<float>(q[i]) * step + (m + mHalfRange * step);
        }
        return kNoError;
      }
      // Mode 2 is a pure scaling without offset, so code 0 always means 0. Signed types take the
      // larger of the factors needed by the two ends: for int8_t and a range of -2 to 1 these are
      // 1 / 127 and 2 / 128, so 0.015625 is used and code -128 gives -2.
      case 2: {
        float factor;
        if constexpr (std::is_unsigned_v<T>) {
          factor = maxValue / range;
        } else if constexpr (sizeof(T) == 1) {
          factor = std::max(maxValue / 127.0f, minValue * (-1.0f / 128.0f));
        } else if constexpr (sizeof(T) == 2) {
          factor = std::max(maxValue / 32767.0f, minValue * (-1.0f / 32768.0f));
        } else {
          factor = std::max(maxValue * 0x1p-31f, minValue * -0x1p-31f);
        }
        for (int i = 0; i < count; ++i) out[i] = static_cast<float>(q[i]) * factor;
        return kNoError;
      }
      default:
        // An unknown range mode cannot be computed; the output is left unwritten.
        return kNotSupported;
    }
  }

 private:
  float mHalfRange;
  int mMode;
  bool mAffine;
  int32_t mZeroPoint;
  float mScale;
};

// The element type is known only at run time, so this picks the template instance and its matching
// half range. A null result means that the op gets no execution, either because a table is missing
// or because the source type is not listed.
std::unique_ptr<Execution> createDequantize(const Op* op, Backend* backend) {
  const DequantizeParam* param = op->main_as_DequantizeParam();
  if (param == nullptr || param->inputQuant() == nullptr) return nullptr;
  switch (param->srcType()) {
    case DataType_QINT8:
      return std::make_unique<CPUDequantize<int8_t>>(backend, param, 128.0f);
    case DataType_QUINT8:
      return std::make_unique<CPUDequantize<uint8_t>>(backend, param, 0.0f);
    case DataType_QINT32:
      return std::make_unique<CPUDequantize<int32_t>>(backend, param, 2147483648.0f);
    case DataType_QINT16:
      return std::make_unique<CPUDequantize<int16_t>>(backend, param, 32768.0f);
    case DataType_QUINT16:
      return std::make_unique<CPUDequantize<uint16_t>>(backend, param, 0.0f);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// EltwiseInt8.

class CPUEltwiseInt8 final : public Execution {
 public:
  // Adds two int8 tensors by way of float. Counts and tables are kept in the order input 0, input
  // 1, output, and onExecute depends on that order. A table that could not be stored is reported
  // later, by onResize.
  CPUEltwiseInt8(Backend* backend, const EltwiseInt8* param) : Execution(backend) {
    const Int8QuantParam* tables[] = {param->input0Quant(), param->input1Quant(),
                                      param->outputQuant()};
    for (int i = 0; i < 3; ++i) {
      mCounts[i] = static_cast<int>(tables[i]->tensorScale()->size());
      mScales[i] = scaleTable(backend, tables[i]->tensorScale());
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    for (const Tensor* t : {inputs[0], inputs[1], outputs[0]}) {
      if (!packedLayoutFits(t)) return kNotSupported;
    }
    // One packed index addresses all three tensors in onExecute, so the shapes must agree exactly;
    // nothing is broadcast.
    if (inputs[0]->shape() != inputs[1]->shape() || inputs[0]->shape() != outputs[0]->shape()) {
      return kSizeMismatch;
    }
    for (int i = 0; i < 3; ++i) {
      // Scales the backend could not store would be read as garbage.
      if (mScales[i]->buffer.host == nullptr) return kOutOfMemory;
      if (mCounts[i] != 1 && mScales[i]->length(0) < packsOf(inputs[0]) * 4) return kInvalidValue;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const int batch = input->batch(), packs = packsOf(input);
    const int plane = planeOf(input);
    const int8_t* a = inputs[0]->host<int8_t>();
    const int8_t* b = inputs[1]->host<int8_t>();
    int8_t* dst = outputs[0]->host<int8_t>();
    const float* s0 = mScales[0]->host<float>();
    const float* s1 = mScales[1]->host<float>();
    const float* sOut = mScales[2]->host<float>();
    // Channel numbers run past 3 while the table of a single scale has four entries, so that case
    // has to read entry 0 for every channel.
    const auto scaleAt = [&](int i, const float* s, int c) { return s[mCounts[i] == 1 ? 0 : c]; };
    for (int n = 0; n < batch; ++n) {
      // A thread works on a whole channel pack of image n, so no two threads write the same bytes.
      parallelForThreads(static_cast<size_t>(packs), threadsOf(backend()), [&](size_t z) {
        for (int i = 0; i < plane; ++i) {
          for (int j = 0; j < 4; ++j) {
            const size_t e = packedIndex(static_cast<int>(z), n, i, batch, plane) + j;
            const int c = static_cast<int>(z) * 4 + j;
            // The output scale is multiplied in, not divided by. With a = 10 at scale 0.5, b = 20
            // at scale 0.25 and an output scale of 2, the result is (5 + 5) * 2 = 20.
            float x = (b[e] * scaleAt(1, s1, c) + a[e] * scaleAt(0, s0, c)) * scaleAt(2, sOut, c);
            // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is
            // replaced first. Infinities need no such step, as the clamp brings them to -127 or
            // 127.
            if (std::isnan(x)) x = 0.0f;
            x = std::clamp(x, -127.0f, 127.0f);
            // The conversion drops the fraction: 3.9 becomes 3 and -3.9 becomes -3. The clamp is
            // symmetric, so -128 is never written.
            dst[e] = static_cast<int8_t>(static_cast<int32_t>(x));
          }
        }
      });
    }
    return kNoError;
  }

 private:
  std::shared_ptr<Tensor> mScales[3];
  int mCounts[3] = {0, 0, 0};
};

// ---------------------------------------------------------------------------------------------
// Pooling.

class CPUPoolInt8 final : public Execution {
 public:
  // Pools packed int8 images by unpacking them to channel-last, running an NHWC kernel and packing
  // the result again. The table is kept by pointer and read on each resize, so it must outlive
  // this object.
  CPUPoolInt8(Backend* backend, const Pool* param) : Execution(backend), mParameter(param) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    if (input->dimensions() != 4 || output->dimensions() != 4) return kNotSupported;
    const int iw = input->width(), ih = input->height();
    const int ow = output->width(), oh = output->height();
    int strideWidth = mParameter->strideX(), strideHeight = mParameter->strideY();
    int padWidth = mParameter->padX(), padHeight = mParameter->padY();
    // A kernel larger than the image is cut down to it, and the reduced size also enters the Same
    // padding below.
    int kw = std::min(mParameter->kernelX(), iw), kh = std::min(mParameter->kernelY(), ih);
    // Global pooling is a single window over the whole image, so kernel and stride both equal the
    // input extents and the table's pads are ignored.
    if (mParameter->global()) {
      padWidth = padHeight = 0;
      strideWidth = kw = iw;
      strideHeight = kh = ih;
    }
    // Same padding is derived from the output size, and half of the total goes before the image.
    // Width 5, output 3, stride 2 and kernel 3 give (3 + 2 * 2 - 5) / 2 = 1. An odd total leaves
    // the smaller half in front: width 4 and output 2 give 1 / 2 = 0, and the last window is
    // clipped at the far edge.
    if (mParameter->padRule() == PoolPadType_Same) {
      padWidth = std::max(0, kw + (ow - 1) * strideWidth - iw) / 2;
      padHeight = std::max(0, kh + (oh - 1) * strideHeight - ih) / 2;
    }
    const auto kernel =
        mParameter->poolType() == PoolType_AvgPool ? &poolingAvgNHWCInt8 : &poolingMaxNHWCInt8;
    // The copies are recreated on every resize because their shapes follow the current tensors.
    // The output copy takes its channel count from the input, since pooling leaves channels alone
    // and the kernel uses one count for both sides.
    mInputCopy.reset(Tensor::createWithShape({input->batch(), ih, iw, input->channel()},
                                             ElementType::of<int8_t>(), Tensor::kChannelLast));
    mOutputCopy.reset(Tensor::createWithShape({output->batch(), oh, ow, input->channel()},
                                              ElementType::of<int8_t>(), Tensor::kChannelLast));
    if (!backend()->onAcquireBuffer(mInputCopy.get(), MemoryKind::Dynamic) ||
        !backend()->onAcquireBuffer(mOutputCopy.get(), MemoryKind::Dynamic)) {
      return kOutOfMemory;
    }
    // The geometry is captured by value, because these are locals of onResize and the job runs
    // later, from onExecute. The tensors stay parameters, so the job holds no pointer to either
    // copy.
    mJob = [=](const Tensor* source, Tensor* destination) {
      kernel(source, destination, strideWidth, strideHeight, kw, kh, padWidth, padHeight);
    };
    // Both copies are acquired before either is handed back, so they are held at the same time and
    // get separate memory. onExecute still uses them after this point; the hand-back belongs to
    // the backend's planning of dynamic memory.
    backend()->onReleaseBuffer(mInputCopy.get(), MemoryKind::Dynamic);
    backend()->onReleaseBuffer(mOutputCopy.get(), MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // This copy also converts the layout, from the input's own to channel-last; the one after the
    // job converts back.
    ErrorCode code = backend()->onCopyBuffer(inputs[0], mInputCopy.get());
    if (code != kNoError) return code;
    mJob(mInputCopy.get(), mOutputCopy.get());
    return backend()->onCopyBuffer(mOutputCopy.get(), outputs[0]);
  }

 private:
  const Pool* mParameter;
  std::function<void(const Tensor*, Tensor*)> mJob;
  std::shared_ptr<Tensor> mInputCopy;
  std::shared_ptr<Tensor> mOutputCopy;
};

template <typename Table>
struct QuantizedWindow {
  // The window geometry shared by the two unsigned pooling operators, taken from either parameter
  // table as long as it has these accessors.
  int kernelWidth, kernelHeight, padWidth, padHeight, strideWidth, strideHeight, padType;
  explicit QuantizedWindow(const Table* t)
      : kernelWidth(t->kernelX()),
        kernelHeight(t->kernelY()),
        padWidth(t->padX()),
        padHeight(t->padY()),
        strideWidth(t->strideX()),
        strideHeight(t->strideY()),
        padType(t->padRule()) {}
  // Rewrites only the pads, from a kernel and stride that stay fixed, so it can be called again
  // whenever the sizes change. A rule other than Same or Valid keeps the pads read from the table.
  // Unlike in CPUPoolInt8, the kernel is not limited to the input size.
  void fitPads(int iw, int ih, int ow, int oh) {
    if (padType == PoolPadType_Same) {
      padWidth = std::max(0, kernelWidth + (ow - 1) * strideWidth - iw) / 2;
      padHeight = std::max(0, kernelHeight + (oh - 1) * strideHeight - ih) / 2;
    } else if (padType == PoolPadType_Valid) {
      padWidth = padHeight = 0;
    }
  }
};

class CPUQuantizedAvgPool final : public Execution {
 public:
  CPUQuantizedAvgPool(Backend* backend, const QuantizedAvgPool* param)
      : Execution(backend),
        mWindow(param),
        mActivationMin(param->outputMin()),
        mActivationMax(param->outputMax()) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    if (input->dimensions() != 4 || output->dimensions() != 4 || !packedLayoutFits(input) ||
        !packedLayoutFits(output)) {
      return kNotSupported;
    }
    // The tensor lengths are in the order batch, channel, height, width, while
    // quantizedAvgPoolUint8 takes its dimensions as batch, height, width, channel. Only the list
    // of sizes is reordered; the data stays packed.
    mInputDims = {input->length(0), input->length(2), input->length(3), input->length(1)};
    mOutputDims = {output->batch(), output->height(), output->width(), output->channel()};
    if (mOutputDims[3] != mInputDims[3] || mOutputDims[0] != mInputDims[0]) return kSizeMismatch;
    mWindow.fitPads(mInputDims[2], mInputDims[1], output->length(3), output->length(2));
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    quantizedAvgPoolUint8(inputs[0]->host<uint8_t>(), mInputDims, mWindow.strideWidth,
                          mWindow.strideHeight, mWindow.padWidth, mWindow.padHeight,
                          mWindow.kernelWidth, mWindow.kernelHeight, mActivationMin, mActivationMax,
                          outputs[0]->host<uint8_t>(), mOutputDims);
    return kNoError;
  }

 private:
  QuantizedWindow<QuantizedAvgPool> mWindow;
  int32_t mActivationMin, mActivationMax;
  std::vector<int32_t> mInputDims, mOutputDims;
};

// Takes the maximum over channel-last unsigned data, reading the buffers directly without a copy.
// Both tensors are therefore indexed as batch, height, width, channel, unlike in
// CPUQuantizedAvgPool.
class CPUQuantizedMaxPool final : public Execution {
 public:
  CPUQuantizedMaxPool(Backend* backend, const QuantizedMaxPool* param)
      : Execution(backend), mWindow(param) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs[0]->dimensions() != 4 || outputs[0]->dimensions() != 4 ||
        inputs[0]->length(0) != outputs[0]->length(0) ||
        inputs[0]->length(3) != outputs[0]->length(3)) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    const int N = input->length(0), ih = input->length(1), iw = input->length(2);
    const int C = input->length(3);
    const int oh = output->length(1), ow = output->length(2);
    // The pads depend on the tensor sizes and are settled here rather than in onResize, so this
    // call has to come before the window is used.
    mWindow.fitPads(iw, ih, ow, oh);
    const QuantizedWindow<QuantizedMaxPool>& w = mWindow;
    const uint8_t* src = input->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    for (int n = 0; n < N; ++n) {
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          const int y0 = oy * w.strideHeight - w.padHeight, x0 = ox * w.strideWidth - w.padWidth;
          for (int c = 0; c < C; ++c) {
            // 0 is the lowest uint8_t value, so it never wins over a real pixel. It is also the
            // result of a window that lies wholly in the padding.
            uint8_t result = 0;
            for (int i = 0; i < w.kernelHeight; ++i) {
              const int y = y0 + i;
              if (y < 0 || y >= ih) continue;
              for (int j = 0; j < w.kernelWidth; ++j) {
                const int x = x0 + j;
                if (x < 0 || x >= iw) continue;
                // The cast makes the whole index size_t, which avoids int overflow on large
                // tensors. It also means that y and x must not be negative here, which the two
                // skips above ensure.
                result =
                    std::max(result, src[((static_cast<size_t>(n) * ih + y) * iw + x) * C + c]);
              }
            }
            dst[((static_cast<size_t>(n) * oh + oy) * ow + ox) * C + c] = result;
          }
        }
      }
    }
    return kNoError;
  }

 private:
  QuantizedWindow<QuantizedMaxPool> mWindow;
};

// ---------------------------------------------------------------------------------------------
// Fixed-point operators of unsigned 8-bit models.

// (multiplier, shift) of a real multiplier: real = q 2^shift with q in Q0.31.
std::pair<int32_t, int32_t> quantizeMultiplier(double real) {
  // The two shifts are added into one signed exponent, positive for multipliers that need a left
  // shift. For example 3.0 is 0.75 * 2^2, so the exponent is 2.
  const FixedPointMultiplier m = fixedPointMultiplier(real);
  return {m.multiplier, m.leftShift + m.rightShift};
}

// Computes softmax over the last dimension in integer arithmetic, with outputs in steps of 1/256.
// onResize turns scale and beta into a multiplier and shift; onExecute works on differences from
// each row's maximum, so every exponent is zero or negative.
class CPUQuantizedSoftmax final : public Execution {
 public:
  CPUQuantizedSoftmax(Backend* backend, const QuantizedSoftmaxParam* param)
      : Execution(backend), mBeta(param->beta()), mInputScale(param->inputScale()) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The factor 2^26 brings a difference into Q5.26, matching the 5 integer bits passed to
    // fixedExpNegative. The cap keeps the multiplier within the int32_t range.
    const double real =
        std::min(static_cast<double>(mInputScale) * mBeta * (1 << 26), 2147483647.0);
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(real > 0.0)) return kInvalidValue;
    const auto [multiplier, shift] = quantizeMultiplier(real);
    // The differences are shifted left before the multiplier; a right shift has no meaning here.
    if (shift < 0 || shift > 31) return kInvalidValue;
    mInputMultiplier = multiplier;
    mInputLeftShift = shift;
    // The smallest difference that still counts. 2080374784 is below 2^31, so a difference within
    // the limit can be shifted left by `shift` without leaving int32_t. With shift 23 it is
    // -(2080374784 / 2^23) = -248, and anything lower contributes nothing and yields 0.
    mDiffMin = -static_cast<int32_t>(std::floor(2080374784.0 / std::ldexp(1.0, shift)));
    const Tensor* input = inputs[0];
    if (input->dimensions() < 1 || input->getType().bytes() != 1 ||
        TensorUtils::elementCount(outputs[0]) < TensorUtils::elementCount(input)) {
      return kSizeMismatch;
    }
    mDepth = input->length(input->dimensions() - 1);
    // An empty last dimension gives zero rows, which avoids the division and keeps onExecute from
    // looking for the maximum of an empty row.
    mRows = mDepth > 0 ? TensorUtils::elementCount(input) / mDepth : 0;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    const auto expOf = [&](int32_t d) {
      return fixedExpNegative(
          fixedDoublingHighMul(fixedShiftLeft(d, mInputLeftShift), mInputMultiplier), 5);
    };
    for (int r = 0; r < mRows; ++r) {
      const uint8_t* in = src + static_cast<size_t>(r) * mDepth;
      uint8_t* out = dst + static_cast<size_t>(r) * mDepth;
      const int32_t maxIn = *std::max_element(in, in + mDepth);
      // Exponentials in Q12.19, summed in 64 bits so that long rows cannot overflow.
      int64_t sum = 0;
      for (int c = 0; c < mDepth; ++c) {
        const int32_t d = in[c] - maxIn;
        // The row's maximum has a difference of 0 and mDiffMin is never above 0, so at least one
        // term is added. The sum is thus positive, as the search for its highest bit below
        // requires.
        if (d >= mDiffMin) sum += RoundingDivideByPOT(expOf(d), 12);
      }
      // The sum's highest bit k: the normalised sum is 2^31 (1 + x), the result 2^-(4 + k).
      const int top = 63 - std::countl_zero(static_cast<uint64_t>(sum));
      // Moves the highest bit to position 31. The right shift is needed only for sums from 2^32
      // on, which takes a row with at least 8192 entries, as each adds at most 2^19. Subtracting
      // 2^31 then leaves the fraction x, which fits int32_t.
      const int64_t normalised = top <= 31 ? sum << (31 - top) : sum >> (top - 31);
      const int32_t shiftedScale =
          fixedReciprocalOnePlus(static_cast<int32_t>(normalised - (int64_t{1} << 31)));
      const int exponent = 4 + top;
      for (int c = 0; c < mDepth; ++c) {
        const int32_t d = in[c] - maxIn;
        if (d < mDiffMin) {
          out[c] = 0;
          continue;
        }
        // Two equal inputs show the scaling: each adds 2^19, so the sum is 2^20, top is 20, x is 0
        // and the exponent 24. The product is about 2^31, and 2^31 / 2^24 = 128, one half in steps
        // of 1/256. A row of one entry has exponent 23 and gives 256, which the clamp lowers to
        // 255.
        const int64_t value =
            roundingDivideByPOT64(fixedDoublingHighMul(shiftedScale, expOf(d)), exponent);
        out[c] = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
      }
    }
    return kNoError;
  }

 private:
  float mBeta, mInputScale;
  int32_t mInputMultiplier = 0, mInputLeftShift = 0, mDiffMin = 0;
  int mDepth = 0, mRows = 0;
};

// Computes the logistic function in fixed point, one element at a time and independent of layout.
// The table is kept by pointer and read again on each resize, so it must outlive this object.
class CPUQuantizedLogistic final : public Execution {
 public:
  CPUQuantizedLogistic(Backend* backend, const QuantizedLogisticParam* param)
      : Execution(backend), mParameter(param) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const QuantizedParam* quant = mParameter->inputQuant();
    // The factor 2^27 brings the input into the Q4.27 format that onExecute expects.
    const double real = static_cast<double>(quant->scale()) * (1 << 27);
    if (!std::isfinite(real) || real <= 0.0) return kInvalidValue;
    const auto [multiplier, shift] = quantizeMultiplier(real);
    if (shift < 0 || shift > 31) return kInvalidValue;
    mInputMultiplier = multiplier;
    mInputLeftShift = shift;
    mInputZeroPoint = quant->zeroPoint();
    if (mInputZeroPoint < 0 || mInputZeroPoint > 255) return kInvalidValue;
    // Beyond this distance from the zero point the output is taken as 0 or 255. 2013265920 is
    // below 2^31, so inputs inside the radius can be shifted without overflow. A scale of 1/16
    // gives 2^23 = 0.5 * 2^24, hence shift 24 and a radius of 2013265920 / 2^24 = 120.
    mInputRangeRadius = static_cast<int32_t>(std::floor(2013265920.0 / std::ldexp(1.0, shift)));
    if (TensorUtils::elementCount(outputs[0]) < TensorUtils::elementCount(inputs[0])) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int n = TensorUtils::elementCount(inputs[0]);
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    for (int i = 0; i < n; ++i) {
      // Inputs outside the radius must leave the loop body before the shift, which would not fit
      // 32 bits for them.
      const int32_t v = src[i] - mInputZeroPoint;
      if (v < -mInputRangeRadius) {
        dst[i] = 0;
        continue;
      }
      if (v > mInputRangeRadius) {
        dst[i] = 255;
        continue;
      }
      const int32_t x =
          fixedDoublingHighMul(fixedShiftLeft(v, mInputLeftShift), mInputMultiplier);  // Q4.27
      int32_t y;
      // fixedExpNegative takes only zero or negative arguments, so positive x uses 1 / (1 + e^-x)
      // directly and negative x uses 1 - 1 / (1 + e^x). At x = 0 the result is exactly one half,
      // 2^30 in Q0.31.
      if (x == 0) {
        y = 1 << 30;
      } else if (x > 0) {
        y = fixedReciprocalOnePlus(fixedExpNegative(-x, 4));
      } else {
        y = INT32_MAX - fixedReciprocalOnePlus(fixedExpNegative(x, 4));
      }
      // Dividing by 2^23 turns Q0.31 into steps of 1/256: 2^30 gives 128. Values near 1 round to
      // 256, which does not fit a byte, so they are held at 255.
      dst[i] = static_cast<uint8_t>(std::min(RoundingDivideByPOT(y, 23), 255));
    }
    return kNoError;
  }

 private:
  const QuantizedLogisticParam* mParameter;
  int32_t mInputMultiplier = 0, mInputZeroPoint = 0, mInputLeftShift = 0, mInputRangeRadius = 0;
};

// Adds two unsigned tensors that have their own scales and zero points. Both inputs are brought to
// a common scale with 20 extra bits, added, and rescaled to the output, using only integers in
// onExecute.
class CPUQuantizedAdd final : public Execution {
 public:
  CPUQuantizedAdd(Backend* backend, const QuantizedAddParam* param)
      : Execution(backend), mParameter(param) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const QuantizedParam* q0 = mParameter->input0Quant();
    const QuantizedParam* q1 = mParameter->input1Quant();
    const QuantizedParam* qOut = mParameter->outputQuant();
    // Zero points outside a byte would break the bounds on which the 32-bit sums rely, and a scale
    // of zero or less would make the ratios below meaningless.
    for (const QuantizedParam* q : {q0, q1, qOut}) {
      if (!std::isfinite(q->scale()) || q->scale() <= 0.0f || q->zeroPoint() < 0 ||
          q->zeroPoint() > 255) {
        return kInvalidValue;
      }
    }
    for (const Tensor* t : {inputs[0], inputs[1], outputs[0]}) {
      if (!packedLayoutFits(t)) return kNotSupported;
    }
    if (inputs[0]->shape() != inputs[1]->shape() || inputs[0]->shape() != outputs[0]->shape()) {
      return kSizeMismatch;
    }
    // Dividing by twice the larger scale keeps each input factor at one half or less, so the sum
    // has room. The 1048576 in the output factor is 2^20 and cancels the left shift given to both
    // inputs; the two must change together.
    const float twiceMax = 2.0f * std::max(q0->scale(), q1->scale());
    const float outScaled = qOut->scale() * 1048576.0f;
    const auto input0 = quantizeMultiplier(static_cast<double>(q0->scale()) / twiceMax);
    const auto input1 = quantizeMultiplier(static_cast<double>(q1->scale()) / twiceMax);
    const auto output = quantizeMultiplier(static_cast<double>(twiceMax) / outScaled);
    mInput0Offset = -q0->zeroPoint();
    mInput1Offset = -q1->zeroPoint();
    mOutputOffset = qOut->zeroPoint();
    mInput0Multiplier = input0.first;
    mInput1Multiplier = input1.first;
    mOutputMultiplier = output.first;
    // The exponent fields hold minus the binary exponents.
    const int e0 = -input0.second, e1 = -input1.second;
    mInput0LeftShift = e0 < 0 ? (1 << 20) << -e0 : 1 << 20;
    mInput1LeftShift = e1 < 0 ? (1 << 20) << -e1 : 1 << 20;
    mInput0RightShift = std::max(e0, 0);
    mInput1RightShift = std::max(e1, 0);
    // The sign of the exponent decides the direction, so at most one of the two output shifts is
    // nonzero.
    mOutputLeftShift = output.second >= 1 ? output.second : 0;
    mOutputRightShift = output.second <= 0 ? -output.second : 0;
    // Shifts the fixed-point arithmetic cannot apply.
    if (e0 < -10 || e1 < -10 || mInput0RightShift > 31 || mInput1RightShift > 31 ||
        mOutputLeftShift > 31 || mOutputRightShift > 31) {
      return kInvalidValue;
    }
    const int z = qOut->zeroPoint();
    const float s = qOut->scale();
    // Expresses a real limit in output codes. With scale 0.05 and zero point 10, the limit 6
    // becomes 10 + 120 = 130 and the limit 0 becomes 10, so activation type 3 clamps to 10 to 130.
    const auto q = [&](float v) { return z + static_cast<int32_t>(std::round(v / s)); };
    switch (mParameter->activationType()) {
      case 3:
        mActivationMin = std::max(0, q(0.0f));
        mActivationMax = std::min(255, q(6.0f));
        break;
      case 2:
        mActivationMin = std::max(0, q(-1.0f));
        mActivationMax = std::min(255, q(1.0f));
        break;
      case 1:
        mActivationMin = std::max(0, q(0.0f));
        mActivationMax = 255;
        break;
      default:
        mActivationMin = 0;
        mActivationMax = 255;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    // Counts the unused lanes of the last pack as well, because the tensors are walked as flat
    // bytes. This works as the three shapes are equal and each byte has the same place in all of
    // them.
    const int total = packsOf(input) * input->batch() * planeOf(input) * 4;
    const uint8_t* a = inputs[0]->host<uint8_t>();
    const uint8_t* b = inputs[1]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    // Runs of bytes that the threads claim as they finish the last; every byte stands alone.
    parallelForPieces(
        static_cast<size_t>(std::max(total, 0)), threadsOf(backend()),
        static_cast<size_t>(std::max(total, 0)), [&](size_t first, size_t last) {
          const int end = static_cast<int>(last);
          for (int i = static_cast<int>(first); i < end; ++i) {
            // An offset input is at most 255 in magnitude, and 255 * 2^20 is below 2^28, so it
            // fits int32_t. Example with zero points 0, input scales 0.5 and 0.25 and output scale
            // 1: inputs 10 and 20 both become 5 * 2^20, the sum is 10 * 2^20, and the output
            // factor 2^-20 gives 10.
            const int32_t x = (a[i] + mInput0Offset) * mInput0LeftShift;
            const int32_t y = (b[i] + mInput1Offset) * mInput1LeftShift;
            const int32_t xs =
                RoundingDivideByPOT(fixedDoublingHighMul(x, mInput0Multiplier), mInput0RightShift);
            const int32_t ys =
                RoundingDivideByPOT(fixedDoublingHighMul(y, mInput1Multiplier), mInput1RightShift);
            const int32_t sum = fixedShiftLeft(fixedAdd(xs, ys), mOutputLeftShift);
            const int32_t r = RoundingDivideByPOT(fixedDoublingHighMul(sum, mOutputMultiplier),
                                                  mOutputRightShift) +
                              mOutputOffset;
            // The output zero point has been added by now, so the limits are output codes, not
            // real values.
            dst[i] = static_cast<uint8_t>(std::clamp(r, mActivationMin, mActivationMax));
          }
        });
    return kNoError;
  }

 private:
  const QuantizedAddParam* mParameter;
  int32_t mInput0Offset = 0, mInput1Offset = 0, mOutputOffset = 0;
  int32_t mInput0Multiplier = 0, mInput1Multiplier = 0, mOutputMultiplier = 0;
  int32_t mInput0LeftShift = 0, mInput1LeftShift = 0, mInput0RightShift = 0, mInput1RightShift = 0;
  int32_t mOutputLeftShift = 0, mOutputRightShift = 0;
  int32_t mActivationMin = 0, mActivationMax = 255;
};

// An empty list is refused too, since a table without scales would leave the executions with no
// factor to read.
bool hasScales(const Int8QuantParam* p) {
  return p != nullptr && p->tensorScale() != nullptr && p->tensorScale()->size() > 0;
}

// What each operator's creator needs of its parameter table beyond its presence.
template <typename Table>
bool present(const Table* table) {
  return table != nullptr;
}
bool eltwiseScalesPresent(const EltwiseInt8* p) {
  return p != nullptr && hasScales(p->input0Quant()) && hasScales(p->input1Quant()) &&
         hasScales(p->outputQuant());
}
bool logisticQuantPresent(const QuantizedLogisticParam* p) {
  return p != nullptr && p->inputQuant() != nullptr;
}
bool addQuantsPresent(const QuantizedAddParam* p) {
  return p != nullptr && p->input0Quant() != nullptr && p->input1Quant() != nullptr &&
         p->outputQuant() != nullptr;
}

using Tensors = std::vector<Tensor*>;

// Registers Exec(backend, table) for op `type`, where `Get` reads the op's parameter table; the
// op gets no execution when `Fits` refuses the table (a missing one included).
template <typename Exec, auto Get, auto Fits>
void addTableCreator(int type) {
  // The execution type, accessor and check are template arguments, so the lambda captures nothing.
  // Fits runs before the constructor, which may then dereference what the check covers.
  addLambdaCreator(type,
                   [](const Tensors&, const Tensors&, const Op* op,
                      Backend* backend) -> std::unique_ptr<Execution> {
                     const auto* table = (op->*Get)();
                     if (!Fits(table)) return nullptr;
                     return std::make_unique<Exec>(backend, table);
                   });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

template <bool kAverage>
void poolNHWCInt8(const Tensor* source, Tensor* destination, int strideWidth, int strideHeight,
                  int kernelWidth, int kernelHeight, int padWidth, int padHeight) {
  // Channels are handled in blocks of at most 128, so the accumulators fit a small fixed array on
  // the stack. With 300 channels the blocks are 128, 128 and 44, each making its own pass over the
  // image.
  constexpr int kChunk = 128;
  // The source is indexed with the destination's channel count, so both tensors must have the same
  // number of channels.
  const int C = destination->length(3);
  const int N = std::min(source->length(0), destination->length(0));
  const int ih = source->length(1), iw = source->length(2);
  const int oh = destination->length(1), ow = destination->length(2);
  const int8_t* src = source->host<int8_t>();
  int8_t* dst = destination->host<int8_t>();
  for (int n = 0; n < N; ++n) {
    const int8_t* image = src + static_cast<size_t>(n) * ih * iw * C;
    int8_t* out = dst + static_cast<size_t>(n) * oh * ow * C;
    for (int start = 0; start < C; start += kChunk) {
      const int count = std::min(kChunk, C - start);
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          const int y0 = oy * strideHeight - padHeight, x0 = ox * strideWidth - padWidth;
          // The window is clipped to the image, so padding adds nothing to the sum or the maximum.
          // A window wholly outside gives an empty range.
          const int yStart = std::max(0, y0), yEnd = std::min(ih, y0 + kernelHeight);
          const int xStart = std::max(0, x0), xEnd = std::min(iw, x0 + kernelWidth);
          int32_t acc[kChunk];
          // -128 is the lowest int8 value, so any pixel replaces or equals it. It is also what max
          // pooling writes for a window that covers no pixel.
          std::fill_n(acc, count, kAverage ? 0 : -128);
          for (int y = yStart; y < yEnd; ++y) {
            for (int x = xStart; x < xEnd; ++x) {
              const int8_t* pixel = image + (static_cast<size_t>(y) * iw + x) * C + start;
              for (int c = 0; c < count; ++c) {
                acc[c] = kAverage ? acc[c] + pixel[c] : std::max<int32_t>(acc[c], pixel[c]);
              }
            }
          }
          int8_t* target = out + (static_cast<size_t>(oy) * ow + ox) * C + start;
          // Counts only positions inside the image, so the average is not thinned out by padding.
          // Each extent is held at 0 or more, otherwise two negative ones would multiply to a
          // positive count.
          const int covered = std::max(0, yEnd - yStart) * std::max(0, xEnd - xStart);
          for (int c = 0; c < count; ++c) {
            if constexpr (kAverage) {
              if (covered == 0) {
                target[c] = 0;
                continue;
              }
              // Division truncates toward zero, so half the divisor is added away from zero to
              // round to nearest. Over 4 pixels a sum of 7 gives (7 + 2) / 4 = 2 and a sum of -7
              // gives (-7 - 2) / 4 = -2.
              const int32_t half = acc[c] > 0 ? covered / 2 : -(covered / 2);
              target[c] = static_cast<int8_t>(static_cast<uint8_t>((acc[c] + half) / covered));
            } else {
              target[c] = static_cast<int8_t>(acc[c]);
            }
          }
        }
      }
    }
  }
}

void poolingMaxNHWCInt8(const Tensor* source, Tensor* destination, int strideWidth,
                        int strideHeight, int kernelWidth, int kernelHeight, int padWidth,
                        int padHeight) {
  poolNHWCInt8<false>(source, destination, strideWidth, strideHeight, kernelWidth, kernelHeight,
                      padWidth, padHeight);
}

void poolingAvgNHWCInt8(const Tensor* source, Tensor* destination, int strideWidth,
                        int strideHeight, int kernelWidth, int kernelHeight, int padWidth,
                        int padHeight) {
  poolNHWCInt8<true>(source, destination, strideWidth, strideHeight, kernelWidth, kernelHeight,
                     padWidth, padHeight);
}

// Averages packed unsigned data, although both dimension lists are in the order batch, height,
// width, channel. The activation limits must not be negative, because they are narrowed to
// uint16_t and compared as unsigned numbers.
void quantizedAvgPoolUint8(const uint8_t* source, const std::vector<int32_t>& inputDims,
                           int strideWidth, int strideHeight, int padWidth, int padHeight,
                           int kernelWidth, int kernelHeight, int activationMin, int activationMax,
                           uint8_t* destination, const std::vector<int32_t>& outputDims) {
  const int N = inputDims[0], H = inputDims[1], W = inputDims[2], C = inputDims[3];
  const int oh = outputDims[1], ow = outputDims[2];
  const int packs = (C + 3) / 4;
  const uint16_t low = static_cast<uint16_t>(activationMin);
  const uint16_t high = static_cast<uint16_t>(activationMax);
  for (int n = 0; n < N; ++n) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        const int y0 = oy * strideHeight - padHeight, x0 = ox * strideWidth - padWidth;
        const int yStart = std::max(0, y0), yEnd = std::min(H, y0 + kernelHeight);
        const int xStart = std::max(0, x0), xEnd = std::min(W, x0 + kernelWidth);
        const int covered = std::max(0, yEnd - yStart) * std::max(0, xEnd - xStart);
        for (int p = 0; p < packs; ++p) {
          // Images run inside each channel pack, as everywhere in the backend.
          const uint8_t* block = source + packedIndex(p, n, 0, N, H * W);
          uint8_t* out = destination + packedIndex(p, n, oy * ow + ox, N, oh * ow);
          // All four lanes are computed even when the last pack is partly filled: with 5 channels
          // the second pack holds one real channel, and its other three lanes are written as well.
          for (int l = 0; l < 4; ++l) {
            uint32_t sum = 0;
            for (int y = yStart; y < yEnd; ++y) {
              for (int x = xStart; x < xEnd; ++x) sum += block[(y * W + x) * 4 + l];
            }
            // Rounds to nearest over the covered pixels only: a sum of 7 over 4 gives (7 + 2) / 4
            // = 2. An uncovered window starts from 0 and still passes through the limits, so it
            // ends at `low` when that is higher.
            uint32_t value = covered == 0 ? 0 : (sum + covered / 2) / covered;
            if (value < low) value = low;
            if (value > high) value = high;
            out[l] = static_cast<uint8_t>(value);
          }
        }
      }
    }
  }
}

// Pairs each op type with its execution, the accessor of its table and the check that table has to
// pass. A new operator needs a check covering every nested table that its constructor or onResize
// dereferences.
void registerInt8Creators() {
  addTableCreator<CPUFloatToInt8, &Op::main_as_Int8QuantParam, hasScales>(OpType_FloatToInt8);
  addTableCreator<CPUInt8ToFloat, &Op::main_as_Int8QuantParam, hasScales>(OpType_Int8ToFloat);
  // Dequantize has its own lambda because createDequantize chooses among several template
  // instances by source type, whereas addTableCreator builds one fixed class.
  addLambdaCreator(OpType_Dequantize,
                   [](const Tensors&, const Tensors&, const Op* op, Backend* backend) {
                     return createDequantize(op, backend);
                   });
  addTableCreator<CPUEltwiseInt8, &Op::main_as_EltwiseInt8, eltwiseScalesPresent>(
      OpType_EltwiseInt8);
  addTableCreator<CPUPoolInt8, &Op::main_as_Pool, present<Pool>>(OpType_PoolInt8);
  addTableCreator<CPUQuantizedAvgPool, &Op::main_as_QuantizedAvgPool, present<QuantizedAvgPool>>(
      OpType_QuantizedAvgPool);
  addTableCreator<CPUQuantizedMaxPool, &Op::main_as_QuantizedMaxPool, present<QuantizedMaxPool>>(
      OpType_QuantizedMaxPool);
  addTableCreator<CPUQuantizedSoftmax, &Op::main_as_QuantizedSoftmaxParam,
                  present<QuantizedSoftmaxParam>>(OpType_QuantizedSoftmax);
  addTableCreator<CPUQuantizedLogistic, &Op::main_as_QuantizedLogisticParam, logisticQuantPresent>(
      OpType_QuantizedLogistic);
  addTableCreator<CPUQuantizedAdd, &Op::main_as_QuantizedAddParam, addQuantsPresent>(
      OpType_QuantizedAdd);
}

}  // namespace Tavro
