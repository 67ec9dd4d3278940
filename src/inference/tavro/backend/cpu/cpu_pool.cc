// Pooling of NC4HW4 tensors plane by plane: the float kernels of the core table, and the two
// int8 kernels of the same contract.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace {

// The C4 planes of the global average that the widest register holds side by side.
constexpr size_t kGlobalAveragePlanesPerPiece = 4;

// Whether every input position the windows of `out` outputs reach along one axis, from the pad
// before the first to a stride past the last one's end, is an int: the kernels work them out in
// int, and kernels, strides and pads all come from the model.
bool reachFitsInt(int out, int kernel, int stride, int pad) {
  const int64_t reach = std::abs(int64_t{std::max(out, 1) - 1} * stride) +
                        std::abs(int64_t{kernel}) + std::abs(int64_t{stride}) +
                        std::abs(int64_t{pad});
  return reach <= std::numeric_limits<int>::max();
}

int averageMode(int padType, int countMode) {
  if (countMode != 0) return countMode;
  return padType != 0 ? PoolCountMode_ExcludePadding : PoolCountMode_IncludePadding;
}

// The float kernels of the core table take their own argument lists; these adapters give them
// the common contract.

void averagePoolFloat(const void* src, int iw, int ih, void* dst, int ow, int oh, int kw, int kh,
                      int sw, int sh, int pw, int ph, int padType, int countMode) {
  getCoreFunctions()->averagePoolC4(static_cast<const float*>(src), iw, ih,
                                    static_cast<float*>(dst), ow, oh, kw, kh, sw, sh, pw, ph,
                                    padType, countMode);
}

void maxPoolFloat(const void* src, int iw, int ih, void* dst, int ow, int oh, int kw, int kh,
                  int sw, int sh, int pw, int ph, int padType, int countMode) {
  (void)padType;
  (void)countMode;
  getCoreFunctions()->maxPoolC4(static_cast<const float*>(src), iw, ih, static_cast<float*>(dst),
                                ow, oh, kw, kh, sw, sh, pw, ph);
}

}  // namespace

void poolingAvgC4Int8(const void* src, int iw, int ih, void* dst, int ow, int oh, int kw, int kh,
                      int sw, int sh, int pw, int ph, int padType, int countMode) {
  const auto* in = static_cast<const int8_t*>(src);
  auto* out = static_cast<int8_t*>(dst);
  const int mode = averageMode(padType, countMode);
  for (int oy = 0; oy < oh; ++oy) {
    const int y0 = oy * sh - ph;
    const int yStart = std::max(y0, 0), yEnd = std::min(y0 + kh, ih);
    for (int ox = 0; ox < ow; ++ox) {
      const int x0 = ox * sw - pw;
      const int xStart = std::max(x0, 0), xEnd = std::min(x0 + kw, iw);
      int64_t count;
      if (mode == PoolCountMode_IncludePadding) {
        count = int64_t{std::min(ih + ph, y0 + kh) - y0} * (std::min(iw + pw, x0 + kw) - x0);
      } else {
        count = int64_t{std::max(0, yEnd - yStart)} * std::max(0, xEnd - xStart);
      }
      int8_t* o = out + (static_cast<size_t>(oy) * ow + ox) * 4;
      for (int lane = 0; lane < 4; ++lane) {
        int64_t sum = 0;
        for (int y = yStart; y < yEnd; ++y) {
          for (int x = xStart; x < xEnd; ++x)
            sum += in[(static_cast<size_t>(y) * iw + x) * 4 + lane];
        }
        if (count < 1) {
          o[lane] = 0;
          continue;
        }
        // Halves away from zero.
        const int64_t magnitude = (2 * (sum < 0 ? -sum : sum) + count) / (2 * count);
        const int64_t mean = sum < 0 ? -magnitude : magnitude;
        o[lane] = static_cast<int8_t>(std::clamp<int64_t>(mean, -128, 127));
      }
    }
  }
}

void poolingMaxC4Int8(const void* src, int iw, int ih, void* dst, int ow, int oh, int kw, int kh,
                      int sw, int sh, int pw, int ph, int padType, int countMode) {
  (void)padType;
  (void)countMode;
  const auto* in = static_cast<const int8_t*>(src);
  auto* out = static_cast<int8_t*>(dst);
  if (iw <= 0 || ih <= 0) return;
  for (int oy = 0; oy < oh; ++oy) {
    const int y0 = oy * sh - ph;
    for (int ox = 0; ox < ow; ++ox) {
      const int x0 = ox * sw - pw;
      int8_t* o = out + (static_cast<size_t>(oy) * ow + ox) * 4;
      for (int lane = 0; lane < 4; ++lane) {
        int best = -128;
        // Each coordinate clamped into the input: the covered maximum whenever the window
        // covers a pixel, the nearest edge pixels when it lies in the padding.
        for (int ky = 0; ky < kh; ++ky) {
          const int y = std::clamp(y0 + ky, 0, ih - 1);
          for (int kx = 0; kx < kw; ++kx) {
            const int x = std::clamp(x0 + kx, 0, iw - 1);
            best = std::max<int>(best, in[(static_cast<size_t>(y) * iw + x) * 4 + lane]);
          }
        }
        o[lane] = static_cast<int8_t>(best);
      }
    }
  }
}

class CPUPool final : public Execution {
 public:
  CPUPool(Backend* backend, const Pool* parameter, PoolKernel kernel, int elementBytes)
      : Execution(backend), mParameter(parameter), mKernel(kernel), mElementBytes(elementBytes) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    // The kernels walk packed planes; a planar tensor of other extents would be overrun.
    if (TensorUtils::getDescription(input)->format != DataFormat_NC4HW4 ||
        TensorUtils::getDescription(output)->format != DataFormat_NC4HW4 ||
        input->dimensions() < 4 || output->dimensions() < 4) {
      return kNotSupported;
    }
    const Pool* p = mParameter;
    int kw = p != nullptr ? p->kernelX() : 0, kh = p != nullptr ? p->kernelY() : 0;
    int sw = p != nullptr ? p->strideX() : 0, sh = p != nullptr ? p->strideY() : 0;
    int pw = p != nullptr ? p->padX() : 0, ph = p != nullptr ? p->padY() : 0;
    const int iw = input->width(), ih = input->height();
    const int ow = output->width(), oh = output->height();
    if (p != nullptr && p->global()) {
      kw = sw = iw;
      kh = sh = ih;
      pw = ph = 0;
    }
    if (!reachFitsInt(ow, kw, sw, 0) || !reachFitsInt(oh, kh, sh, 0)) return kInvalidValue;
    const int padType = p != nullptr ? p->padRule() : 0;
    if (padType == PoolPadType_Valid) {
      pw = ph = 0;
    } else if (padType == PoolPadType_Same) {
      pw = std::max(0, (ow - 1) * sw + kw - iw) / 2;
      ph = std::max(0, (oh - 1) * sh + kh - ih) / 2;
    } else if (p != nullptr && p->pads() != nullptr && p->pads()->size() == 4 && !p->global()) {
      // Explicit pads (top, left, bottom, right), as the output's extents were computed from:
      // the window starts above and left of the input by the first two.
      ph = p->pads()->Get(0);
      pw = p->pads()->Get(1);
    }
    if (!reachFitsInt(ow, kw, sw, pw) || !reachFitsInt(oh, kh, sh, ph)) return kInvalidValue;
    const int pack = static_cast<const CPUBackend*>(backend())->coreFunctions()->pack;
    const int planes = input->batch() * ((input->channel() + pack - 1) / pack);
    if (output->batch() != input->batch() || output->channel() < input->channel()) {
      return kSizeMismatch;
    }
    const size_t inputPlane = static_cast<size_t>(pack) * iw * ih;
    const size_t outputPlane = static_cast<size_t>(pack) * ow * oh;
    mThreadNumber = static_cast<const CPUBackend*>(backend())->threadNumber();
    const int padTypeArg =
        (padType == PoolPadType_Explicit && p != nullptr && p->pads() != nullptr) ? 1 : padType;
    const int countMode = p != nullptr ? p->countMode() : 0;
    const uint8_t* in = input->buffer.host;
    uint8_t* out = output->buffer.host;
    mPlanes = planes;
    mPlanesPerItem = 1;
    mElements = static_cast<size_t>(planes) * inputPlane;
    const int bytes = mElementBytes;
    const PoolKernel kernel = mKernel;
    // One window over the whole input, global or not, is the global average: the same sum in
    // pixel order and the same reciprocal, taken for many planes at once.
    const bool wholeInput = kw == iw && kh == ih && pw == 0 && ph == 0 && ow == 1 && oh == 1;
    if (p != nullptr && p->poolType() == PoolType_AvgPool && bytes == 4 && pack == 4 &&
        wholeInput) {
      // Each piece is a run of consecutive planes: the planes that the same thread wrote where
      // the layer before cut its planes the same way. The kernel sums the planes of a register
      // side by side, four in the widest (sixteen lanes), and fills a register that a piece would
      // leave short with copies of its first plane: pieces take whole fours, so that no thread
      // sums a copy (four planes in four pieces on four threads took 14 us where one took 5).
      mPlanesPerItem = kGlobalAveragePlanesPerPiece;
      const size_t pixels = static_cast<size_t>(iw) * ih;
      const auto globalAverage = levelVectorKernels().globalAverageC4;
      mJob = [=](int begin, int end) {
        const auto* source = reinterpret_cast<const float*>(in);
        auto* target = reinterpret_cast<float*>(out);
        if (end > begin) {
          globalAverage(source + begin * inputPlane, inputPlane, target + begin * outputPlane,
                        outputPlane, static_cast<size_t>(end - begin), pixels);
        }
      };
      return kNoError;
    }
    mJob = [=](int begin, int end) {
      for (int plane = begin; plane < end; ++plane) {
        kernel(in + plane * inputPlane * bytes, iw, ih, out + plane * outputPlane * bytes, ow, oh,
               kw, kh, sw, sh, pw, ph, padTypeArg, countMode);
      }
    };
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    (void)inputs;
    (void)outputs;
    if (!mJob) return kNoError;
    // In pieces of planes that the threads claim as they finish the last (every plane stands
    // alone), so a thread slowed by a busy processor takes fewer.
    const size_t items = (static_cast<size_t>(mPlanes) + mPlanesPerItem - 1) / mPlanesPerItem;
    parallelForPieces(items, mThreadNumber, mElements, [this](size_t begin, size_t end) {
      const size_t planes = static_cast<size_t>(mPlanes);
      mJob(static_cast<int>(std::min(begin * mPlanesPerItem, planes)),
           static_cast<int>(std::min(end * mPlanesPerItem, planes)));
    });
    return kNoError;
  }

 private:
  const Pool* mParameter;
  PoolKernel mKernel;
  int mElementBytes;
  int mThreadNumber = 0;
  int mPlanes = 0;
  // Elements of the input, the loop's work.
  size_t mElements = 0;
  // The planes a piece of the loop takes at the least (its pieces take whole multiples of them).
  size_t mPlanesPerItem = 1;
  std::function<void(int begin, int end)> mJob;
};

class CPUPoolCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const Pool* param = op != nullptr ? op->main_as_Pool() : nullptr;
    const bool average = param != nullptr && param->poolType() == PoolType_AvgPool;
    const auto* core = static_cast<const CPUBackend*>(backend)->coreFunctions();
    if (inputs[0]->getType() == ElementType::of<int8_t>()) {
      return std::make_unique<CPUPool>(backend, param,
                                       average ? &poolingAvgC4Int8 : &poolingMaxC4Int8, 1);
    }
    return std::make_unique<CPUPool>(backend, param, average ? &averagePoolFloat : &maxPoolFloat,
                                     core->bytes);
  }
};

void registerPoolCreator() {
  static const CPUPoolCreator creator;
  CPUBackend::addCreator(OpType_Pooling, &creator);
}

}  // namespace Tavro
