// Deconvolutions whose weights arrive as an input become one matrix product of the weights with
// the input, the unfolding of convolution read backwards (each kernel position's columns copied
// into its own image), a sum over the kernel positions, the bias and an optional clamp. Those
// with their weights in the model stay one command between layout conversions.

#include <array>
#include <cfloat>
#include <cstdint>
#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/convolution_geometry_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

std::shared_ptr<Tensor> floatTensor(const std::vector<int>& shape) {
  std::shared_ptr<Tensor> tensor(
      Tensor::createWithShape(shape, ElementType::of<float>(), Tensor::kChannelLast));
  return tensor;
}

// A planar stand-in for a tensor of another layout, filled from it (or filling it) by regions.
std::shared_ptr<Tensor> planarTwin(Tensor* tensor) {
  auto twin = std::make_shared<Tensor>(tensor, Tensor::kChannelFirst, false);
  TensorUtils::getDescription(twin.get())->format = DataFormat_NCHW;
  TensorUtils::setLinearLayout(twin.get());
  return twin;
}

// A virtual tensor of `shape` made of one region of `origin`.
std::shared_ptr<Tensor> oneRegionView(const std::vector<int>& shape, Tensor* origin,
                                      const std::array<int, 3>& size, const RegionView& src,
                                      const RegionView& dst) {
  std::shared_ptr<Tensor> tensor = floatTensor(shape);
  TensorDescription* describe = TensorUtils::getDescription(tensor.get());
  describe->memoryType = MemoryVirtual;
  describe->regions.assign(1, Region{});
  Region& region = describe->regions[0];
  region.origin = origin;
  region.size[0] = size[0];
  region.size[1] = size[1];
  region.size[2] = size[2];
  region.src = src;
  region.dst = dst;
  return tensor;
}

// The clamp of a fused ReLU or ReLU6 after `result`, or `result` itself without one.
Tensor* appendFusedClamp(const Convolution2DCommon* common, Tensor* result, int count,
                         CommandBuffer& buffer) {
  float maximum = 0.0f;
  if (common->relu6()) {
    maximum = 6.0f;
  } else if (common->relu()) {
    maximum = FLT_MAX;
  } else {
    return result;
  }
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  builder.Finish(ConvolutionGeometryUtils::buildClampOp(builder, 0.0f, maximum));
  auto clamped = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
  clamped->buffer.dimensionCount = 3;
  clamped->setLength(0, 1);
  clamped->setLength(1, 1);
  clamped->setLength(2, count);
  clamped->buffer.type = ElementType::of<float>();
  TensorUtils::getDescription(clamped.get())->format = DataFormat_NCHW;
  TensorUtils::setLinearLayout(clamped.get());
  buffer.extras.push_back(clamped);
  buffer.command.push_back(
      GeometryComputerUtils::createCommand(builder, {result}, {clamped.get()}));
  return clamped.get();
}

}  // namespace

class DeconvolutionGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& allInputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    const Convolution2D* conv = op->main_as_Convolution2D();
    if (conv == nullptr || conv->common() == nullptr || outputs.size() != 1) return false;
    const Convolution2DCommon* common = conv->common();
    std::vector<Tensor*> inputs = allInputs;
    // The last input only gave the output's size to shape inference.
    if (common->hasOutputShape() && !inputs.empty()) inputs.pop_back();
    if (inputs.empty()) return false;
    if (inputs.size() == 1) {
      return ConvolutionGeometryUtils::computeWithPackedLayout(op, inputs, outputs, context,
                                                               buffer);
    }
    // The product below treats the weights as one group; a grouped weight tensor would be read
    // past its end.
    if (common->group() > 1) return false;
    Tensor* input = inputs[0];
    Tensor* weight = inputs[1];
    Tensor* output = outputs[0];
    if (input->dimensions() != 4 || output->dimensions() != 4) return false;

    const int n = output->batch();
    const int oc = output->channel();
    const int oy = output->height();
    const int ox = output->width();
    const int ic = input->channel();
    const int iy = input->height();
    const int ix = input->width();
    const int ky = common->kernelY();
    const int kx = common->kernelX();
    const int sy = common->strideY();
    const int sx = common->strideX();
    const int dy = common->dilateY();
    const int dx = common->dilateX();
    if (input->batch() != n || ky < 1 || kx < 1 || sy < 1 || sx < 1 || dy < 1 || dx < 1) {
      return false;
    }
    const int64_t total = int64_t{oc} * n * oy * ox;
    const int64_t weightCount = int64_t{ic} * ky * kx * oc;
    const int64_t columnCount = int64_t{ky} * kx * oc * iy * ix * n;
    if (total <= 0 || total > INT32_MAX || columnCount > INT32_MAX || columnCount <= 0 ||
        int64_t{ky} * kx * total > INT32_MAX || TensorUtils::elementCount(weight) != weightCount) {
      return false;
    }
    const bool hasBias = inputs.size() >= 3;
    if (hasBias && TensorUtils::elementCount(inputs[2]) < oc) return false;
    const int t = static_cast<int>(total);
    const auto pads = ConvolutionCommon::convolutionTransposePad(input, output, common);

    if (TensorUtils::getDescription(input)->format != DataFormat_NCHW) {
      std::shared_ptr<Tensor> planar = planarTwin(input);
      if (!RegionUtils::convertFormat(input, planar.get())) return false;
      buffer.extras.push_back(planar);
      input = planar.get();
    }
    std::shared_ptr<Tensor> planarOutput;
    if (TensorUtils::getDescription(output)->format != DataFormat_NCHW) {
      planarOutput = planarTwin(output);
      buffer.extras.push_back(planarOutput);
    }
    Tensor* target = planarOutput != nullptr ? planarOutput.get() : output;

    // [channel][batch][pixel] from [batch][channel][pixel].
    std::shared_ptr<Tensor> columns =
        oneRegionView({ic, iy * ix * n}, input, {ic, n, iy * ix}, {0, {iy * ix, ic * iy * ix, 1}},
                      {0, {iy * ix * n, iy * ix, 1}});
    buffer.extras.push_back(columns);

    std::shared_ptr<Tensor> weights = floatTensor({ic, ky * kx * oc});
    GeometryComputerUtils::addLinearRegion(weights.get(), weight, 0, static_cast<int>(weightCount),
                                           0);
    buffer.extras.push_back(weights);

    // Rows (output channel, kernel y, kernel x), columns (batch, input pixel).
    std::shared_ptr<Tensor> product = floatTensor({ky * kx * oc, iy * ix * n});
    buffer.extras.push_back(product);
    buffer.command.push_back(GeometryComputerUtils::createMatMulCommand(
        weights.get(), columns.get(), product.get(), nullptr, true, false));

    // Each kernel position's contributions, in the output's order, one slice of t per position.
    Tensor unfolding(4, Tensor::kChannelFirst);
    if (!ConvolutionGeometryUtils::makeIm2Col(&unfolding, target, oc, ky, kx, n, iy, ix, oy, ox, sy,
                                              sx, dy, dx, pads, t, nullptr)) {
      return false;
    }
    std::shared_ptr<Tensor> slices = floatTensor({1, ky * kx, t});
    {
      TensorDescription* describe = TensorUtils::getDescription(slices.get());
      describe->memoryType = MemoryVirtual;
      describe->regions = TensorUtils::getDescription(&unfolding)->regions;
      for (Region& region : describe->regions) {
        std::swap(region.src, region.dst);
        region.origin = product.get();
      }
    }
    buffer.extras.push_back(slices);

    std::shared_ptr<Tensor> sum = floatTensor({1, 1, t});
    buffer.extras.push_back(sum);
    buffer.command.push_back(GeometryComputerUtils::createReduceCommand(GeometryViews::kReduceSum,
                                                                        slices.get(), sum.get()));
    Tensor* result = sum.get();

    if (hasBias) {
      // Every output pixel of a channel gets that channel's bias.
      std::shared_ptr<Tensor> bias = oneRegionView({1, 1, t}, inputs[2], {n, oc, oy * ox},
                                                   {0, {0, 1, 0}}, {0, {oc * oy * ox, oy * ox, 1}});
      buffer.extras.push_back(bias);
      std::shared_ptr<Tensor> biased = floatTensor({1, 1, t});
      buffer.extras.push_back(biased);
      buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
          GeometryViews::kBinaryAdd, result, bias.get(), biased.get()));
      result = biased.get();
    }

    result = appendFusedClamp(common, result, t, buffer);

    TensorUtils::getDescription(target)->regions.clear();
    GeometryComputerUtils::addLinearRegion(target, result, 0, t, 0);
    if (planarOutput != nullptr) {
      TensorUtils::getDescription(output)->regions.clear();
      if (!RegionUtils::convertFormat(planarOutput.get(), output)) return false;
    }
    return true;
  }
};

void registerDeconvolutionGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<DeconvolutionGeometryComputer>(),
                                             {OpType_Deconvolution}, 0);
}

}  // namespace Tavro
