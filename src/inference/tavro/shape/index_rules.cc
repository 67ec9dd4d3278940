// Shape rules of index, size, batch-space and sequence operators.

#include <cmath>
#include <vector>

#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

// Schema type codes in the form setType takes; the rules that assign buffer.type directly use
// ElementType or copy another tensor's type instead.
constexpr int kFloatCode = DataType_FLOAT;
constexpr int kInt32Code = DataType_INT32;

class RankComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // An empty extent list makes the result a scalar: the rank itself is one number, whatever the
    // input's extents are.
    setExtents(outputs[0], {});
    outputs[0]->setType(kInt32Code);
    setFormat(outputs[0], formatOf(inputs[0]));
    return true;
  }
};

class SizeOpComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors&, const Tensors& outputs) const override {
    if (outputs.empty()) return false;
    setExtents(outputs[0], {});
    outputs[0]->setType(kInt32Code);
    // No input is looked at here, so unlike the rank rule the format has to come from the
    // operator's default.
    setFormat(outputs[0], op->defaultDimensionFormat());
    return true;
  }
};

class ShapeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // One entry per extent: a blocked tensor seen in NHWC order only has them reordered.
    setExtents(outputs[0], {inputs[0]->dimensions()});
    outputs[0]->setType(kInt32Code);
    setFormat(outputs[0], op->defaultDimensionFormat());
    return true;
  }
};

class SelectComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    // Type and format follow input 1, one of the two value operands. Input 0 is the condition and
    // adds nothing but its extents, through the broadcast.
    outputs[0]->buffer.type = inputs[1]->buffer.type;
    if (!computeBroadCastDims(op, inputs, outputs)) return false;
    setFormat(outputs[0], formatOf(inputs[1]));
    return true;
  }
};

// Inserts one axis of length depth into the indices' extents. Indices of {2, 3} with depth 5 give
// {2, 3, 5} for axis -1 and {5, 2, 3} for axis 0.
class OneHotComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const OneHotParam* param = op->main_as_OneHotParam();
    if (param == nullptr || inputs.size() < 3 || outputs.empty()) return false;
    const auto depth = intValues(inputs[1]);
    // The depth becomes an extent, so its value must be readable when shapes are computed, not
    // just its shape. A depth of 0 passes and gives an empty output; a negative one is refused.
    if (!depth || depth->empty() || (*depth)[0] < 0) return false;
    const Tensor* indices = inputs[0];
    const int rank = indices->dimensions() + 1;
    // Presence of the field is tested rather than its value, so a model that stores no axis gets
    // the new axis last.
    int axis = hasField(param, OneHotParam::VT_AXIS) ? param->axis() : indices->dimensions();
    // A negative axis counts from the end of the output, which has one axis more than the indices:
    // with indices of rank 2, -1 becomes 2.
    if (axis < 0) axis += rank;
    // Must precede the insert below, which would otherwise take an iterator outside the extents.
    // The rank limit applies to the output, so indices already at the maximum rank are refused.
    if (axis < 0 || axis >= rank || rank > kMaxTensorDimensions) return false;
    std::vector<int> extents = extentsOf(indices);
    extents.insert(extents.begin() + axis, (*depth)[0]);
    setExtents(outputs[0], extents);
    outputs[0]->buffer.type = inputs[2]->buffer.type;
    setFormat(outputs[0], formatOf(indices));
    return true;
  }
};

class LSTMBlockCellComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2) return false;
    // However many outputs the operator has, they share the shape of input 1; input 0 is not
    // consulted.
    for (Tensor* output : outputs) TensorUtils::copyShape(inputs[1], output, false);
    return true;
  }
};

class RangeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const uint32_t code = inputs[0]->getType().code;
    int size = 0;
    // Values are needed for these two type codes; with another code the length stays 0 and the
    // output's type is left as it was.
    if (code == TypeFloat || code == TypeInt) {
      const auto start = floatValues(inputs[0]);
      const auto limit = floatValues(inputs[1]);
      const auto delta = floatValues(inputs[2]);
      if (!start || !limit || !delta || start->empty() || limit->empty() || delta->empty()) {
        return false;
      }
      const double s = (*start)[0], l = (*limit)[0];
      float d = (*delta)[0];
      // An integer step is read again as an int, and that value replaces the one obtained through
      // floatValues.
      if (code == TypeInt) {
        const auto ints = intValues(inputs[2]);
        if (!ints || ints->empty()) return false;
        d = static_cast<float>((*ints)[0]);
      }
      // The step is the divisor below, so zero and NaN are turned away first.
      if (d == 0.0f || std::isnan(d)) return false;
      // A step that points away from the limit is an empty range, not an error: start 5, limit 1,
      // step 1 leaves size at 0.
      if (!((d > 0 && s > l) || (d <= 0 && l > s))) {
        // Rounding up counts the last partial step. From 0 to 10 by 3 is 3.33, so 4 entries (0, 3,
        // 6, 9); from 10 to 0 by -4 is 2.5, so 3 entries (10, 6, 2). Equal bounds give 0.
        const double count =
            std::ceil(std::fabs((static_cast<float>(l) - static_cast<float>(s)) / d));
        // Written as a negated comparison so that a NaN count, from a NaN start or limit, is
        // refused too; it also keeps the cast to int in range.
        if (!(count <= INT32_MAX)) return false;
        size = static_cast<int>(count);
      }
      outputs[0]->setType(code == TypeFloat ? kFloatCode : kInt32Code);
    }
    setExtents(outputs[0], {size});
    setFormat(outputs[0], formatOf(inputs[0]));
    return true;
  }
};

class WhereComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    int count = elementCountOf(input);
    // Only a constant condition gives a count that holds for every run; otherwise the output
    // keeps room for every element.
    const bool constant = TensorUtils::getDescription(input)->usage == UsageConstant;
    if (op->main_as_WhereParam() != nullptr && constant) {
      if (const auto values = intValues(input)) {
        int positive = 0;
        for (int v : *values) positive += v > 0 ? 1 : 0;
        // With no positive value the full count stays, so a constant condition of zeros gets the
        // same shape as one unknown until run time.
        if (positive > 0) count = positive;
      }
    }
    // One row per counted element and one column per input axis. A constant {0, 1, 1, 0} gives {2,
    // 1}; the same four elements in a non-constant tensor give {4, 1}.
    setExtents(outputs[0], {count, input->dimensions()});
    outputs[0]->buffer.type = ElementType::of<int32_t>();
    setFormat(outputs[0], formatOf(input));
    return true;
  }
};

class PriorBoxComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const PriorBox* param = op->main_as_PriorBox();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const ImageAxes axes = imageAxesOf(input);
    if (input->dimensions() < 4) return false;
    const int h = input->length(axes.height), w = input->length(axes.width);
    // Ratio 1 is there from the start, so a model that lists it again adds nothing.
    std::vector<float> ratios = {1.0f};
    if (param->aspectRatios() != nullptr) {
      for (float r : *param->aspectRatios()) {
        bool seen = false;
        // Compared with a tolerance, because a flipped ratio is a computed reciprocal. With flip
        // set, a list of {2, 0.5} yields 1, 2 and 0.5, the second entry being found already.
        for (float known : ratios) seen = seen || std::fabs(double{r} - double{known}) < 1e-6;
        if (seen) continue;
        ratios.push_back(r);
        if (param->flip()) ratios.push_back(1.0f / r);
      }
    }
    const int64_t minCount = param->minSizes() != nullptr ? param->minSizes()->size() : 0;
    const int64_t maxCount = param->maxSizes() != nullptr ? param->maxSizes()->size() : 0;
    // Each minimum size is combined with each ratio, while a maximum size adds one prior. Ratios
    // {2, 3} with flip make 5 entries, so one minimum and one maximum size give 6 priors.
    const int64_t priors = static_cast<int64_t>(ratios.size()) * minCount + maxCount;
    // Four values per prior in each cell: a 38 x 38 plane with 6 priors gives 34656. The product
    // is formed in 64 bits because an int could wrap before the test below.
    const int64_t extent = int64_t{h} * w * priors * 4;
    if (extent > INT32_MAX) return false;
    setExtents(outputs[0], {1, 2, static_cast<int>(extent), 1});
    outputs[0]->buffer.type = ElementType::of<float>();
    setFormat(outputs[0], DataFormat_NC4HW4);
    return true;
  }
};

// Block sizes and pads of SpaceToBatchND and BatchToSpaceND, from inputs or the table.
bool blockParameters(const Op* op, const Tensors& inputs, std::vector<int>* blocks,
                     std::vector<int>* pads) {
  // Exactly three inputs means the values come from tensors 1 and 2; with another count they are
  // taken from the operator's table.
  if (inputs.size() == 3) {
    auto b = intValues(inputs[1]);
    auto p = intValues(inputs[2]);
    if (!b || !p || inputs[1]->dimensions() < 1) return false;
    const size_t n = inputs[1]->length(0);
    if (b->size() < n) return false;
    // The tensor's first extent decides how many blocks there are, so further values are cut off.
    b->resize(n);
    *blocks = *b;
    *pads = *p;
  } else {
    const SpaceBatchParam* param = op->main_as_SpaceBatchParam();
    if (param == nullptr || param->blockShape() == nullptr || param->padding() == nullptr) {
      return false;
    }
    const Blob* shape = param->blockShape();
    const Blob* padding = param->padding();
    if (shape->int32Data() == nullptr || padding->int32Data() == nullptr) return false;
    size_t n = shape->int32Data()->size();
    if (shape->dims() != nullptr && shape->dims()->size() > 0) {
      // The blob's declared first extent can lower the count but not raise it past the stored
      // data; a negative extent counts as 0.
      n = std::min<size_t>(n, std::max(shape->dims()->Get(0), 0));
    }
    blocks->assign(shape->int32Data()->begin(), shape->int32Data()->begin() + n);
    pads->assign(padding->int32Data()->begin(), padding->int32Data()->end());
  }
  // Callers read a before and an after pad for each block without further checks. Surplus pads are
  // accepted and ignored.
  if (pads->size() < 2 * blocks->size()) return false;
  // Both directions divide by the block size, the extent in one and the batch in the other.
  for (int b : *blocks) {
    if (b <= 0) return false;
  }
  return true;
}

// One rule for both directions. With NHWC {1, 4, 4, 3}, blocks {2, 2} and no pads, true gives {4,
// 2, 2, 3}, and false turns that back into {1, 4, 4, 3}.
template <bool kToBatch>
class SpaceBatchComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    std::vector<int> blocks, pads;
    if (!blockParameters(op, inputs, &blocks, &pads)) return false;
    const Tensor* input = inputs[0];
    const int n = static_cast<int>(blocks.size());
    // The blocked axes must fit beside the batch and channel axes, which keeps first + i inside
    // the extents for either layout.
    if (n + 2 > input->dimensions()) return false;
    const int first = isNHWC(input) ? 1 : 2;
    std::vector<int> extents = extentsOf(input);
    int64_t batch = extents[0];
    for (int i = 0; i < n; ++i) {
      const int64_t in = extents[first + i];
      const int64_t before = pads[2 * i], after = pads[2 * i + 1];
      int64_t out;
      if (kToBatch) {
        batch *= blocks[i];
        out = (before + in + after) / blocks[i];
      } else {
        batch /= blocks[i];
        out = blocks[i] * in - before - after;
      }
      // Crops larger than the enlarged extent end here: extent 2, block 2 and crops 3 and 2 give
      // -1.
      if (out < 0 || out > INT32_MAX) return false;
      extents[first + i] = static_cast<int>(out);
    }
    if (batch > INT32_MAX) return false;
    extents[0] = static_cast<int>(batch);
    // copyAll comes first because it also copies the input's extents, which setExtents then
    // replaces.
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class LSTMComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const LSTMParam* param = op->main_as_LSTMParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int units = param->outputCount();
    // The number of outputs selects the form. A single output is a rank 4 sequence; three or more
    // carry the sequence and two states; exactly two are refused below.
    if (outputs.size() == 1) {
      std::vector<int> extents = extentsOf(input);
      // Pads a shorter shape with ones and cuts a longer one, so that axes 2 and 3 exist. An input
      // of {10, 1, 64} with 128 units becomes {10, 1, 1, 128}.
      extents.resize(4, 1);
      extents[2] = 1;
      extents[3] = units;
      setExtents(outputs[0], extents);
      outputs[0]->buffer.type = ElementType::of<float>();
      setFormat(outputs[0], formatOf(input));
      return true;
    }
    if (outputs.size() < 3 || inputs.size() < 2 || input->dimensions() < 2 ||
        inputs[1]->dimensions() < 1) {
      return false;
    }
    // The first extent of input 1 becomes an axis of each of the three outputs. Input {10, 2, 64},
    // a first extent of 1 and 128 units give {10, 1, 2, 128} and twice {1, 2, 128}.
    const int t = input->length(0), b = input->length(1), d = inputs[1]->length(0);
    setExtents(outputs[0], {t, d, b, units});
    setExtents(outputs[1], {d, b, units});
    setExtents(outputs[2], {d, b, units});
    for (int i = 0; i < 3; ++i) setFormat(outputs[i], formatOf(input));
    return true;
  }
};

}  // namespace

// The index lists name the inputs whose values a rule reads, not merely their shapes; a rule that
// starts reading another input's values must extend its list. OneHot lists 1 for the depth.
void registerIndexShapes() {
  registerRule<LSTMComputer>(OpType_LSTM);
  registerRule<PriorBoxComputer>(OpType_PriorBox);
  registerRule<SpaceBatchComputer<true>>(OpType_SpaceToBatchND, {1, 2});
  registerRule<SpaceBatchComputer<false>>(OpType_BatchToSpaceND, {1, 2});
  registerRule<ShapeComputer>(OpType_Shape);
  registerRule<RangeComputer>(OpType_Range, {0, 1, 2});
  registerRule<RankComputer>(OpType_Rank);
  registerRule<SizeOpComputer>(OpType_Size);
  registerRule<WhereComputer>(OpType_Where, {0});
  registerRule<OneHotComputer>(OpType_OneHot, {1});
  registerRule<LSTMBlockCellComputer>(OpType_LSTMBlockCell);
  registerRule<SelectComputer>(OpType_Select);
}

}  // namespace Tavro::shape
