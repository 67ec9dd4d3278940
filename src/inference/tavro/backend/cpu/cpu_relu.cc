// ReLU (with an optional leaky slope), PReLU (one slope per channel) and ReLU6 (a clamp). The
// arithmetic runs in whole packs through the core kernels; the last partial pack goes through a
// one-pack cache so that no kernel reads or writes past the tensor.

#include <cstring>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace {

// The cast is unchecked, so the execution must have been created on a CPUBackend. It needs only
// the Execution base to be constructed, which is why the constructors below can call it on `this`.
const CoreFunctions* coreOf(const Execution* e) {
  return static_cast<const CPUBackend*>(e->backend())->coreFunctions();
}

// Writes `count` floats in the element type the kernels work in: copied as they are for elements
// of four bytes or more, converted when the core uses narrower elements. `count` is in elements,
// not bytes.
void fillFloats(uint8_t* dst, const float* values, int count, const CoreFunctions* core) {
  if (core->bytes >= 4 || core->convertFloatToStorage == nullptr) {
    std::memcpy(dst, values, sizeof(float) * static_cast<size_t>(count));
  } else {
    core->convertFloatToStorage(dst, values, static_cast<size_t>(count));
  }
}

// Runs `packs` packs of a kernel over T tasks (the last task takes the remainder), then the tail
// through the caches.
template <typename Kernel>
void runPacked(const CPUBackend* cpu, uint8_t* out, const uint8_t* in, int realSize,
               AlignedStorage<uint8_t>& cacheIn, AlignedStorage<uint8_t>& cacheOut,
               Kernel&& kernel) {
  const CoreFunctions* core = cpu->coreFunctions();
  const int pack = core->pack;
  const int bytes = core->bytes;
  // With 10 elements, packs of 4 and 4-byte elements, packs is 2 and rest is 2: the kernel runs on
  // 8 elements in place, and the last 8 bytes, from byte offset 32, go through the caches.
  const int packs = realSize / pack;
  const int rest = realSize % pack;
  if (packs > 0) {
    parallelForPieces(static_cast<size_t>(packs), cpu->threadNumber(),
                      static_cast<size_t>(packs) * pack, [&](size_t first, size_t end) {
                        // Ranges are handed out in packs, so the byte offset is a whole number of
                        // packs and no task starts in the middle of one.
                        const size_t offset = first * pack * bytes;
                        kernel(out + offset, in + offset, static_cast<int>(end - first));
                      });
  }
  if (rest > 0) {
    const size_t tail = static_cast<size_t>(packs) * pack * bytes;
    // The unused lanes would otherwise hold leftovers of an earlier run. Their results are dropped
    // below, where only `rest` elements are copied out.
    std::memset(cacheIn.get(), 0, static_cast<size_t>(pack * bytes));
    std::memcpy(cacheIn.get(), in + tail, static_cast<size_t>(rest * bytes));
    kernel(cacheOut.get(), cacheIn.get(), 1);
    std::memcpy(out + tail, cacheOut.get(), static_cast<size_t>(rest * bytes));
  }
}

// Sizes a packed run: the input's padded element count, which the output must hold, and the
// one-pack caches when that count ends in a partial pack.
ErrorCode resizePackedRun(const CPUBackend* cpu, const Tensor* input, const Tensor* output,
                          int& realSize, AlignedStorage<uint8_t>& cacheIn,
                          AlignedStorage<uint8_t>& cacheOut) {
  const CoreFunctions* core = cpu->coreFunctions();
  realSize = cpu->paddedElementCount(input);
  if (cpu->paddedElementCount(output) < realSize) return kSizeMismatch;
  // The caches are allocated only for a partial pack. runPacked tests the same remainder, so it
  // never touches them when this branch is skipped. It also means the count and the caches must
  // come from the same resize.
  if (realSize % core->pack != 0) {
    cacheIn.reset(core->pack * core->bytes);
    cacheOut.reset(core->pack * core->bytes);
    if (cacheIn.get() == nullptr || cacheOut.get() == nullptr) return kOutOfMemory;
  }
  return kNoError;
}

}  // namespace

// Applies one slope to the whole tensor. Float data goes through the per-channel slope kernel with
// a pack of equal slopes, so the channel an element belongs to does not matter and the data can be
// run as a flat list of packs. int8 data takes a separate path that uses neither the slopes nor
// the caches.
class CPURelu final : public Execution {
 public:
  CPURelu(Backend* backend, float slope) : Execution(backend) {
    const CoreFunctions* core = coreOf(this);
    mSlopes.reset(core->pack * core->bytes);
    const std::vector<float> values(static_cast<size_t>(core->pack), slope);
    // Leaves before the fill, which would write through the null pointer; mValid records that the
    // execution was not set up.
    if (mSlopes.get() == nullptr) {
      mValid = false;
      return;
    }
    fillFloats(mSlopes.get(), values.data(), core->pack, core);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The int8 path compares plain element counts and finishes its tail one element at a time, so
    // it needs no padded count and no cache. onExecute branches on the same type test, so
    // mRealSize is not read for int8.
    if (inputs[0]->getType() == ElementType::of<int8_t>()) {
      if (outputs[0]->size() < inputs[0]->size()) return kSizeMismatch;
      return kNoError;
    }
    return resizePackedRun(static_cast<const CPUBackend*>(backend()), inputs[0], outputs[0],
                           mRealSize, mCacheInput, mCacheOutput);
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    const uint8_t* in = inputs[0]->buffer.host;
    uint8_t* out = outputs[0]->buffer.host;
    if (inputs[0]->getType() == ElementType::of<int8_t>()) {
      const int size = inputs[0]->size();
      // Blocks are 16 one-byte elements. A size of 35 gives 2 blocks for the threads, and the loop
      // below finishes elements 32 to 34.
      const int blocks = size / 16;
      if (blocks > 0) {
        parallelForPieces(static_cast<size_t>(blocks), cpu->threadNumber(),
                          static_cast<size_t>(size), [&](size_t first, size_t end) {
                            reluInt8(reinterpret_cast<int8_t*>(out + first * 16),
                                     reinterpret_cast<const int8_t*>(in + first * 16),
                                     (end - first) * 16);
                          });
      }
      for (int i = blocks * 16; i < size; ++i) {
        // The buffer is typed as unsigned bytes, so the sign has to be restored before the
        // comparison: byte 251 is -5 and becomes 0, while as an unsigned value it would pass
        // through unchanged.
        const int8_t v = static_cast<int8_t>(in[i]);
        out[i] = static_cast<uint8_t>(v < 0 ? 0 : v);
      }
      return kNoError;
    }
    const float* slopes = reinterpret_cast<const float*>(mSlopes.get());
    runPacked(cpu, out, in, mRealSize, mCacheInput, mCacheOutput,
              [&](uint8_t* o, const uint8_t* i, int count) {
                // All packs are passed as the pixels of a single channel pack, so the one pack in
                // mSlopes serves every one of them.
                core->preluC4(reinterpret_cast<float*>(o), reinterpret_cast<const float*>(i),
                              slopes, static_cast<size_t>(count), 1);
              });
    return kNoError;
  }

 private:
  AlignedStorage<uint8_t> mSlopes;
  AlignedStorage<uint8_t> mCacheInput;
  AlignedStorage<uint8_t> mCacheOutput;
  // Padded element count from the last float resize; onExecute relies on it instead of measuring
  // the tensors again.
  int mRealSize = 0;
};

// Applies one slope per channel. The slopes are stored in a static buffer at construction,
// onResize accepts only layouts in which a channel pack is contiguous, and onExecute pairs each
// plane with the slope pack of its channels.
class CPUPRelu final : public Execution {
 public:
  CPUPRelu(Backend* backend, const PReluParam* param) : Execution(backend), mSlopeTensor(1) {
    const CoreFunctions* core = coreOf(this);
    mSlopeCount = param != nullptr ? param->slopeCount() : 0;
    const auto* data = param != nullptr ? param->slopes() : nullptr;
    // The model's slope list must hold every slope it announces.
    mSlopesUsable =
        mSlopeCount > 0 && data != nullptr && data->size() >= static_cast<uint32_t>(mSlopeCount);
    // Rounded up to whole packs because the kernel loads a full pack of slopes: 6 slopes with
    // packs of 4 take 8 entries. Without usable slopes one zeroed pack is still allocated, and
    // onResize then refuses to run.
    const int extent =
        mSlopesUsable ? (mSlopeCount + core->pack - 1) / core->pack * core->pack : core->pack;
    mSlopeTensor.setLength(0, extent);
    mSlopeTensor.setStride(0, 1);
    mAcquired = backend->onAcquireBuffer(&mSlopeTensor, MemoryKind::Static);
    if (!mAcquired) {
      mValid = false;
      return;
    }
    // Clears the whole buffer first, so the lanes past the last slope hold zeros rather than
    // whatever the memory contained.
    std::memset(mSlopeTensor.buffer.host, 0, static_cast<size_t>(extent * core->bytes));
    if (mSlopesUsable) fillFloats(mSlopeTensor.buffer.host, data->data(), mSlopeCount, core);
  }
  ~CPUPRelu() override {
    // Returns the buffer only if the constructor obtained it, as a failed acquisition leaves
    // nothing to release.
    if (mAcquired) backend()->onReleaseBuffer(&mSlopeTensor, MemoryKind::Static);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The constructor cannot return an error code, so a missing or short slope list is reported
    // here, before any run.
    if (!mSlopesUsable) return kInvalidValue;
    const Tensor* input = inputs[0];
    const int channels = input->dimensions() > 1 ? input->length(1) : 1;
    // More slopes than channels is accepted and the extra ones go unused; fewer would leave
    // channels without a slope.
    if (mSlopeCount < channels) return kInvalidValue;
    // The kernel walks channel packs of the packed layout; a planar tensor only matches it with
    // one pixel of whole packs.
    int plane = 1;
    for (int i = 2; i < input->dimensions(); ++i) plane *= input->length(i);
    const auto format = TensorUtils::getDescription(input)->format;
    const bool packed = format == DataFormat_NC4HW4;
    // With 8 channels and 2 pixels, NCHW puts both pixels of channel 0 side by side, and the
    // kernel would take them for two different channels. With a single pixel and batch 1 the
    // neighbours really are successive channels.
    const bool coincide = packed || (input->dimensions() > 1 && input->length(0) * plane == 1 &&
                                     channels % 4 == 0 && format != DataFormat_NHWC);
    // onExecute applies the input's offsets to the output as well, so both tensors must share one
    // format.
    if (!coincide || TensorUtils::getDescription(outputs[0])->format != format) {
      return kNotSupported;
    }
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    if (cpu->paddedElementCount(outputs[0]) < cpu->paddedElementCount(input)) return kSizeMismatch;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    const Tensor* input = inputs[0];
    int plane = 1;
    for (int i = 2; i < input->dimensions(); ++i) plane *= input->length(i);
    const int batch = input->length(0);
    // Rounded up, so a partly filled last channel pack is processed as a full one, as the packed
    // layout pads it.
    const int cPacks = (input->length(1) + core->pack - 1) / core->pack;
    const int threads = cpu->threadNumber();
    const size_t step = static_cast<size_t>(plane) * core->pack * core->bytes;
    const uint8_t* in = input->buffer.host;
    uint8_t* out = outputs[0]->buffer.host;
    const uint8_t* slopes = mSlopeTensor.buffer.host;
    const size_t pixelBytes = static_cast<size_t>(core->pack) * core->bytes;
    const size_t planes = static_cast<size_t>(cPacks) * batch;
    parallelForPlaneRuns(
        planes, static_cast<size_t>(plane), static_cast<size_t>(threads),
        planes * plane * core->pack, [&](size_t z, size_t first, size_t count) {
          // Planes are ordered by channel pack first and batch second, so z / batch is the channel
          // pack. With packs of 4, 4-byte elements, 6 pixels, batch 2 and 8 channels there are 4
          // planes of 96 bytes: z = 3 from pixel 2 starts at byte 3 * 96 + 2 * 16 = 320 and uses
          // slope pack 1, for channels 4 to 7.
          const size_t offset = z * step + first * pixelBytes;
          core->preluC4(
              reinterpret_cast<float*>(out + offset), reinterpret_cast<const float*>(in + offset),
              reinterpret_cast<const float*>(slopes + pixelBytes * (z / batch)), count, 1);
        });
    return kNoError;
  }

 private:
  Tensor mSlopeTensor;
  int mSlopeCount = 0;
  bool mSlopesUsable = false;
  bool mAcquired = false;
};

// Clamps every element between two bounds, using the kernel that adds a bias and clamps in one
// pass. No channel or layout matters here, so it shares the flat packed run of the float ReLU.
class CPURelu6 final : public Execution {
 public:
  CPURelu6(Backend* backend, float minValue, float maxValue)
      : Execution(backend),
        mParameters{1.0f, 0.0f, minValue, maxValue},
        mBias(static_cast<size_t>(coreOf(this)->pack), 0.0f) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    return resizePackedRun(static_cast<const CPUBackend*>(backend()), inputs[0], outputs[0],
                           mRealSize, mCacheInput, mCacheOutput);
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    runPacked(cpu, outputs[0]->buffer.host, inputs[0]->buffer.host, mRealSize, mCacheInput,
              mCacheOutput, [&](uint8_t* o, const uint8_t* i, int count) {
                core->addBiasClamp(reinterpret_cast<float*>(o), reinterpret_cast<const float*>(i),
                                   mBias.data(), static_cast<size_t>(count), 0, 0, 1,
                                   mParameters.data());
              });
    return kNoError;
  }

 private:
  // The bounds are the last two entries. The tasks of a run share this and mBias, and nothing
  // changes either after construction.
  std::vector<float> mParameters;
  std::vector<float> mBias;  // one pack of zeros: the clamp adds no bias
  AlignedStorage<uint8_t> mCacheInput;
  AlignedStorage<uint8_t> mCacheOutput;
  int mRealSize = 0;
};

class CPUReluCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty() || op == nullptr) return nullptr;
    // A ReLU without parameters gets slope 0, which turns negative values into 0.
    if (op->type() == OpType_ReLU) {
      const auto* param = op->main_as_ReluParam();
      return std::make_unique<CPURelu>(backend, param != nullptr ? param->slope() : 0.0f);
    }
    const auto* param = op->main_as_PReluParam();
    // A single shared slope needs no channel lookup, so it goes to CPURelu and avoids the layout
    // limits of CPUPRelu. The list is checked before Get(0) because the announced count alone does
    // not prove that an entry exists; if it is absent, CPUPRelu is created and its resize returns
    // kInvalidValue.
    if (param != nullptr && param->slopeCount() == 1 && param->slopes() != nullptr &&
        param->slopes()->size() >= 1) {
      return std::make_unique<CPURelu>(backend, param->slopes()->Get(0));
    }
    return std::make_unique<CPUPRelu>(backend, param);
  }
};

class CPURelu6Creator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    // Unlike the creator above, a null op is accepted here and gives the default range of 0 to 6.
    const auto* param = op != nullptr ? op->main_as_Relu6Param() : nullptr;
    return std::make_unique<CPURelu6>(backend, param != nullptr ? param->minValue() : 0.0f,
                                      param != nullptr ? param->maxValue() : 6.0f);
  }
};

void registerReluCreators() {
  // Registration passes the addresses of these objects, so they are static and outlive this call.
  // One creator serves both ReLU and PReLU and tells them apart by the op's type.
  static const CPUReluCreator relu;
  static const CPURelu6Creator relu6;
  CPUBackend::addCreator(OpType_ReLU, &relu);
  CPUBackend::addCreator(OpType_PReLU, &relu);
  CPUBackend::addCreator(OpType_ReLU6, &relu6);
}

}  // namespace Tavro
