// Shape rules of detection, resampling, quantized pooling and layout operators.

#include <cmath>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

// Sizes the outputs of operators whose extents come from parameters, from other inputs' extents or
// from values stored in an input tensor. Rules that read values go through intValues or
// floatValues and refuse the operator when these yield nothing. Many first copy the input's
// description to the output and then overwrite what differs, so the order of those steps matters
// and a later refusal leaves the output partly written. The computers keep no state;
// registerDetectionShapes binds them to operator types and names the inputs of interest for some.
constexpr int kDetectionColumns = 6;
constexpr int kProposalColumns = 5;
constexpr int kBoxCoordinates = 4;

// Sets extents 0 to 3, making the output four-dimensional.
void setFour(Tensor* t, int a, int b, int c, int d) { setExtents(t, {a, b, c, d}); }

// The shape rests on keepTopK alone, without a look at the inputs: 200 gives [1, 1, 200, 6]. It
// reserves room for that many rows however many detections a run finds.
class DetectionOutputComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors&, const Tensors& outputs) const override {
    const DetectionOutput* param = op->main_as_DetectionOutput();
    if (param == nullptr || outputs.empty()) return false;
    setFour(outputs[0], 1, 1, param->keepTopK(), kDetectionColumns);
    outputs[0]->buffer.type = ElementType::of<float>();
    setFormat(outputs[0], DataFormat_NC4HW4);
    return true;
  }
};

// With a batch of 1, 100 detections and 3 classes for each, the limit is 300 and the outputs are
// [1, 300, 4], [1, 300], [1, 300] and [1].
class DetectionPostProcessComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const DetectionPostProcessParam* param = op->main_as_DetectionPostProcessParam();
    // Collected in a flag instead of returning at once, so that wrong input and output counts are
    // both reported. It must be tested before the first tensor is indexed.
    bool arity = true;
    if (inputs.size() != 3) {
      checkFailed("inputs.size() == 3", "\"DetectionPostProcess should have 3 inputs!\"");
      arity = false;
    }
    if (outputs.size() != 4) {
      checkFailed("outputs.size() == 4", "\"DetectionPostProcess should have 4 outputs!\"");
      arity = false;
    }
    if (!arity || param == nullptr || inputs[0]->dimensions() < 1) return false;
    // The product of two model values is formed in 64 bits and tested before it is narrowed to an
    // extent.
    const int64_t limit = int64_t{param->maxDetections()} * param->maxClassesPerDetection();
    if (limit < 0 || limit > INT32_MAX) return false;
    const int b = inputs[0]->length(0), d = static_cast<int>(limit);
    setExtents(outputs[0], {b, d, kBoxCoordinates});
    setExtents(outputs[1], {b, d});
    setExtents(outputs[2], {b, d});
    setExtents(outputs[3], {1});
    for (Tensor* output : outputs) output->buffer.type = ElementType::of<float>();
    return true;
  }
};

// Rows of all batch entries share axis 0: a keptCount of 300 with a batch of 2 gives [600, 5, 1,
// 1]. The second output is optional and gets one value for each of the same rows.
class ProposalComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Proposal* param = op->main_as_Proposal();
    if (param == nullptr || inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 1) {
      return false;
    }
    const int64_t rows = int64_t{param->keptCount()} * inputs[0]->length(0);
    if (rows < 0 || rows > INT32_MAX) return false;
    setFour(outputs[0], static_cast<int>(rows), kProposalColumns, 1, 1);
    outputs[0]->buffer.type = ElementType::of<float>();
    setFormat(outputs[0], formatOf(inputs[0]));
    if (outputs.size() > 1) setFour(outputs[1], static_cast<int>(rows), 1, 1, 1);
    return true;
  }
};

// Yields one pooled image for each entry along axis 0 of input 1. With input 0 [1, 256, 14, 14],
// input 1 [100, 5] and a pooled size of 7 by 7, the output is [100, 256, 7, 7]; height and width
// are taken to be axes 2 and 3.
class RoiPoolingComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const RoiPooling* param = op->main_as_RoiPooling();
    if (param == nullptr || inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 4 ||
        inputs[1]->dimensions() < 1) {
      return false;
    }
    Tensor* output = outputs[0];
    copyAll(inputs[0], output);
    output->setLength(0, inputs[1]->length(0));
    output->setLength(2, param->pooledHeight());
    output->setLength(3, param->pooledWidth());
    output->buffer.type = ElementType::of<float>();
    return true;
  }
};

// The number kept can't exceed the number of candidates, so the extent is the smaller of the two:
// a maximum of 50 over 20 boxes gives 20. This is an upper bound, as suppression itself happens
// only at run time.
class NonMaxSuppressionComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty() || inputs[0]->dimensions() < 1) return false;
    const auto maximum = intValues(inputs[2]);
    if (!maximum || maximum->empty() || (*maximum)[0] < 0) return false;
    setExtents(outputs[0], {std::min((*maximum)[0], inputs[0]->length(0))});
    outputs[0]->buffer.type = ElementType::of<int32_t>();
    setFormat(outputs[0], formatOf(inputs[0]));
    return true;
  }
};

class TopKV2Computer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.size() < 2 || inputs[0]->dimensions() < 1) return false;
    const auto k = intValues(inputs[1]);
    const Tensor* input = inputs[0];
    const int last = input->dimensions() - 1;
    // k may be 0, or as large as the last axis, but not larger, since there would be too few
    // entries to pick from.
    if (!k || k->empty() || (*k)[0] < 0 || (*k)[0] > input->length(last)) return false;
    // Both outputs get the input's shape with the last axis cut to k: [4, 10] with k 3 gives [4,
    // 3] twice, one for values and one for their indexes.
    for (int i = 0; i < 2; ++i) {
      copyAll(input, outputs[i]);
      outputs[i]->setLength(last, (*k)[0]);
    }
    // Comes after the loop, so that copyAll cannot put the input's element type back over the
    // index type.
    outputs[1]->buffer.type = ElementType::of<int32_t>();
    setFormat(outputs[1], formatOf(inputs[1]));
    return true;
  }
};

// Takes the image as N, H, W, C. With an image [1, 32, 32, 3], boxes [8, 4] and crop values {16,
// 24}, the output is [8, 16, 24, 3]: one crop per box, with the channels kept.
class CropAndResizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 4 || outputs.empty() || inputs[0]->dimensions() < 4 ||
        inputs[1]->dimensions() < 1) {
      return false;
    }
    const auto crop = intValues(inputs[3]);
    if (!crop || crop->size() < 2 || (*crop)[0] < 0 || (*crop)[1] < 0) return false;
    copyAll(inputs[0], outputs[0]);
    setExtents(outputs[0], {inputs[1]->length(0), (*crop)[0], (*crop)[1], inputs[0]->length(3)});
    return true;
  }
};

// Batch and channels come from the image and the sampled size from the grid. An image [2, 3, 32,
// 32] with a grid [2, 10, 12, 2] gives [2, 3, 10, 12].
class GridSampleComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 2 ||
        inputs[1]->dimensions() < 3) {
      return false;
    }
    const Tensor* grid = inputs[1];
    std::vector<int> extents(grid->dimensions(), 1);
    extents[0] = inputs[0]->length(0);
    extents[1] = inputs[0]->length(1);
    // The grid has no channel axis in front of its spatial ones, so its axis 1 lands on output
    // axis 2 and its axis 2 on output axis 3. A grid of rank 3 has only the first of them.
    extents[2] = grid->length(1);
    if (extents.size() > 3) extents[3] = grid->length(2);
    copyAll(inputs[0], outputs[0]);
    return setExtents(outputs[0], extents);
  }

  float onComputeFlops(const Op* op, const Tensors&, const Tensors& outputs) const override {
    if (outputs.empty()) return 0.0f;
    const GridSample* param = op->main_as_GridSample();
    // Mode 0, also assumed when there is no parameter table, is costed at four operations per
    // output element and the other modes at one.
    const float factor = param == nullptr || param->mode() == 0 ? 4.0f : 1.0f;
    return static_cast<float>(elementCountOf(outputs[0])) * SizeComputer::kMillionth * factor;
  }
};

// A float times an extent, truncated; nullopt for a result that is negative or no number.
std::optional<int> scaled(float factor, int extent) {
  const float value = factor * static_cast<float>(extent);
  // Written as a negated comparison because a NaN fails every comparison: a plain test for values
  // below 0 would let it through to the cast.
  if (!(value >= 0.0f) || value > static_cast<float>(INT32_MAX)) return std::nullopt;
  return static_cast<int>(value);
}

// Scales axes 2 and 3 whatever the format. A factor of 0.5 on a height of 7 gives 3.5, truncated
// to 3.
class ResizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const ResizeParam* param = op->main_as_ResizeParam();
    if (param == nullptr || inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 4) {
      return false;
    }
    copyAll(inputs[0], outputs[0]);
    const auto w = scaled(param->xScale(), inputs[0]->length(3));
    const auto h = scaled(param->yScale(), inputs[0]->length(2));
    if (!w || !h) return false;
    outputs[0]->setLength(3, *w);
    outputs[0]->setLength(2, *h);
    return true;
  }

  float onComputeFlops(const Op*, const Tensors&, const Tensors& outputs) const override {
    if (outputs.empty()) return 0.0f;
    return 4.0f * static_cast<float>(elementCountOf(outputs[0])) * SizeComputer::kMillionth;
  }
};

// Finds the new size in one of three ways: from the parameters when there is a single input, from
// a second input with one entry per axis, or from a second input holding just height and width.
class InterpComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    if (input->dimensions() < 2) return false;
    copyAll(input, output);
    const ImageAxes axes = imageAxesOf(input);
    int width = 0, height = 0;
    if (inputs.size() == 1) {
      const Interp* param = op->main_as_Interp();
      if (param == nullptr || input->dimensions() < 4) return false;
      // The stored size counts only when both parts are set. If either is 0, both extents come
      // from the scales, so a lone width is not used.
      if (param->outputWidth() != 0 && param->outputHeight() != 0) {
        width = param->outputWidth();
        height = param->outputHeight();
      } else {
        const auto w = scaled(param->widthScale(), input->length(axes.width));
        const auto h = scaled(param->heightScale(), input->length(axes.height));
        if (!w || !h) return false;
        width = *w;
        height = *h;
      }
    } else {
      const Tensor* size = inputs[1];
      // Integer entries are read a second time as integers because a float holds them exactly only
      // up to 2^24: 16777217 would come back as 16777216. The float values still serve for the
      // length test.
      const bool integer = size->getType().code != TypeFloat;
      const int entries = size->dimensions() >= 1 ? size->length(0) : 0;
      const auto values = floatValues(size);
      const auto ints = integer ? intValues(size) : std::nullopt;
      if (!values || (integer && !ints) || static_cast<int>(values->size()) < entries) {
        return false;
      }
      // With one entry per axis, integers are extents and floats are scales: an input [1, 3, 20,
      // 20] with {1, 1, 2.0, 2.0} becomes [1, 3, 40, 40]. The first two entries are ignored, so
      // batch and channels stay as copied. A two-dimensional input with two entries also lands
      // here and keeps its shape.
      if (inputs.size() == 2 && entries == input->dimensions()) {
        for (int i = 2; i < entries; ++i) {
          std::optional<int> extent =
              integer ? std::optional<int>((*ints)[i]) : scaled((*values)[i], input->length(i));
          if (!extent || *extent < 0) return false;
          output->setLength(i, *extent);
        }
        return true;
      }
      if (entries != 2) {
        NEXO_LOGF(LS_ERROR, "Tavro", "Interp's shape should be length two");
        return false;
      }
      // In the two-entry form the order is height, width, and floats are sizes, not scales as they
      // are above: {40.0, 60.0} means 40 high and 60 wide.
      if (integer) {
        height = (*ints)[0];
        width = (*ints)[1];
      } else {
        // The bound is 2^31, the first value past the range of int, and is exact as a float. The
        // negated form refuses NaN too.
        if (!((*values)[0] >= 0.0f && (*values)[0] < 2147483648.0f) ||
            !((*values)[1] >= 0.0f && (*values)[1] < 2147483648.0f)) {
          return false;
        }
        height = static_cast<int>((*values)[0]);
        width = static_cast<int>((*values)[1]);
      }
      if (input->dimensions() < 4) return false;
    }
    if ((width == 0 && height == 0) || width < 0 || height < 0) return false;
    output->setLength(axes.height, height);
    output->setLength(axes.width, width);
    return true;
  }

  // The weight per output element rises with the resize type, and an unlisted type is costed at 0.
  // Without a parameter table there is no type to read, so the cost is 0 as well.
  float onComputeFlops(const Op* op, const Tensors&, const Tensors& outputs) const override {
    const Interp* param = op->main_as_Interp();
    if (outputs.empty() || param == nullptr) return 0.0f;
    float factor = 0.0f;
    switch (param->resizeType()) {
      case 1:
        factor = 1.0f;
        break;
      case 2:
        factor = 4.0f;
        break;
      case 3:
        factor = 16.0f;
        break;
      default:
        break;
    }
    return static_cast<float>(elementCountOf(outputs[0])) * SizeComputer::kMillionth * factor;
  }
};

template <typename Param, bool kMax>
class QuantizedPoolComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Param* param = nullptr;
    // The two accessors return pointers to different tables, so the branch has to be settled at
    // compile time: with a plain if, the one not taken would fail to compile.
    if constexpr (kMax) {
      param = op->main_as_QuantizedMaxPool();
    } else {
      param = op->main_as_QuantizedAvgPool();
    }
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    if (input->dimensions() < 4) return false;
    const int sw = param->strideX(), sh = param->strideY();
    const int kw = param->kernelX(), kh = param->kernelY();
    const ImageAxes axes = imageAxesOf(input);
    const int w = input->length(axes.width), h = input->length(axes.height);
    // These stay at 1 by 1 for a padRule other than 1 and 2. The strides are tested only inside
    // the branch that divides by them.
    int outW = 1, outH = 1;
    if (param->padRule() == 1 || param->padRule() == 2) {
      if (sw <= 0 || sh <= 0) return false;
      const bool valid = param->padRule() == 1;
      // For width 7, kernel 3 and stride 2, the valid form counts 5 starting positions and rounds
      // 2.5 up to 3, while the other rounds 3.5 up to 4.
      outW = static_cast<int>(std::ceil(static_cast<float>(valid ? w - kw + 1 : w) / sw));
      outH = static_cast<int>(std::ceil(static_cast<float>(valid ? h - kh + 1 : h) / sh));
    }
    Tensor* output = outputs[0];
    copyAll(input, output);
    if (kMax) {
      if (outW < 1 || outH < 1) return false;
      setFour(output, input->length(0), outH, outW, input->length(3));
    } else {
      // An average pool may come out empty, where the maximum form above insists on at least one
      // cell each way.
      if (outW < 0 || outH < 0) return false;
      if (isNHWC(input)) {
        setFour(output, input->length(0), outH, outW, input->length(3));
      } else {
        setFour(output, input->length(0), input->length(1), outH, outW);
      }
    }
    // Set last, so the 8-bit type is not lost to the description copied from the input.
    output->setType(DataType_UINT8);
    return true;
  }
};

class DepthToSpaceComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const DepthSpaceParam* param = op->main_as_DepthSpaceParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int block = param->blockSize();
    if (block <= 0 || input->dimensions() < 4) return false;
    const ImageAxes axes = imageAxesOf(input);
    // Each cell opens into a block by block square, so a height of 4 with block 2 becomes 8. The
    // products are 64 bits wide so that the range test sees their true value.
    const int64_t h = int64_t{input->length(axes.height)} * block;
    const int64_t w = int64_t{input->length(axes.width)} * block;
    if (h > INT32_MAX || w > INT32_MAX) return false;
    Tensor* output = outputs[0];
    copyAll(input, output);
    output->setLength(axes.height, static_cast<int>(h));
    output->setLength(axes.width, static_cast<int>(w));
    output->setLength(axes.channel, input->length(axes.channel) / (block * block));
    return true;
  }
};

// Takes the axes before `axis` from input 0 and the rest from the reference, input 1. With [1, 3,
// 100, 100], a reference [1, 1, 80, 90] and axis 2, the output is [1, 3, 80, 90].
class CropComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const CropParam* param = op->main_as_CropParam();
    if (param == nullptr || inputs.size() < 2 || outputs.empty()) return false;
    Tensor* output = outputs[0];
    TensorUtils::copyShape(inputs[1], output, false);
    // A negative axis counts back from the end of the reference: -2 at rank 4 is axis 2. An axis
    // equal to the rank is accepted and takes every extent from input 0.
    const int axis = param->axis() < 0 ? param->axis() + inputs[1]->dimensions() : param->axis();
    if (axis < 0 || axis > inputs[1]->dimensions()) return false;
    for (int i = 0; i < axis; ++i) {
      // The axis was checked against the reference's rank only, so input 0 may still have fewer
      // axes than the loop asks for.
      if (i >= inputs[0]->dimensions()) return false;
      output->setLength(i, inputs[0]->length(i));
    }
    output->buffer.type = inputs[0]->buffer.type;
    setFormat(output, formatOf(inputs[0]));
    return true;
  }
};

}  // namespace

// The lists in braces hold input positions, among them the inputs whose values the size rules
// read: the size for Interp, k for TopKV2, the crop size for CropAndResize and the maximum for
// NonMaxSuppressionV2. A rule that starts reading another input's values needs its list looked at
// too.
void registerDetectionShapes() {
  registerRule<CropComputer>(OpType_Crop);
  registerRule<DetectionOutputComputer>(OpType_DetectionOutput);
  registerRule<InterpComputer>(OpType_Interp, {1});
  registerRule<ProposalComputer>(OpType_Proposal);
  registerRule<RoiPoolingComputer>(OpType_ROIPooling);
  registerRule<ResizeComputer>(OpType_Resize);
  registerRule<QuantizedPoolComputer<QuantizedMaxPool, true>>(OpType_QuantizedMaxPool);
  registerRule<TopKV2Computer>(OpType_TopKV2, {1});
  registerRule<QuantizedPoolComputer<QuantizedAvgPool, false>>(OpType_QuantizedAvgPool);
  registerRule<CropAndResizeComputer>(OpType_CropAndResize, {3});
  registerRule<NonMaxSuppressionComputer>(OpType_NonMaxSuppressionV2, {2, 3});
  registerRule<DepthToSpaceComputer>(OpType_DepthToSpace);
  registerRule<DetectionPostProcessComputer>(OpType_DetectionPostProcess);
  registerRule<GridSampleComputer>(OpType_GridSample);
}

}  // namespace Tavro::shape
