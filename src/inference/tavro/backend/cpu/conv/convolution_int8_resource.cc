/*
 * Builds and rescales the tables that int8 convolutions share. makeConvolutionInt8Resource
 * validates the model's shape and quantisation, has the bias and scale tables filled, and copies
 * the weights in plain order together with a sum per output channel. Those sums let updateScales
 * correct the bias later for another input zero point without reading the weights, which an
 * execution may have repacked by then. A failed build returns null, and the destructor gives back
 * whatever had been acquired.
 */
#include "inference/tavro/backend/cpu/conv/convolution_int8_resource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

constexpr int kOcUnit = 4;

// Truncation toward zero that no model value can make undefined: NaN is 0, the ends saturate.
int64_t truncSaturated(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// Saturates instead of wrapping, so an oversized sum keeps its sign.
int32_t toInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A tensor returned from here has static memory that must go back through releaseStaticTensor;
// dropping the pointer alone does not return it to the backend.
std::shared_ptr<Tensor> staticTensor(Backend* backend, int count, ElementType type) {
  std::shared_ptr<Tensor> tensor(Tensor::createWithShape({count}, type, Tensor::kChannelFirst));
  if (tensor == nullptr || !backend->onAcquireBuffer(tensor.get(), MemoryKind::Static)) {
    return nullptr;
  }
  return tensor;
}

// Clamps first and then truncates toward zero: 300 gives 127 and -3.7 gives -3.
int8_t clampToInt8(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<int8_t>(std::clamp(value, -128.0f, 127.0f));
}

// How many input channels per output channel the weights hold, or 0 when the model's weights do
// not cover the shape its common table declares.
int weightInputCount(const Convolution2DCommon* common, int weightCount, bool depthwise) {
  // The count of weights for one input channel. With 8 outputs and a 3x3 kernel it is 72, so 1152
  // weights without a declared inputCount mean 16 input channels. A declared count only needs
  // enough weights, while a derived one must divide exactly.
  const int64_t perInput = int64_t{common->outputCount()} * common->kernelX() * common->kernelY();
  if (perInput <= 0 || weightCount <= 0) return 0;
  if (depthwise) return weightCount >= perInput ? 1 : 0;
  if (common->inputCount() > 0) {
    return weightCount >= perInput * common->inputCount() ? common->inputCount() : 0;
  }
  if (weightCount % perInput != 0) return 0;
  return static_cast<int>(weightCount / perInput);
}

}  // namespace

// Hands the memory back even if other shared pointers still hold the tensor, so the caller must be
// its last user. A tensor without a host pointer has nothing to give back and is only dropped.
void releaseStaticTensor(Backend* backend, std::shared_ptr<Tensor>* tensor) {
  if (*tensor == nullptr) return;
  if (backend != nullptr && (*tensor)->buffer.host != nullptr) {
    backend->onReleaseBuffer(tensor->get(), MemoryKind::Static);
  }
  tensor->reset();
}

ConvolutionInt8Resource::~ConvolutionInt8Resource() {
  releaseStaticTensor(backend, &weight);
  releaseStaticTensor(backend, &bias);
  releaseStaticTensor(backend, &scale);
}

// A scale of 0 passes and stands for not known. A NaN zero point fails the range comparisons. The
// clamp ends only have to be numbers, since updateScales saturates them to int8.
bool isUsableInt8Quant(const std::vector<float>& quant) {
  if (quant.size() < 4) return false;
  return std::isfinite(quant[0]) && quant[0] >= 0.0f && quant[1] >= -128.0f && quant[1] <= 127.0f &&
         !std::isnan(quant[2]) && !std::isnan(quant[3]);
}

// Executions that share the resource may each call this on resize; the once flag lets a single
// call do the work. An early return inside the lambda uses up the flag as well, so different
// scales in a later call change nothing.
bool ConvolutionInt8Resource::updateScales(ConvolutionInt8Resource* r,
                                           const std::vector<float>& input,
                                           const std::vector<float>& output) {
  if (!isUsableInt8Quant(input) || !isUsableInt8Quant(output)) return false;
  std::call_once(r->scaleOnce, [&] {
    const float inScale = input[0], outScale = output[0];
    if (inScale == 0.0f || outScale == 0.0f) return;
    if (inScale == r->inputScale && outScale == r->outputScale) return;
    // A resource made for no known scale keeps the scales its model gave.
    if (r->inputScale == 0.0f || r->outputScale == 0.0f) return;
    const int64_t inZero = static_cast<int64_t>(input[1]);
    // Halving the input scale from 0.5 to 0.25 gives rIn = 2. With the output scale unchanged and
    // zero points of 0, a channel scale of 0.1 becomes 0.05 and a bias of 100 becomes 200, so the
    // bias still contributes 10 to the output.
    const float rIn = r->inputScale / inScale;
    const float rOut = r->outputScale / outScale;
    auto* scale = r->scale->host<float>();
    auto* bias = r->bias->host<int32_t>();
    for (int c = 0; c < r->outputCount; ++c) {
      // Kept because the sum below needs both scales: the old one to take out the former output
      // zero point, the new one to add the current one.
      const float old = scale[c];
      // Shifting each input by a constant adds that constant times the kernel's sum. Moving the
      // zero point from 0 to 3 with a sum of 10 gives 30.
      const int64_t delta = (inZero - r->inputZeroPoint) * r->kernelSums[c];
      scale[c] = old * rOut / rIn;
      const int64_t sum = int64_t{bias[c]} - truncSaturated(r->outputZeroPoint / old) - delta +
                          truncSaturated(output[1] / scale[c]);
      bias[c] = toInt32(truncSaturated(rIn * static_cast<float>(sum)));
    }
    // Written after the loop, which still reads the former zero points.
    r->inputScale = inScale;
    r->outputScale = outScale;
    r->inputZeroPoint = static_cast<int8_t>(inZero);
    r->outputZeroPoint = static_cast<int8_t>(static_cast<int32_t>(output[1]));
    r->clampMin = clampToInt8(output[2]);
    r->clampMax = clampToInt8(output[3]);
  });
  return true;
}

// The steps depend on each other: the bias and scale tables must exist before they can be filled,
// and the weight count is known only after that, so the shape check and the weight tensor follow.
std::shared_ptr<ConvolutionInt8Resource> makeConvolutionInt8Resource(
    Backend* backend, const Convolution2D* parameters, std::vector<float> inputQuant,
    std::vector<float> outputQuant, bool depthwise) {
  const Convolution2DCommon* common = parameters != nullptr ? parameters->common() : nullptr;
  if (common == nullptr || common->outputCount() <= 0 || common->kernelX() <= 0 ||
      common->kernelY() <= 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Int8 convolution without a usable shape");
    return nullptr;
  }
  // Applies only when both lists are empty. If just one is, the check below rejects it for having
  // fewer than four values.
  if (inputQuant.empty() && outputQuant.empty()) {
    inputQuant = {0.0f, 0.0f, -127.0f, 127.0f};
    outputQuant = inputQuant;
  }
  if (!isUsableInt8Quant(inputQuant) || !isUsableInt8Quant(outputQuant)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Int8 convolution with an unusable tensor quantisation");
    return nullptr;
  }
  auto resource = std::make_shared<ConvolutionInt8Resource>();
  // Set before anything is acquired, because the destructor releases through it, also on the early
  // returns below.
  resource->backend = backend;
  resource->inputScale = inputQuant[0];
  resource->outputScale = outputQuant[0];
  const int oc = common->outputCount();
  // The per-channel tables are padded to whole units; a count whose padding leaves the int range
  // is not a model this backend can hold.
  const int64_t paddedOc = (int64_t{oc} + kOcUnit - 1) / kOcUnit * kOcUnit;
  if (paddedOc > INT32_MAX) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Int8 convolution with %d output channels", oc);
    return nullptr;
  }
  const int alignedOc = static_cast<int>(paddedOc);
  resource->bias = staticTensor(backend, alignedOc, ElementType::of<int32_t>());
  resource->scale = staticTensor(backend, alignedOc, ElementType::of<float>());
  if (resource->bias == nullptr || resource->scale == nullptr) return nullptr;
  // Clears the padding entries past the last channel: 6 channels are stored as 8, and the last two
  // stay 0.
  std::memset(resource->bias->buffer.host, 0, sizeof(int32_t) * alignedOc);
  std::memset(resource->scale->buffer.host, 0, sizeof(float) * alignedOc);

  const Int8QuantParam* table = parameters->int8Params();
  resource->activationBits = table != nullptr ? table->bitWidth() : 8;
  const int inZero = table != nullptr ? table->zeroPoint() : 0;
  const int outZero = table != nullptr ? table->extraByte7() : 0;
  // Stays in scope until the weights have been copied, since the pointer obtained with it may lead
  // into its memory.
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const int8_t* weights = nullptr;
  int count = 0;
  if (!ConvolutionCommon::getConvInt8Parameters(
          parameters, &holder, &weights, &count, resource->scale->host<float>(),
          resource->bias->host<int32_t>(), resource->inputScale, resource->outputScale, inZero,
          outZero)) {
    return nullptr;
  }
  const int ic = weightInputCount(common, count, depthwise);
  if (ic == 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Int8 convolution: %d weights do not cover its shape", count);
    return nullptr;
  }
  // updateScales divides by these scales, so a zero or infinite one must not get through. The
  // padding entries are zero by design and are left out of the check.
  for (int c = 0; c < oc; ++c) {
    const float s = resource->scale->host<float>()[c];
    if (!std::isfinite(s) || s == 0.0f) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Int8 convolution: unusable scale %f of channel %d", s, c);
      return nullptr;
    }
  }
  resource->outputCount = oc;
  resource->inputCount = ic;
  resource->kernelX = common->kernelX();
  resource->kernelY = common->kernelY();
  // The model may list more weights than its shape needs; only this many are summed and copied.
  const int used = oc * ic * common->kernelX() * common->kernelY();
  resource->weight = staticTensor(backend, used, ElementType::of<int8_t>());
  if (resource->weight == nullptr) return nullptr;
  const int perChannel = used / oc;
  resource->kernelSums.resize(static_cast<size_t>(oc));
  // Each output channel's weights lie together, so one run of perChannel values is one kernel over
  // its input channels.
  for (int c = 0; c < oc; ++c) {
    int64_t sum = 0;
    for (int k = 0; k < perChannel; ++k) sum += weights[c * perChannel + k];
    resource->kernelSums[static_cast<size_t>(c)] = toInt32(sum);
  }
  std::memcpy(resource->weight->buffer.host, weights, static_cast<size_t>(used));

  // Missing or too-short scale records take the unused fallbacks of the quantised weights.
  const QuantizedWeights* quan = parameters->quantizedWeights();
  if (quan != nullptr) {
    if (resource->inputScale == 0.0f && std::isfinite(quan->extraFloat1())) {
      resource->inputScale = quan->extraFloat1();
    }
    if (resource->outputScale == 0.0f && std::isfinite(quan->extraFloat2())) {
      resource->outputScale = quan->extraFloat2();
    }
  }
  // The same zero points the tables were just made with; updateScales measures its shift from
  // them.
  resource->inputZeroPoint = inZero;
  resource->outputZeroPoint = outZero;
  if (table != nullptr) {
    resource->clampMin = table->clampMin();
    resource->clampMax = table->clampMax();
  }
  resource->reluFused = common->relu() || common->relu6();
  return resource;
}

}  // namespace Tavro
