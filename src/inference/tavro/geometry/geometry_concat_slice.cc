// Operators that move elements along one axis: Concat and Pack, Slice and Unpack, SliceTf,
// Reverse and ReverseSequence. Outputs become virtual; no command is added. Axes, begins and
// lengths come from the model, so every block is checked to lie inside both tensors.

#include <memory>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro {
namespace {

// Multiplies the extents before the axis, giving 1 for axis 0. With innerOf it views a tensor as
// outside x extent x inside, so {2, 6, 3} at axis 1 is 2 x 6 x 3. The 64-bit products let the
// block checks compare before anything is narrowed to int.
int64_t outerOf(const Tensor* t, int axis) {
  int64_t product = 1;
  for (int i = 0; i < axis; ++i) product *= t->length(i);
  return product;
}

int64_t innerOf(const Tensor* t, int axis) {
  int64_t product = 1;
  for (int i = axis + 1; i < t->dimensions(); ++i) product *= t->length(i);
  return product;
}

// An axis of a tensor of `rank` dimensions, negative ones counted from the end; -1 outside.
int normalizeAxis(int axis, int rank) {
  // The rank is added once: in rank 4, -1 becomes 3, while -5 is refused just like 4.
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank ? axis : -1;
}

}  // namespace

// Lays the inputs one after another along the output's axis, one region per non-empty input.
// Joining {2, 3, 4} and {2, 5, 4} on axis 1 gives outside 2, inside 4 and extent 8: the second
// input starts at destination 12 and copies 2 x 5 x 4 elements from strides 20, 4, 1 to strides
// 32, 4, 1.
class ConcatGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (outputs.size() != 1) return false;
    Tensor* o = outputs[0];
    int axis = 0;
    const bool packing = op->type() == OpType_Pack;
    if (op->type() == OpType_QuantizedConcat) {
      if (const auto* param = op->main_as_QuantizedConcatParam()) axis = param->axis();
    } else if (packing) {
      if (const auto* param = op->main_as_PackParam()) axis = param->axis();
    } else if (const auto* param = op->main_as_Axis()) {
      axis = param->axis();
    }
    TensorDescription* describe = TensorUtils::getDescription(o);
    describe->memoryType = MemoryVirtual;
    describe->regions.clear();
    // An empty output is complete without regions, so it succeeds before the axis is checked.
    if (TensorUtils::elementCount(o) == 0) return true;
    axis = normalizeAxis(axis, o->dimensions());
    if (axis < 0) return false;
    const int64_t outside = outerOf(o, axis);
    const int64_t inside = innerOf(o, axis);
    const int extent = o->length(axis);
    int64_t position = 0;
    for (Tensor* input : inputs) {
      const int64_t count = TensorUtils::elementCount(input);
      if (count == 0) continue;
      if (input->dimensions() != o->dimensions() - (packing ? 1 : 0)) return false;
      // Pack creates the axis: its inputs have one dimension fewer than the output and each fills
      // a slab of extent 1, so their own length at this index means something else.
      const int64_t t = packing ? 1 : input->length(axis);
      // Each input fills its own slab: it holds exactly outside x t x inside elements, and
      // together they stay inside the output's axis.
      if (count != outside * t * inside || position + t > extent) return false;
      describe->regions.push_back(GeometryViews::region(
          input, 0, {static_cast<int>(inside * t), static_cast<int>(inside), 1},
          static_cast<int>(inside * position),
          {static_cast<int>(inside * extent), static_cast<int>(inside), 1},
          {static_cast<int>(outside), static_cast<int>(t), static_cast<int>(inside)}));
      position += t;
    }
    return true;
  }
};

// Cuts the input along one axis, each output reading the slab that starts where the previous one
// ended. Input {2, 6, 3} cut on axis 1 into 2 and 4 gives the second output source offset 6,
// source strides 18, 3, 1 and destination strides 12, 3, 1.
class SliceGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.empty()) return false;
    Tensor* input = inputs[0];
    const bool unpack = op->type() == OpType_Unpack;
    int axis = 0;
    if (unpack) {
      if (const auto* param = op->main_as_Axis()) axis = param->axis();
    } else if (const auto* param = op->main_as_SliceParam()) {
      axis = param->axis();
    }
    // With an empty input no element moves, so a bad axis is tolerated, and the loop still makes
    // each output virtual with no regions.
    const bool empty = TensorUtils::elementCount(input) <= 0;
    axis = normalizeAxis(axis, input->dimensions());
    if (axis < 0 && !empty) return false;
    const int64_t outside = empty ? 0 : outerOf(input, axis);
    const int64_t inside = empty ? 0 : innerOf(input, axis);
    const int extent = empty ? 0 : input->length(axis);
    int64_t position = 0;
    for (Tensor* output : outputs) {
      TensorDescription* describe = TensorUtils::getDescription(output);
      describe->memoryType = MemoryVirtual;
      describe->regions.clear();
      if (empty) continue;
      int64_t g = 1;
      if (!unpack) {
        if (axis >= output->dimensions()) return false;
        g = output->length(axis);
      }
      // The output extents may add up to less than the axis, which leaves the rest of the input
      // unread, but not to more.
      if (TensorUtils::elementCount(output) != outside * g * inside || position + g > extent) {
        return false;
      }
      describe->regions.push_back(GeometryViews::region(
          input, static_cast<int>(inside * position),
          {static_cast<int>(inside * extent), static_cast<int>(inside), 1}, 0,
          {static_cast<int>(g * inside), static_cast<int>(inside), 1},
          {static_cast<int>(outside), static_cast<int>(g), static_cast<int>(inside)}));
      position += g;
    }
    return true;
  }
};

// Copies a box out of the input: the begins are values of the second input, the extents are the
// output's own. A region has only three loops, so the three innermost axes whose extent is not 1
// become its sizes, and the axes before them are unrolled into one region per index combination.
class SliceTfGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const int n = input->dimensions();
    if (output->dimensions() != n) return false;
    const int32_t* begin = GeometryViews::intValues(inputs[1], n);
    if (begin == nullptr) return false;
    std::vector<int> stride(n, 1);
    for (int i = n - 2; i >= 0; --i) stride[i] = stride[i + 1] * input->length(i + 1);
    int base = 0;
    std::vector<int> axes;
    for (int i = 0; i < n; ++i) {
      // The sum is widened because a begin may be near the int32 limit. Once each axis passes,
      // base and the reads made from it stay inside the input.
      if (begin[i] < 0 || int64_t{begin[i]} + output->length(i) > input->length(i)) return false;
      base += stride[i] * begin[i];
      if (output->length(i) != 1) axes.push_back(i);
    }
    Region inner;
    inner.origin = input;
    const int leading = std::max(static_cast<int>(axes.size()) - 3, 0);
    // Slots fill from the innermost: with two axes, slots 2 and 1 take them, k reaches -1 and slot
    // 0 gets size 1 and stride 0.
    for (int slot = 2, k = static_cast<int>(axes.size()) - 1; slot >= 0; --slot, --k) {
      inner.size[slot] = k >= leading ? output->length(axes[k]) : 1;
      inner.src.stride[slot] = k >= leading ? stride[axes[k]] : 0;
    }
    inner.dst.stride[0] = inner.size[1] * inner.size[2];
    inner.dst.stride[1] = inner.size[2];
    inner.dst.stride[2] = 1;
    const int block = inner.size[0] * inner.size[1] * inner.size[2];
    int count = 1;
    for (int k = 0; k < leading; ++k) count *= output->length(axes[k]);
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->regions.assign(count, inner);
    // Decodes r as a mixed-radix number over the leading axes, the last one fastest. Cutting {2,
    // 3, 2, 2, 2} from {4, 5, 3, 3, 3} leaves leading strides 135 and 27 and 6 regions of 8
    // elements; r = 4 is index 1 on both, so source base + 162 and destination 32.
    for (int r = 0; r < count; ++r) {
      Region& region = describe->regions[r];
      region.src.offset = base;
      int rest = r;
      for (int k = leading - 1; k >= 0; --k) {
        const int extent = output->length(axes[k]);
        region.src.offset += rest % extent * stride[axes[k]];
        rest /= extent;
      }
      region.dst.offset = r * block;
    }
    // A zero extent on a leading axis makes count 0; the output then has no regions and keeps its
    // previous memoryType.
    if (count > 0) describe->memoryType = MemoryVirtual;
    return true;
  }
};

// Reads one axis backwards through a negative source stride while the destination advances. The
// axis is a value in the second input, so it must be readable at this point; a negative one is
// refused, not counted from the end.
class ReverseGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* input = inputs[0];
    const int32_t* axisValue = GeometryViews::intValues(inputs[1], 1);
    if (axisValue == nullptr) return false;
    const int axis = axisValue[0];
    if (axis < 0 || axis >= input->dimensions()) return false;
    if (TensorUtils::elementCount(input) != TensorUtils::elementCount(outputs[0])) return false;
    const int b = input->length(axis);
    const int outside = static_cast<int>(outerOf(input, axis));
    const int inside = static_cast<int>(innerOf(input, axis));
    TensorDescription* describe = TensorUtils::getDescription(outputs[0]);
    describe->memoryType = MemoryVirtual;
    describe->regions.clear();
    if (b == 0) return true;
    // One region per outer index. For {2, 3, 4} on axis 1, j = 1 starts at the last slab, source
    // 12 + 8 = 20, steps by -4 and fills destination 12 to 23.
    for (int j = 0; j < outside; ++j) {
      describe->regions.push_back(GeometryViews::region(input, j * b * inside + inside * (b - 1),
                                                        {-inside, 1, 1}, j * b * inside,
                                                        {inside, 1, 1}, {b, inside, 1}));
    }
    return true;
  }
};

// For each batch entry, reverses the first length[j] steps of the sequence axis and copies the
// rest in order. With input {2, 4}, batch axis 0, sequence axis 1 and lengths 3 and 4, elements 0
// to 7 come out as 2 1 0 3 7 6 5 4.
class ReverseSequenceGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* input = inputs[0];
    Tensor* lengths = inputs[1];
    Tensor* output = outputs[0];
    TensorUtils::setLinearLayout(output);
    TensorUtils::setLinearLayout(input);
    TensorUtils::setLinearLayout(lengths);
    const ReverseSequenceParam* param = op->main_as_ReverseSequenceParam();
    if (param == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Dont's has Parameters for OpType_ReverseSequence");
      return false;
    }
    const int rank = input->dimensions();
    int b = param->batchDim();
    int s = param->seqDim();
    if (b < 0) b += rank;
    if (s < 0) s += rank;
    // Compared after negatives are resolved, so 1 and -1 in rank 2 count as the same axis.
    // Distinct axes also make hi at least 1, which stride(hi - 1) needs.
    if (b == s) {
      NEXO_LOGF(LS_ERROR, "Tavro", "seq and batch dim can't be the same");
      return false;
    }
    if (b < 0 || b >= rank || s < 0 || s >= rank || output->dimensions() != rank ||
        TensorUtils::elementCount(input) != TensorUtils::elementCount(output)) {
      return false;
    }
    if (input->getType().bits != 32) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Don't support %d bit's ReverseSequence", input->getType().bits);
      return false;
    }
    if (lengths->dimensions() < 1 || lengths->length(0) != input->length(b)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "ReverseSequence info error");
      return false;
    }
    const int32_t* length = GeometryViews::intValues(lengths, input->length(b));
    if (length == nullptr) return false;
    // The two axes may come in either order, so the shape is split by position: n blocks of step u
    // before lo, v slices of step w between lo and hi, and tail elements inside hi. For {5, 2, 3,
    // 4, 6} with axes 1 and 3 that is n 5, u 144, v 3, w 24 and tail 6.
    const int hi = std::max(b, s);
    const int lo = std::min(b, s);
    const int tail = input->stride(hi);
    int n = 1;
    for (int k = 0; k < lo; ++k) n *= input->length(k);
    const int u = lo == 0 ? 1 : input->stride(lo - 1);
    int v = 1;
    for (int k = lo + 1; k < hi; ++k) v *= input->length(k);
    const int w = input->stride(hi - 1);
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->memoryType = MemoryVirtual;
    describe->regions.clear();
    const int sIs = input->stride(s);
    const int sIb = input->stride(b);
    const int sOs = output->stride(s);
    const int sOb = output->stride(b);
    const int e = input->length(s);
    for (int j = 0; j < input->length(b); ++j) {
      const int d = length[j];
      // A length of 0 would start the reversed read one step before the entry, and one above e
      // would read past its end.
      if (d < 1 || d > e) {
        NEXO_LOGF(LS_ERROR, "Tavro", "ReverseSequence info error");
        return false;
      }
      for (int i = 0, c = 0; i < n; ++i, c += u) {
        describe->regions.push_back(GeometryViews::region(input, (d - 1) * sIs + sIb * j + c,
                                                          {-sIs, w, 1}, c + sOb * j, {sOs, w, 1},
                                                          {d, v, tail}));
      }
      // Steps d to e - 1 keep their place, so both sides use forward strides; a full-length entry
      // has none left.
      if (d < e) {
        for (int i = 0, c = 0; i < n; ++i, c += u) {
          describe->regions.push_back(GeometryViews::region(input, sIb * j + d * sIs + c,
                                                            {sIs, w, 1}, sOb * j + d * sOs + c,
                                                            {sOs, w, 1}, {e - d, v, tail}));
        }
      }
    }
    return true;
  }
};

// One instance without state serves all three types; onCompute reads op->type() because each keeps
// its axis in a different parameter table.
void registerConcatGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ConcatGeometryComputer>(),
                                             {OpType_QuantizedConcat, OpType_Concat, OpType_Pack},
                                             0);
}

void registerSliceGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<SliceGeometryComputer>(),
                                             {OpType_Slice, OpType_Unpack}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<SliceTfGeometryComputer>(),
                                             {OpType_SliceTf}, 0);
}

void registerReverseGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ReverseSequenceGeometryComputer>(),
                                             {OpType_ReverseSequence}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<ReverseGeometryComputer>(),
                                             {OpType_Reverse}, 0);
}

}  // namespace Tavro
