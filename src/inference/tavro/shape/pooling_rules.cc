// Shape rules of pooling, TensorFlow-style slicing, unique values, depth rearrangement, padding,
// scattering, binary operations, 3-D convolution and dequantisation.

#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

// Codes compared with the pooling padRule; the 3-D convolution's padMode is compared with kPadSame
// alone. Any other code means explicit pads.
constexpr int kPadValid = 1;
constexpr int kPadSame = 2;
constexpr int kSpatialAxes3D = 3;

class SliceTfShape : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const Tensor* data = inputs[0];
    const auto begins = intValues(inputs[1]);
    const auto sizes = intValues(inputs[2]);
    const int rank = data->dimensions();
    // Begin and size lists longer than the rank are accepted; the loop reads just the first rank
    // entries.
    if (!begins || !sizes || static_cast<int>(begins->size()) < rank ||
        static_cast<int>(sizes->size()) < rank) {
      return false;
    }
    std::vector<int> extents(rank);
    for (int i = 0; i < rank; ++i) {
      const int extent = data->length(i);
      const int begin = (*begins)[i];
      int size = (*sizes)[i];
      // A begin equal to the extent is allowed and leaves room for an empty slice only.
      if (begin < 0 || begin > extent) return false;
      // -1 takes the rest of the axis: extent 10 with begin 4 gives 6. Other negative sizes fall
      // to the next test.
      if (size == -1) size = extent - begin;
      // Compared with what remains after begin instead of adding begin and size, a sum that could
      // overflow for large model values.
      if (size < 0 || size > extent - begin) return false;
      extents[i] = size;
    }
    for (Tensor* output : outputs) {
      copyAll(data, output);
      setExtents(output, extents);
    }
    return true;
  }
};

class UniqueShape : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    // Distinct values are counted through intValues, so other element kinds are turned away before
    // the output is touched.
    if (input->getType().code != TypeInt) return false;
    Tensor* output = outputs[0];
    setFormat(output, formatOf(input));
    output->buffer.type = input->buffer.type;
    const auto values = intValues(input);
    // The output's length depends on the data itself, so without readable values there is no shape
    // to give.
    if (!values) return false;
    // Values {3, 1, 3, 2} make a first output of length 3, while the second output, if present,
    // keeps the input's 4 entries.
    const std::unordered_set<int> distinct(values->begin(), values->end());
    setExtents(output, {static_cast<int>(distinct.size())});
    if (outputs.size() > 1) {
      // One index per input element.
      TensorUtils::copyShape(input, outputs[1], true);
      outputs[1]->buffer.type = ElementType::of<int32_t>();
    }
    return true;
  }
};

class PoolingShape : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Pool* param = op->main_as_Pool();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    if (input->dimensions() < 4) return false;
    Tensor* output = outputs[0];
    const ImageAxes axes = imageAxesOf(input);
    // Global pooling keeps these values: the whole plane collapses to 1 x 1, and strides, pads and
    // kernel are not consulted.
    int outW = 1, outH = 1;
    if (!param->global()) {
      const int rule = param->padRule();
      // These two rules derive the output without padX and padY, so a model that sets both is
      // contradictory and is rejected.
      if ((rule == kPadValid || rule == kPadSame) && (param->padX() != 0 || param->padY() != 0)) {
        NEXO_LOGF(LS_ERROR, "Tavro", "valid or same mode pool should not have explict pad value");
        return false;
      }
      // Model values: sums run in 64 bits, and a padded plane or output beyond int is refused.
      const int64_t sx = param->strideX(), sy = param->strideY();
      // The strides divide in each formula below.
      if (sx <= 0 || sy <= 0) return false;
      int64_t w = input->length(axes.width), h = input->length(axes.height);
      // A pad list replaces padX and padY altogether. Of four entries, 0 and 2 go to the height
      // and 1 and 3 to the width; two entries pad the height alone; other lengths add nothing.
      if (param->pads() != nullptr) {
        const auto* pads = param->pads();
        if (pads->size() == 4) {
          h += int64_t{pads->Get(0)} + pads->Get(2);
          w += int64_t{pads->Get(1)} + pads->Get(3);
        } else if (pads->size() == 2) {
          h += int64_t{pads->Get(0)} + pads->Get(1);
        }
      } else {
        w += 2 * int64_t{param->padX()};
        h += 2 * int64_t{param->padY()};
      }
      if (w > INT32_MAX || h > INT32_MAX) return false;
      // A kernel wider than the padded plane shrinks to it, which keeps w - kx from going
      // negative: width 5 with kernel 7 and explicit pads gives one output column.
      const int64_t kx = std::min<int64_t>(param->kernelX(), w);
      const int64_t ky = std::min<int64_t>(param->kernelY(), h);
      int64_t width, height;
      // For a padded width of 8, kernel 3 and stride 2, valid gives ceil(6 / 2) = 3, same gives
      // ceil(8 / 2) = 4, ceil mode gives 7 / 2 + 1 = 4 and the floor case 5 / 2 + 1 = 3, the last
      // two in integer division.
      if (rule == kPadValid) {
        width = static_cast<int64_t>(std::ceil(static_cast<float>(w - kx + 1) / sx));
        height = static_cast<int64_t>(std::ceil(static_cast<float>(h - ky + 1) / sy));
      } else if (rule == kPadSame) {
        width = static_cast<int64_t>(std::ceil(static_cast<float>(w) / sx));
        height = static_cast<int64_t>(std::ceil(static_cast<float>(h) / sy));
      } else if (param->ceilMode()) {
        width = (w - kx + sx - 1) / sx + 1;
        height = (h - ky + sy - 1) / sy + 1;
      } else {
        width = (w - kx) / sx + 1;
        height = (h - ky) / sy + 1;
      }
      if (width > INT32_MAX || height > INT32_MAX) return false;
      outW = static_cast<int>(width);
      outH = static_cast<int>(height);
    }
    // Also catches planes that pads or an empty input leave without extent, for example width 0
    // under the same rule.
    if (outW <= 0 || outH <= 0) return false;
    // Batch, channels and the rest come from the input; the two lengths set afterwards overwrite
    // the copied ones, so the order matters.
    copyAll(input, output);
    output->setLength(axes.height, outH);
    output->setLength(axes.width, outW);
    return true;
  }

  // Uses the output's extents, so the shape must have been computed first. An output of {1, 64,
  // 56, 56} with a 3 x 3 kernel counts 200704 x 9 before scaling by kMillionth.
  float onComputeFlops(const Op* op, const Tensors&, const Tensors& outputs) const override {
    const Pool* param = op->main_as_Pool();
    if (param == nullptr || outputs.empty()) return 0.0f;
    return static_cast<float>(elementCountOf(outputs[0])) * SizeComputer::kMillionth *
           static_cast<float>(param->kernelX()) * static_cast<float>(param->kernelY());
  }
};

class SpaceToDepthShape : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const DepthSpaceParam* param = op->main_as_DepthSpaceParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int block = param->blockSize();
    if (block <= 0 || input->dimensions() < 4) return false;
    const ImageAxes axes = imageAxesOf(input);
    // Each block x block patch moves into the channels, which therefore grow by the square of the
    // block size. With block 2, height 4, width 6 and 3 channels become 2, 3 and 12.
    const int64_t channels = int64_t{block} * block * input->length(axes.channel);
    if (channels > INT32_MAX) return false;
    Tensor* output = outputs[0];
    copyAll(input, output);
    // Integer division drops an incomplete block at the edge: height 5 with block 2 gives 2.
    output->setLength(axes.height, input->length(axes.height) / block);
    output->setLength(axes.width, input->length(axes.width) / block);
    output->setLength(axes.channel, static_cast<int>(channels));
    return true;
  }
};

class PaddingShape : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if ((inputs.size() != 2 && inputs.size() != 3) || outputs.size() != 1) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Padding inputs or outputs number error: %d -> %d",
                static_cast<int>(inputs.size()), static_cast<int>(outputs.size()));
      return false;
    }
    const Tensor* data = inputs[0];
    Tensor* output = outputs[0];
    // Copied before the pads are checked because the loop adjusts lengths in place; a later
    // failure therefore leaves the output with the input's shape or a partly padded one.
    copyAll(data, output);
    const int rank = output->dimensions();
    // Two pads per axis are needed, as the loop indexes up to 2 * rank - 1. A longer pad tensor
    // passes.
    if (elementCountOf(inputs[1]) < 2 * rank) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Padding blob size not match output's dimension");
      return false;
    }
    const auto pads = intValues(inputs[1]);
    if (!pads) return false;
    for (int i = 0; i < rank; ++i) {
      // Pads lie in before and after pairs: extent 5 with 2 and 1 becomes 8. Negative pads crop,
      // and -3 on both sides gives -1, which is refused. The 64-bit first term widens the whole
      // sum.
      const int64_t extent = int64_t{(*pads)[2 * i]} + data->length(i) + (*pads)[2 * i + 1];
      if (extent < 0 || extent > INT32_MAX) return false;
      output->setLength(i, static_cast<int>(extent));
    }
    return true;
  }
};

class ScatterNdShape : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    const Tensor* shape = inputs[2];
    // Failures are collected rather than returned at once, so one call can report several
    // mismatches.
    bool valid = true;
    if (shape->dimensions() != 1) {
      checkFailed("shape->dimensions() == 1", "\"shape rank should be one\"");
      valid = false;
    }
    // The indices' last axis holds the tuple and is left out; the axes before it must match those
    // of the updates. Updates with too few axes count as a mismatch, and the first one ends the
    // loop.
    for (int i = 0; i < indices->dimensions() - 1; ++i) {
      if (i >= updates->dimensions() || indices->length(i) != updates->length(i)) {
        checkFailed("indices->length(i) == updates->length(i)",
                    "\"indices shape does not match updates'\"");
        valid = false;
        break;
      }
    }
    // A scalar shape tensor has no axis 0 to ask for; it has already been marked invalid above.
    const int d = shape->dimensions() >= 1 ? shape->length(0) : 0;
    // Updates hold one slice per index tuple: the indices' leading extents, then the output's
    // extents past the tuple's depth. A rank equal to the output's is taken as well.
    const int r = indices->dimensions();
    // -1 marks scalar indices, which have no tuple axis, and makes slicesRank false.
    const int depth = r >= 1 ? indices->length(r - 1) : -1;
    // Indices {4, 2} into a shape of 3 extents {8, 8, 16} have r = 2 and depth = 2, so the updates
    // need rank 2 - 1 + 3 - 2 = 2, here {4, 16}.
    const bool slicesRank = depth >= 0 && depth <= d && updates->dimensions() == r - 1 + d - depth;
    if (d != updates->dimensions() && !slicesRank) {
      checkFailed("updates->dimensions() == dimension",
                  "\"updates dimension should be equal to given shape\"");
      valid = false;
    }
    if (!valid) return false;
    auto values = intValues(shape);
    if (!values || static_cast<int>(values->size()) < d) return false;
    // Surplus values are dropped so that the output's rank is exactly d, the rank the updates were
    // checked against.
    values->resize(d);
    for (int e : *values) {
      if (e < 0) return false;
    }
    Tensor* output = outputs[0];
    if (!setExtents(output, *values)) return false;
    output->buffer.type = updates->buffer.type;
    setFormat(output, formatOf(updates));
    return true;
  }
};

// The comparison codes of BinaryOp, whose results are 32-bit integers.
constexpr int kComparisonCodes[] = {10 /* greater */, 11 /* greater or equal */,
                                    12 /* less */,    15 /* less or equal */,
                                    18 /* equal */,   22 /* not equal */};

bool integerResult(int operation) {
  for (int code : kComparisonCodes) {
    if (code == operation) return true;
  }
  return false;
}

class BinaryOpShape : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const BinaryOp* param = op->main_as_BinaryOp();
    Tensor* output = outputs[0];
    // Without a parameter table the code is 0, which is not a comparison, so the result takes
    // input 0's type.
    const int operation = param != nullptr ? param->opType() : 0;
    output->buffer.type =
        integerResult(operation) ? ElementType::of<int32_t>() : inputs[0]->buffer.type;
    // Compares the type code alone; a difference in bit width between the inputs is not looked at
    // here.
    if (inputs[0]->getType().code != inputs[1]->getType().code) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Error for binary op: input0's type != input1's type");
      return false;
    }
    // The format follows the input of higher rank, since the lower one is stretched by
    // broadcasting; with equal ranks input 0 decides.
    const Tensor* wider = inputs[1]->dimensions() > inputs[0]->dimensions() ? inputs[1] : inputs[0];
    setFormat(output, formatOf(wider));
    return computeBroadCastDims(op, inputs, outputs);
  }
};

class Convolution3DShape : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution3D* param = op->main_as_Convolution3D();
    if (param == nullptr || param->common() == nullptr || inputs.empty() || outputs.empty()) {
      return false;
    }
    const Tensor* input = inputs[0];
    // The extents are read as batch, channels and three spatial axes, so the spatial ones start at
    // index 2.
    if (input->dimensions() != 5) return false;
    const Convolution3DCommon* common = param->common();
    const auto holdsThree = [](const flatbuffers::Vector<int32_t>* list) {
      return list != nullptr && list->size() >= kSpatialAxes3D;
    };
    // All four lists are required up front, even under same padding, which uses the strides alone;
    // the loop can then call Get without checks.
    if (!holdsThree(common->dilates()) || !holdsThree(common->strides()) ||
        !holdsThree(common->kernels()) || !holdsThree(common->pads())) {
      return false;
    }
    std::vector<int> extents = {input->length(0), common->outputCount(), 0, 0, 0};
    for (int i = 0; i < kSpatialAxes3D; ++i) {
      const int e = input->length(2 + i);
      const int stride = common->strides()->Get(i);
      if (e <= 0 || stride <= 0) return false;
      int out;
      if (common->padMode() == kPadSame) {
        // Integer form of rounding up: extent 7 with stride 2 gives (7 + 1) / 2 = 4, whatever the
        // kernel is.
        out = (e + stride - 1) / stride;
      } else {
        // The pad counts on both sides, and dilation widens the kernel to (kernel - 1) * dilation
        // + 1. Extent 16, pad 1, kernel 3 and stride 2 give 15 / 2 + 1 = 8; with dilation 2 it is
        // 13 / 2 + 1 = 7.
        out = (e + 2 * common->pads()->Get(i) -
               (common->kernels()->Get(i) - 1) * common->dilates()->Get(i) - 1) /
                  stride +
              1;
      }
      if (out < 0) return false;
      extents[2 + i] = out;
    }
    // The copy has to precede setExtents, which replaces the input's extents with the computed
    // ones.
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class DequantizeShape : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    // The output holds floats whatever the input's type, so the type is set here and not taken
    // from the input.
    outputs[0]->buffer.type = ElementType::of<float>();
    return true;
  }
};

}  // namespace

// The listed inputs are those whose contents the rule reads through intValues, here the begins and
// the sizes. Rules without a list work from extents and parameters alone.
void registerSliceTfShape() { registerRule<SliceTfShape>(OpType_SliceTf, {1, 2}); }
void registerUniqueShape() { registerRule<UniqueShape>(OpType_Unique, {0}); }
void registerPoolingShape() { registerRule<PoolingShape>(OpType_Pooling); }
// The 8-bit operator shares the pooling rule, so a change to PoolingShape affects both operators.
void registerPoolInt8Shape() { registerRule<PoolingShape>(OpType_PoolInt8); }
void registerSpaceToDepthShape() { registerRule<SpaceToDepthShape>(OpType_SpaceToDepth); }
void registerPaddingShape() { registerRule<PaddingShape>(OpType_Padding, {1}); }
void registerScatterNdShape() { registerRule<ScatterNdShape>(OpType_ScatterNd, {2}); }
void registerBinaryOpShape() { registerRule<BinaryOpShape>(OpType_BinaryOp); }
void registerConvolution3DShape() { registerRule<Convolution3DShape>(OpType_Convolution3D); }
void registerDequantizeShape() { registerRule<DequantizeShape>(OpType_Dequantize); }

// Installs the rules of this group in one call; a new rule needs a line here besides its own
// register function.
void registerPoolingShapes() {
  registerSliceTfShape();
  registerUniqueShape();
  registerPoolingShape();
  registerPoolInt8Shape();
  registerSpaceToDepthShape();
  registerPaddingShape();
  registerScatterNdShape();
  registerBinaryOpShape();
  registerConvolution3DShape();
  registerDequantizeShape();
}

}  // namespace Tavro::shape
