// Transpose and Permute: the output is a virtual tensor reading the input in permuted order,
// written contiguously in its own element order.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {
namespace {

// The permutation of an n-dimensional input, or nothing when the model's entries are too few,
// out of range or repeated.
bool readPermutation(const Op* op, const std::vector<Tensor*>& inputs, int n,
                     std::vector<int>& perm) {
  perm.clear();
  if (op->type() == OpType_Permute) {
    const PermuteParam* param = op->main_as_PermuteParam();
    // More entries than n are accepted and only the first n are used; fewer would leave dimensions
    // without a source.
    if (param == nullptr || param->order() == nullptr ||
        static_cast<int>(param->order()->size()) < n) {
      return false;
    }
    for (int i = 0; i < n; ++i) perm.push_back(param->order()->Get(i));
  } else {
    if (inputs.size() < 2) return false;
    const Tensor* order = inputs[1];
    if (order->host<int32_t>() == nullptr || order->getType() != ElementType::of<int32_t>() ||
        TensorUtils::elementCount(order) < n) {
      return false;
    }
    perm.assign(order->host<int32_t>(), order->host<int32_t>() + n);
  }
  // Exactly n entries, each in range and none repeated, make a full permutation. The range test
  // has to come before seen[axis] is read.
  std::vector<bool> seen(n, false);
  for (int axis : perm) {
    if (axis < 0 || axis >= n || seen[axis]) return false;
    seen[axis] = true;
  }
  return true;
}

}  // namespace

class TransposeGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const int n = input->dimensions();
    std::vector<int> perm;
    if (!readPermutation(op, inputs, n, perm)) return false;
    // Only the element counts are compared. The regions write the output as one packed run, so its
    // shape plays no part in the offsets.
    if (TensorUtils::elementCount(input) != TensorUtils::elementCount(output)) return false;

    std::vector<int> inputStride(n, 1);
    for (int i = n - 2; i >= 0; --i) inputStride[i] = inputStride[i + 1] * input->length(i + 1);
    std::vector<int> sizes;
    std::vector<int> strides;
    // With -2, previous + 1 is -1, which matches no axis, so the first kept dimension starts a
    // group.
    int previous = -2;
    for (int j = 0; j < n; ++j) {
      const int axis = perm[j];
      const int extent = input->length(axis);
      // Dimensions of extent 1 move no data and are dropped without updating previous. An
      // unpermuted {2, 1, 3} therefore still gives two groups, as axis 2 does not follow axis 0
      // directly.
      if (extent == 1) continue;
      // Axes that are neighbours in both input and output merge into one longer run, which takes
      // the stride of its innermost axis. Input {2, 3, 4} with permutation {2, 0, 1} gives sizes
      // {4, 6} and strides {1, 4}, so two axes do the work of three.
      if (axis == previous + 1 && !sizes.empty()) {
        sizes.back() *= extent;
        strides.back() = inputStride[axis];
      } else {
        sizes.push_back(extent);
        strides.push_back(inputStride[axis]);
      }
      previous = axis;
    }
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->memoryType = MemoryVirtual;
    const int groups = static_cast<int>(sizes.size());
    // No group is left when every extent is 1 or the input is a scalar, so a single full region
    // copies the one element.
    if (groups == 0) {
      describe->regions.emplace_back();
      TensorUtils::makeFullRegion(&describe->regions.back(), input);
      return true;
    }
    Region inner;
    inner.origin = input;
    const int outer = groups > 3 ? groups - 3 : 0;
    // The innermost three groups fill the region's axes from the last slot back. With fewer
    // groups, group drops below outer and the spare slots get size 1, which also keeps negative
    // indices away from the vectors.
    for (int slot = 2, group = groups - 1; slot >= 0; --slot, --group) {
      inner.size[slot] = group >= outer ? sizes[group] : 1;
      inner.src.stride[slot] = group >= outer ? strides[group] : 0;
    }
    const int block = inner.size[0] * inner.size[1] * inner.size[2];
    inner.dst.stride[0] = inner.size[1] * inner.size[2];
    inner.dst.stride[1] = inner.size[2];
    inner.dst.stride[2] = 1;
    int count = 1;
    for (int g = 0; g < outer; ++g) count *= sizes[g];
    // A region has three axes, so each combination of the remaining outer groups gets its own copy
    // of inner, differing only in its offsets.
    describe->regions.assign(count, inner);
    for (int k = 0; k < count; ++k) {
      Region& region = describe->regions[k];
      int rest = k;
      for (int g = outer - 1; g >= 0; --g) {
        // k is read as a mixed-radix number over the outer sizes, last digit fastest. For sizes
        // {5, 2, 3, 4, 6}, k = 7 has digits 3 and 1, so the source offset is 3 * strides[0] +
        // strides[1] and the destination offset is 7 * 72 = 504.
        region.src.offset += rest % sizes[g] * strides[g];
        rest /= sizes[g];
      }
      region.dst.offset = k * block;
    }
    return true;
  }
};

void registerTransposeGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<TransposeGeometryComputer>(),
                                             {OpType_Transpose, OpType_Permute}, 0);
}

}  // namespace Tavro
