// Fill, ZerosLike and ZeroGrad need no command: their outputs become virtual tensors.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {

// Every element of the output reads element 0 of input 1; an output of no dimensions holds one.
class FillGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    if (TensorUtils::elementCount(inputs[1]) < 1) return false;
    TensorDescription* describe = TensorUtils::getDescription(outputs[0]);
    describe->regions.assign(1, Region{});
    Region& region = describe->regions[0];
    region.origin = inputs[1];
    region.size[2] = TensorUtils::elementCount(outputs[0]);
    region.src.stride[2] = 0;
    describe->memoryType = MemoryVirtual;
    return true;
  }
};

// A virtual output without regions: it reads as zeros wherever it is materialised.
class ZerosLikeGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)inputs;
    (void)context;
    (void)buffer;
    if (outputs.size() != 1) return false;
    TensorDescription* describe = TensorUtils::getDescription(outputs[0]);
    describe->regions.clear();
    describe->memoryType = MemoryVirtual;
    return true;
  }
};

void registerFillGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<FillGeometryComputer>(),
                                             {OpType_Fill}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<ZerosLikeGeometryComputer>(),
                                             {OpType_ZerosLike, OpType_ZeroGrad}, 0);
}

}  // namespace Tavro
