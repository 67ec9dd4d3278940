// CropAndResize (normalised boxes cut out of channel-last images and resampled) and GridSample
// (a packed image sampled at the normalised positions of a grid).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

class CPUCropAndResize final : public Execution {
 public:
  CPUCropAndResize(Backend* backend, const CropAndResizeParam* param) : Execution(backend) {
    if (param != nullptr) {
      mFillValue = param->extrapolation();
      mSamplingMethod = param->method();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3) return kInvalidValue;
    const Tensor* image = inputs[0];
    const Tensor* output = outputs[0];
    // Both images are read as channel-last.
    for (const Tensor* t : {image, output}) {
      if (t->dimensions() != 4 || TensorUtils::getDescription(t)->format != DataFormat_NHWC) {
        return kNotSupported;
      }
    }
    const int boxes = output->length(0);
    if (inputs[1]->elementSize() < boxes * 4 || inputs[2]->elementSize() < boxes ||
        inputs[2]->getType().bits != 32 || output->length(3) != image->length(3)) {
      return kSizeMismatch;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* image = inputs[0];
    Tensor* output = outputs[0];
    const int batch = image->length(0), H = image->length(1), W = image->length(2);
    const int depth = image->length(3);
    const int boxes = output->length(0), ch = output->length(1), cw = output->length(2);
    if (output->size() > 0)
      std::memset(output->buffer.host, 0, static_cast<size_t>(output->size()));
    const float* in = image->host<float>();
    const float* box = inputs[1]->host<float>();
    const int32_t* index = inputs[2]->host<int32_t>();
    float* out = output->host<float>();
    for (int b = 0; b < boxes; ++b) {
      const int k = index[b];
      if (k < 0 || k >= batch) continue;
      const float y1 = box[b * 4], x1 = box[b * 4 + 1], y2 = box[b * 4 + 2], x2 = box[b * 4 + 3];
      const float heightScale = ch > 1 ? (y2 - y1) * (H - 1) / (ch - 1) : 0.0f;
      const float widthScale = cw > 1 ? (x2 - x1) * (W - 1) / (cw - 1) : 0.0f;
      for (int r = 0; r < ch; ++r) {
        float* row = out + (static_cast<size_t>(b) * ch + r) * cw * depth;
        const float inY = ch > 1 ? r * heightScale + y1 * (H - 1) : 0.5f * (y1 + y2) * (H - 1);
        // A NaN coordinate lies outside as well.
        if (!(inY >= 0.0f && inY <= static_cast<float>(H - 1))) {
          for (int i = 0; i < cw * depth; ++i) row[i] = mFillValue;
          continue;
        }
        for (int c = 0; c < cw; ++c) {
          float* pixel = row + static_cast<size_t>(c) * depth;
          const float inX = cw > 1 ? c * widthScale + x1 * (W - 1) : 0.5f * (x1 + x2) * (W - 1);
          if (!(inX >= 0.0f && inX <= static_cast<float>(W - 1))) {
            for (int d = 0; d < depth; ++d) pixel[d] = mFillValue;
            continue;
          }
          const auto at = [&](int y, int x, int d) {
            return in[((static_cast<size_t>(k) * H + y) * W + x) * depth + d];
          };
          if (mSamplingMethod == 0) {
            const int top = static_cast<int>(std::floor(inY));
            const int bottom = static_cast<int>(std::ceil(inY));
            const int left = static_cast<int>(std::floor(inX));
            const int right = static_cast<int>(std::ceil(inX));
            const float dy = inY - top, dx = inX - left;
            for (int d = 0; d < depth; ++d) {
              const float tl = at(top, left, d), tr = at(top, right, d);
              const float bl = at(bottom, left, d), br = at(bottom, right, d);
              const float upper = tl + (tr - tl) * dx;
              const float lower = bl + (br - bl) * dx;
              pixel[d] = upper + (lower - upper) * dy;
            }
          } else if (mSamplingMethod == 1) {
            const int y = static_cast<int>(std::round(inY));
            const int x = static_cast<int>(std::round(inX));
            for (int d = 0; d < depth; ++d) pixel[d] = at(y, x, d);
          }
        }
      }
    }
    return kNoError;
  }

 private:
  float mFillValue = 0.0f;
  int mSamplingMethod = 0;
};

class CPUGridSample final : public Execution {
 public:
  CPUGridSample(Backend* backend, const GridSample* param) : Execution(backend) {
    if (param != nullptr) {
      mSamplingMode = param->mode();
      mPaddingMode = param->paddingMode();
      mAlignCorners = param->alignCorners();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return kInvalidValue;
    const Tensor* input = inputs[0];
    const Tensor* grid = inputs[1];
    const Tensor* output = outputs[0];
    if (TensorUtils::getDescription(input)->format != DataFormat_NC4HW4 ||
        TensorUtils::getDescription(output)->format != DataFormat_NC4HW4 ||
        input->dimensions() != 4 || output->dimensions() != 4) {
      return kNotSupported;
    }
    const int ho = output->height(), wo = output->width();
    // The grid holds Ho rows of Wo pairs for every image.
    if (grid->dimensions() < 3 || grid->length(0) < input->batch() || grid->length(1) < ho ||
        int64_t{grid->stride(1)} < int64_t{2} * wo || output->batch() != input->batch() ||
        output->channel() != input->channel() ||
        TensorUtils::elementCount(grid) < int64_t{grid->stride(0)} * (input->batch() - 1) +
                                              int64_t{grid->stride(1)} * (ho - 1) + 2 * wo) {
      return kSizeMismatch;
    }
    const int bytes = static_cast<const CPUBackend*>(backend())->coreFunctions()->bytes;
    // Two coordinates a sample, refused where their bytes wrap an int.
    const int64_t coordinateBytes = int64_t{ho} * wo * bytes * 2;
    if (coordinateBytes > std::numeric_limits<int>::max()) return kOutOfMemory;
    mGridCoordinates = std::make_shared<Tensor>(2);
    mGridCoordinates->setLength(0, 1);
    mGridCoordinates->setLength(1, std::max(static_cast<int>(coordinateBytes), 1));
    mGridCoordinates->setStride(0, mGridCoordinates->length(1));
    mGridCoordinates->setStride(1, 1);
    mGridCoordinates->buffer.type = ElementType::of<uint8_t>();
    if (!backend()->onAcquireBuffer(mGridCoordinates.get(), MemoryKind::Dynamic)) {
      return kOutOfMemory;
    }
    backend()->onReleaseBuffer(mGridCoordinates.get(), MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    const CoreFunctions* core = cpu->coreFunctions();
    const Tensor* input = inputs[0];
    const Tensor* grid = inputs[1];
    const Tensor* output = outputs[0];
    const int batch = input->batch();
    const int groups = (input->channel() + 3) / 4;
    const int hi = input->height(), wi = input->width();
    const int ho = output->height(), wo = output->width();
    const int threads = cpu->threadNumber();
    auto* coordinates = reinterpret_cast<float*>(mGridCoordinates->buffer.host);
    for (int b = 0; b < batch; ++b) {
      core->gridSampleComputeCoordinates(
          coordinates, grid->host<float>() + static_cast<size_t>(b) * grid->stride(0), hi, wi, ho,
          wo, grid->stride(1), mAlignCorners);
      const int items = ho * groups;
      // Rows claimed one by one, each written by its own index alone.
      parallelForThreads(static_cast<size_t>(items), threads, [&](size_t index) {
        const int u = static_cast<int>(index);
        const int row = u % ho, g = u / ho;
        const float* plane = input->host<float>() + packedIndex(g, b, 0, batch, hi * wi);
        float* dst = output->host<float>() + packedIndex(g, b, row * wo, batch, ho * wo);
        core->gridSampleInterpolateC4(dst, plane, coordinates + static_cast<size_t>(row) * wo * 2,
                                      hi, wi, wo, mSamplingMode == 1, mPaddingMode == 0);
      });
    }
    return kNoError;
  }

 private:
  int mSamplingMode = 0;
  int mPaddingMode = 0;
  bool mAlignCorners = false;
  std::shared_ptr<Tensor> mGridCoordinates;
};

class CPUCropAndResizeCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<CPUCropAndResize>(
        backend, op != nullptr ? op->main_as_CropAndResizeParam() : nullptr);
  }
};

class CPUGridSampleCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const auto* core = static_cast<const CPUBackend*>(backend)->coreFunctions();
    if (core->gridSampleInterpolateC4 == nullptr || core->gridSampleComputeCoordinates == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Don't has function for CPUGridSample");
      return nullptr;
    }
    return std::make_unique<CPUGridSample>(backend,
                                           op != nullptr ? op->main_as_GridSample() : nullptr);
  }
};

void registerSamplingCreators() {
  static const CPUCropAndResizeCreator cropAndResize;
  static const CPUGridSampleCreator gridSample;
  CPUBackend::addCreator(OpType_CropAndResize, &cropAndResize);
  CPUBackend::addCreator(OpType_GridSample, &gridSample);
}

}  // namespace Tavro
