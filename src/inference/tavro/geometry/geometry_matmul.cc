// Matrix products: batched MatMul and BatchMatMul become one loop operator repeating a
// two-dimensional product over the batch, with run-time offset tables for broadcast batch axes;
// InnerProduct becomes a product against its weight matrix plus one bias row broadcast by a
// region.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {
namespace {

std::unique_ptr<StrideViewT> makeView(std::vector<int> stride) {
  auto view = std::make_unique<StrideViewT>();
  view->offset = 0;
  view->stride = std::move(stride);
  return view;
}

std::shared_ptr<Tensor> floatMatrix(int rows, int columns) {
  std::shared_ptr<Tensor> tensor(
      Tensor::createWithShape({rows, columns}, ElementType::of<float>(), Tensor::kChannelFirst));
  if (tensor != nullptr) TensorUtils::getDescription(tensor.get())->format = DataFormat_NCHW;
  return tensor;
}

}  // namespace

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
    if (c->dimensions() < 2 || a->dimensions() < 2 || b->dimensions() < 2) return false;
    bool transposeA = false;
    bool transposeB = false;
    if (op->type() == OpType_BatchMatMul) {
      if (const auto* param = op->main_as_BatchMatMulParam()) {
        transposeA = param->transposeA();
        transposeB = param->transposeB();
      }
    } else if (const auto* param = op->main_as_MatMulParam()) {
      transposeA = param->transposeA();
      transposeB = param->transposeB();
    }
    describe->memoryType = MemoryBackend;
    const int ad = a->dimensions();
    const int bd = b->dimensions();
    const int cd = c->dimensions();
    const int a1 = a->length(ad - 2);
    const int a2 = a->length(ad - 1);
    const int m = transposeA ? a2 : a1;
    const int k = transposeA ? a1 : a2;
    const int n = transposeB ? b->length(bd - 2) : b->length(bd - 1);
    const int bk = transposeB ? b->length(bd - 1) : b->length(bd - 2);
    // The operands must agree with each other and with the output they fill.
    if (bk != k || c->length(cd - 2) != m || c->length(cd - 1) != n) return false;
    const int batchAxes = cd - 2;
    std::vector<int> outStride(batchAxes), aStride(batchAxes), bStride(batchAxes);
    int64_t ic = 1;
    int64_t ia = 1;
    int64_t ib = 1;
    for (int p = batchAxes - 1; p >= 0; --p) {
      outStride[p] = static_cast<int>(ic);
      ic *= c->length(p);
      const int pa = p - (cd - ad);
      if (pa >= 0 && pa < ad - 2 && a->length(pa) >= 2) {
        if (a->length(pa) != c->length(p)) return false;
        aStride[p] = static_cast<int>(ia);
        ia *= a->length(pa);
      } else {
        aStride[p] = 0;
      }
      const int pb = p - (cd - bd);
      if (pb >= 0 && pb < bd - 2 && b->length(pb) >= 2) {
        if (b->length(pb) != c->length(p)) return false;
        bStride[p] = static_cast<int>(ib);
        ib *= b->length(pb);
      } else {
        bStride[p] = 0;
      }
    }
    // Every matrix of an operand is reached; what does not broadcast has exactly ic of them.
    if (int64_t{m} * k * ia != TensorUtils::elementCount(a) ||
        int64_t{k} * n * ib != TensorUtils::elementCount(b)) {
      return false;
    }
    if (bias != nullptr && TensorUtils::elementCount(bias) < n) return false;

    auto command = std::make_unique<RegionCommandT>();
    OpT product;
    product.type = OpType_MatMul;
    MatMulParamT productParam;
    productParam.transposeA = transposeA;
    productParam.transposeB = transposeB;
    product.main.Set(std::move(productParam));
    command->op = std::make_unique<OpT>(std::move(product));
    command->size = {m, k, n};
    command->views.push_back(makeView({n, 0, 1}));
    command->views.push_back(
        makeView(transposeA ? std::vector<int>{1, m, 0} : std::vector<int>{k, 1, 0}));
    command->views.push_back(
        makeView(transposeB ? std::vector<int>{0, 1, k} : std::vector<int>{0, n, 1}));
    command->steps = {m * n, m * k, k * n};
    if (bias != nullptr) {
      command->views.push_back(makeView({0, 0, 1}));
      command->steps.push_back(0);
    }
    auto loop = std::make_unique<LoopParamT>();
    loop->parallel = true;
    loop->loopCount = static_cast<int>(ic);
    std::vector<Tensor*> commandInputs = {a, b};
    if (ia == ic && ib == ic) {
      loop->tensorCount = bias != nullptr ? 4 : 3;
      loop->inputIndexes = {0, 1};
      loop->outputIndexes = {2};
      command->indexes = {2, 0, 1};
      command->iterIndexes = {-1, -1, -1};
      if (bias != nullptr) {
        loop->inputIndexes.push_back(3);
        command->indexes.push_back(3);
        command->iterIndexes.push_back(-1);
        commandInputs.push_back(bias);
      }
    } else {
      std::shared_ptr<Tensor> offsetA = context.makeConstTensor(
          op, {static_cast<int>(ic)}, ElementType::of<int32_t>(), Tensor::kChannelLast);
      std::shared_ptr<Tensor> offsetB = context.makeConstTensor(
          op, {static_cast<int>(ic)}, ElementType::of<int32_t>(), Tensor::kChannelLast);
      if (offsetA == nullptr || offsetB == nullptr) return false;
      for (int64_t index = 0; index < ic; ++index) {
        int64_t rest = index;
        int32_t fromA = 0;
        int32_t fromB = 0;
        for (int p = 0; p < batchAxes; ++p) {
          const int64_t q = rest / outStride[p];
          rest %= outStride[p];
          fromA += static_cast<int32_t>(q * aStride[p]);
          fromB += static_cast<int32_t>(q * bStride[p]);
        }
        offsetA->host<int32_t>()[index] = fromA;
        offsetB->host<int32_t>()[index] = fromB;
      }
      loop->tensorCount = bias != nullptr ? 6 : 5;
      loop->inputIndexes = {0, 1, 2, 3};
      loop->outputIndexes = {4};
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
      buffer.extras.push_back(offsetA);
      buffer.extras.push_back(offsetB);
    }
    loop->commands.push_back(std::move(command));
    OpT loopOp;
    loopOp.type = OpType_While;
    if (op->name() != nullptr) loopOp.name = op->name()->str();
    loopOp.main.type = OpParameter_LoopParam;
    loopOp.main.value = loop.release();
    flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
    builder.Finish(CreateOp(builder, &loopOp));
    buffer.command.push_back(GeometryComputerUtils::createCommand(builder, commandInputs, outputs));
    return true;
  }
};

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
    const int k = static_cast<int>(weights / c);
    const int batch = o->dimensions() > 0 ? o->length(0) : 1;
    int64_t features = 1;
    for (int i = 1; i < x->dimensions(); ++i) features *= x->length(i);
    if (features != k || TensorUtils::elementCount(x) != int64_t{batch} * k ||
        TensorUtils::elementCount(o) != int64_t{batch} * c) {
      return false;
    }
    const auto* biasValues = param->bias();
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
    view.src.stride[1] = k;
    view.dst.stride[1] = k;
    view.origin = x;
    buffer.extras.push_back(xv);

    // The weights, and one bias row whatever the batch, made once per pipeline.
    const auto& cached = context.findConstTensors(op);
    std::shared_ptr<Tensor> weight;
    std::shared_ptr<Tensor> bias;
    if (cached.size() >= 2) {
      weight = cached[0];
      bias = cached[1];
    } else {
      weight = context.makeConstTensor(op, {c, k}, ElementType::of<float>());
      bias = context.makeConstTensor(op, {1, c}, ElementType::of<float>());
      if (weight == nullptr || bias == nullptr) return false;
      std::copy(param->weight()->begin(), param->weight()->end(), weight->host<float>());
      for (int i = 0; i < c; ++i) bias->host<float>()[i] = hasBias ? biasValues->Get(i) : 0.0f;
    }
    std::shared_ptr<Tensor> y = floatMatrix(batch, c);
    buffer.extras.push_back(y);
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
      repeat.src.stride[0] = 0;
      repeat.src.stride[1] = 0;
      repeat.dst.stride[1] = c;
      repeat.origin = bias.get();
      buffer.extras.push_back(rows);
      std::shared_ptr<Tensor> z = floatMatrix(batch, c);
      buffer.extras.push_back(z);
      buffer.command.push_back(
          GeometryComputerUtils::createBinaryCommand(0, y.get(), rows.get(), z.get()));
      result = z.get();
    }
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

void registerMatMulGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<MatMulGeometryComputer>(),
                                             {OpType_BatchMatMul, OpType_MatMul}, 2);
}

void registerInnerProductGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<InnerProductGeometryComputer>(),
                                             {OpType_InnerProduct}, 0);
}

}  // namespace Tavro
