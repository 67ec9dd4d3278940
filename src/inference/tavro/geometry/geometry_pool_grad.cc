// The gradient of a two-dimensional pooling carried back to the pooling's input. Average:
// every kernel tap scatters the output gradient into its own slice of the input's shape, and a
// mean over the slices sums them divided by the window size. Maximum: per tap, the input under
// the tap compared with the pooled maximum selects the positions that receive the window's
// gradient, and one element-wise sum adds the taps.

#include <memory>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

constexpr int kDataTypeFloat = 1;

struct Window {
  int kx, ky, sx, sy, px, py;
};

Window windowOf(const Pool* pool, int ih, int iw, int oh, int ow) {
  Window w{pool->kernelX(), pool->kernelY(), pool->strideX(), pool->strideY(), 0, 0};
  if (pool->global()) return {iw, ih, iw, ih, 0, 0};
  if (pool->padRule() == GeometryViews::kPadSame) {
    const int vx = w.sx * (ow - 1) + w.kx - iw;
    const int vy = w.sy * (oh - 1) + w.ky - ih;
    w.px = vx < 1 ? 0 : vx / 2;
    w.py = vy < 1 ? 0 : vy / 2;
  } else if (pool->padRule() != GeometryViews::kPadValid) {
    w.px = pool->padX();
    w.py = pool->padY();
  }
  return w;
}

}  // namespace

class PoolGradGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() != 3 || outputs.size() != 1) return false;
    const Pool* pool = op->main_as_Pool();
    if (pool == nullptr) return false;
    Tensor* x = inputs[0];
    Tensor* y = inputs[1];
    Tensor* dy = inputs[2];
    Tensor* dx = outputs[0];
    const auto [n, c, oh, ow] = GeometryViews::nchw(dy);
    const auto [xn, xc, ih, iw] = GeometryViews::nchw(x);
    const Window w = windowOf(pool, ih, iw, oh, ow);
    // Windows step forward, and every tensor holds the planes its regions address.
    if (w.kx < 1 || w.ky < 1 || w.sx < 1 || w.sy < 1 || xn != n || xc != c ||
        !GeometryViews::countFits({int64_t{w.kx} * w.ky, n, c, ih, iw}) ||
        TensorUtils::elementCount(y) != TensorUtils::elementCount(dy) ||
        TensorUtils::elementCount(dx) != TensorUtils::elementCount(x)) {
      return false;
    }
    const int type = pool->poolType();
    if (type != GeometryViews::kPoolMax && type != GeometryViews::kPoolAverage) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Pool type not supported!");
      return false;
    }
    struct Tap {
      int k;
      GeometryViews::TapRange rows, cols;
    };
    std::vector<Tap> taps;
    for (int ty = 0; ty < w.ky; ++ty) {
      const auto rows = GeometryViews::tapRange(ty, 1, w.py, w.sy, oh, ih);
      for (int tx = 0; tx < w.kx; ++tx) {
        const auto cols = GeometryViews::tapRange(tx, 1, w.px, w.sx, ow, iw);
        if (rows.count >= 1 && cols.count >= 1) taps.push_back({ty * w.kx + tx, rows, cols});
      }
    }
    const ElementType f32 = ElementType::of<float>();
    const int nc = n * c;
    const std::array<int, 3> outStrides = {oh * ow, ow, 1};
    const std::array<int, 3> inStrides = {ih * iw, w.sy * iw, w.sx};
    if (type == GeometryViews::kPoolAverage) {
      std::vector<Region> slices;
      for (const Tap& tap : taps) {
        slices.push_back(
            GeometryViews::region(dy, tap.rows.first * ow + tap.cols.first, outStrides,
                                  tap.k * nc * ih * iw + tap.rows.input * iw + tap.cols.input,
                                  inStrides, {nc, tap.rows.count, tap.cols.count}));
      }
      Tensor* scattered = GeometryViews::extraView(buffer, {w.ky * w.kx, n, c, ih, iw}, f32,
                                                   DataFormat_NCHW, std::move(slices));
      Tensor* mean = GeometryViews::extra(buffer, {n, c, ih, iw}, f32);
      if (scattered == nullptr || mean == nullptr) return false;
      buffer.command.push_back(
          GeometryViews::reduceAxisCommand(GeometryViews::kReduceMean, 0, scattered, mean));
      const std::array<int, 3> plane = {ih * iw, iw, 1};
      GeometryViews::setRegions(dx,
                                {GeometryViews::region(mean, 0, plane, 0, plane, {nc, ih, iw})});
      return true;
    }
    // Without a tap there is nothing to sum: the gradient is zero everywhere.
    if (taps.empty()) {
      GeometryViews::setRegions(dx, {});
      return true;
    }
    // The comparison and products run in the gradient's layout, the sum in dx's; regions map
    // the planar offsets onto either.
    const DataFormat gradientFormat = TensorUtils::getDescription(dy)->format;
    Tensor* pooled = y;
    if (TensorUtils::getDescription(y)->format != gradientFormat) {
      pooled = GeometryViews::extraLike(buffer, dy, f32);
      if (!RegionUtils::convertFormat(y, pooled)) return false;
    }
    std::vector<Tensor*> sums;
    for (const Tap& tap : taps) {
      const int outOffset = tap.rows.first * ow + tap.cols.first;
      const int inOffset = tap.rows.input * iw + tap.cols.input;
      const std::array<int, 3> sizes = {nc, tap.rows.count, tap.cols.count};
      Tensor* under = GeometryViews::extraLike(buffer, dy, f32);
      Tensor* mask = GeometryViews::extraLike(buffer, dy, ElementType::of<int32_t>());
      Tensor* maskFloat = GeometryViews::extraLike(buffer, dy, f32);
      Tensor* gradient = GeometryViews::extraLike(buffer, dy, f32);
      Tensor* back = GeometryViews::extraLike(buffer, dx, f32);
      GeometryViews::setRegions(
          under, {GeometryViews::region(x, inOffset, inStrides, outOffset, outStrides, sizes)});
      GeometryViews::setRegions(back, {GeometryViews::region(gradient, outOffset, outStrides,
                                                             inOffset, inStrides, sizes)});
      buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
          GeometryViews::kBinaryGreaterEqual, under, pooled, mask));
      buffer.command.push_back(GeometryViews::castCommand(mask, maskFloat, kDataTypeFloat));
      buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(
          GeometryViews::kBinaryMultiply, dy, maskFloat, gradient));
      sums.push_back(back);
    }
    if (sums.size() == 1) {
      // One tap needs no sum: dx is that tap's scattered gradient.
      Region whole;
      TensorUtils::makeFullRegion(&whole, sums[0]);
      GeometryViews::setRegions(dx, {whole});
      return true;
    }
    buffer.command.push_back(GeometryViews::eltwiseSumCommand(sums, dx));
    return true;
  }
};

void registerPoolGradGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<PoolGradGeometryComputer>(),
                                             {OpType_PoolGrad}, 0);
}

}  // namespace Tavro
