// StridedSlice: the output is a virtual tensor whose regions read the selected elements of the
// input directly.

#include <memory>

#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/shape/strided_slice.h"

namespace Tavro {

// Reduces the slice to a start, step and count per input dimension, then to a base offset and
// strides that blockRegions can expand. No command is added; the output's description carries the
// whole result.
class StridedSliceGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.size() < 3 || outputs.size() != 1) return false;
    Tensor* x = inputs[0];
    Tensor* output = outputs[0];
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->memoryType = MemoryVirtual;
    // A scalar begin tensor counts as one entry. The end tensor, and the strides tensor if given,
    // must hold at least as many int values or the operator fails.
    const int entries = inputs[1]->dimensions() > 0 ? inputs[1]->length(0) : 1;
    const int* begin = GeometryViews::intValues(inputs[1], entries);
    const int* end = GeometryViews::intValues(inputs[2], entries);
    // A missing strides input means step 1 for every entry, while one that is present but
    // unreadable fails the operator.
    const int* strides = inputs.size() > 3 ? GeometryViews::intValues(inputs[3], entries) : nullptr;
    if (begin == nullptr || end == nullptr || (inputs.size() > 3 && strides == nullptr)) {
      return false;
    }
    StridedSliceMasks masks;
    if (const StridedSliceParam* param = op->main_as_StridedSliceParam()) {
      masks.begin = param->beginMask();
      masks.end = param->endMask();
      masks.ellipsis = param->ellipsisMask();
      masks.newAxis = param->newAxisMask();
      masks.shrinkAxis = param->shrinkAxisMask();
    }
    const int rank = x->dimensions();
    std::vector<int> extents(rank);
    for (int d = 0; d < rank; ++d) extents[d] = x->length(d);
    std::vector<StridedSliceAxis> axes;
    if (!resolveStridedSlice(extents, std::vector<int>(begin, begin + entries),
                             std::vector<int>(end, end + entries),
                             strides != nullptr ? std::vector<int>(strides, strides + entries)
                                                : std::vector<int>(entries, 1),
                             masks, &axes)) {
      return false;
    }
    // Per input dimension where it starts, its step and how many elements it keeps.
    std::vector<int> start(rank, 0);
    std::vector<int> step(rank, 1);
    // Dimensions that no resolved axis names keep start 0, step 1 and their full extent, so they
    // are copied whole.
    std::vector<int> count = extents;
    for (const StridedSliceAxis& axis : axes) {
      // An axis that refers to no input dimension selects nothing from the input and must not
      // index the arrays below.
      if (axis.inputAxis < 0 || axis.inputAxis >= rank) continue;
      start[axis.inputAxis] = axis.begin;
      step[axis.inputAxis] = axis.stride;
      count[axis.inputAxis] = axis.count;
    }

    // Every kept element goes to the output; its shape must hold exactly that many.
    int64_t kept = 1;
    for (int c : count) kept *= c;
    if (kept != TensorUtils::elementCount(output)) return false;
    describe->regions.clear();
    // An empty slice is valid and leaves the output with no regions.
    if (kept == 0) return true;

    std::vector<int> inputStride(rank, 1);
    // Packed strides of the input in elements: extents {2, 3, 4} give {12, 4, 1}.
    for (int d = rank - 2; d >= 0; --d) inputStride[d] = inputStride[d + 1] * extents[d + 1];
    int base = 0;
    std::vector<int> sourceStride(rank);
    for (int d = 0; d < rank; ++d) {
      // The starts fold into one base offset and each step scales its dimension's stride, so
      // reversed slices need no case of their own. In one dimension, start 3, step -1 and count 4
      // give base 3 and stride -1, reading elements 3, 2, 1, 0.
      base += start[d] * inputStride[d];
      sourceStride[d] = step[d] * inputStride[d];
    }
    std::vector<int> outputStride(rank, 1);
    // The destination is packed by the kept counts in input dimension order, not by the output's
    // shape, whose rank may differ when axes are added or dropped.
    for (int d = rank - 2; d >= 0; --d) outputStride[d] = outputStride[d + 1] * count[d + 1];
    describe->regions = GeometryViews::blockRegions(x, count, sourceStride, base, outputStride, 0);
    return true;
  }
};

void registerStridedSliceGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<StridedSliceGeometryComputer>(),
                                             {OpType_StridedSlice}, 0);
}

}  // namespace Tavro
