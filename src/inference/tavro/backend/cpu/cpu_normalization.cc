// InstanceNorm with given mean and variance, LayerNorm over trailing dimensions or groups, and
// Scale by per-channel factors.

#include <cmath>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_creators.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

// Tells whether the packed kernels can walk the tensor's memory. Besides NC4HW4 it accepts a
// tensor other than NHWC whose plain order is the same as its packed order: one image, one value a
// channel and no padding lanes. A batch of 1 with 8 channels and a 1 x 1 plane passes; 6 channels
// fail, because packing would need two more lanes.
bool packedLayoutFits(const Tensor* tensor) {
  const auto format = TensorUtils::getDescription(tensor)->format;
  if (format == DataFormat_NC4HW4) return true;
  if (format == DataFormat_NHWC || tensor->dimensions() < 2) return false;
  const int batch = tensor->length(0);
  const int channels = tensor->channel();
  int area = 1;
  for (int i = 1; i < tensor->dimensions(); ++i) area *= tensor->length(i);
  // The product above includes the channels, so dividing them out leaves the plane; the fallback
  // to 1 avoids dividing by zero.
  area /= channels > 0 ? channels : 1;
  return batch == 1 && area == 1 && channels % 4 == 0;
}

// Multiplies the extents of dimensions from up to but not including to; a negative to means
// through the last dimension. An empty range gives 1, so the plane of a two-dimensional tensor,
// taken from dimension 2, is one position.
int extentProduct(const Tensor* tensor, int from, int to) {
  if (to < 0) to = tensor->dimensions();
  int product = 1;
  for (int i = from; i < to; ++i) product *= tensor->length(i);
  return product;
}

namespace {

// Writes floats in the backend's storage width: a plain copy where a value takes four bytes, the
// core's converter where it is narrower. A count of 0 returns before either pointer is used.
void storeFloats(uint8_t* dst, const float* values, size_t count, const CoreFunctions* core) {
  if (count == 0) return;
  if (core->bytes >= 4 || core->convertFloatToStorage == nullptr) {
    std::memcpy(dst, values, count * sizeof(float));
  } else {
    core->convertFloatToStorage(dst, values, count);
  }
}

}  // namespace

// Computes (x - mean) / sqrt(variance + epsilon) * scale + bias, with the mean and variance
// arriving as inputs 1 and 2. The constructor copies the factors into padded arrays, resize checks
// that every block execution will address exists, and execution folds the formula into one
// multiply and one add per value.
class CPUInstanceNorm final : public Execution {
 public:
  CPUInstanceNorm(Backend* backend, const BatchNormParam* param) : Execution(backend) {
    mChannels = param != nullptr ? std::max(param->channels(), 0) : 0;
    mEpsilon = param != nullptr ? param->epsilon() : 0.001f;
    // Rounded up to whole packs because execution reads four factors at a time: 6 channels take 8
    // slots. The minimum of 4 below keeps the allocations non-empty when there are no channels.
    const int padded = (mChannels + 3) / 4 * 4;
    mScale.reset(std::max(padded, 4));
    mBias.reset(std::max(padded, 4));
    if (mScale.get() == nullptr || mBias.get() == nullptr) {
      mValid = false;
      return;
    }
    // The zeros matter for the lanes past the last channel: with scale and bias 0 there, finite
    // padding input comes out as 0.
    std::memset(mScale.get(), 0, sizeof(float) * std::max(padded, 4));
    std::memset(mBias.get(), 0, sizeof(float) * std::max(padded, 4));
    const auto* scales = param != nullptr ? param->slopes() : nullptr;
    const auto* biases = param != nullptr ? param->biases() : nullptr;
    // A stored factor list shorter than the channel count is refused at resize.
    mFactorsShort = (scales != nullptr && scales->size() < static_cast<uint32_t>(mChannels)) ||
                    (biases != nullptr && biases->size() < static_cast<uint32_t>(mChannels));
    // Stops before the copies, which take mChannels values and would read past the end of a
    // shorter list.
    if (mFactorsShort) return;
    if (scales != nullptr) std::memcpy(mScale.get(), scales->data(), sizeof(float) * mChannels);
    if (biases != nullptr) std::memcpy(mBias.get(), biases->data(), sizeof(float) * mChannels);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3) return kInvalidValue;
    // Fewer channels than factors is accepted; more would index beyond mScale and mBias.
    if (mFactorsShort || inputs[0]->channel() > mChannels) return kInvalidValue;
    for (const Tensor* t : {inputs[0], inputs[1], inputs[2], outputs[0]}) {
      if (!packedLayoutFits(t)) return kNotSupported;
    }
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    // Each image needs four mean and four variance values per channel pack. A batch of 2 with 6
    // channels has 2 * 2 = 4 blocks, so each statistics tensor must hold at least 16 padded
    // elements.
    const int blocks = inputs[0]->batch() * ((inputs[0]->channel() + 3) / 4);
    if (cpu->paddedElementCount(outputs[0]) < cpu->paddedElementCount(inputs[0])) {
      return kSizeMismatch;
    }
    for (const Tensor* t : {inputs[1], inputs[2]}) {
      // The batch must match as well as the size, because execution locates the statistics with
      // the input's batch count.
      if (cpu->paddedElementCount(t) < blocks * 4 || t->batch() != inputs[0]->batch()) {
        return kSizeMismatch;
      }
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const int batch = input->batch();
    const int cPacks = (input->channel() + 3) / 4;
    const int plane = extentProduct(input, 2);
    // The planes of the statistics serve just to find the start of a block; the four lanes at its
    // first position are used for the whole input plane.
    const int meanPlane = extentProduct(inputs[1], 2);
    const int variancePlane = extentProduct(inputs[2], 2);
    const float* in = input->host<float>();
    const float* mean = inputs[1]->host<float>();
    const float* variance = inputs[2]->host<float>();
    float* out = outputs[0]->host<float>();
    // Block z holds image z % N of channel pack z / N.
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    // Each task writes its own block of the output, so the threads share no destination. With a
    // batch of 2, z = 5 is image 1 of pack 2, whose factors start at channel 8.
    parallelForThreads(static_cast<size_t>(batch * cPacks), threads, [&](size_t index) {
      const int z = static_cast<int>(index);
      const int a = z / batch, b = z % batch;
      float s[4], t[4];
      const float* m = mean + packedIndex(a, b, 0, batch, meanPlane);
      const float* v = variance + packedIndex(a, b, 0, batch, variancePlane);
      for (int j = 0; j < 4; ++j) {
        // Epsilon goes inside the root, so a positive one keeps a zero variance from dividing by
        // zero. With scale 2, bias 1, mean 3 and a root of 2, s is 1 and t is 1 - 3 * 2 / 2 = -2;
        // an input of 5 then gives 3, the same as (5 - 3) / 2 * 2 + 1.
        const float root = std::sqrt(v[j] + mEpsilon);
        s[j] = mScale.get()[a * 4 + j] / root;
        t[j] = mBias.get()[a * 4 + j] - m[j] * mScale.get()[a * 4 + j] / root;
      }
      const size_t base = packedIndex(a, b, 0, batch, plane);
      for (int i = 0; i < plane; ++i) {
        for (int j = 0; j < 4; ++j) out[base + i * 4 + j] = in[base + i * 4 + j] * s[j] + t[j];
      }
    });
    return kNoError;
  }

 private:
  AlignedStorage<float> mScale;
  AlignedStorage<float> mBias;
  int mChannels = 0;
  float mEpsilon = 0.001f;
  bool mFactorsShort = false;
};

// Treats the input as mOuter consecutive rows of mInner values and normalises each row on its own.
// Resize derives both extents from the groups or the axes, and execution relies on them, so a
// change of shape needs a new resize first.
class CPULayerNorm final : public Execution {
 public:
  CPULayerNorm(Backend* backend, const LayerNormParam* param) : Execution(backend) {
    if (param != nullptr && param->axes() != nullptr) {
      mAxes.assign(param->axes()->begin(), param->axes()->end());
    }
    mGroup = param != nullptr ? param->groups() : 1;
    mEpsilon = param != nullptr ? param->epsilon() : 0.0f;
    // Gamma and beta are used as a pair: if either list is absent, neither is loaded and the row
    // kernel receives null for both.
    if (param == nullptr || param->gamma() == nullptr || param->beta() == nullptr) return;
    mHasGammaBeta = true;
    const int n = static_cast<int>(param->gamma()->size());
    // One length n sizes both tensors and both copies below, so lists of different lengths are
    // refused.
    if (param->beta()->size() != static_cast<uint32_t>(n)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Size of gamma and beta are not match in CPULayerNorm.");
      mValid = false;
      return;
    }
    mGammaTensor.reset(Tensor::createWithShape({n}, ElementType::of<float>()));
    mBetaTensor.reset(Tensor::createWithShape({n}, ElementType::of<float>()));
    if (n > 0 && !backend->onAcquireBuffer(mGammaTensor.get(), MemoryKind::Static)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Out of memory when gamma is acquired in CPULayerNorm.");
      mGammaTensor.reset();
      mValid = false;
      return;
    }
    if (n > 0 && !backend->onAcquireBuffer(mBetaTensor.get(), MemoryKind::Static)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Out of memory when beta is acquired in CPULayerNorm.");
      mBetaTensor.reset();
      mValid = false;
      return;
    }
    mGammaCount = n;
    if (n > 0) {
      std::memcpy(mGammaTensor->host<float>(), param->gamma()->data(), sizeof(float) * n);
      std::memcpy(mBetaTensor->host<float>(), param->beta()->data(), sizeof(float) * n);
    }
  }
  ~CPULayerNorm() override {
    // The count is set after both acquisitions succeed, so a value above zero means that both
    // tensors hold memory to give back.
    if (mGammaCount > 0) {
      backend()->onReleaseBuffer(mGammaTensor.get(), MemoryKind::Static);
      backend()->onReleaseBuffer(mBetaTensor.get(), MemoryKind::Static);
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const int d = input->dimensions();
    mInner = mOuter = 1;
    // Groups take precedence over the axes. An input of {2, 12, 5} with 4 groups has 60 values an
    // image, giving mOuter = 8 rows of mInner = 15; a remainder is refused because the rows could
    // not cover the image evenly.
    if (mGroup > 1) {
      if (d < 1) return kInvalidValue;
      const int rest = extentProduct(input, 1);
      if (rest % mGroup != 0) return kInvalidValue;
      mOuter = mGroup * input->length(0);
      mInner = rest / mGroup;
    } else {
      // Just the number of axes is used, not their values: that many trailing dimensions form a
      // row. For {2, 3, 4}, one axis gives 6 rows of 4 and three axes give one row of 24.
      const int count = static_cast<int>(mAxes.size());
      // Beyond this bound d - count would be negative, which extentProduct takes to mean all
      // dimensions.
      if (count > d) return kInvalidValue;
      mOuter = extentProduct(input, 0, d - count);
      mInner = extentProduct(input, d - count);
    }
    // Every value of a row takes its own gamma and beta.
    if (mHasGammaBeta && mGammaCount < mInner) return kInvalidValue;
    if (outputs[0]->elementSize() < input->elementSize()) return kSizeMismatch;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const float* gamma = mHasGammaBeta ? mGammaTensor->host<float>() : nullptr;
    const float* beta = mHasGammaBeta ? mBetaTensor->host<float>() : nullptr;
    const float* in = inputs[0]->host<float>();
    float* out = outputs[0]->host<float>();
    const size_t inner = static_cast<size_t>(mInner);
    // Rows without values leave nothing to compute or write.
    if (inner == 0) return kNoError;
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    // The rows do not overlap, so threads can take them in any order; all of them read the same
    // gamma and beta.
    parallelForThreads(static_cast<size_t>(mOuter), threads, [&](size_t r) {
      layerNormRow(out + r * inner, in + r * inner, gamma, beta, inner, mEpsilon);
    });
    return kNoError;
  }

 private:
  std::vector<int> mAxes;
  int mInner = 1;
  int mOuter = 1;
  int mGroup = 1;
  float mEpsilon = 0.0f;
  std::unique_ptr<Tensor> mGammaTensor;
  std::unique_ptr<Tensor> mBetaTensor;
  int mGammaCount = 0;
  bool mHasGammaBeta = false;
};

// Multiplies each channel by its scale and adds its bias through the core's kernel. Both factor
// lists live in one static byte tensor of two rows, scales first and biases second, already
// converted to the backend's storage width. The number of scales sets mCount, which limits the
// channels resize accepts.
class CPUScale final : public Execution {
 public:
  CPUScale(Backend* backend, const ScaleParam* param) : Execution(backend) {
    const CoreFunctions* core = static_cast<const CPUBackend*>(backend)->coreFunctions();
    const auto* scales = param != nullptr ? param->scales() : nullptr;
    const auto* biases = param != nullptr ? param->biases() : nullptr;
    mCount = scales != nullptr ? static_cast<int>(scales->size()) : 0;
    // The length of a row in bytes, padded to whole packs: 6 scales with a pack of 4 and 4-byte
    // values take 8 * 4 = 32 bytes. At least one pack is reserved below, so the tensor is not
    // empty without scales.
    const int row = (mCount + core->pack - 1) / core->pack * core->pack * core->bytes;
    mScaleBias = std::make_shared<Tensor>(2);
    mScaleBias->setLength(0, 2);
    mScaleBias->setLength(1, std::max(row, core->pack * core->bytes));
    mScaleBias->setStride(0, mScaleBias->length(1));
    mScaleBias->setStride(1, 1);
    mScaleBias->buffer.type = ElementType::of<uint8_t>();
    if (!backend->onAcquireBuffer(mScaleBias.get(), MemoryKind::Static)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Error for alloc buffer for CPUScale");
      // Dropping the tensor tells the destructor that there is no memory to release.
      mScaleBias.reset();
      mValid = false;
      return;
    }
    uint8_t* memory = mScaleBias->buffer.host;
    // Clears the padding lanes of both rows, and the whole bias row for a model without biases,
    // since the kernel is handed whole packs of factors.
    std::memset(memory, 0, static_cast<size_t>(2 * mScaleBias->length(1)));
    if (scales != nullptr) storeFloats(memory, scales->data(), mCount, core);
    // A shorter bias list leaves the remaining channels' bias 0.
    if (biases != nullptr) {
      const size_t n = std::min<size_t>(biases->size(), static_cast<size_t>(mCount));
      storeFloats(memory + mScaleBias->length(1), biases->data(), n, core);
    }
  }
  ~CPUScale() override {
    if (mScaleBias) backend()->onReleaseBuffer(mScaleBias.get(), MemoryKind::Static);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The formats must agree because execution applies the same byte offset to input and output.
    if (!packedLayoutFits(inputs[0]) || TensorUtils::getDescription(outputs[0])->format !=
                                            TensorUtils::getDescription(inputs[0])->format) {
      return kNotSupported;
    }
    // Every channel of the input reads its own scale.
    if (inputs[0]->channel() > mCount) return kInvalidValue;
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    // Compared with padding included, as whole packs are written even when the last one is partly
    // filled.
    if (cpu->paddedElementCount(outputs[0]) < cpu->paddedElementCount(inputs[0])) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    const Tensor* input = inputs[0];
    const int batch = input->batch();
    const int cPacks = (input->channel() + core->pack - 1) / core->pack;
    const int plane = extentProduct(input, 2);
    const int threads = cpu->threadNumber();
    // Sizes and offsets are in bytes since a stored value may be narrower than a float; the float
    // pointers in the kernel call are casts of byte addresses.
    const size_t step = static_cast<size_t>(plane) * core->pack * core->bytes;
    const uint8_t* scale = mScaleBias->buffer.host;
    const uint8_t* bias = scale + mScaleBias->length(1);
    const uint8_t* in = input->buffer.host;
    uint8_t* out = outputs[0]->buffer.host;
    // Each thread its run of the positions of every plane (or of whole planes where they are
    // small), as the layers around it cut them.
    const size_t pixelBytes = static_cast<size_t>(core->pack) * core->bytes;
    const size_t planes = static_cast<size_t>(cPacks) * batch;
    parallelForPlaneRuns(planes, static_cast<size_t>(plane), static_cast<size_t>(threads),
                         planes * plane * core->pack, [&](size_t z, size_t first, size_t count) {
                           // The division comes first, so all images of a pack share its factors.
                           // With a batch of 2, a pack of 4 and 4-byte values, z = 5 gives pack 2
                           // and byte 32, where channel 8 begins.
                           const size_t factor = z / batch * pixelBytes;
                           // Skips z whole planes, then the positions of this plane that belong to
                           // earlier runs.
                           const size_t offset = z * step + first * pixelBytes;
                           core->scaleAndBiasC4(reinterpret_cast<float*>(out + offset),
                                                reinterpret_cast<const float*>(in + offset),
                                                reinterpret_cast<const float*>(bias + factor),
                                                reinterpret_cast<const float*>(scale + factor),
                                                count, 1);
                         });
    return kNoError;
  }

 private:
  std::shared_ptr<Tensor> mScaleBias;
  int mCount = 0;
};

using CPUInstanceNormCreator =
    ParamCreator<CPUInstanceNorm, BatchNormParam, &Op::main_as_BatchNormParam>;
using CPULayerNormCreator = ParamCreator<CPULayerNorm, LayerNormParam, &Op::main_as_LayerNormParam>;
using CPUScaleCreator = ParamCreator<CPUScale, ScaleParam, &Op::main_as_ScaleParam>;

// The creators are static because addCreator is given their addresses, which must stay valid after
// this function returns.
void registerNormalizationCreators() {
  static const CPUInstanceNormCreator instanceNorm;
  static const CPULayerNormCreator layerNorm;
  static const CPUScaleCreator scale;
  CPUBackend::addCreator(OpType_InstanceNorm, &instanceNorm);
  CPUBackend::addCreator(OpType_LayerNorm, &layerNorm);
  CPUBackend::addCreator(OpType_Scale, &scale);
}

}  // namespace Tavro
