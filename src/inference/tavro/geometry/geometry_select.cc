// Select broadcasts its three operands to the output before the element-wise select runs;
// SpatialProduct multiplies every channel by a one-channel factor through a view that repeats
// the factor over the channels.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {

// Comparing element counts first means operands that already fit add no extra tensor. The op
// itself is passed on unchanged; only its input list may differ from the model's.
class SelectGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() != 3 || outputs.size() != 1) return false;
    Tensor* output = outputs[0];
    const int count = TensorUtils::elementCount(output);
    std::vector<Tensor*> operands;
    for (Tensor* input : inputs) {
      // Only element counts are compared, so an operand with the output's count goes through
      // unchanged whatever its shape. With a 2x3 output, a 6-element operand is used as it is and
      // a 1-element one is broadcast.
      if (TensorUtils::elementCount(input) == count) {
        operands.push_back(input);
        continue;
      }
      // The widened tensor takes the output's shape but the operand's own type, because the
      // condition and the values may differ in type. The buffer's extras share ownership of it,
      // which keeps the raw pointer in operands valid while the buffer holds it.
      Tensor* wide = GeometryViews::extraLike(buffer, output, input->getType());
      if (!RegionUtils::broadcastTo(input, wide)) return false;
      operands.push_back(wide);
    }
    Command command;
    command.op = op;
    command.inputs = operands;
    command.outputs = outputs;
    buffer.command.push_back(std::move(command));
    return true;
  }
};

// Reads the data through view x and the factor through view f, multiplies them into r, and makes
// the output a virtual view of r. The command needs r as its target because the output is
// described by regions instead of being written by a command.
class SpatialProductGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    if (inputs.size() != 2 || outputs.size() != 1) return false;
    Tensor* data = inputs[0];
    Tensor* factor = inputs[1];
    Tensor* output = outputs[0];
    const auto [b, c, h, w] = GeometryViews::nchw(data);
    const auto [ob, oc, oh, ow] = GeometryViews::nchw(output);
    const int a = h * w;
    // The factor holds one plane per image; data and output the same B x C planes.
    if (int64_t{b} * c * a != TensorUtils::elementCount(data) ||
        int64_t{ob} * oc * oh * ow != int64_t{b} * c * a ||
        TensorUtils::elementCount(factor) < int64_t{b} * a) {
      return false;
    }
    const ElementType f32 = ElementType::of<float>();
    // Strides of a packed channel-first layout: c * a between images, a between channels and 1
    // inside a plane. With c = 3, h = 2 and w = 4 they are 24, 8 and 1.
    const std::array<int, 3> dense = {c * a, a, 1};
    Tensor* x =
        GeometryViews::extraView(buffer, {b, c, h, w}, f32, DataFormat_NCHW,
                                 {GeometryViews::region(data, 0, dense, 0, dense, {b, c, a})});
    // Stride 0 on the channel axis makes the c channels of an image read the same factor plane,
    // while stride a steps to the next image's plane. With a = 8, element 17 of image 0 lies in
    // channel 2 and reads factor element 1.
    Tensor* f = GeometryViews::extraView(
        buffer, {b, c, h, w}, f32, DataFormat_NCHW,
        {GeometryViews::region(factor, 0, {a, 0, 1}, 0, dense, {b, c, a})});
    Tensor* r = GeometryViews::extra(buffer, {ob, oc, oh, ow}, f32, DataFormat_NCHW);
    if (x == nullptr || f == nullptr || r == nullptr) return false;
    buffer.command.push_back(
        GeometryComputerUtils::createBinaryCommand(GeometryViews::kBinaryMultiply, x, f, r));
    const std::array<int, 3> out = {oc * a, a, 1};
    GeometryViews::setRegions(output, {GeometryViews::region(r, 0, out, 0, out, {ob, oc, a})});
    return true;
  }
};

void registerSelectGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<SelectGeometryComputer>(),
                                             {OpType_Select}, 0);
}

void registerSpatialProductGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<SpatialProductGeometryComputer>(),
                                             {OpType_SpatialProduct}, 0);
}

}  // namespace Tavro
