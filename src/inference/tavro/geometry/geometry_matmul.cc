// Matrix products: batched MatMul and BatchMatMul become one loop operator repeating a
// two-dimensional product over the batch, with run-time offset tables for broadcast batch axes;
// InnerProduct becomes a product against its weight matrix plus one bias row broadcast by a
// region.

#include <memory>
#include <utility>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro {
namespace {

// The strides follow the axis order of the command's size, m then k then n. A stride of 0 keeps a
// tensor on the same element while that axis advances.
std::unique_ptr<StrideViewT> makeView(std::vector<int> stride) {
  return GeometryViews::strideView(0, std::move(stride));
}

// The null test comes before the description is touched, so a failed creation comes back as a null
// pointer. Shared ownership lets a caller place the matrix in the buffer's extras and keep only
// raw pointers in commands.
std::shared_ptr<Tensor> floatMatrix(int rows, int columns) {
  std::shared_ptr<Tensor> tensor(
      Tensor::createWithShape({rows, columns}, ElementType::of<float>(), Tensor::kChannelFirst));
  if (tensor != nullptr) TensorUtils::getDescription(tensor.get())->format = DataFormat_NCHW;
  return tensor;
}

// Where each matrix of a batched product lies: the element steps of the output's batch axes, and
// of each operand's (0 on an axis it broadcasts), with the matrix counts they give.
struct BatchLayout {
  std::vector<int> outStride, aStride, bStride;
  // The counts start at 1 and are multiplied by batch lengths only, so the strides taken from them
  // count whole matrices, not elements.
  int64_t outputs = 1, aMatrices = 1, bMatrices = 1;
};

// False when a batch axis of an operand neither matches the output's nor broadcasts.
bool batchLayoutOf(const Tensor* a, const Tensor* b, const Tensor* c, BatchLayout* layout) {
  const int ad = a->dimensions();
  const int bd = b->dimensions();
  const int cd = c->dimensions();
  const int batchAxes = cd - 2;
  layout->outStride.assign(static_cast<size_t>(batchAxes), 0);
  layout->aStride.assign(static_cast<size_t>(batchAxes), 0);
  layout->bStride.assign(static_cast<size_t>(batchAxes), 0);
  for (int p = batchAxes - 1; p >= 0; --p) {
    layout->outStride[p] = static_cast<int>(layout->outputs);
    layout->outputs *= c->length(p);
    // Shapes are aligned at their last axis. When a has fewer axes than the output, pa goes
    // negative on the leading ones, and the stride there stays 0 as if a broadcast.
    const int pa = p - (cd - ad);
    // A length of 1 skips the block, which leaves the stride at 0 and the matrix count unchanged.
    // The bound ad - 2 keeps the two matrix axes out of the batch.
    if (pa >= 0 && pa < ad - 2 && a->length(pa) >= 2) {
      if (a->length(pa) != c->length(p)) return false;
      layout->aStride[p] = static_cast<int>(layout->aMatrices);
      layout->aMatrices *= a->length(pa);
    }
    const int pb = p - (cd - bd);
    if (pb >= 0 && pb < bd - 2 && b->length(pb) >= 2) {
      if (b->length(pb) != c->length(p)) return false;
      layout->bStride[p] = static_cast<int>(layout->bMatrices);
      layout->bMatrices *= b->length(pb);
    }
  }
  return true;
}

// The first element of each output matrix's operands, for batches that broadcast.
void fillBatchOffsets(const BatchLayout& layout, int32_t* offsetA, int32_t* offsetB) {
  const size_t batchAxes = layout.outStride.size();
  // If some output batch length is 0, outputs is 0 as well, so the body never divides by a zero
  // stride.
  for (int64_t index = 0; index < layout.outputs; ++index) {
    int64_t rest = index;
    int32_t fromA = 0;
    int32_t fromB = 0;
    for (size_t p = 0; p < batchAxes; ++p) {
      // The division peels off one batch coordinate at a time, outermost first. With strides {3,
      // 1} on the output, {0, 1} on a and {1, 0} on b, index 4 splits into coordinates 1 and 1,
      // giving matrix 1 of a and matrix 1 of b. Over all six indices a's table reads 0 1 2 0 1 2
      // and b's reads 0 0 0 1 1 1.
      const int64_t q = rest / layout.outStride[p];
      rest %= layout.outStride[p];
      fromA += static_cast<int32_t>(q * layout.aStride[p]);
      fromB += static_cast<int32_t>(q * layout.bStride[p]);
    }
    offsetA[index] = fromA;
    offsetB[index] = fromB;
  }
}

// One m x k by k x n product of the loop body, views {C, A, B[, bias]}, stepping one matrix each.
std::unique_ptr<RegionCommandT> productCommand(bool transposeA, bool transposeB, int m, int k,
                                               int n, bool hasBias) {
  auto command = std::make_unique<RegionCommandT>();
  command->op = GeometryComputerUtils::makeMatMulOp(transposeA, transposeB);
  command->size = {m, k, n};
  // Element (i, j) of C lies at i * n + j. The k stride is 0 because the sum over k lands on one
  // output element.
  command->views.push_back(makeView({n, 0, 1}));
  // A transposed A is stored as k rows of m, so stepping along m moves 1 and along k moves m. With
  // m = 2 and k = 3, the element for i = 1 and l = 2 lies at 2 * 2 + 1 = 5.
  command->views.push_back(
      makeView(transposeA ? std::vector<int>{1, m, 0} : std::vector<int>{k, 1, 0}));
  command->views.push_back(
      makeView(transposeB ? std::vector<int>{0, 1, k} : std::vector<int>{0, n, 1}));
  // Entries are in the order of the views, and each is the element count of one matrix, which is
  // what turns a matrix number into an element position.
  command->steps = {m * n, m * k, k * n};
  if (hasBias) {
    // The bias moves along n only, so one row of n values serves all m rows. Its step of 0 keeps
    // the same row for each matrix of the batch.
    command->views.push_back(makeView({0, 0, 1}));
    command->steps.push_back(0);
  }
  return command;
}

// The transpose flags of a MatMul or BatchMatMul; both false without a parameter table.
std::pair<bool, bool> transposesOf(const Op* op) {
  if (op->type() == OpType_BatchMatMul) {
    if (const auto* param = op->main_as_BatchMatMulParam()) {
      return {param->transposeA(), param->transposeB()};
    }
  } else if (const auto* param = op->main_as_MatMulParam()) {
    return {param->transposeA(), param->transposeB()};
  }
  return {false, false};
}

}  // namespace

// A two-dimensional output keeps its original operator. For a higher rank, the batch is measured
// first, then a single product is described, and a While operator carrying a LoopParam repeats it
// once per output matrix.
class MatMulGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* a = inputs[0];
    Tensor* b = inputs[1];
    Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
    Tensor* c = outputs[0];
    TensorDescription* describe = TensorUtils::getDescription(c);
    describe->regions.clear();
    if (TensorUtils::elementCount(a) == 0 || TensorUtils::elementCount(b) == 0) {
      describe->memoryType = MemoryVirtual;
      return true;
    }
    if (c->dimensions() == 2) {
      Command command;
      command.op = op;
      command.inputs = inputs;
      command.outputs = outputs;
      buffer.command.push_back(std::move(command));
      return true;
    }
    // The matrix axes are read at positions rank - 2 and rank - 1, so a one-dimensional operand
    // has to be turned away before those reads.
    if (c->dimensions() < 2 || a->dimensions() < 2 || b->dimensions() < 2) return false;
    const auto [transposeA, transposeB] = transposesOf(op);
    describe->memoryType = MemoryBackend;
    const int ad = a->dimensions();
    const int bd = b->dimensions();
    const int cd = c->dimensions();
    const int a1 = a->length(ad - 2);
    const int a2 = a->length(ad - 1);
    // The sizes are those after transposition: a stored 2 x 3 matrix with transposeA set gives m =
    // 3 and k = 2.
    const int m = transposeA ? a2 : a1;
    const int k = transposeA ? a1 : a2;
    const int n = transposeB ? b->length(bd - 2) : b->length(bd - 1);
    const int bk = transposeB ? b->length(bd - 1) : b->length(bd - 2);
    // The operands must agree with each other and with the output they fill.
    if (bk != k || c->length(cd - 2) != m || c->length(cd - 1) != n) return false;
    BatchLayout layout;
    if (!batchLayoutOf(a, b, c, &layout)) return false;
    // Every matrix of an operand is reached; what does not broadcast has exactly one per output.
    if (int64_t{m} * k * layout.aMatrices != TensorUtils::elementCount(a) ||
        int64_t{k} * n * layout.bMatrices != TensorUtils::elementCount(b)) {
      // This also stops an operand with more batch axes than the output, whose extra leading axes
      // batchLayoutOf never visits. For a batch of {5, 2} against an output batch of {2},
      // aMatrices is 2 while the tensor holds ten matrices.
      return false;
    }
    // The bias view reads elements 0 to n - 1, so a shorter bias would be read past its end.
    if (bias != nullptr && TensorUtils::elementCount(bias) < n) return false;

    auto command = productCommand(transposeA, transposeB, m, k, n, bias != nullptr);
    auto loop = std::make_unique<LoopParamT>();
    // Iterations can run side by side because each one writes its own m * n block of the output.
    loop->parallel = true;
    loop->loopCount = static_cast<int>(layout.outputs);
    std::vector<Tensor*> commandInputs = {a, b};
    // Equal counts mean that no operand broadcasts, so the iteration number is already the matrix
    // number and no table is needed. A batch of a single matrix takes this path too.
    if (layout.aMatrices == layout.outputs && layout.bMatrices == layout.outputs) {
      loop->tensorCount = bias != nullptr ? 4 : 3;
      loop->inputIndexes = {0, 1};
      loop->outputIndexes = {2};
      // Tensors are numbered 0 for a, 1 for b, 2 for the output and 3 for the bias. These indexes
      // follow the view order C, A, B, bias, while commandInputs follows inputIndexes, so both
      // lists must change together.
      command->indexes = {2, 0, 1};
      command->iterIndexes = {-1, -1, -1};
      if (bias != nullptr) {
        loop->inputIndexes.push_back(3);
        command->indexes.push_back(3);
        command->iterIndexes.push_back(-1);
        commandInputs.push_back(bias);
      }
    } else {
      const int count = static_cast<int>(layout.outputs);
      std::shared_ptr<Tensor> offsetA =
          context.makeConstTensor(op, {count}, ElementType::of<int32_t>(), Tensor::kChannelLast);
      std::shared_ptr<Tensor> offsetB =
          context.makeConstTensor(op, {count}, ElementType::of<int32_t>(), Tensor::kChannelLast);
      if (offsetA == nullptr || offsetB == nullptr) return false;
      fillBatchOffsets(layout, offsetA->host<int32_t>(), offsetB->host<int32_t>());
      loop->tensorCount = bias != nullptr ? 6 : 5;
      loop->inputIndexes = {0, 1, 2, 3};
      loop->outputIndexes = {4};
      // The two tables take numbers 2 and 3, which moves the output to 4 and the bias to 5. In
      // iterIndexes, a and b name their tables, while the output and the bias keep -1.
      command->indexes = {4, 0, 1};
      command->iterIndexes = {-1, 2, 3};
      commandInputs.push_back(offsetA.get());
      commandInputs.push_back(offsetB.get());
      if (bias != nullptr) {
        loop->inputIndexes.push_back(5);
        command->indexes.push_back(5);
        command->iterIndexes.push_back(-1);
        commandInputs.push_back(bias);
      }
      // commandInputs holds only raw pointers, so the buffer takes shared ownership of the tables
      // to keep them alive after this method returns.
      buffer.extras.push_back(offsetA);
      buffer.extras.push_back(offsetB);
    }
    loop->commands.push_back(std::move(command));
    OpT loopOp;
    loopOp.type = OpType_While;
    if (op->name() != nullptr) loopOp.name = op->name()->str();
    loopOp.main.type = OpParameter_LoopParam;
    // The union in loopOp takes over the released pointer and frees it according to the type set
    // just above, so that type has to match LoopParamT.
    loopOp.main.value = loop.release();
    flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
    builder.Finish(CreateOp(builder, &loopOp));
    buffer.command.push_back(GeometryComputerUtils::createCommand(builder, commandInputs, outputs));
    return true;
  }
};

// The input is seen as a batch x k matrix, multiplied by the weights into y, combined with the
// repeated bias row when there is one, and finally exposed through the output's region.
// Intermediates go into the buffer's extras because commands and regions refer to them by raw
// pointer.
class InnerProductGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.size() != 1) return false;
    const InnerProductParam* param = op->main_as_InnerProductParam();
    if (param == nullptr || param->weight() == nullptr || param->outputCount() <= 0) return false;
    Tensor* x = inputs[0];
    Tensor* o = outputs[0];
    const int c = param->outputCount();
    const int64_t weights = param->weight()->size();
    if (weights % c != 0) return false;
    // The input width is not read from the parameters but derived: 12 weights with 4 outputs give
    // k = 3.
    const int k = static_cast<int>(weights / c);
    const int batch = o->dimensions() > 0 ? o->length(0) : 1;
    int64_t features = 1;
    // All axes after the first are flattened, so an input of {2, 3, 4, 5} has 60 features and
    // needs k = 60.
    for (int i = 1; i < x->dimensions(); ++i) features *= x->length(i);
    if (features != k || TensorUtils::elementCount(x) != int64_t{batch} * k ||
        TensorUtils::elementCount(o) != int64_t{batch} * c) {
      return false;
    }
    const auto* biasValues = param->bias();
    // An empty bias vector counts as no bias; otherwise it must hold one value per output.
    if (biasValues != nullptr && biasValues->size() != 0 &&
        static_cast<int>(biasValues->size()) != c) {
      return false;
    }
    const bool hasBias = biasValues != nullptr && biasValues->size() != 0;

    std::shared_ptr<Tensor> xv = floatMatrix(batch, k);
    if (xv == nullptr) return false;
    TensorDescription* xvDescribe = TensorUtils::getDescription(xv.get());
    xvDescribe->memoryType = MemoryVirtual;
    xvDescribe->regions.assign(1, Region{});
    Region& view = xvDescribe->regions[0];
    view.size[1] = batch;
    view.size[2] = k;
    // Source and destination use the same row stride, so this region only reshapes x: row 1 starts
    // at element k on both sides.
    view.src.stride[1] = k;
    view.dst.stride[1] = k;
    view.origin = x;
    buffer.extras.push_back(xv);

    // The weights, and one bias row whatever the batch, made once per pipeline.
    const auto& cached = context.findConstTensors(op);
    std::shared_ptr<Tensor> weight;
    std::shared_ptr<Tensor> bias;
    // The positions rely on the order of creation below, weight first and bias second.
    if (cached.size() >= 2) {
      weight = cached[0];
      bias = cached[1];
    } else {
      weight = context.makeConstTensor(op, {c, k}, ElementType::of<float>());
      // The bias tensor is made even when the operator has none, and is then filled with zeros, so
      // that a later run finds two cached tensors and skips the copying.
      bias = context.makeConstTensor(op, {1, c}, ElementType::of<float>());
      if (weight == nullptr || bias == nullptr) return false;
      std::copy(param->weight()->begin(), param->weight()->end(), weight->host<float>());
      for (int i = 0; i < c; ++i) bias->host<float>()[i] = hasBias ? biasValues->Get(i) : 0.0f;
    }
    std::shared_ptr<Tensor> y = floatMatrix(batch, c);
    buffer.extras.push_back(y);
    // The weights are stored as c rows of k, so the second operand is transposed to make batch x k
    // times k x c.
    buffer.command.push_back(GeometryComputerUtils::createMatMulCommand(
        xv.get(), weight.get(), y.get(), nullptr, false, true));
    Tensor* result = y.get();
    if (hasBias) {
      std::shared_ptr<Tensor> rows = floatMatrix(batch, c);
      TensorDescription* rowsDescribe = TensorUtils::getDescription(rows.get());
      rowsDescribe->memoryType = MemoryVirtual;
      rowsDescribe->regions.assign(1, Region{});
      Region& repeat = rowsDescribe->regions[0];
      repeat.size[1] = batch;
      repeat.size[2] = c;
      // Zero source strides make each output row read the same bias row again. With batch = 2 and
      // c = 3, elements 0 to 2 are read twice and written from positions 0 and 3.
      repeat.src.stride[0] = 0;
      repeat.src.stride[1] = 0;
      repeat.dst.stride[1] = c;
      repeat.origin = bias.get();
      buffer.extras.push_back(rows);
      std::shared_ptr<Tensor> z = floatMatrix(batch, c);
      buffer.extras.push_back(z);
      buffer.command.push_back(
          GeometryComputerUtils::createBinaryCommand(0, y.get(), rows.get(), z.get()));
      // From here the output has to read z, since y still holds the product without the bias.
      result = z.get();
    }
    // The output owns no data of its own and refers to the result matrix. Only its element count
    // was checked, so a shape such as {batch, c, 1, 1} works as well as {batch, c}.
    TensorDescription* describe = TensorUtils::getDescription(o);
    describe->memoryType = MemoryVirtual;
    describe->regions.assign(1, Region{});
    Region& out = describe->regions[0];
    out.size[1] = batch;
    out.size[2] = c;
    out.src.stride[1] = c;
    out.dst.stride[1] = c;
    out.origin = result;
    return true;
  }
};

// One object serves both operator types; transposesOf tells them apart when it reads the flags.
void registerMatMulGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<MatMulGeometryComputer>(),
                                             {OpType_BatchMatMul, OpType_MatMul}, 2);
}

void registerInnerProductGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<InnerProductGeometryComputer>(),
                                             {OpType_InnerProduct}, 0);
}

}  // namespace Tavro
