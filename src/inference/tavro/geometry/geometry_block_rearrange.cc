// Block moves between channels, pixels and the batch: DepthToSpace and SpaceToDepth, and
// SpaceToBatchND and BatchToSpaceND with their pads and crops, as one region per block on a
// virtual output; ConvertTensor as a layout conversion of regions. No command is emitted.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

bool isNhwc(const Tensor* tensor) {
  return TensorUtils::getDescription(tensor)->format == DataFormat_NHWC;
}

// Block shape and pads (or crops) of a batch-space operator: from inputs 1 and 2 when there are
// three inputs, else from the parameter's blobs. Empty when absent or malformed.
struct BlockValues {
  std::vector<int> block;
  std::vector<int> pads;
};

bool intsOf(const Tensor* tensor, std::vector<int>& values) {
  if (tensor->getType() != ElementType::of<int32_t>() || tensor->host<int32_t>() == nullptr) {
    return false;
  }
  const int count = TensorUtils::elementCount(tensor);
  values.assign(tensor->host<int32_t>(), tensor->host<int32_t>() + count);
  return true;
}

bool readBlockValues(const Op* op, const std::vector<Tensor*>& inputs, BlockValues& values) {
  if (inputs.size() == 3) {
    if (inputs[1]->dimensions() < 1 || !intsOf(inputs[1], values.block) ||
        !intsOf(inputs[2], values.pads)) {
      return false;
    }
    values.block.resize(std::min<size_t>(values.block.size(), inputs[1]->length(0)));
    return true;
  }
  const SpaceBatchParam* param = op->main_as_SpaceBatchParam();
  if (param == nullptr || param->blockShape() == nullptr || param->padding() == nullptr) {
    return false;
  }
  const Blob* shape = param->blockShape();
  const Blob* padding = param->padding();
  if (shape->dims() == nullptr || shape->dims()->size() < 1 || shape->int32Data() == nullptr ||
      padding->int32Data() == nullptr) {
    return false;
  }
  const int nb = shape->dims()->Get(0);
  if (nb < 0 || static_cast<size_t>(nb) > shape->int32Data()->size()) return false;
  values.block.assign(shape->int32Data()->begin(), shape->int32Data()->begin() + nb);
  values.pads.assign(padding->int32Data()->begin(), padding->int32Data()->end());
  return true;
}

}  // namespace

class DepthToSpaceGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    const DepthSpaceParam* param = op->main_as_DepthSpaceParam();
    const int bs = param != nullptr ? param->blockSize() : 0;
    const int mode = param != nullptr ? param->mode() : 0;
    if (bs < 1) return false;
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const bool toSpace = op->type() == OpType_DepthToSpace;
    const Tensor* depth = toSpace ? input : output;
    const Tensor* space = toSpace ? output : input;
    const auto [n, cP, h, w] = GeometryViews::nchw(depth);
    const auto [nS, c, hS, wS] = GeometryViews::nchw(space);
    // The two sides must hold the same elements in blocks of bs x bs.
    if (nS != n || int64_t{c} * bs * bs != cP || int64_t{h} * bs != hS || int64_t{w} * bs != wS ||
        TensorUtils::elementCount(input) != int64_t{n} * cP * h * w ||
        TensorUtils::elementCount(output) != int64_t{n} * cP * h * w) {
      return false;
    }
    const bool nhwc = isNhwc(output);
    const int r = nhwc ? wS * c : wS;
    const int q = nhwc ? c : 1;
    const int spaceChannel = nhwc ? 1 : hS * wS;
    const int depthRow = nhwc ? w * cP : w;
    const int depthColumn = nhwc ? cP : 1;
    const int unit = nhwc ? 1 : h * w;
    const int u = mode != 0 ? 1 : c;
    const int depthChannel = mode == 1 ? unit * bs * bs : unit;
    std::vector<Region> regions;
    regions.reserve(static_cast<size_t>(bs) * bs * n);
    for (int b = 0; b < n; ++b) {
      for (int j = 0; j < bs; ++j) {
        for (int k = 0; k < bs; ++k) {
          const int spaceOffset = b * hS * wS * c + j * r + k * q;
          const int depthOffset = b * h * w * cP + (j * bs + k) * u * unit;
          const std::array<int, 3> spaceStrides = {bs * r, bs * q, spaceChannel};
          const std::array<int, 3> depthStrides = {depthRow, depthColumn, depthChannel};
          regions.push_back(toSpace ? GeometryViews::region(input, depthOffset, depthStrides,
                                                            spaceOffset, spaceStrides, {h, w, c})
                                    : GeometryViews::region(input, spaceOffset, spaceStrides,
                                                            depthOffset, depthStrides, {h, w, c}));
        }
      }
    }
    GeometryViews::setRegions(output, std::move(regions));
    return true;
  }
};

class SpaceToBatchGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    BlockValues values;
    if (!readBlockValues(op, inputs, values) || values.block.empty()) return false;
    const int nb = static_cast<int>(values.block.size());
    if (values.pads.size() < static_cast<size_t>(nb >= 2 ? 3 : 1)) return false;
    const int bh = values.block[0];
    const int padTop = values.pads[0];
    const int bw = nb < 2 ? 1 : values.block[1];
    const int padLeft = nb < 2 ? 0 : values.pads[2];
    if (bh < 1 || bw < 1 || padTop < 0 || padLeft < 0) return false;
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const bool toBatch = op->type() == OpType_SpaceToBatchND;
    const Tensor* space = toBatch ? input : output;
    const Tensor* batch = toBatch ? output : input;
    const auto [nS, cS, hS, wS] = GeometryViews::nchw(space);
    const auto [nB, cB, hB, wB] = GeometryViews::nchw(batch);
    if (nS < 1 || cS != cB || nB != int64_t{nS} * bh * bw) return false;
    const int blocks = nB / nS;
    const bool nhwc = isNhwc(output);
    const int d = nhwc ? wS * cB : wS;
    const int x = nhwc ? cB : 1;
    const int g = nhwc ? 1 : hS * wS;
    const int f = nhwc ? wB * cB : wB;
    const int column = nhwc ? cB : 1;
    const int e = nhwc ? 1 : hB * wB;
    // Planar images of one block follow each other at the channel stride times cB; NHWC ones
    // do not, so there every image of the block gets its own region.
    const int images = nhwc ? nS : 1;
    const int merged = nhwc ? cB : nS * cB;
    std::vector<Region> regions;
    for (int i = 0; i < blocks; ++i) {
      const int by = i / bw;
      const int bx = i % bw;
      const int y0 = std::max(0, (padTop + bh - by - 1) / bh);
      const int y1 = std::min(hB, (padTop + bh + hS - by - 1) / bh);
      const int x0 = std::max(0, (padLeft + bw - bx - 1) / bw);
      const int x1 = std::min(wB, (padLeft + bw + wS - bx - 1) / bw);
      if (y1 <= y0 || x1 <= x0) continue;
      for (int image = 0; image < images; ++image) {
        const int spaceOffset =
            (by + bh * y0 - padTop) * d + (bx + bw * x0 - padLeft) * x + image * hS * wS * cB;
        const int batchOffset = f * y0 + column * x0 + i * hB * wB * cB * nS + image * hB * wB * cB;
        const std::array<int, 3> spaceStrides = {g, bh * d, bw * x};
        const std::array<int, 3> batchStrides = {e, f, column};
        const std::array<int, 3> sizes = {merged, y1 - y0, x1 - x0};
        regions.push_back(toBatch ? GeometryViews::region(input, spaceOffset, spaceStrides,
                                                          batchOffset, batchStrides, sizes)
                                  : GeometryViews::region(input, batchOffset, batchStrides,
                                                          spaceOffset, spaceStrides, sizes));
      }
    }
    GeometryViews::setRegions(output, std::move(regions));
    return true;
  }
};

class ConvertTensorGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    return RegionUtils::convertFormat(inputs[0], outputs[0]);
  }
};

void registerDepthToSpaceGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<DepthToSpaceGeometryComputer>(),
                                             {OpType_DepthToSpace, OpType_SpaceToDepth}, 0);
}

void registerSpaceToBatchGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<SpaceToBatchGeometryComputer>(),
                                             {OpType_SpaceToBatchND, OpType_BatchToSpaceND}, 0);
}

void registerConvertTensorGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ConvertTensorGeometryComputer>(),
                                             {OpType_ConvertTensor}, 0);
}

}  // namespace Tavro
