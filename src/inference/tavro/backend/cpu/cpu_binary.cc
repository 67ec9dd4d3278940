/*
 * Computes two-input elementwise operations on the CPU backend, for 32-bit float and int32
 * tensors. CpuBinary picks one kernel from the first input's element type and the operation code,
 * and CPUBinaryOp keeps that kernel for its whole life. A sum handed to onFuseSum must arrive
 * before onResize, which decides whether the shapes allow the per-channel path and refuses a sum
 * that path cannot take. onExecute then follows the per-channel path, cuts packed images of equal
 * shape by planes and positions, or falls back to plain runs of elements. The kernels hold no
 * state, so threads share them freely while each writes its own part of the output.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/fused_sum.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// A broadcastIndex of 0 repeats the first operand's single value, 1 repeats the second's, and any
// other value pairs the operands element by element. The single value is read before the loop even
// when count is 0, so a broadcast operand must hold at least one element.
template <typename In, typename Out, typename F>
void applyBinary(void* out, const void* in0, const void* in1, int count, int broadcastIndex) {
  const auto* a = static_cast<const In*>(in0);
  const auto* b = static_cast<const In*>(in1);
  auto* o = static_cast<Out*>(out);
  const F f;
  if (broadcastIndex == 0) {
    const In x = a[0];
    for (int i = 0; i < count; ++i) o[i] = f(x, b[i]);
  } else if (broadcastIndex == 1) {
    const In y = b[0];
    for (int i = 0; i < count; ++i) o[i] = f(a[i], y);
  } else {
    for (int i = 0; i < count; ++i) o[i] = f(a[i], b[i]);
  }
}

// Gives a template instance as a plain function pointer, which lets the tables below be
// compile-time constants.
template <typename In, typename Out, typename F>
constexpr BinaryKernel kernelOf() {
  return &applyBinary<In, Out, F>;
}

// The remaining float functions, one element at a time.
struct FPow {
  float operator()(float a, float b) const { return powf(a, b); }
};
// Division by zero is left to floating-point rules and gives an infinity or NaN, unlike the int32
// version, which gives 0.
struct FDiv {
  float operator()(float a, float b) const { return a / b; }
};
// Comparisons write int32 0 or 1 rather than a float, so their table entries name int32_t as the
// output type. With a NaN operand every float comparison here gives 0 except FNotEqual, which
// gives 1.
struct FGreater {
  int32_t operator()(float a, float b) const { return a > b; }
};
struct FGreaterEqual {
  int32_t operator()(float a, float b) const { return a >= b; }
};
struct FLess {
  int32_t operator()(float a, float b) const { return a < b; }
};
struct FLessEqual {
  int32_t operator()(float a, float b) const { return a <= b; }
};
struct FEqual {
  int32_t operator()(float a, float b) const { return a == b; }
};
struct FNotEqual {
  int32_t operator()(float a, float b) const { return a != b; }
};
// The quotient is taken in double so that it is not rounded up to a whole number before the floor.
// For 1 / 0.1f the exact quotient is just under 10: double keeps that and gives 9, while a float
// quotient would round to 10.
struct FFloorDiv {
  float operator()(float a, float b) const {
    return static_cast<float>(std::floor(static_cast<double>(a) / static_cast<double>(b)));
  }
};
// The result takes the sign of b: for -7 and 3 the floor of the quotient is -3, and -7 + 9 gives
// 2. A zero b gives NaN.
struct FFloorMod {
  float operator()(float a, float b) const { return a - floorf(a / b) * b; }
};
// Truncating instead of flooring makes the result take the sign of a: for -7 and 3 the quotient
// becomes -2, and -7 + 6 gives -1.
struct FMod {
  float operator()(float a, float b) const { return a - truncf(a / b) * b; }
};
// Only the quotient counts, so (1, 1) and (-1, -1) both give about 0.785.
struct FAtanQuotient {
  float operator()(float a, float b) const { return atanf(a / b); }
};

// Int32 functions. Wrapping arithmetic runs unsigned; a division by zero gives 0 and INT_MIN / -1
// gives INT_MIN, so that no input can stop the process.
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
// Brings an unsigned result back to the signed value with the same bits: 2147483647 + 1 is
// 0x80000000 unsigned and comes back as -2147483648. Signed overflow would be undefined behaviour.
int32_t wrap(uint32_t x) { return static_cast<int32_t>(x); }
struct IAdd {
  int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) + uint32_t(b)); }
};
struct ISub {
  int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) - uint32_t(b)); }
};
struct IMul {
  int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) * uint32_t(b)); }
};
// Rounds toward zero, so -7 / 2 gives -3; IFloorDiv gives -4 for the same operands.
struct IDiv {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return 0;
    if (a == kIntMin && b == -1) return kIntMin;
    return a / b;
  }
};
struct IMod {
  int32_t operator()(int32_t a, int32_t b) const {
    // Every integer divides evenly by -1, so 0 is the true remainder, and returning early avoids
    // INT_MIN % -1, which is undefined in C++.
    if (b == 0 || b == -1) return 0;
    return a % b;
  }
};
struct IFloorDiv {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return 0;
    // A double holds every int32 exactly, and its spare precision keeps a fractional quotient from
    // rounding to a whole number before the floor.
    const double q = std::floor(static_cast<double>(a) / static_cast<double>(b));
    // Only INT_MIN / -1 reaches 2147483648, which does not fit an int32; converting it directly
    // would be undefined.
    return q >= 2147483648.0 ? kIntMin : static_cast<int32_t>(q);
  }
};
// Builds on IFloorDiv so that quotient and remainder agree: -7 and 3 give q = -3 and remainder 2.
// For INT_MIN and -1 the quotient is INT_MIN, the product wraps to INT_MIN as well, and the
// difference is 0.
struct IFloorMod {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return 0;
    const int32_t q = IFloorDiv{}(a, b);
    return wrap(uint32_t(a) - uint32_t(q) * uint32_t(b));
  }
};
struct IMin {
  int32_t operator()(int32_t a, int32_t b) const { return a < b ? a : b; }
};
struct IMax {
  int32_t operator()(int32_t a, int32_t b) const { return a > b ? a : b; }
};
struct IGreater {
  int32_t operator()(int32_t a, int32_t b) const { return a > b; }
};
struct IGreaterEqual {
  int32_t operator()(int32_t a, int32_t b) const { return a >= b; }
};
struct ILess {
  int32_t operator()(int32_t a, int32_t b) const { return a < b; }
};
struct ILessEqual {
  int32_t operator()(int32_t a, int32_t b) const { return a <= b; }
};
struct IEqual {
  int32_t operator()(int32_t a, int32_t b) const { return a == b; }
};
struct INotEqual {
  int32_t operator()(int32_t a, int32_t b) const { return a != b; }
};
struct ISquaredDiff {
  int32_t operator()(int32_t a, int32_t b) const {
    // The difference may wrap, yet its square is still right modulo 2^32: 3 - 5 becomes
    // 4294967294, whose square wraps to 4.
    const uint32_t d = uint32_t(a) - uint32_t(b);
    return wrap(d * d);
  }
};
// A logical or, not a bitwise one: 4 and 8 give 1, and only two zeros give 0.
struct IOr {
  int32_t operator()(int32_t a, int32_t b) const { return (a | b) != 0; }
};

// Length of both kernel tables, and the bound the selectors check a code against; valid codes run
// from 0 to 22.
constexpr int kCodes = 23;

// Indexed by operation code, so the position of an entry is its meaning and entries must not be
// moved. A null entry means there is no one-element-at-a-time kernel here.
constexpr BinaryKernel kFloatKernels[kCodes] = {
    nullptr,  // lane-wise, by processor level
    nullptr,  // lane-wise, by processor level
    nullptr,  // lane-wise, by processor level
    nullptr,
    nullptr,
    nullptr,
    kernelOf<float, float, FPow>(),
    kernelOf<float, float, FDiv>(),
    nullptr,  // lane-wise, by processor level
    nullptr,  // lane-wise, by processor level
    kernelOf<float, int32_t, FGreater>(),
    kernelOf<float, int32_t, FGreaterEqual>(),
    kernelOf<float, int32_t, FLess>(),
    kernelOf<float, float, FFloorDiv>(),
    nullptr,  // lane-wise, by processor level
    kernelOf<float, int32_t, FLessEqual>(),
    kernelOf<float, float, FFloorMod>(),
    nullptr,
    kernelOf<float, int32_t, FEqual>(),
    kernelOf<float, float, FMod>(),
    kernelOf<float, float, FAtanQuotient>(),
    nullptr,
    kernelOf<float, int32_t, FNotEqual>(),
};

// Same indexing as the float table but different coverage: codes 6 and 20 have kernels only for
// floats, and code 21 only for int32.
constexpr BinaryKernel kInt32Kernels[kCodes] = {
    kernelOf<int32_t, int32_t, IAdd>(),
    kernelOf<int32_t, int32_t, ISub>(),
    kernelOf<int32_t, int32_t, IMul>(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    kernelOf<int32_t, int32_t, IDiv>(),
    kernelOf<int32_t, int32_t, IMin>(),
    kernelOf<int32_t, int32_t, IMax>(),
    kernelOf<int32_t, int32_t, IGreater>(),
    kernelOf<int32_t, int32_t, IGreaterEqual>(),
    kernelOf<int32_t, int32_t, ILess>(),
    kernelOf<int32_t, int32_t, IFloorDiv>(),
    kernelOf<int32_t, int32_t, ISquaredDiff>(),
    kernelOf<int32_t, int32_t, ILessEqual>(),
    kernelOf<int32_t, int32_t, IFloorMod>(),
    nullptr,
    kernelOf<int32_t, int32_t, IEqual>(),
    kernelOf<int32_t, int32_t, IMod>(),
    nullptr,
    kernelOf<int32_t, int32_t, IOr>(),
    kernelOf<int32_t, int32_t, INotEqual>(),
};

// A float tensor's width comes from the core table, so it may differ from the 4 bytes its declared
// type suggests.
int elementBytes(const Tensor* tensor, const CPUBackend* backend) {
  return cpuElementBytes(tensor, backend->coreFunctions());
}

}  // namespace

// The processor level's vector kernel wins when there is one; otherwise the table answers. A code
// outside the table, or one that neither source covers, gives null.
BinaryKernel selectBinaryFloatKernel(int32_t code) {
  if (BinaryKernel lanes = levelVectorKernels().chooseBinaryLanes(code)) return lanes;
  return code >= 0 && code < kCodes ? kFloatKernels[code] : nullptr;
}

BinaryKernel selectBinaryInt32Kernel(int32_t code) {
  return code >= 0 && code < kCodes ? kInt32Kernels[code] : nullptr;
}

// Gives null, and so no execution, when there are fewer than two inputs, no output, an element
// type other than 32-bit float or int, or no kernel for the code. The backend must be a
// CPUBackend, since it is cast without a check.
std::unique_ptr<Execution> CpuBinary(const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs, const Op* op,
                                     Backend* backend) {
  (void)outputs;
  if (inputs.size() < 2 || outputs.empty()) return nullptr;
  const auto* param = op != nullptr ? op->main_as_BinaryOp() : nullptr;
  // A missing parameter block counts as code 0, which is addition in the int32 table.
  const int32_t code = param != nullptr ? param->opType() : 0;
  const ElementType type = inputs[0]->getType();
  if (type.bits != 32) {
    NEXO_LOGF(LS_ERROR, "Tavro", "CpuBinary: unsupported data type (bits: %d, code: %d)", type.bits,
              type.code);
    return nullptr;
  }
  BinaryKernel kernel = nullptr;
  if (type.code == TypeFloat) {
    // Float kernels come through the core's function table because that table also decides how
    // floats are stored; int32 storage does not vary, so its table is read directly.
    const auto* core = static_cast<CPUBackend*>(backend)->coreFunctions();
    kernel = core->selectBinaryFunction != nullptr ? core->selectBinaryFunction(code) : nullptr;
  } else if (type.code == TypeInt) {
    kernel = selectBinaryInt32Kernel(code);
  } else {
    NEXO_LOGF(LS_ERROR, "Tavro", "CpuBinary: unsupported data type (bits: %d, code: %d)", type.bits,
              type.code);
    return nullptr;
  }
  if (kernel == nullptr) return nullptr;
  return std::make_unique<CPUBinaryOp>(backend, kernel);
}

namespace {

bool isPacked4d(const Tensor* t) {
  return t->dimensions() == 4 && TensorUtils::getDescription(t)->format == DataFormat_NC4HW4;
}

// The input of two packed four-dimensional tensors that holds one value per channel of the other
// (same batch and channels, one pixel against several), or -1.
int channelInputOf(const Tensor* a, const Tensor* b, const Tensor* out) {
  // For example, a of 1x32x1x1 against b and an output of 1x32x56x56 gives 0, meaning that a holds
  // the channel values. Two single-pixel inputs, or two of equal plane size, give -1 and take the
  // general path.
  if (!isPacked4d(a) || !isPacked4d(b) || !isPacked4d(out)) return -1;
  for (int i = 0; i < 2; ++i) {
    if (a->length(i) != b->length(i) || a->length(i) != out->length(i)) return -1;
  }
  const int64_t aPixels = int64_t{a->length(2)} * a->length(3);
  const int64_t bPixels = int64_t{b->length(2)} * b->length(3);
  const Tensor* full = aPixels > bPixels ? a : b;
  // The kernel writes as many pixels as the larger input has, so the output plane must match that
  // input in both height and width.
  if (out->length(2) != full->length(2) || out->length(3) != full->length(3)) return -1;
  if (bPixels == 1 && aPixels > 1) return 1;
  if (aPixels == 1 && bPixels > 1) return 0;
  return -1;
}

}  // namespace

// The answer tells whether the sum was taken. Null removes an earlier sum and succeeds; a sum
// without an addend is refused and leaves none set. The sum is copied, and whether the shapes suit
// it is only settled in onResize.
bool CPUBinaryOp::onFuseSum(const FusedSum* sum) {
  mSum.reset();
  if (sum == nullptr) return true;
  if (!sum->withAddend) return false;
  mSum = *sum;
  return true;
}

ErrorCode CPUBinaryOp::onResize(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs) {
  const auto* cpu = static_cast<CPUBackend*>(backend());
  // Cleared first because a resize may follow one with other shapes, and onExecute chooses its
  // path by this field alone.
  mChannelInput = -1;
  // The per-channel path steps through memory as groups of four 4-byte values, so all three
  // tensors must be stored at that width.
  if (elementBytes(inputs[0], cpu) == 4 && elementBytes(inputs[1], cpu) == 4 &&
      elementBytes(outputs[0], cpu) == 4) {
    mChannelInput = channelInputOf(inputs[0], inputs[1], outputs[0]);
  }
  if (mSum) {
    // The sum is taken by a per-channel product only, its addend laid out as the output.
    const Tensor* addend = inputs.size() == 3 ? inputs[2] : nullptr;
    // Only executeChannelBroadcast applies the sum. Failing here keeps the general path from
    // running and silently leaving the addend out.
    if (mChannelInput < 0 || addend == nullptr || !isPacked4d(addend) ||
        elementBytes(addend, cpu) != 4 ||
        cpu->paddedElementCount(addend) != cpu->paddedElementCount(outputs[0])) {
      return kSizeMismatch;
    }
  }
  if (mChannelInput >= 0) return kNoError;
  // These counts come from the tensors' byte sizes; onExecute counts again with padding and
  // overwrites both fields before it uses a kernel.
  const int count0 = std::max(inputs[0]->size(), 0) / elementBytes(inputs[0], cpu);
  const int count1 = std::max(inputs[1]->size(), 0) / elementBytes(inputs[1], cpu);
  if (count0 == count1) {
    mBroadcastIndex = -1;
    mTotalCount = count0;
  } else if (count0 == 1) {
    mBroadcastIndex = 0;
    mTotalCount = count1;
  } else {
    mBroadcastIndex = 1;
    mTotalCount = count0;
  }
  return kNoError;
}

// Repeats each plane's four channel values over a small buffer, so that the kernel can run in its
// pairwise form on blocks of pixels.
ErrorCode CPUBinaryOp::executeChannelBroadcast(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  const auto* cpu = static_cast<CPUBackend*>(backend());
  const Tensor* full = inputs[1 - mChannelInput];
  // Channels are counted in blocks of four, rounded up: 30 channels in a batch of 2 give 2 * 8 =
  // 16 planes.
  const int64_t planes = int64_t{full->length(0)} * ((full->length(1) + 3) / 4);
  const int64_t pixels = int64_t{full->length(2)} * full->length(3);
  // Plane a (channel block times batch plus image) of the full input pairs with vector a of the
  // channel input: both packed the same way round.
  const float* fullHost = full->host<float>();
  const float* channelHost = inputs[mChannelInput]->host<float>();
  float* out = outputs[0]->host<float>();
  const float* addend = mSum ? inputs[2]->host<float>() : nullptr;
  constexpr int64_t kChunk = 64;  // pixels per kernel call
  // Rounded up, so the last chunk of a plane may be short: 100 pixels give 2 chunks, of 64 and 36
  // pixels.
  const int64_t chunks = (pixels + kChunk - 1) / kChunk;
  const int64_t pieces = planes * chunks;
  // Runs of consecutive chunks that the threads claim as they finish the last, on every thread
  // of the session however few the values: the runs follow the planes in order, so that each
  // thread's part is the planes that the same thread wrote where the full input comes from a step
  // that splits its planes among all the threads (the depthwise convolution before a
  // squeeze-and-excitation gate). Held to fewer threads, the parts would cut the planes elsewhere
  // and each thread read planes that another processor wrote.
  const size_t everyThread = static_cast<size_t>(cpu->threadNumber()) * kElementsPerParallelHelper;
  parallelForPieces(
      static_cast<size_t>(pieces), cpu->threadNumber(), everyThread,
      [&](size_t firstPiece, size_t end) {
        float repeated[4 * kChunk];
        // No plane has this number, so the first piece of a run always fills the buffer, even when
        // the run starts in the middle of a plane.
        int64_t filledPlane = -1;
        for (auto piece = static_cast<int64_t>(firstPiece); piece < static_cast<int64_t>(end);
             ++piece) {
          const int64_t plane = piece / chunks;
          const int64_t first = (piece % chunks) * kChunk;
          const int count = static_cast<int>(std::min(kChunk, pixels - first));
          // Filled once per plane and always to its full length, because chunks of the same plane
          // can differ in size and all of them reuse it.
          if (plane != filledPlane) {
            for (int64_t p = 0; p < kChunk; ++p) {
              std::memcpy(repeated + 4 * p, channelHost + 4 * plane, 4 * sizeof(float));
            }
            filledPlane = plane;
          }
          // Offset in floats of the chunk's first value: with 100 pixels per plane, plane 3 and
          // first = 64 give 4 * (300 + 64) = 1456.
          const int64_t at = 4 * (plane * pixels + first);
          const float* f = fullHost + at;
          // Operands keep their original order, since subtraction, division and the comparisons
          // change when swapped.
          if (mChannelInput == 0) {
            mKernel(out + at, repeated, f, 4 * count, -1);
          } else {
            mKernel(out + at, f, repeated, 4 * count, -1);
          }
          // The sum after the product, on the values still in the cache.
          if (mSum) {
            applyFusedSum(*mSum, out + at, addend + at, static_cast<size_t>(count), 0, 1);
          }
        }
      });
  return kNoError;
}

ErrorCode CPUBinaryOp::onExecute(const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
  if (mChannelInput >= 0) return executeChannelBroadcast(inputs, outputs);
  const auto* cpu = static_cast<CPUBackend*>(backend());
  // Padding lanes are counted because they lie between the real values in packed memory: with a
  // pack of 4, 3 channels of 10 pixels count as 40 elements, not 30.
  const int count0 = cpu->paddedElementCount(inputs[0]);
  const int count1 = cpu->paddedElementCount(inputs[1]);
  int broadcastIndex;
  int total;
  // Equal counts are tested first, so two single values are paired rather than broadcast.
  if (count0 == count1) {
    broadcastIndex = -1;
    total = count0;
  } else if (count0 == 1) {
    broadcastIndex = 0;
    total = count1;
  } else {
    broadcastIndex = 1;
    total = count0;
  }
  // The output and a full-size input must hold every element processed; an empty input has no
  // value to broadcast.
  const int outputCount = cpu->paddedElementCount(outputs[0]);
  // Inputs of 12 and 0 elements are refused here, while two empty inputs pass and the work below
  // has nothing to do.
  if (total > outputCount || (count0 != count1 && (count0 < 1 || count1 < 1))) {
    return kSizeMismatch;
  }
  mBroadcastIndex = broadcastIndex;
  mTotalCount = total;
  // Both inputs are stepped by the first one's width, so they must be stored alike. The output has
  // its own width because a comparison writes int32 whatever its inputs are.
  const int w0 = elementBytes(inputs[0], cpu);
  const int wOut = elementBytes(outputs[0], cpu);
  const uint8_t* in0 = inputs[0]->buffer.host;
  const uint8_t* in1 = inputs[1]->buffer.host;
  uint8_t* out = outputs[0]->buffer.host;
  // Packed images of one shape: each thread its run of the positions of every plane, as the
  // layers around it cut them, in place of a run of whole planes.
  const Tensor* output = outputs[0];
  const auto packedAlike = [&](const Tensor* t) {
    if (TensorUtils::getDescription(t)->format != DataFormat_NC4HW4 ||
        t->dimensions() != output->dimensions()) {
      return false;
    }
    for (int i = 0; i < t->dimensions(); ++i) {
      if (t->length(i) != output->length(i)) return false;
    }
    return true;
  };
  // Broadcasting is excluded because here both inputs advance together. Equal extents and format
  // mean that one offset fits all three tensors.
  if (broadcastIndex < 0 && output->dimensions() >= 3 && packedAlike(inputs[0]) &&
      packedAlike(inputs[1]) && packedAlike(output)) {
    const auto pack = static_cast<size_t>(cpu->coreFunctions()->pack);
    const auto positions = static_cast<size_t>(extentProduct(output, 2));
    // Guards the division and makes sure the elements split into whole planes; otherwise control
    // falls through to the plain runs below. With a pack of 4, 49 positions and 1568 elements give
    // 1568 / 196 = 8 planes.
    if (positions > 0 && static_cast<size_t>(total) % (positions * pack) == 0) {
      const size_t planes = static_cast<size_t>(total) / (positions * pack);
      parallelForPlaneRuns(planes, positions, static_cast<size_t>(cpu->threadNumber()),
                           static_cast<size_t>(total), [&](size_t z, size_t first, size_t count) {
                             // Counted in elements, then scaled by each tensor's own width; 64-bit
                             // arithmetic keeps the byte offset of a large tensor from
                             // overflowing.
                             const int64_t at =
                                 static_cast<int64_t>((z * positions + first) * pack);
                             mKernel(out + at * wOut, in0 + at * w0, in1 + at * w0,
                                     static_cast<int>(count * pack), -1);
                           });
      return kNoError;
    }
  }
  forEachRun(*cpu, total, [&](int start, int count) {
    // A broadcast operand stays at its single value for every run, while a full-size one moves on
    // to the run's start.
    const uint8_t* a = broadcastIndex == 0 ? in0 : in0 + int64_t{start} * w0;
    const uint8_t* b = broadcastIndex == 1 ? in1 : in1 + int64_t{start} * w0;
    mKernel(out + int64_t{start} * wOut, a, b, count, broadcastIndex);
  });
  return kNoError;
}

// The creator is static because the registry hands out pointers to it long after this call
// returns. The float selector is supplied here too, together with the unary one.
void registerBinaryCreator() {
  static const CPUBackend::FunctionCreator<&CpuBinary> creator;
  CPUBackend::addCreator(OpType_BinaryOp, &creator);
  provideElementwiseSelectors(&selectBinaryFloatKernel, &selectUnaryKernel);
}

}  // namespace Tavro
