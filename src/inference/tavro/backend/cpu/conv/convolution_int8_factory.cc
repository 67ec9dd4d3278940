/*
 * Connects the int8 convolution op types with the code that builds their executions. For ConvInt8,
 * the creator first makes the shared resource from the model and the tensors' quantisation, then
 * lets Winograd examine it, and falls back to the tiled execution. Depthwise goes straight to its
 * own creation function.
 */
#include "inference/tavro/backend/cpu/conv/convolution_int8_factory.h"

#include "inference/tavro/backend/cpu/conv/convolution_depthwise_int8.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_tiled.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_winograd.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Holds no state, so one static instance can serve each creation.
class ConvInt8Creator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    const Convolution2D* parameters = op != nullptr ? op->main_as_Convolution2D() : nullptr;
    // Both lists stay empty when there are no tensors yet; the resource is then made with scale 0,
    // meaning not known.
    std::vector<float> inputQuant, outputQuant;
    if (!inputs.empty() && !outputs.empty()) {
      inputQuant = TensorUtils::getQuantInfo(inputs[0]);
      outputQuant = TensorUtils::getQuantInfo(outputs[0]);
    }
    auto resource = makeConvolutionInt8Resource(backend, parameters, inputQuant, outputQuant);
    // No execution can be built over a resource the model did not give.
    if (resource == nullptr) return nullptr;
    std::vector<Int8WinogradUnitLayout> units;
    // chooseUnits has to see the weights in plain order, so it runs before the tiled constructor,
    // which replaces them with its packed form.
    if (!inputs.empty() && !outputs.empty() &&
        ConvolutionInt8Winograd::chooseUnits(parameters, inputs[0], resource->weight.get(),
                                             outputs[0], backend, &units)) {
      return std::make_unique<ConvolutionInt8Winograd>(backend, parameters, std::move(resource),
                                                       units);
    }
    return std::make_unique<ConvolutionInt8TiledExecution>(backend, parameters,
                                                           std::move(resource));
  }
};

}  // namespace

bool registerConvInt8Creator() {
  // Static, because the backend is given its address.
  static const ConvInt8Creator creator;
  return CPUBackend::addCreator(OpType_ConvInt8, &creator);
}

bool registerDepthwiseConvInt8Creator() {
  static const CPUBackend::FunctionCreator<&createDepthwiseConvInt8> creator;
  return CPUBackend::addCreator(OpType_DepthwiseConvInt8, &creator);
}

}  // namespace Tavro
