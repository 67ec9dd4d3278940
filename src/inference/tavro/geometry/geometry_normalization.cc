// Normalising operators as chains of element-wise, reduction and pooling commands: Normalize
// divides by the L2 norm over channels (or channels and positions) and scales per channel; LRN
// divides by a power of the windowed mean of squares across channels or within one; cosine
// similarity divides the dot product by the product of the norms along one axis.

#include <cstring>
#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro {
namespace {

// Lowers three kinds of normalising op into lists of simple commands without computing a value
// itself. Each onCompute validates shapes, describes temporaries and views in the command buffer,
// and appends commands so that a result is written before another command reads it. Regions give
// the views their contents by offset, stride and size, and the output tensor is filled the same
// way, by a region over the last temporary. Small constants come from the context. A false return
// means the op could not be lowered.
constexpr float kCosineEpsilon = 1e-8f;

using Views = GeometryViews;

// Writes element 0 only, so the shape must hold exactly one element; {} and {1} are the shapes
// used here. A failed allocation is passed on as null, which callers test before using the
// constant.
std::shared_ptr<Tensor> scalarConst(GeometryComputer::Context& context, const Op* op,
                                    std::vector<int> shape, float value) {
  std::shared_ptr<Tensor> t =
      context.makeConstTensor(op, shape, ElementType::of<float>(), Tensor::kChannelLast);
  if (t != nullptr) t->host<float>()[0] = value;
  return t;
}

// Operand order matters for two of the codes used below: a is the dividend of a division and the
// base of a power.
Command binary(int code, Tensor* a, Tensor* b, Tensor* out) {
  return GeometryComputerUtils::createBinaryCommand(code, a, b, out);
}

}  // namespace

// One computer serves two op types, and onCompute tells them apart by the op's type. The two paths
// share no state beyond the context and buffer they are handed.
class LRNGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    // Further inputs are tolerated but not read; both paths work on inputs[0] alone.
    if (inputs.empty() || outputs.size() != 1) return false;
    if (op->type() == OpType_Normalize)
      return normalize(op, inputs[0], outputs[0], context, buffer);
    return lrn(op, inputs[0], outputs[0], context, buffer);
  }

 private:
  // Computes x * scale / sqrt(sum(x^2) + eps). For channels 3 and 4 with a negligible eps the sum
  // is 25 and its inverse root 0.2, giving 0.6 and 0.8; scales of 20 turn these into 12 and 16.
  static bool normalize(const Op* op, Tensor* x, Tensor* y, Context& context,
                        CommandBuffer& buffer) {
    const NormalizeParam* param = op->main_as_NormalizeParam();
    if (param == nullptr) return false;
    const auto [n, c, h, w] = Views::nchw(x);
    const int area = h * w;
    // One scale per channel is read.
    if (param->scales() == nullptr || static_cast<int>(param->scales()->size()) < c ||
        TensorUtils::elementCount(x) != int64_t{n} * c * area ||
        TensorUtils::elementCount(y) != TensorUtils::elementCount(x)) {
      return false;
    }
    std::shared_ptr<Tensor> eps;
    std::shared_ptr<Tensor> scale;
    const auto& cached = context.findConstTensors(op);
    // Cached constants are taken back by position, eps first and scale second, which is the order
    // the other branch creates them in. Keep the two in step.
    if (cached.size() >= 2) {
      eps = cached[0];
      scale = cached[1];
    } else {
      eps = scalarConst(context, op, {}, param->eps());
      // The constant holds the whole scale list, which may be longer than c; the view below reads
      // just the first c entries.
      const int count = static_cast<int>(param->scales()->size());
      scale = context.makeConstTensor(op, {1, count, 1}, ElementType::of<float>(),
                                      Tensor::kChannelLast);
      if (eps == nullptr || scale == nullptr) return false;
      std::copy(param->scales()->begin(), param->scales()->end(), scale->host<float>());
    }
    const ElementType f32 = ElementType::of<float>();
    // Broadcasts by stride: batch and position step by 0 in the source and channel by 1, so
    // scale[j] fills all positions of channel j in each batch.
    Tensor* scales = Views::extraView(
        buffer, {n, c, area}, f32, DataFormat_NHWC,
        {Views::region(scale.get(), 0, {0, 1, 0}, 0, {c * area, area, 1}, {n, c, area})});
    const bool across = param->acrossSpatial() != 0;
    // When the norm spans positions too, channels and positions fold into one axis to be summed.
    // With n=2, c=3, area=4 the working shape is {2, 12, 1} and there is one sum per batch;
    // otherwise it is {2, 3, 4} with four sums per batch. The total is 24 either way.
    const int cc = across ? c * area : c;
    const int aa = across ? 1 : area;
    const int total = n * cc * aa;
    Tensor* xr = Views::extra(buffer, {n, cc, aa}, f32, DataFormat_NHWC);
    Tensor* squares = Views::extra(buffer, {n, cc, aa}, f32, DataFormat_NHWC);
    Tensor* sum = Views::extra(buffer, {n, 1, aa}, f32, DataFormat_NHWC);
    Tensor* shifted = Views::extra(buffer, {n, 1, aa}, f32, DataFormat_NHWC);
    Tensor* inverse = Views::extra(buffer, {n, 1, aa}, f32, DataFormat_NHWC);
    if (scales == nullptr || xr == nullptr || squares == nullptr || sum == nullptr ||
        shifted == nullptr || inverse == nullptr) {
      return false;
    }
    // Only the shape changes here: element i of x becomes element i of xr.
    GeometryComputerUtils::addLinearRegion(xr, x, 0, total, 0);
    buffer.command.push_back(
        GeometryComputerUtils::createUnaryCommand(Views::kUnarySquare, xr, squares));
    buffer.command.push_back(
        GeometryComputerUtils::createReduceCommand(Views::kReduceSum, squares, sum));
    // Repeats each inverse norm along the summed axis: the zero stride in the middle makes all cc
    // entries of a batch and position read the same value.
    Tensor* inverseWide =
        Views::extraView(buffer, {n, cc, aa}, f32, DataFormat_NHWC,
                         {Views::region(inverse, 0, {aa, 0, 1}, 0, {cc * aa, aa, 1}, {n, cc, aa})});
    Tensor* normed = Views::extra(buffer, {n, cc, aa}, f32, DataFormat_NHWC);
    Tensor* scaled = Views::extra(buffer, {n, cc, aa}, f32, DataFormat_NHWC);
    if (inverseWide == nullptr || normed == nullptr || scaled == nullptr) return false;
    // Eps goes in before the inverse root, so with a positive eps an all-zero vector does not
    // divide by zero.
    buffer.command.push_back(binary(Views::kBinaryAdd, sum, eps.get(), shifted));
    buffer.command.push_back(
        GeometryComputerUtils::createUnaryCommand(Views::kUnaryRsqrt, shifted, inverse));
    buffer.command.push_back(binary(Views::kBinaryMultiply, xr, inverseWide, normed));
    buffer.command.push_back(binary(Views::kBinaryMultiply, normed, scales, scaled));
    GeometryComputerUtils::addLinearRegion(y, scaled, 0, total, 0);
    return true;
  }

  // Computes x * (1 + alpha * mean(x^2))^(-beta) over a window of localSize. Because alpha
  // multiplies the mean, it is in effect divided by the window's element count. Across channels
  // with size 3, alpha 3, beta 1 and channel values 1, 2, 3, the middle mean is 14/3, the base is
  // 15 and the result 2/15.
  static bool lrn(const Op* op, Tensor* x, Tensor* y, Context& context, CommandBuffer& buffer) {
    const LrnParam* param = op->main_as_LrnParam();
    // The window needs at least one element, and batch and channel lengths are read from the first
    // two dimensions, so a lower rank is refused.
    if (param == nullptr || param->localSize() < 1 || x->dimensions() < 2) return false;
    const int size = param->localSize();
    // Half a window of zero border on each side puts the first element at the centre of its window
    // when size is odd: size 5 gives p = 2.
    const int p = size / 2;
    const int n = x->length(0);
    const int c = x->length(1);
    // All dimensions after the channel collapse into one; a rank 2 input leaves area at 1.
    int area = 1;
    for (int i = 2; i < x->dimensions(); ++i) area *= x->length(i);
    const bool within = param->regionType() != 0;
    // A window inside a channel needs real height and width, hence exactly four dimensions. The
    // other mode leaves h and w at 1.
    if (within && x->dimensions() != 4) return false;
    const int h = within ? x->length(2) : 1;
    const int w = within ? x->length(3) : 1;
    // The window fits into the zero-bordered tensor it slides over.
    if (!Views::countFits({n, c + 2 * p, area}) ||
        !Views::countFits({n, c, h + 2 * p, w + 2 * p}) ||
        TensorUtils::elementCount(y) != TensorUtils::elementCount(x) ||
        (within ? size > h + 2 * p || size > w + 2 * p : size > c + 2 * p)) {
      return false;
    }
    const int total = n * c * area;
    // A channel-packed input is first copied to a planar tensor. From here on x means that copy,
    // so the squares, the mean and the final product all derive from it.
    if (TensorUtils::getDescription(x)->format == DataFormat_NC4HW4) {
      Tensor* plain = Views::extraLike(buffer, x, x->getType(), false);
      TensorUtils::getDescription(plain)->format = DataFormat_NCHW;
      GeometryComputerUtils::addLinearRegion(plain, x, 0, total, 0);
      x = plain;
    }
    Tensor* squares = Views::extraLike(buffer, x, x->getType(), true);
    buffer.command.push_back(
        GeometryComputerUtils::createUnaryCommand(Views::kUnarySquare, x, squares));
    Tensor* mean = Views::extraLike(buffer, x, x->getType(), false);
    const ElementType type = x->getType();
    flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
    if (within) {
      const int hp = h + 2 * p;
      const int wp = w + 2 * p;
      // Places the squares p rows and p columns into a larger plane. With h = w = 4 and p = 1 a
      // padded row is 6 wide and the first square lands at offset 7.
      Tensor* padded = Views::extraView(
          buffer, {n, c, hp, wp}, type, DataFormat_NC4HW4,
          {Views::region(squares, 0, {h * w, w, 1}, p * wp + p, {hp * wp, wp, 1}, {n * c, h, w})});
      Tensor* pooled = Views::extra(buffer, {n, c, h, w}, type, DataFormat_NC4HW4);
      if (padded == nullptr || pooled == nullptr) return false;
      // The border is part of the tensor, so the pooling itself has no padding and divides by size
      // * size even at the edges, where zeros stand in for missing neighbours.
      builder.Finish(GeometryComputerUtils::buildPoolOp(
          builder, size, size, 1, 1, Views::kPoolAverage, Views::kPadValid, 0, 0, false, 0));
      buffer.command.push_back(GeometryComputerUtils::createCommand(builder, {padded}, {pooled}));
      GeometryComputerUtils::addLinearRegion(mean, pooled, 0, total, 0);
    } else {
      const int cp = c + 2 * p;
      // Moves channels to the last axis, so that a window over channels becomes a plain pooling
      // along the width. Source strides are 1 per position and area per channel. With c = 8 and
      // size 5 each row holds 12 entries, the squares starting at index 2.
      Tensor* padded = Views::extraView(
          buffer, {n, area, 1, cp}, type, DataFormat_NC4HW4,
          {Views::region(squares, 0, {area * c, 1, area}, p, {area * cp, cp, 1}, {n, area, c})});
      Tensor* pooled = Views::extra(buffer, {n, area, 1, c}, type, DataFormat_NC4HW4);
      if (padded == nullptr || pooled == nullptr) return false;
      // The kernel is size wide and 1 high, so positions, which lie on the channel axis of this
      // tensor, do not mix.
      builder.Finish(GeometryComputerUtils::buildPoolOp(builder, size, 1, 1, 1, Views::kPoolAverage,
                                                        Views::kPadValid, 0, 0, false, 0));
      buffer.command.push_back(GeometryComputerUtils::createCommand(builder, {padded}, {pooled}));
      TensorUtils::getDescription(mean)->format = DataFormat_NCHW;
      // Undoes the transposition: in the pooled tensor neighbouring channels are 1 apart and
      // neighbouring positions c apart.
      Views::setRegions(
          mean, {Views::region(pooled, 0, {area * c, 1, c}, 0, {c * area, area, 1}, {n, c, area})});
    }
    std::shared_ptr<Tensor> alpha;
    std::shared_ptr<Tensor> beta;
    std::shared_ptr<Tensor> one;
    const auto& cached = context.findConstTensors(op);
    if (cached.size() >= 3) {
      alpha = cached[0];
      beta = cached[1];
      one = cached[2];
    } else {
      alpha = scalarConst(context, op, {}, param->alpha());
      // Beta is stored negated, so that raising to this power already gives the reciprocal and a
      // multiplication replaces the division. The cached copy at index 1 is negated as well.
      beta = scalarConst(context, op, {}, -param->beta());
      one = scalarConst(context, op, {}, 1.0f);
      if (alpha == nullptr || beta == nullptr || one == nullptr) return false;
    }
    Tensor* g1 = Views::extraLike(buffer, mean, mean->getType(), true);
    Tensor* g2 = Views::extraLike(buffer, mean, mean->getType(), true);
    // g1 is used twice: it first carries alpha * mean, and once g2 has been computed from it the
    // power overwrites it. These three commands must keep their order.
    buffer.command.push_back(binary(Views::kBinaryMultiply, mean, alpha.get(), g1));
    buffer.command.push_back(binary(Views::kBinaryAdd, g1, one.get(), g2));
    buffer.command.push_back(binary(Views::kBinaryPower, g2, beta.get(), g1));
    Tensor* d = Views::extraLike(buffer, x, x->getType(), true);
    buffer.command.push_back(binary(Views::kBinaryMultiply, x, g1, d));
    GeometryComputerUtils::addLinearRegion(y, d, 0, total, 0);
    return true;
  }
};

// Reduces both inputs along one axis to a dot product and two squared norms, then divides. For (3,
// 4) and (4, 3) the sums are 24, 25 and 25, the root of 625 is 25 and the similarity 0.96.
class CosineSimilarityGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() != 3 || outputs.size() != 1) return false;
    Tensor* x1 = inputs[0];
    Tensor* x2 = inputs[1];
    const Tensor* axisTensor = inputs[2];
    // The axis is read while the commands are being built, so its value must already be in host
    // memory as int32; a negative axis is refused below, not wrapped.
    if (axisTensor->host<int32_t>() == nullptr || TensorUtils::elementCount(axisTensor) < 1 ||
        axisTensor->getType() != ElementType::of<int32_t>()) {
      return false;
    }
    const int axis = axisTensor->host<int32_t>()[0];
    const int rank = x1->dimensions();
    if (axis < 0 || axis >= rank ||
        TensorUtils::elementCount(x2) != TensorUtils::elementCount(x1)) {
      return false;
    }
    // Folds the shape around the axis into three dimensions. Shape {2, 3, 4} with axis 1 gives
    // outside 2, ca 3 and inside 4, and the output must hold 8 elements.
    int outside = 1;
    int inside = 1;
    for (int i = 0; i < axis; ++i) outside *= x1->length(i);
    for (int i = axis + 1; i < rank; ++i) inside *= x1->length(i);
    const int ca = x1->length(axis);
    if (TensorUtils::elementCount(outputs[0]) != outside * inside) return false;
    const DataFormat format =
        x1->getDimensionType() == Tensor::kChannelLast ? DataFormat_NHWC : DataFormat_NCHW;
    const ElementType f32 = ElementType::of<float>();
    // The same strides serve source and destination, so elements keep their linear order and only
    // the shape is folded.
    const std::array<int, 3> dense = {ca * inside, inside, 1};
    Tensor* v1 = Views::extraView(buffer, {outside, ca, inside}, f32, format,
                                  {Views::region(x1, 0, dense, 0, dense, {outside, ca, inside})});
    Tensor* v2 = Views::extraView(buffer, {outside, ca, inside}, f32, DataFormat_NCHW,
                                  {Views::region(x2, 0, dense, 0, dense, {outside, ca, inside})});
    std::shared_ptr<Tensor> epsilon = scalarConst(context, op, {1}, kCosineEpsilon);
    if (v1 == nullptr || v2 == nullptr || epsilon == nullptr) return false;
    Tensor* p11 = Views::extra(buffer, {outside, ca, inside}, f32);
    Tensor* p12 = Views::extra(buffer, {outside, ca, inside}, f32);
    Tensor* p22 = Views::extra(buffer, {outside, ca, inside}, f32, format);
    Tensor* s11 = Views::extra(buffer, {outside, 1, inside}, f32, format);
    Tensor* s12 = Views::extra(buffer, {outside, 1, inside}, f32, format);
    Tensor* s22 = Views::extra(buffer, {outside, 1, inside}, f32, format);
    Tensor* q = Views::extra(buffer, {outside, 1, inside}, f32);
    Tensor* qe = Views::extra(buffer, {outside, 1, inside}, f32);
    Tensor* root = Views::extra(buffer, {outside, 1, inside}, f32);
    Tensor* z = Views::extra(buffer, {outside, 1, inside}, f32);
    for (Tensor* t : {p11, p12, p22, s11, s12, s22, q, qe, root, z}) {
      if (t == nullptr) return false;
    }
    buffer.command.push_back(binary(Views::kBinaryMultiply, v1, v1, p11));
    buffer.command.push_back(binary(Views::kBinaryMultiply, v1, v2, p12));
    buffer.command.push_back(binary(Views::kBinaryMultiply, v2, v2, p22));
    buffer.command.push_back(
        GeometryComputerUtils::createReduceCommand(Views::kReduceSum, p11, s11));
    buffer.command.push_back(
        GeometryComputerUtils::createReduceCommand(Views::kReduceSum, p12, s12));
    buffer.command.push_back(
        GeometryComputerUtils::createReduceCommand(Views::kReduceSum, p22, s22));
    // The squared norms are multiplied before a single square root, and epsilon is added to that
    // product, not to each norm. If one vector is all zeros the root is sqrt(1e-8) = 1e-4 and the
    // result is 0 / 1e-4 = 0.
    buffer.command.push_back(binary(Views::kBinaryMultiply, s11, s22, q));
    buffer.command.push_back(binary(Views::kBinaryAdd, q, epsilon.get(), qe));
    buffer.command.push_back(
        GeometryComputerUtils::createUnaryCommand(Views::kUnarySqrt, qe, root));
    buffer.command.push_back(binary(Views::kBinaryDivide, s12, root, z));
    // The result is copied in linear order; the leading size of 1 just fills the region's third
    // dimension, so the output may have any shape with outside * inside elements.
    const std::array<int, 3> strides = {outside * inside, inside, 1};
    Views::setRegions(outputs[0], {Views::region(z, 0, strides, 0, strides, {1, outside, inside})});
    return true;
  }
};

// Both op types must be listed, as onCompute branches between them.
void registerLRNGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<LRNGeometryComputer>(),
                                             {OpType_LRN, OpType_Normalize}, 0);
}

void registerCosineSimilarityGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<CosineSimilarityGeometryComputer>(),
                                             {OpType_CosineSimilarity}, 0);
}

}  // namespace Tavro
