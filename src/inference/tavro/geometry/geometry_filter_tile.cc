// The gradient of a convolution with respect to its weights (one product of an image unfolding
// and the output gradient, or per kernel position a product and two sums for depthwise
// convolutions), grey-scale dilation (an unfolding padded with minus infinity, plus the
// structuring element, then a maximum over the kernel) and Tile (one region per tile).

#include <limits>
#include <memory>

#include "inference/tavro/core/op_common_utils.h"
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

// The tensor itself when it is laid out planar, else a planar view of it kept by the buffer.
// Regions read NC4HW4 tensors in planar order; element-wise operators need the real layout, so
// `packedToo` converts those as well.
Tensor* planar(Tensor* tensor, CommandBuffer& buffer, bool packedToo) {
  // With packedToo false an NC4HW4 tensor comes back unchanged, which suits callers that read it
  // through regions. A caller that feeds the result to an element-wise command has to pass true,
  // or packed values would be paired with planar ones.
  const DataFormat format = TensorUtils::getDescription(tensor)->format;
  if (format == DataFormat_NCHW || (format == DataFormat_NC4HW4 && !packedToo)) return tensor;
  auto view = std::make_shared<Tensor>(tensor, Tensor::kChannelFirst, false);
  TensorUtils::getDescription(view.get())->format = DataFormat_NCHW;
  if (!RegionUtils::convertFormat(tensor, view.get())) return nullptr;
  // The buffer's shared pointer keeps the view alive after this function returns; callers receive
  // a bare pointer that is valid as long as the buffer's extras are.
  buffer.extras.push_back(view);
  return view.get();
}

// Called before strides, dilations and kernel sizes enter any product or tap range, so a zero or
// negative value in the model makes onCompute return false. Padding is not tested here.
bool windowValid(const Convolution2DCommon* common) {
  return common != nullptr && common->strideX() >= 1 && common->strideY() >= 1 &&
         common->dilateX() >= 1 && common->dilateY() >= 1 && common->kernelX() >= 1 &&
         common->kernelY() >= 1;
}

}  // namespace

// For a plain convolution the unfolded image has k rows (input channel times kernel position) and
// m columns (one per window), and dy is rearranged to one row per output channel over the same m
// columns. Multiplying the first by the transpose of the second therefore sums over all windows
// and images at once. Both factors must number the windows alike, image first and then position,
// or the sums would mix unrelated windows.
class Conv2DBackPropFilterGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    const Convolution2D* param = op->main_as_Convolution2D();
    const Convolution2DCommon* common = param != nullptr ? param->common() : nullptr;
    if (!windowValid(common)) return false;
    const Tensor* shapeOfX = inputs[0];
    const Tensor* shapeOfDy = inputs[1];
    // Decided on the untouched inputs, because the answer tells planar() whether NC4HW4 must be
    // converted too. A convolution with one input channel, one output channel and group 1 also
    // passes this test; dW then holds kh * kw values on either route.
    const bool isDepthwise =
        GeometryViews::nchw(shapeOfX)[1] == GeometryViews::nchw(shapeOfDy)[1] &&
        GeometryViews::nchw(shapeOfDy)[1] == common->group();
    Tensor* x = planar(inputs[0], buffer, isDepthwise);
    Tensor* dy = planar(inputs[1], buffer, isDepthwise);
    Tensor* dw = outputs[0];
    if (x == nullptr || dy == nullptr) return false;
    const auto [n, oc, oh, ow] = GeometryViews::nchw(dy);
    const auto [xn, ic, ih, iw] = GeometryViews::nchw(x);
    const int kh = common->kernelY();
    const int kw = common->kernelX();
    // The checks come before k, m and the region strides, which are computed in int. The first
    // product is the size of the unfolded image, the second the size of a full dW.
    if (xn != n || !GeometryViews::countFits({ic, kh, kw, n, oh, ow}) ||
        !GeometryViews::countFits({oc, ic, kh, kw})) {
      return false;
    }
    // The gradient dy has the shape of the forward convolution's output, so it stands in the
    // output's place when the padding is derived. The pair holds the horizontal padding first and
    // the vertical one second.
    const auto pads = ConvolutionCommon::convolutionPad(inputs[0], inputs[1], common);
    if (isDepthwise) {
      return depthwise(x, dy, dw, common, pads, buffer);
    }
    // A grouped gradient is not the product below: it would write more than dW holds.
    const int k = ic * kh * kw;
    const int m = n * oh * ow;
    // With 4 input channels, 4 output channels, 2 groups and a 3 x 3 kernel, k is 36 and the
    // product would give 144 values, while the grouped weights number 72, so the computation is
    // refused.
    if (int64_t{oc} * k != TensorUtils::elementCount(dw)) return false;
    const ElementType f32 = ElementType::of<float>();
    Tensor* columns = GeometryViews::extra(buffer, {1, 1}, f32);
    if (columns == nullptr ||
        !ConvolutionGeometryUtils::makeIm2Col(
            columns, x, ic, kh, kw, n, oh, ow, ih, iw, common->strideY(), common->strideX(),
            common->dilateY(), common->dilateX(), pads, 0, nullptr)) {
      return false;
    }
    // Turns dy from image-major into channel-major order. With n = 2, oc = 3 and oh * ow = 4, m is
    // 8, and channel 1 of image 1 moves from offset 1 * 12 + 1 * 4 = 16 to offset 1 * 8 + 1 * 4 =
    // 12.
    Tensor* d =
        GeometryViews::extraView(buffer, {oc, m}, f32, DataFormat_NCHW,
                                 {GeometryViews::region(dy, 0, {oh * ow, oc * oh * ow, 1}, 0,
                                                        {m, oh * ow, 1}, {oc, n, oh * ow})});
    Tensor* g = GeometryViews::extra(buffer, {k, oc}, f32);
    if (d == nullptr || g == nullptr) return false;
    buffer.command.push_back(
        GeometryComputerUtils::createMatMulCommand(columns, d, g, nullptr, false, true));
    // The product is k x oc but dW wants the output channel outermost, so this region transposes
    // it. With oc = 2 and k = 3, the value for tap 1 and channel 1 sits at 1 * 2 + 1 = 3 in g and
    // lands at 1 * 3 + 1 = 4 in dW.
    GeometryViews::setRegions(dw,
                              {GeometryViews::region(g, 0, {1, 1, oc}, 0, {1, k, 1}, {1, oc, k})});
    return true;
  }

 private:
  // Each kernel position gets its own small chain: x shifted so that every output point lines up
  // with the input value this position reads, a product with dy, a sum over space and a sum over
  // images. What remains is one value per channel. The chain is repeated kh * kw times, so the
  // number of commands grows with the kernel.
  static bool depthwise(Tensor* x, Tensor* dy, Tensor* dw, const Convolution2DCommon* common,
                        std::pair<int, int> pads, CommandBuffer& buffer) {
    const auto [n, c, oh, ow] = GeometryViews::nchw(dy);
    const auto [xn, xc, ih, iw] = GeometryViews::nchw(x);
    (void)xn;
    (void)xc;
    const int kh = common->kernelY();
    const int kw = common->kernelX();
    if (int64_t{c} * kh * kw != TensorUtils::elementCount(dw)) return false;
    const ElementType f32 = ElementType::of<float>();
    GeometryViews::setRegions(dw, {});
    std::vector<Region> taps;
    for (int ty = 0; ty < kh; ++ty) {
      // Finds the run of output rows for which this kernel row reads inside the image: `first` is
      // the first such output row, `input` the input row it reads, `count` the length of the run.
      // With ty = 0, dilation 1, padding 1, stride 1 and 4 rows on both sides, output row 0 reads
      // row -1, so first is 1, input is 0 and count is 3.
      const auto rows =
          GeometryViews::tapRange(ty, common->dilateY(), pads.second, common->strideY(), oh, ih);
      for (int tx = 0; tx < kw; ++tx) {
        const auto cols =
            GeometryViews::tapRange(tx, common->dilateX(), pads.first, common->strideX(), ow, iw);
        // A kernel position that meets only padding has nothing to multiply, so it adds neither
        // commands nor a region for its index k. Without the test, regions of zero or negative
        // size would be built.
        if (rows.count < 1 || cols.count < 1) continue;
        const int k = ty * kw + tx;
        // The view has dy's shape so that the product can pair elements directly. One step down in
        // the output is strideY rows in the input, hence the source stride strideY * iw against a
        // destination stride of ow. Output points whose tap falls into the padding are not covered
        // by the region.
        Tensor* a = GeometryViews::extraView(
            buffer, {n, c, oh, ow}, f32, DataFormat_NCHW,
            {GeometryViews::region(x, rows.input * iw + cols.input,
                                   {ih * iw, common->strideY() * iw, common->strideX()},
                                   rows.first * ow + cols.first, {oh * ow, ow, 1},
                                   {n * c, rows.count, cols.count})});
        Tensor* p = GeometryViews::extra(buffer, {n, c, oh, ow}, f32);
        if (a == nullptr || p == nullptr) return false;
        buffer.command.push_back(
            GeometryComputerUtils::createBinaryCommand(GeometryViews::kBinaryMultiply, a, dy, p));
        // The reductions work on the middle one of three axes, so the product is re-read as {n *
        // c, oh * ow, 1}; this keeps one sum per image and channel.
        Tensor* r1 = GeometryViews::extra(buffer, {n * c, oh * ow, 1}, f32);
        Tensor* s1 = GeometryViews::extra(buffer, {n * c, 1, 1}, f32);
        if (r1 == nullptr || s1 == nullptr) return false;
        GeometryComputerUtils::addLinearRegion(r1, p, 0, n * c * oh * ow, 0);
        buffer.command.push_back(
            GeometryComputerUtils::createReduceCommand(GeometryViews::kReduceSum, r1, s1));
        // The n * c sums lie image by image, so reading them as {1, n, c} puts the images on the
        // middle axis and the second sum leaves one value per channel.
        Tensor* r2 = GeometryViews::extra(buffer, {1, n, c}, f32);
        Tensor* s2 = GeometryViews::extra(buffer, {1, 1, c}, f32);
        if (r2 == nullptr || s2 == nullptr) return false;
        GeometryComputerUtils::addLinearRegion(r2, s1, 0, n * c, 0);
        buffer.command.push_back(
            GeometryComputerUtils::createReduceCommand(GeometryViews::kReduceSum, r2, s2));
        // Scatters the c sums to position k of each channel's kernel. For a 3 x 3 kernel, tap row
        // 1 and column 2 give k = 5, and channel 2 goes to 2 * 9 + 5 = 23.
        taps.push_back(GeometryViews::region(s2, 0, {0, 0, 1}, k, {0, 0, kh * kw}, {1, 1, c}));
      }
    }
    GeometryViews::setRegions(dw, std::move(taps));
    return true;
  }
};

// The maximum of input plus structuring element is taken on an unfolded image of oc * t rows and p
// columns. Its rows are grouped by channel, which lets one constant column of weights be added to
// every window and lets the maximum run over t consecutive rows.
class Dilation2DGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    const Convolution2D* param = op->main_as_Convolution2D();
    const Convolution2DCommon* common = param != nullptr ? param->common() : nullptr;
    if (!windowValid(common) || param->weight() == nullptr) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    // Both shapes are read as N, C, H, W below, which needs exactly four dimensions.
    if (x->dimensions() != 4 || y->dimensions() != 4) return false;
    const int n = x->length(0);
    const int c = x->length(1);
    const int ih = x->length(2);
    const int iw = x->length(3);
    const int oh = y->length(2);
    const int ow = y->length(3);
    const int oc = common->outputCount();
    const int kh = common->kernelY();
    const int kw = common->kernelX();
    const int t = kh * kw;
    // The sum pairs each channel's rows with that channel's structuring element.
    if (oc != c || static_cast<int64_t>(param->weight()->size()) != int64_t{oc} * t ||
        !GeometryViews::countFits({c, t, n, oh, ow}) ||
        TensorUtils::elementCount(y) != int64_t{n} * oc * oh * ow) {
      return false;
    }
    const int p = n * oh * ow;
    const auto pads = ConvolutionCommon::convolutionPad(x, y, common);
    const int weights = static_cast<int>(param->weight()->size());
    std::shared_ptr<Tensor> weight =
        context.makeConstTensor(op, {weights}, ElementType::of<float>(), Tensor::kChannelLast);
    std::shared_ptr<Tensor> padValue =
        context.makeConstTensor(op, {1}, ElementType::of<float>(), Tensor::kChannelLast);
    if (weight == nullptr || padValue == nullptr) return false;
    std::copy(param->weight()->begin(), param->weight()->end(), weight->host<float>());
    // Minus infinity plus any finite weight stays minus infinity, so padding cannot win the
    // maximum. With zero padding, a border window holding -3 and -5 and zero weights would yield 0
    // instead of -3.
    padValue->host<float>()[0] = -std::numeric_limits<float>::infinity();
    const ElementType f32 = ElementType::of<float>();
    Tensor* columns = GeometryViews::extra(buffer, {1, 1}, f32);
    if (columns == nullptr ||
        !ConvolutionGeometryUtils::makeIm2Col(
            columns, x, c, kh, kw, n, oh, ow, ih, iw, common->strideY(), common->strideX(),
            common->dilateY(), common->dilateX(), pads, 0, padValue.get())) {
      return false;
    }
    // Every column repeats the whole structuring element.
    Tensor* repeated = GeometryViews::extraView(
        buffer, {t * oc, p}, f32, DataFormat_NCHW,
        {GeometryViews::region(weight.get(), 0, {0, 1, 0}, 0, {0, p, 1}, {1, t * oc, p})});
    // Row c * t + k of the repeated weights holds one value p times, the weight of channel c at
    // kernel position k. It meets the same row of the unfolded image, so the addition needs no
    // broadcasting.
    Tensor* sum = GeometryViews::extra(buffer, {t * oc, p}, f32);
    if (repeated == nullptr || sum == nullptr) return false;
    buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(GeometryViews::kBinaryAdd,
                                                                        columns, repeated, sum));
    // The sum is re-read as channel, kernel position, window without moving data, and the maximum
    // over the middle axis leaves oc rows of p windows.
    Tensor* windows = GeometryViews::extra(buffer, {oc, t, p}, f32);
    Tensor* maximum = GeometryViews::extra(buffer, {oc, 1, p}, f32);
    if (windows == nullptr || maximum == nullptr) return false;
    GeometryComputerUtils::addLinearRegion(windows, sum, 0, t * oc * p, 0);
    buffer.command.push_back(
        GeometryComputerUtils::createReduceCommand(GeometryViews::kReduceMax, windows, maximum));
    // The region below addresses y in N, C, H, W order, so its format has to say planar before the
    // region is attached.
    TensorUtils::getDescription(y)->format = DataFormat_NCHW;
    // Swaps channel and image order back. With n = 2, oc = 3 and oh * ow = 4, p is 8, and channel
    // 1 of image 1 moves from 1 * 8 + 4 = 12 to 1 * 12 + 4 = 16.
    GeometryViews::setRegions(
        y, {GeometryViews::region(maximum, 0, {oh * ow, p, 1}, 0, {oc * oh * ow, oh * ow, 1},
                                  {n, oc, oh * ow})});
    return true;
  }
};

// No command is emitted: y is described entirely by regions that read x, one block per tile. The
// multiples must therefore be readable on the host while the geometry is computed.
class TileGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.size() != 2 || outputs.size() != 1) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const Tensor* multiples = inputs[1];
    const int rank = x->dimensions();
    if (multiples->getType() != ElementType::of<int32_t>() ||
        multiples->host<int32_t>() == nullptr || TensorUtils::elementCount(multiples) < rank ||
        y->dimensions() != rank) {
      return false;
    }
    std::vector<int> e(rank);
    std::vector<int> m(rank);
    std::vector<int64_t> grid;
    for (int i = 0; i < rank; ++i) {
      e[i] = x->length(i);
      m[i] = multiples->host<int32_t>()[i];
      // Multiplied in 64 bits so that a large multiple cannot wrap around and match by accident.
      // This also ties y's shape to the multiples, which the offsets below rely on.
      if (m[i] < 0 || int64_t{e[i]} * m[i] != y->length(i)) return false;
      grid.push_back(m[i]);
    }
    if (!GeometryViews::countFits(grid)) return false;
    int gridStrides[kMaxTensorDimensions];
    const int tiles = OpCommonUtils::computeStride(gridStrides, m.data(), rank);
    std::vector<int> si(rank, 1);
    std::vector<int> so(rank, 1);
    // Row-major strides of x and y; the innermost stays 1 from the initialisation.
    for (int i = rank - 2; i >= 0; --i) {
      si[i] = si[i + 1] * e[i + 1];
      so[i] = so[i + 1] * y->length(i + 1);
    }
    std::vector<Region> regions;
    int q[kMaxTensorDimensions];
    for (int tile = 0; tile < tiles; ++tile) {
      OpCommonUtils::unravelIndex(q, gridStrides, rank, tile);
      int base = 0;
      // Offset in y of the tile's first element. For a 2 x 3 input with multiples {2, 2}, y is 4 x
      // 6 and its strides are {6, 1}; tile 3 has coordinates {1, 1} and starts at 2 * 6 + 3 * 1 =
      // 15, which is row 2, column 3.
      for (int i = 0; i < rank; ++i) base += e[i] * q[i] * so[i];
      // The block keeps x's extents but steps through y with y's strides. It may come back as
      // several regions, since one region spans three axes and x may have more.
      std::vector<Region> block = GeometryViews::blockRegions(x, e, si, 0, so, base);
      regions.insert(regions.end(), block.begin(), block.end());
    }
    GeometryViews::setRegions(y, std::move(regions));
    return true;
  }
};

void registerConv2DBackPropFilterGeometry() {
  GeometryComputer::registerGeometryComputer(
      std::make_shared<Conv2DBackPropFilterGeometryComputer>(), {OpType_Conv2DBackPropFilter}, 0);
}

void registerDilation2DGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<Dilation2DGeometryComputer>(),
                                             {OpType_Dilation2D}, 0);
}

void registerTileGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<TileGeometryComputer>(),
                                             {OpType_Tile}, 0);
}

}  // namespace Tavro
