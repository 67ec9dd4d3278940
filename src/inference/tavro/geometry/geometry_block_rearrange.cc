// Block moves between channels, pixels and the batch: DepthToSpace and SpaceToDepth, and
// SpaceToBatchND and BatchToSpaceND with their pads and crops, as one region per block on a
// virtual output; ConvertTensor as a layout conversion of regions. No command is emitted.

#include <array>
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

// Element steps of one row, one column and one channel of a `channels` x `height` x `width`
// image, in NHWC or in a planar layout.
struct ImageSteps {
  int row, column, channel;
};
ImageSteps imageSteps(bool nhwc, int channels, int height, int width) {
  return nhwc ? ImageSteps{width * channels, channels, 1} : ImageSteps{width, 1, height * width};
}

// Where one block lies on one side of a block move.
struct BlockPlace {
  int offset;
  std::array<int, 3> strides;
};

// The region that moves one block of `sizes` between its two places: from `a` to `b` when `a` is
// on the input's side, else from `b` to `a`.
Region blockRegion(Tensor* input, bool aIsInput, const BlockPlace& a, const BlockPlace& b,
                   const std::array<int, 3>& sizes) {
  const BlockPlace& from = aIsInput ? a : b;
  const BlockPlace& to = aIsInput ? b : a;
  return GeometryViews::region(input, from.offset, from.strides, to.offset, to.strides, sizes);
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
    const ImageSteps spaceSteps = imageSteps(nhwc, c, hS, wS);
    const ImageSteps depthSteps = imageSteps(nhwc, cP, h, w);
    const int u = mode != 0 ? 1 : c;
    const int depthChannel = mode == 1 ? depthSteps.channel * bs * bs : depthSteps.channel;
    std::vector<Region> regions;
    regions.reserve(static_cast<size_t>(bs) * bs * n);
    for (int b = 0; b < n; ++b) {
      for (int j = 0; j < bs; ++j) {
        for (int k = 0; k < bs; ++k) {
          const BlockPlace spacePlace{
              b * hS * wS * c + j * spaceSteps.row + k * spaceSteps.column,
              {bs * spaceSteps.row, bs * spaceSteps.column, spaceSteps.channel}};
          const BlockPlace depthPlace{b * h * w * cP + (j * bs + k) * u * depthSteps.channel,
                                      {depthSteps.row, depthSteps.column, depthChannel}};
          regions.push_back(blockRegion(input, toSpace, depthPlace, spacePlace, {h, w, c}));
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
    const ImageSteps spaceSteps = imageSteps(nhwc, cB, hS, wS);
    const ImageSteps batchSteps = imageSteps(nhwc, cB, hB, wB);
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
        const BlockPlace spacePlace{
            (by + bh * y0 - padTop) * spaceSteps.row +
                (bx + bw * x0 - padLeft) * spaceSteps.column + image * hS * wS * cB,
            {spaceSteps.channel, bh * spaceSteps.row, bw * spaceSteps.column}};
        const BlockPlace batchPlace{batchSteps.row * y0 + batchSteps.column * x0 +
                                        i * hB * wB * cB * nS + image * hB * wB * cB,
                                    {batchSteps.channel, batchSteps.row, batchSteps.column}};
        regions.push_back(
            blockRegion(input, toBatch, spacePlace, batchPlace, {merged, y1 - y0, x1 - x0}));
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
