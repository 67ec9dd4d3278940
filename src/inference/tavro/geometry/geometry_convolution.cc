// Convolutions whose weights arrive as an input become an im2col unfolding, one matrix product
// and an optional clamp; those with their weights in the model stay one command between layout
// conversions.

#include <cfloat>
#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/convolution_geometry_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

// Makes a two-dimensional float tensor in row-major order. It is created with room for four
// dimensions and then cut to two. The linear layout is set last, after the lengths and the element
// type are in place.
std::shared_ptr<Tensor> matrix(int rows, int columns) {
  auto tensor = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
  tensor->buffer.dimensionCount = 2;
  tensor->setLength(0, rows);
  tensor->setLength(1, columns);
  tensor->buffer.type = ElementType::of<float>();
  TensorUtils::getDescription(tensor.get())->format = DataFormat_NCHW;
  TensorUtils::setLinearLayout(tensor.get());
  return tensor;
}

}  // namespace

// Keeps no state of its own: one const call writes its results to the command buffer and the
// output's description.
class ConvolutionGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    if (inputs.size() == 1) {
      return ConvolutionGeometryUtils::computeWithPackedLayout(op, inputs, outputs, context,
                                                               buffer);
    }
    const Convolution2D* conv = op->main_as_Convolution2D();
    if (conv == nullptr || conv->common() == nullptr) return false;
    const Convolution2DCommon* common = conv->common();
    Tensor* input = inputs[0];
    Tensor* weight = inputs[1];
    Tensor* output = outputs[0];
    const int forward = context.forwardType();
    // With the output count known and the input already packed, the operator goes through
    // unchanged as one command, weights included. This test precedes the checks below because
    // those accept planar tensors only.
    if (common->outputCount() > 0 && (forward == 0 || forward == 3 || forward == 13) &&
        TensorUtils::getDescription(input)->format == DataFormat_NC4HW4) {
      Command command;
      command.op = op;
      command.inputs = inputs;
      command.outputs = outputs;
      buffer.command.push_back(std::move(command));
      return true;
    }
    // The unfolding reads [batch][channel][y][x]; the weights as an input hold one group.
    if (input->getDimensionType() != 1 || output->getDimensionType() != 1 ||
        input->dimensions() != 4 || output->dimensions() != 4 || weight->dimensions() != 4 ||
        common->group() > 1) {
      return false;
    }
    // Declared outside the branch because `common` may point into this builder's memory until the
    // end of the method; inside the branch it would dangle.
    flatbuffers::FlatBufferBuilder commonBuilder(kBuilderInitialSize);
    // Without a stored output count, the sizes come from the weight's shape, read as [output
    // channels][input channels][y][x]. A weight of 8x3x5x5 gives 8 outputs and a 5x5 kernel.
    if (common->outputCount() <= 0) {
      std::unique_ptr<Convolution2DCommonT> object(common->UnPack());
      object->outputCount = weight->length(0);
      object->kernelY = weight->length(2);
      object->kernelX = weight->length(3);
      commonBuilder.Finish(CreateConvolution2DCommon(commonBuilder, object.get()));
      common = flatbuffers::GetRoot<Convolution2DCommon>(commonBuilder.GetBufferPointer());
    }
    const int n = output->length(0);
    const int oc = output->length(1);
    const int oy = output->length(2);
    const int ox = output->length(3);
    const int ic = input->length(1);
    const int iy = input->length(2);
    const int ix = input->length(3);
    const int ky = common->kernelY();
    const int kx = common->kernelX();
    // The weight must hold exactly the elements that the linear region below copies. The product
    // starts from a 64-bit value so that large shapes do not wrap before the comparison.
    if (input->length(0) != n || common->outputCount() != oc ||
        TensorUtils::elementCount(weight) != int64_t{oc} * ic * ky * kx) {
      return false;
    }
    if (inputs.size() >= 3 && TensorUtils::elementCount(inputs[2]) < oc) return false;
    const auto pads = ConvolutionCommon::convolutionPad(input, output, common);

    // The 1 by 1 shape is only a starting point. For the product below to fit, the unfolding needs
    // ky * kx * ic rows and oy * ox * n columns.
    std::shared_ptr<Tensor> columns = matrix(1, 1);
    if (!ConvolutionGeometryUtils::makeIm2Col(
            columns.get(), input, ic, ky, kx, n, oy, ox, iy, ix, common->strideY(),
            common->strideX(), common->dilateY(), common->dilateX(), pads, 0, nullptr)) {
      return false;
    }
    // Commands and regions hold raw pointers, so `extras` takes shared ownership of each
    // intermediate tensor to keep it alive after this method returns.
    buffer.extras.push_back(columns);
    // The same weight elements in the same order, seen as one row per output channel.
    std::shared_ptr<Tensor> weights = matrix(oc, ky * kx * ic);
    GeometryComputerUtils::addLinearRegion(weights.get(), weight, 0, oc * ky * kx * ic, 0);
    buffer.extras.push_back(weights);
    std::shared_ptr<Tensor> product = matrix(oy * ox * n, oc);
    buffer.extras.push_back(product);
    // Both operands are transposed. With n = 1, ic = 3, oc = 8, a 3x3 kernel and a 4x4 output,
    // columns of 27x16 and weights of 8x27 give a product of 16x8.
    buffer.command.push_back(GeometryComputerUtils::createMatMulCommand(
        columns.get(), weights.get(), product.get(), inputs.size() >= 3 ? inputs[2] : nullptr, true,
        true));
    Tensor* result = product.get();
    float maximum = 0.0f;
    bool clamp = false;
    // ReLU6 is tested first, so it wins if both flags are set. For plain ReLU the FLT_MAX bound
    // leaves only the lower limit of 0 in effect.
    if (common->relu6()) {
      maximum = 6.0f;
      clamp = true;
    } else if (common->relu()) {
      maximum = FLT_MAX;
      clamp = true;
    }
    if (clamp) {
      flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
      builder.Finish(ConvolutionGeometryUtils::buildClampOp(builder, 0.0f, maximum));
      // Has the product's shape, so the regions below work the same whether `result` is clamped or
      // not.
      std::shared_ptr<Tensor> clamped = matrix(oy * ox * n, oc);
      buffer.extras.push_back(clamped);
      buffer.command.push_back(
          GeometryComputerUtils::createCommand(builder, {result}, {clamped.get()}));
      result = clamped.get();
    }
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->regions.clear();
    // With a single output pixel the product is [batch][channel], which is already the output's
    // order, so one straight copy is enough.
    if (oy == 1 && ox == 1) {
      GeometryComputerUtils::addLinearRegion(output, result, 0, oc * n, 0);
      return true;
    }
    describe->memoryType = MemoryVirtual;
    describe->regions.assign(1, Region{});
    Region& region = describe->regions[0];
    region.origin = result;
    region.size[0] = n;
    region.size[1] = oc;
    region.size[2] = oy * ox;
    // Rows of the product are pixels, while the output wants channels outside pixels, so the last
    // two strides trade places. With oc = 8 and 16 pixels, channel 2 of pixel 3 is read at 2 + 3 *
    // 8 = 26 and written at 2 * 16 + 3 = 35.
    region.src = {0, {oc * oy * ox, 1, oc}};
    region.dst = {0, {oc * oy * ox, oy * ox, 1}};
    return true;
  }
};

void registerConvolutionGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ConvolutionGeometryComputer>(),
                                             {OpType_Convolution}, 0);
}

}  // namespace Tavro
