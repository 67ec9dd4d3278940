/*
 * Turns a convolution op into a CPU execution. createFloatConvolution settles where weights and
 * bias come from, checks their counts against the tensors' channels, and passes either the whole
 * convolution or one slice per group to createFloatConvolutionUnit, which looks only at kernel,
 * stride and extents to choose an algorithm. Weights that arrive as inputs, or that stay int8
 * after decoding, leave before those checks with executions of their own. The slices are plain
 * offsets into one weight list owned by the model or by the decoded copy.
 */
#include "inference/tavro/backend/cpu/conv/convolution_float_factory.h"

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/convolution_group.h"
#include "inference/tavro/backend/cpu/conv/convolution_quantized_weight.h"
#include "inference/tavro/backend/cpu/conv/convolution_tiled.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/backend/cpu/conv/winograd_float_convolution.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

// The sizes every path divides by; the model comes from outside.
bool commonIsUsable(const Convolution2DCommon* common) {
  // inputCount is not tested here: zero is accepted, and createFloatConvolution then takes the
  // group count from the common table.
  return common != nullptr && common->outputCount() > 0 && common->kernelX() > 0 &&
         common->kernelY() > 0 && common->group() > 0 && common->strideX() > 0 &&
         common->strideY() > 0 && common->dilateX() > 0 && common->dilateY() > 0;
}

// Gives a tensor that carries extents only; no buffer is acquired for it. It is channel-packed
// because createFloatConvolution refuses other formats, and these tensors pass through it too.
std::unique_ptr<Tensor> shapeTensor(const std::vector<int>& shape) {
  return std::unique_ptr<Tensor>(
      Tensor::createWithShape(shape, ElementType::of<float>(), Tensor::kChannelPacked4));
}

std::unique_ptr<Tensor> shapeLike(const Tensor* source, int channels) {
  auto tensor = shapeTensor({source->batch(), channels, source->height(), source->width()});
  return tensor;
}

}  // namespace

// Tries the cheapest form first and falls through to the tiled convolution, which has no
// condition. Nothing is checked here, so the counts must already match the kernel and the channels
// of this one group.
std::unique_ptr<Execution> createFloatConvolutionUnit(const Tensor* input, const Tensor* output,
                                                      Backend* backend,
                                                      const Convolution2D* parameters,
                                                      const float* weights, int weightCount,
                                                      const float* bias, int biasCount) {
  const Convolution2DCommon* common = parameters->common();
  auto* cpu = static_cast<CPUBackend*>(backend);
  // Equal extents matter as well as the 1x1 kernel: with a padding of 1 an 8x8 input would give a
  // 10x10 output, which is no longer one product per pixel.
  if (common->kernelX() == 1 && common->kernelY() == 1 && output->width() == input->width() &&
      output->height() == input->height() && common->strideX() == 1 && common->strideY() == 1) {
    return std::make_unique<PointwiseConvolutionExecution>(common, backend, weights, weightCount,
                                                           bias, biasCount);
  }
  if (WinogradFloatConvolution::isApplicable(common) && cpu->runtime()->memoryMode() != 2) {
    const int unit =
        WinogradFloatConvolution::chooseUnit(common, input, output, cpu->threadNumber(), backend);
    // A unit of 1 or less means that Winograd does not pay or does not fit for these extents, and
    // the tiled path below takes over.
    if (unit > 1) {
      return std::make_unique<WinogradFloatConvolution>(common, input, output, backend, weights,
                                                        weightCount, bias, biasCount, unit);
    }
  }
  return std::make_unique<ConvolutionTiledExecution>(common, backend, weights, weightCount, bias,
                                                     biasCount);
}

std::unique_ptr<Execution> createFloatConvolution(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs, const Op* op,
                                                  Backend* backend) {
  const Convolution2D* conv = convolutionParameters(op);
  if (conv == nullptr || !commonIsUsable(conv->common())) return nullptr;
  const Convolution2DCommon* common = conv->common();
  // Input height 5 for kernel 3, dilation 1, stride 2: (3 - 1) * 1 + 2 + 1 = 5, and (5 - 3) / 2 +
  // 1 = 2 rows out. The inner call has one input, so the recursion ends after one step, and the
  // shape tensors die when it returns.
  if (inputs.empty()) {
    // Made without tensors: shape-only ones whose output is exactly 2 x 2.
    auto input = shapeTensor({1, common->inputCount(),
                              (common->kernelY() - 1) * common->dilateY() + common->strideY() + 1,
                              (common->kernelX() - 1) * common->dilateX() + common->strideX() + 1});
    auto output = shapeTensor({1, common->outputCount(), 2, 2});
    return createFloatConvolution({input.get()}, {output.get()}, op, backend);
  }
  // With more than one input the weights are tensors of the running graph, so there is no list to
  // count or to slice here.
  if (inputs.size() > 1) {
    return std::make_unique<ConvolutionTiledMultiInputExecution>(common, backend);
  }

  // Owns the floats that weights points to when they were decoded, so it has to stay in scope
  // until the executions have been built.
  std::shared_ptr<ConvolutionCommon::DecodedWeights> decoded;
  const float* weights = nullptr;
  int weightCount = 0;
  if (conv->quantizedWeights() != nullptr) {
    decoded = ConvolutionCommon::load(conv->quantizedWeights(), false, false);
    if (decoded == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Memory not Enough, can't extract quantized Convolution: %s ",
                opName(op));
      return nullptr;
    }
    if (decoded->weightFloat.get() == nullptr) {
      // The weights stay int8.
      if (backend->type() != 0) return nullptr;
      return createQuantizedWeightConvolution(inputs[0], outputs[0], op, backend, decoded);
    }
    weights = decoded->weightFloat.get();
    weightCount = decoded->weightFloat.size();
    // Decoding yields weights only; the bias is still read from the model's own list further down
    // and must exist on this path too.
    if (conv->bias() == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro",
                "%s has no weight or bias. The model may be benchmark model, please revert the "
                "weight/bias firstly",
                opName(op));
      return nullptr;
    }
  } else {
    if (conv->weight() == nullptr || conv->bias() == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro",
                "%s has no weight or bias. The model may be benchmark model, please revert the "
                "weight/bias firstly",
                opName(op));
      return nullptr;
    }
    weights = conv->weight()->data();
    weightCount = static_cast<int>(conv->weight()->size());
  }
  const float* bias = conv->bias()->data();
  const int biasCount = static_cast<int>(conv->bias()->size());

  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  // Every path reads and writes whole channel blocks; a planar tensor of the model would be
  // read and written past its end.
  if (TensorUtils::getDescription(input)->format != DataFormat_NC4HW4 ||
      TensorUtils::getDescription(output)->format != DataFormat_NC4HW4) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: convolutions take channel-packed tensors only", opName(op));
    return nullptr;
  }
  const int channels = input->channel();
  // The group field is only the default. When the model declares input channels per kernel that
  // differ from the real ones, the ratio decides: 8 channels with inputCount 4 make 2 groups,
  // whatever the field says. A ratio that is not whole is refused.
  int group = common->group();
  if (common->inputCount() > 0 && common->inputCount() != channels) {
    if (channels % common->inputCount() != 0) return nullptr;
    group = channels / common->inputCount();
  }
  const int oc = common->outputCount();
  // The lists come from the model: a short one would be read past its end.
  if (group <= 0 || channels % group != 0 || oc % group != 0 || output->channel() != oc ||
      biasCount != oc ||
      static_cast<int64_t>(weightCount) !=
          static_cast<int64_t>(oc) * (channels / group) * common->kernelX() * common->kernelY()) {
    // The test above wants exact counts, not just enough. With 8 input channels, 4 outputs, 2
    // groups and a 3x3 kernel, the weights must number 4 * (8 / 2) * 9 = 144 and the bias 4. The
    // product starts in 64 bits so that large model values do not wrap at int.
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: weight or bias count does not fit the convolution",
              opName(op));
    return nullptr;
  }
  if (group == 1) {
    return createFloatConvolutionUnit(input, output, backend, conv, weights, weightCount, bias,
                                      biasCount);
  }
  // Both divisions are exact, because the check above made group divide the output channels and
  // the weight count equal to a multiple of them.
  const int outputsPerGroup = oc / group;
  const int weightsPerGroup = weightCount / group;
  // One pair of shapes serves all groups, since they differ only in their data. The pair is gone
  // when this function returns, so a unit may read extents from it but must not keep the pointers.
  auto unitInput = shapeLike(input, channels / group);
  auto unitOutput = shapeLike(output, oc / group);
  std::vector<std::shared_ptr<Execution>> units;
  for (int g = 0; g < group; ++g) {
    // In the example of 144 weights, group 1 starts at weight 72 and bias 2. A unit that comes
    // back null is still stored; ConvolutionGroupExecution then marks itself invalid.
    units.emplace_back(createFloatConvolutionUnit(unitInput.get(), unitOutput.get(), backend, conv,
                                                  weights + g * weightsPerGroup, weightsPerGroup,
                                                  bias + g * outputsPerGroup, outputsPerGroup));
  }
  return std::make_unique<ConvolutionGroupExecution>(backend, std::move(units));
}

bool registerConvolutionCreator() {
  // Static, because the address is handed to the backend and must outlive this call.
  static const CPUBackend::FunctionCreator<&createFloatConvolution> creator;
  return CPUBackend::addCreator(OpType_Convolution, &creator);
}

}  // namespace Tavro
