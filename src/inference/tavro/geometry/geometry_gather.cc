// Gather, GatherV2 and GatherND read slices chosen by index values known only when the network
// runs, so they become a While operator repeating one slice copy per index, its source offset
// taken from the index tensor. GatherND first folds each index tuple into one flat offset with
// two casts and a matrix product.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro {
namespace {

// Type codes handed to castCommand; each has to agree with the element type of the cast's output
// tensor.
constexpr int kDataTypeFloat = 1;
constexpr int kDataTypeInt32 = 3;

// A plain copy of the region per iteration: view 0 written from view 1.
std::unique_ptr<RegionCommandT> copyBody(std::vector<int> size,
                                         std::unique_ptr<StrideViewT> destination,
                                         std::unique_ptr<StrideViewT> source, int step0,
                                         int step1) {
  // The loop numbers its tensors data 0, index 1, output 2, so indexes {2, 0} writes the output
  // from the data. An iterIndexes entry of -1 advances a view by the iteration number, and 1
  // advances it by the value read from tensor 1. Iteration i thus writes at i * step0 and reads at
  // index[i] * step1. Callers must pass the data and index tensors in that order.
  auto body = std::make_unique<RegionCommandT>();
  body->op = std::make_unique<OpT>();
  body->op->type = OpType_UnaryOp;
  body->size = std::move(size);
  body->views.push_back(std::move(destination));
  body->views.push_back(std::move(source));
  body->indexes = {2, 0};
  body->steps = {step0, step1};
  body->iterIndexes = {-1, 1};
  return body;
}

}  // namespace

// The data is seen as three axes, outside x extent x inside, around the gathered axis. Each
// iteration copies one outside x 1 x inside slab, so the loop count equals the number of indices
// whatever their shape is.
class GatherGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* data = inputs[0];
    Tensor* indices = inputs[1];
    Tensor* output = outputs[0];
    if (indices->getType() != ElementType::of<int32_t>()) return false;
    // The parameter's axis wins over an axis input.
    int axis = 0;
    if (op->main_type() == OpParameter_Axis && op->main_as_Axis() != nullptr) {
      axis = op->main_as_Axis()->axis();
    } else if (inputs.size() == 3) {
      // The strides depend on the axis, so its value must be known on the host now; otherwise the
      // computation is refused.
      const int32_t* value = GeometryViews::intValues(inputs[2], 1);
      if (value == nullptr) return false;
      axis = value[0];
    }
    const int rank = data->dimensions();
    // A negative axis counts from the end: with rank 4, -1 becomes 3. The range test follows the
    // adjustment, so -5 is rejected.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return false;
    const int n = TensorUtils::elementCount(indices);
    int64_t outside = 1;
    int64_t inside = 1;
    for (int i = 0; i < axis; ++i) outside *= data->length(i);
    for (int i = axis + 1; i < rank; ++i) inside *= data->length(i);
    const int extent = data->length(axis);
    // The 64-bit products are compared and bounded before they are narrowed to int for the body's
    // sizes and strides.
    if (outside * n * inside != TensorUtils::elementCount(output) ||
        !GeometryViews::countFits({outside, extent, inside}) ||
        !GeometryViews::countFits({outside, n, inside})) {
      return false;
    }
    const int in = static_cast<int>(inside);
    // Take data of 2 x 5 x 3, axis 1 and 4 indices: outside is 2, inside is 3, the output strides
    // are {12, 3, 1}, the data strides {15, 3, 1} and both steps are 3. If the index for iteration
    // 2 is 4, the slab is read from offset 12 and written to offset 6.
    auto body =
        copyBody({static_cast<int>(outside), 1, in}, GeometryViews::strideView(0, {in * n, in, 1}),
                 GeometryViews::strideView(0, {in * extent, in, 1}), in, in);
    // The loop writes the output itself, so the output is marked as having backend memory instead
    // of being described by regions.
    TensorUtils::getDescription(output)->memoryType = MemoryBackend;
    buffer.command.push_back(
        GeometryViews::loopCommand(op, std::move(body), n, {data, indices}, outputs));
    return true;
  }
};

// Unlike Gather, the index that drives the loop is computed by commands: tuples are cast to float,
// multiplied by a column of strides, and cast back to int32. These commands have to precede the
// loop in the buffer because it reads offsetsInt.
class GatherNDGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* data = inputs[0];
    Tensor* indices = inputs[1];
    Tensor* output = outputs[0];
    if (indices->dimensions() < 1 || indices->getType() != ElementType::of<int32_t>()) {
      return false;
    }
    const int rank = data->dimensions();
    // The last dimension of the indices is the tuple length. A tuple shorter than the data's rank
    // selects a whole slice over the remaining dimensions; one of full length selects a single
    // element.
    const int nd = indices->length(indices->dimensions() - 1);
    if (nd < 1 || nd > rank) return false;
    const int tuples = TensorUtils::elementCount(indices) / nd;
    int64_t slice = 1;
    for (int i = nd; i < rank; ++i) slice *= data->length(i);
    if (int64_t{tuples} * slice != TensorUtils::elementCount(output)) return false;
    const int r = static_cast<int>(slice);

    std::shared_ptr<Tensor> strides =
        context.makeConstTensor(op, {nd, 1}, ElementType::of<float>(), Tensor::kChannelLast);
    if (strides == nullptr) return false;
    int64_t stride = TensorUtils::elementCount(data);
    for (int k = 0; k < nd; ++k) {
      // Peels one dimension at a time off the element count. Data of 4 x 5 x 6 with nd = 2 gives
      // 120 / 4 = 30 and 30 / 5 = 6, so the tuple (2, 3) becomes 2 * 30 + 3 * 6 = 78. The max
      // keeps an empty dimension from causing a division by zero.
      stride /= std::max(1, data->length(k));
      strides->host<float>()[k] = static_cast<float>(stride);
    }
    const ElementType f32 = ElementType::of<float>();
    const ElementType i32 = ElementType::of<int32_t>();
    Tensor* tuplesView = GeometryViews::extra(buffer, {tuples, nd}, i32, DataFormat_NCHW);
    Tensor* tuplesFloat = GeometryViews::extra(buffer, {tuples, nd}, f32, DataFormat_NCHW);
    Tensor* offsets = GeometryViews::extra(buffer, {tuples, 1}, f32, DataFormat_NCHW);
    Tensor* offsetsInt = GeometryViews::extra(buffer, {tuples, 1}, i32, DataFormat_NCHW);
    if (tuplesView == nullptr || tuplesFloat == nullptr || offsets == nullptr ||
        offsetsInt == nullptr) {
      return false;
    }
    // Flattens indices of any rank to one row per tuple, which is the shape the matrix product
    // needs.
    GeometryComputerUtils::addLinearRegion(tuplesView, indices, 0, tuples * nd, 0);
    buffer.command.push_back(GeometryViews::castCommand(tuplesView, tuplesFloat, kDataTypeFloat));
    buffer.command.push_back(GeometryComputerUtils::createMatMulCommand(
        tuplesFloat, strides.get(), offsets, nullptr, false, false));
    buffer.command.push_back(GeometryViews::castCommand(offsets, offsetsInt, kDataTypeInt32));
    // The offsets already count elements, so the source step is 1, while the destination moves on
    // by a whole slice of r elements per iteration. A source step of r would scale the offset
    // twice.
    auto body = copyBody({1, 1, r}, GeometryViews::strideView(0, {r, r, 1}),
                         GeometryViews::strideView(0, {r, r, 1}), r, 1);
    TensorUtils::getDescription(output)->memoryType = MemoryBackend;
    buffer.command.push_back(
        GeometryViews::loopCommand(op, std::move(body), tuples, {data, offsetsInt}, outputs));
    return true;
  }
};

void registerGatherGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<GatherGeometryComputer>(),
                                             {OpType_Gather, OpType_GatherV2}, 2);
  GeometryComputer::registerGeometryComputer(std::make_shared<GatherNDGeometryComputer>(),
                                             {OpType_GatherND}, 2);
}

}  // namespace Tavro
