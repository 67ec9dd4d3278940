// StridedSlice: the output is a virtual tensor whose regions read the selected elements of the
// input directly.

#include <memory>

#include "inference/tavro/core/op_common_utils.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/strided_slice_resolver.h"

namespace Tavro {
namespace {

// The first `count` values of an int32 tensor with host memory, or null.
const int* intValues(const Tensor* tensor, int count) {
  if (tensor->host<int32_t>() == nullptr || tensor->getType() != ElementType::of<int32_t>() ||
      TensorUtils::elementCount(tensor) < count) {
    return nullptr;
  }
  return tensor->host<int32_t>();
}

}  // namespace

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
    const int entries = inputs[1]->dimensions() > 0 ? inputs[1]->length(0) : 1;
    const int* begin = intValues(inputs[1], entries);
    const int* end = intValues(inputs[2], entries);
    const int* strides = inputs.size() > 3 ? intValues(inputs[3], entries) : nullptr;
    if (begin == nullptr || end == nullptr || (inputs.size() > 3 && strides == nullptr)) {
      return false;
    }
    StridedSliceMasks masks;
    if (const StridedSliceParam* param = op->main_as_StridedSliceParam()) {
      masks = {param->beginMask(), param->endMask(), param->ellipsisMask(), param->newAxisMask(),
               param->shrinkAxisMask()};
    }
    const int rank = x->dimensions();
    std::vector<int> extents(rank);
    for (int d = 0; d < rank; ++d) extents[d] = x->length(d);
    StridedSliceResolution slice;
    if (!resolveStridedSlice(extents, begin, end, strides, entries, masks, slice)) return false;

    // Every kept element goes to the output; its shape must hold exactly that many.
    int64_t kept = 1;
    for (int count : slice.count) kept *= count;
    if (kept != TensorUtils::elementCount(output)) return false;
    describe->regions.clear();
    if (kept == 0) return true;

    std::vector<int> inputStride(rank, 1);
    for (int d = rank - 2; d >= 0; --d) inputStride[d] = inputStride[d + 1] * extents[d + 1];
    const int m = rank;
    const int outer = m > 3 ? m - 3 : 0;
    int base = 0;
    for (int d = 0; d < m; ++d) base += slice.start[d] * inputStride[d];
    Region inner;
    inner.origin = x;
    inner.src.offset = base;
    for (int slot = 2, d = m - 1; slot >= 0 && d >= outer; --slot, --d) {
      inner.size[slot] = slice.count[d];
      inner.src.stride[slot] = slice.step[d] * inputStride[d];
    }
    inner.dst.stride[0] = inner.size[1] * inner.size[2];
    inner.dst.stride[1] = inner.size[2];
    inner.dst.stride[2] = 1;
    const int block = inner.size[0] * inner.size[1] * inner.size[2];
    int regions = 1;
    for (int d = 0; d < outer; ++d) regions *= slice.count[d];
    int outerStrides[kMaxSliceEntries];
    int coordinates[kMaxSliceEntries];
    OpCommonUtils::computeStride(outerStrides, slice.count.data(), outer);
    describe->regions.assign(regions, inner);
    for (int i = 0; i < regions; ++i) {
      Region& region = describe->regions[i];
      OpCommonUtils::unravelIndex(coordinates, outerStrides, outer, i);
      for (int d = 0; d < outer; ++d) {
        region.src.offset += coordinates[d] * slice.step[d] * inputStride[d];
      }
      region.dst.offset = i * block;
    }
    return true;
  }
};

void registerStridedSliceGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<StridedSliceGeometryComputer>(),
                                             {OpType_StridedSlice}, 0);
}

}  // namespace Tavro
