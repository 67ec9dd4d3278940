/*
 * Supplies what the CPU convolution executions share: release of static weights and bias, leading
 * pads, clamp bounds and small lookups on an op or backend. A resize records the pads and refuses
 * tensors that the kernels cannot walk, so it has to come before anything that reads the pads. The
 * clamp bounds depend on the op's common parameters alone and can therefore be taken at
 * construction.
 */
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {

CPUConvolution::Resource::~Resource() {
  if (backend == nullptr) return;
  // A tensor object can exist without memory behind it, for instance after a refused acquire; the
  // host test keeps such a buffer from being given back.
  if (bias && bias->buffer.host != nullptr)
    backend->onReleaseBuffer(bias.get(), MemoryKind::Static);
  if (weight && weight->buffer.host != nullptr) {
    backend->onReleaseBuffer(weight.get(), MemoryKind::Static);
  }
}

CPUConvolution::CPUConvolution(const Convolution2DCommon* common, Backend* backend)
    : Execution(backend), mCommon(common) {}

const CoreFunctions* coreOf(Backend* backend) {
  return static_cast<CPUBackend*>(backend)->coreFunctions();
}

int convolutionThreads(const Backend* backend) {
  return std::clamp(static_cast<const CPUBackend*>(backend)->threadNumber(), 1,
                    kMaxConvolutionThreads);
}

const char* opName(const Op* op) { return op->name() != nullptr ? op->name()->c_str() : ""; }

bool isPackedImageOf(const Tensor* tensor, ElementType type) {
  return TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4 &&
         tensor->getType() == type;
}

ErrorCode CPUConvolution::onResize(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  // The pads are stored before the layout test, so an execution that ignores the refusal still
  // finds them set.
  const auto pads = ConvolutionCommon::convolutionPad(inputs[0], outputs[0], mCommon);
  mPadX = pads.first;
  mPadY = pads.second;
  // The kernels read and write channel blocks of four, of the element type they were made for.
  // Another layout or type reaches a convolution only when a model folds one over constants it
  // declares so, and the kernels would run past the tensor.
  if (!isPackedImageOf(inputs[0], elementType()) || !isPackedImageOf(outputs[0], elementType())) {
    return kNotSupported;
  }
  return kNoError;
}

std::vector<float> CPUConvolution::getPostParameters() const {
  std::vector<float> post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  if (mCommon == nullptr) return post;
  if (mCommon->relu()) post[2] = 0.0f;
  // Tested after ReLU, so the tighter range stands if both flags are set: the result is {1, 1, 0,
  // 6}.
  if (mCommon->relu6()) {
    post[2] = 0.0f;
    post[3] = 6.0f;
  }
  return post;
}

bool CPUConvolution::allocBias(Resource* resource, const float* bias, int count) {
  const CoreFunctions* core = static_cast<CPUBackend*>(resource->backend)->coreFunctions();
  const int bytes = core->bytes;
  // Whole channel blocks are stored: 6 values with a pack of 4 take 8 elements, and the memset
  // below clears the last two.
  const int aligned = roundUp(count, core->pack);
  resource->bias.reset(Tensor::createWithShape({aligned * bytes}, ElementType::of<uint8_t>(),
                                               Tensor::kChannelFirst));
  if (!resource->backend->onAcquireBuffer(resource->bias.get(), MemoryKind::Static)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Error for alloc memory for Alloc Bias");
    return false;
  }
  uint8_t* dst = resource->bias->host<uint8_t>();
  if (count > 0) {
    if (bytes >= 4) {
      std::memcpy(dst, bias, static_cast<size_t>(count) * bytes);
    } else {
      core->convertFloatToStorage(dst, bias, count);
    }
  }
  std::memset(dst + static_cast<size_t>(count) * bytes, 0,
              static_cast<size_t>(aligned - count) * bytes);
  return true;
}

const Convolution2D* convolutionParameters(const Op* op) {
  return op == nullptr ? nullptr : op->main_as_Convolution2D();
}

}  // namespace Tavro
