// Three-dimensional pooling and convolution folded into operations the backend has: pooling 3D
// is a plane pooling of every depth slice and a pooling over depth, joined by transposing
// regions; convolution 3D is an unfolding of the volume, one matrix product with the bias, an
// optional clamp and a transposing region.

#include <cfloat>
#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/convolution_geometry_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro {
namespace {

// Lowers five-dimensional pooling and convolution to commands on tensors of at most four
// dimensions. Pooling runs the same two-dimensional pool command twice, with a PoolWindow for the
// plane and one for the depth, and regions rearrange the data between the passes. Convolution
// turns each output position into one row of a matrix product. Both check their parameter lists
// first, keep temporaries in the command buffer and, for five-dimensional input, fill the output
// by a region over the last temporary.
struct PoolWindow {
  int kernelX = 0, kernelY = 0, strideX = 0, strideY = 0, padX = 0, padY = 0;
  bool global = false;
  int8_t countMode = 0;
};

// Serialises one two-dimensional pooling op from the window and wraps it as a command. X is the
// width and Y the height of the tensors passed in, whatever those axes stand for in the volume.
Command poolCommand(const PoolWindow& w, int8_t poolType, int8_t padType, Tensor* input,
                    Tensor* output) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  builder.Finish(GeometryComputerUtils::buildPoolOp(builder, w.kernelX, w.kernelY, w.strideX,
                                                    w.strideY, poolType, padType, w.padX, w.padY,
                                                    w.global, w.countMode));
  return GeometryComputerUtils::createCommand(builder, {input}, {output});
}

// Three entries per list, each at least `minimum`.
bool threeAtLeast(const flatbuffers::Vector<int32_t>* values, int minimum) {
  // An absent flatbuffers list reads as null, so a missing parameter is refused in the same way as
  // a short one.
  if (values == nullptr || values->size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (values->Get(i) < minimum) return false;
  }
  return true;
}

}  // namespace

// Splits the window into a plane pass and a depth pass. A maximum of maxima is the maximum of the
// whole window, and without padding a mean of means is its mean: for a 2x2x2 window, four values
// are averaged in each slice and then two slices, which equals the sum over 8.
class Pooling3DGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() != 1 || outputs.size() != 1) return false;
    const Pool3D* param = op->main_as_Pool3D();
    if (param == nullptr) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int8_t poolType = param->poolType();
    const int8_t padType = param->padRule();
    PoolWindow plane;
    PoolWindow depth;
    if (param->global()) {
      plane.global = true;
      depth.global = true;
      // With four dimensions or fewer there is no depth axis left to treat, so one global pooling
      // gives the result directly.
      if (x->dimensions() <= 4) {
        buffer.command.push_back(poolCommand(plane, poolType, padType, x, y));
        return true;
      }
      depth.kernelX = 1;
      depth.strideX = 1;
    } else {
      if (!threeAtLeast(param->kernels(), 1) || !threeAtLeast(param->strides(), 1) ||
          !threeAtLeast(param->pads(), 0)) {
        return false;
      }
      // The lists run depth, height, width: entry 2 is X and entry 1 is Y.
      plane = {param->kernels()->Get(2), param->kernels()->Get(1), param->strides()->Get(2),
               param->strides()->Get(1), param->pads()->Get(2),    param->pads()->Get(1)};
      // In the second pass depth is the tensor's height, so entry 0 goes to Y. The X kernel and
      // stride of 1 keep positions of the plane apart.
      depth = {1, param->kernels()->Get(0), 1, param->strides()->Get(0), 0, param->pads()->Get(0)};
    }
    if (x->dimensions() != 5 || y->dimensions() != 5 || x->length(0) != y->length(0) ||
        x->length(1) != y->length(1)) {
      return false;
    }
    const int n = x->length(0);
    const int c = x->length(1);
    const int id = x->length(2);
    const int ih = x->length(3);
    const int iw = x->length(4);
    const int od = y->length(2);
    const int oh = y->length(3);
    const int ow = y->length(4);
    const int in = ih * iw;
    const int out = oh * ow;
    const ElementType f32 = ElementType::of<float>();
    std::vector<Region> slices;
    std::vector<Region> columns;
    // Swaps channel and depth within each batch, so every depth slice becomes a batch entry of its
    // own. With c = 2, id = 3 and in = 4, depth 1 of channel 1 is read at 4 + 12 = 16 and written
    // at 8 + 4 = 12.
    for (int b = 0; b < n; ++b) {
      slices.push_back(GeometryViews::region(x, b * c * id * in, {in, id * in, 1}, b * c * id * in,
                                             {c * in, in, 1}, {id, c, in}));
      // This is the reverse swap for the pooled planes. Its source tensor does not exist yet, so
      // the origin stays null until t2 has been created.
      columns.push_back(GeometryViews::region(nullptr, b * c * id * out, {out, c * out, 1},
                                              b * c * id * out, {id * out, out, 1}, {c, id, out}));
    }
    Tensor* t1 =
        GeometryViews::extraView(buffer, {n * id, c, ih, iw}, f32, DataFormat_NC4HW4, slices);
    Tensor* t2 = GeometryViews::extra(buffer, {n * id, c, oh, ow}, f32, DataFormat_NC4HW4);
    if (t1 == nullptr || t2 == nullptr) return false;
    buffer.command.push_back(poolCommand(plane, poolType, padType, t1, t2));
    // Must run before the regions are handed to t3, or they would have no source.
    for (Region& region : columns) region.origin = t2;
    // Each plane is flattened into the width and depth becomes the height, which is what the depth
    // window expects.
    Tensor* t3 = GeometryViews::extraView(buffer, {n, c, id, out}, f32, DataFormat_NC4HW4, columns);
    Tensor* t4 = GeometryViews::extra(buffer, {n, c, od, out}, f32, DataFormat_NC4HW4);
    if (t3 == nullptr || t4 == nullptr) return false;
    if (poolType == GeometryViews::kPoolAverage) {
      depth.countMode = GeometryViews::kCountExcludePadding;
    }
    buffer.command.push_back(poolCommand(depth, poolType, padType, t3, t4));
    // y takes the format of t4, and one region over the whole of t4 fills it: splitting the width
    // back into oh and ow leaves the element order unchanged.
    TensorUtils::getDescription(y)->format = DataFormat_NC4HW4;
    Region whole;
    TensorUtils::makeFullRegion(&whole, t4);
    GeometryViews::setRegions(y, {whole});
    return true;
  }
};

// Computes product = columns^T * matrix^T + bias, where columns holds, for each of the m output
// positions, the k input values under the kernel. Each output channel reads all ic input channels.
class Convolution3DGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() != 1 || outputs.size() != 1) return false;
    const Convolution3D* param = op->main_as_Convolution3D();
    const Convolution3DCommon* common = param != nullptr ? param->common() : nullptr;
    if (common == nullptr || param->weight() == nullptr || !threeAtLeast(common->kernels(), 1) ||
        !threeAtLeast(common->strides(), 1) || !threeAtLeast(common->dilates(), 1) ||
        !threeAtLeast(common->pads(), 0)) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    if (x->dimensions() != 5 || y->dimensions() != 5 || x->length(0) != y->length(0)) {
      return false;
    }
    const int n = x->length(0);
    const int ic = x->length(1);
    const int oc = y->length(1);
    const int od = y->length(2);
    const int oh = y->length(3);
    const int ow = y->length(4);
    const auto* kernels = common->kernels();
    const auto* strides = common->strides();
    const auto* dilates = common->dilates();
    const auto* pads = common->pads();
    // These checks come first because k and m below are plain int products. An input of 3 channels
    // with a 2x3x3 kernel gives k = 54.
    if (!GeometryViews::countFits({ic, kernels->Get(0), kernels->Get(1), kernels->Get(2)}) ||
        !GeometryViews::countFits({n, od, oh, ow, oc})) {
      return false;
    }
    const int k = ic * kernels->Get(0) * kernels->Get(1) * kernels->Get(2);
    const int m = n * od * oh * ow;
    // The weights fill the [OC, K] matrix exactly; a bias, when present, gives each channel one.
    const auto* biasValues = param->bias();
    if (int64_t{param->weight()->size()} != int64_t{oc} * k ||
        (biasValues != nullptr && biasValues->size() != 0 &&
         static_cast<int>(biasValues->size()) != oc)) {
      return false;
    }
    std::shared_ptr<Tensor> weight =
        context.makeConstTensor(op, {static_cast<int>(param->weight()->size())},
                                ElementType::of<float>(), Tensor::kChannelLast);
    // The bias tensor is made even when the op has none and is then filled with zeros, so the
    // matrix product has one form.
    std::shared_ptr<Tensor> bias =
        context.makeConstTensor(op, {oc}, ElementType::of<float>(), Tensor::kChannelLast);
    if (weight == nullptr || bias == nullptr) return false;
    std::copy(param->weight()->begin(), param->weight()->end(), weight->host<float>());
    for (int i = 0; i < oc; ++i) {
      bias->host<float>()[i] =
          biasValues != nullptr && biasValues->size() != 0 ? biasValues->Get(i) : 0.0f;
    }
    const ElementType f32 = ElementType::of<float>();
    Tensor* columns = GeometryViews::extra(buffer, {1, 1}, f32);
    if (columns == nullptr ||
        !ConvolutionGeometryUtils::makeIm2Col3D(
            columns, x, ic, kernels->Get(0), kernels->Get(1), kernels->Get(2), n, od, oh, ow,
            x->length(2), x->length(3), x->length(4), strides->Get(0), strides->Get(1),
            strides->Get(2), dilates->Get(0), dilates->Get(1), dilates->Get(2), pads->Get(0),
            pads->Get(1), pads->Get(2), 0)) {
      return false;
    }
    Tensor* matrix = GeometryViews::extra(buffer, {oc, k}, f32);
    Tensor* product = GeometryViews::extra(buffer, {m, oc}, f32);
    if (matrix == nullptr || product == nullptr) return false;
    GeometryComputerUtils::addLinearRegion(matrix, weight.get(), 0, oc * k, 0);
    // Both operands are passed transposed: [k, m] and [oc, k] become [m, k] and [k, oc], which
    // yields [m, oc], one row per output position.
    buffer.command.push_back(GeometryComputerUtils::createMatMulCommand(columns, matrix, product,
                                                                        bias.get(), true, true));
    Tensor* result = product;
    if (common->relu() || common->relu6()) {
      // When both flags are set relu6 wins. Plain relu uses the largest float as its upper bound,
      // so in effect only the lower bound of 0 acts.
      const float maximum = common->relu6() ? 6.0f : FLT_MAX;
      Tensor* clamped = GeometryViews::extra(buffer, {m, oc}, f32);
      if (clamped == nullptr) return false;
      flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
      builder.Finish(ConvolutionGeometryUtils::buildClampOp(builder, 0.0f, maximum));
      buffer.command.push_back(GeometryComputerUtils::createCommand(builder, {result}, {clamped}));
      result = clamped;
    }
    const int s = od * oh * ow;
    // With a single output position per batch the product is already ordered as [n, oc] and needs
    // no transposition.
    if (s == 1) {
      GeometryComputerUtils::addLinearRegion(y, result, 0, oc * n, 0);
      return true;
    }
    // Turns rows of channels into planes per channel. With oc = 2 and s = 3, channel 1 at position
    // 0 is read at index 1 and written at index 3.
    GeometryViews::setRegions(
        y, {GeometryViews::region(result, 0, {s * oc, 1, oc}, 0, {oc * s, s, 1}, {n, oc, s})});
    return true;
  }
};

// The computer has no fields and onCompute is const, so one shared instance can serve all ops of
// its type.
void registerPooling3DGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<Pooling3DGeometryComputer>(),
                                             {OpType_Pooling3D}, 0);
}

void registerConvolution3DGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<Convolution3DGeometryComputer>(),
                                             {OpType_Convolution3D}, 0);
}

}  // namespace Tavro
