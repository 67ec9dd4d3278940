// LSTM as loops of region commands: per direction one loop projects every time step's input
// with one matrix product, one loop runs the first step and a sequential loop the others, each
// step a recurrent product and element-wise gate work on slices of a fixed tensor table. The
// form that carries its weights in the parameter first turns them into constants in the gate
// order input, output, forget, cell. LSTMBlockCell, one step with every gate exposed, becomes a
// product with bias, four gate slices and element-wise commands.

#include <cmath>
#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

using Views = GeometryViews;
using CommandPtr = std::unique_ptr<RegionCommandT>;

// Position of each gate within a row of 4 * h values in the projection and the recurrent product:
// gate k occupies the h values from k * h. The weights in W, R and B must be stacked in the same
// order.
constexpr int kGateInput = 0;
constexpr int kGateOutput = 1;
constexpr int kGateForget = 2;
constexpr int kGateCell = 3;

// Loop tensor numbers of one direction.
enum Slot {
  // These numbers have to agree with the index lists passed to loopOf in decomposeGeneral, where
  // the tensors are bound to them by position. Loops that bind fewer tensors use the lower
  // numbers, which is why the initial states come last.
  kY = 0,
  kCell = 1,
  kSpare = 2,
  kProjection = 3,
  kGateA = 4,
  kGateB = 5,
  kGateC = 6,
  kRecurrent = 7,
  kRecurrentProduct = 8,
  kScratch = 9,
  kInitialHidden = 10,
  kInitialCell = 11,
};

std::unique_ptr<OpT> matMulOp() { return GeometryComputerUtils::makeMatMulOp(false, true); }
std::unique_ptr<OpT> binaryOp(int code) { return GeometryComputerUtils::makeBinaryOp(code); }
std::unique_ptr<OpT> unaryOp(int code) { return GeometryComputerUtils::makeUnaryOp(code); }

// One view of a loop tensor: its starting offset, the stride along each of the three axes of the
// command's size, and the number of elements the offset moves per iteration.
struct Operand {
  int slot;
  int offset;
  std::vector<int> stride;
  int step = 0;
};

// The first operand is the destination, the others are sources in the order the operator expects.
CommandPtr command(std::unique_ptr<OpT> op, std::vector<int> size,
                   const std::vector<Operand>& operands) {
  auto c = std::make_unique<RegionCommandT>();
  c->op = std::move(op);
  c->size = std::move(size);
  for (const Operand& o : operands) {
    c->views.push_back(Views::strideView(o.offset, o.stride));
    c->indexes.push_back(o.slot);
    c->steps.push_back(o.step);
    // With -1 a view moves by the iteration number times its step, not by values read from an
    // index tensor.
    c->iterIndexes.push_back(-1);
  }
  return c;
}

// An element-wise command over N·H consecutive elements.
CommandPtr flat(std::unique_ptr<OpT> op, int count, std::vector<std::pair<int, int>> operands,
                int step0 = 0) {
  std::vector<Operand> list;
  for (size_t i = 0; i < operands.size(); ++i) {
    // Only the destination may move between iterations; the sources stay at fixed offsets. That is
    // enough here because the sources are work tensors rewritten at each step, while the hidden
    // state goes to a new place in Y.
    list.push_back({operands[i].first, operands[i].second, {0, 0, 1}, i == 0 ? step0 : 0});
  }
  return command(std::move(op), {1, 1, count}, list);
}

// Time steps, batch, input size, hidden size and number of directions, in that order;
// decomposeGeneral fills them by position from the shapes of X and Y.
struct Dimensions {
  int t, n, i, h, d;
};

// Tensor j of `inputs` is bound to slot inputIndexes[j], and outputs likewise, so each list must
// match its tensors in length and order. `parallel` may be true only if no iteration needs the
// result of an earlier one.
Command loopOf(const Op* source, std::vector<CommandPtr> body, int tensorCount,
               std::vector<int> inputIndexes, std::vector<int> outputIndexes, int loopCount,
               bool parallel, const std::vector<Tensor*>& inputs,
               const std::vector<Tensor*>& outputs) {
  auto loop = std::make_unique<LoopParamT>();
  loop->inputIndexes = std::move(inputIndexes);
  loop->outputIndexes = std::move(outputIndexes);
  loop->tensorCount = tensorCount;
  loop->loopCount = loopCount;
  loop->parallel = parallel;
  loop->commands = std::move(body);
  OpT op;
  op.type = OpType_While;
  if (source->name() != nullptr) op.name = source->name()->str();
  op.main.type = OpParameter_LoopParam;
  // The union takes over the released parameter and frees it together with op, after CreateOp has
  // serialised it into the builder.
  op.main.value = loop.release();
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  builder.Finish(CreateOp(builder, &op));
  return GeometryComputerUtils::createCommand(builder, inputs, outputs);
}

// The recurrent step of iterations starting at time s: gates from the projection and the
// recurrent product of the previous hidden state, then the new cell and hidden states.
std::vector<CommandPtr> stepBody(const Dimensions& m, int dir, int s, int hidden, int cell) {
  const int nh = m.n * m.h;
  const int g4 = 4 * m.h;
  const bool reverse = dir == 1;
  // Y stores time steps in their natural order for both directions, so the reverse direction walks
  // through it backwards with a negative step.
  const int yStep = reverse ? -m.d * nh : m.d * nh;
  // Storage positions in Y of the step being computed (u) and of the one before it in processing
  // order (b). With t = 5, two directions, dir = 1 and s = 1, u is 3 and b is 4: the step writes
  // at (3 * 2 + 1) * nh = 7 * nh, and its predecessor lies at 9 * nh.
  const int u = reverse ? m.t - 1 - s : s;
  const int yOff = (u * m.d + dir) * nh;
  const int b = reverse ? m.t - s : s - 1;
  // An initial state holds one block of nh values per direction and no time axis, so its offset is
  // just the direction. Otherwise the previous hidden state is read back from Y.
  const int hOff = hidden != kY ? dir * nh : nh * (b * m.d + dir);
  std::vector<CommandPtr> body;
  body.push_back(command(matMulOp(), {g4, m.h, m.n},
                         {{kRecurrentProduct, 0, {1, 0, g4}},
                          {kRecurrent, g4 * m.h * dir, {m.n, 1, 0}},
                          {hidden, hOff, {0, m.n, 1}, yStep}}));
  // Adds the projection's and the recurrent product's share of gate k in the scratch tensor and
  // applies the activation. The projection holds all time steps in processing order, so it moves
  // forward by 4 * h * n per iteration in both directions, while the recurrent product is
  // overwritten each time. With n = 2, h = 3 and s = 1, the forget gate starts at 2 * 3 + 24 = 30
  // in the projection.
  const auto gate = [&](int k, int activation, int into) {
    body.push_back(
        command(binaryOp(Views::kBinaryAdd), {1, m.n, m.h},
                {{kScratch, 0, {nh, m.h, 1}},
                 {kProjection, k * m.h + s * g4 * m.n, {g4 * m.t * m.n, g4, 1}, g4 * m.n},
                 {kRecurrentProduct, k * m.h, {g4 * m.n, g4, 1}}}));
    body.push_back(flat(unaryOp(activation), nh, {{into, 0}, {kScratch, 0}}));
  };
  // Three gate tensors serve four gates, so the order below is fixed: the output gate can be
  // computed only once kGateB is free again. Each call also overwrites the scratch tensor.
  gate(kGateInput, Views::kUnarySigmoid, kGateA);
  gate(kGateCell, Views::kUnaryTanh, kGateB);
  gate(kGateForget, Views::kUnarySigmoid, kGateC);
  // Input gate times candidate goes to the scratch tensor, which frees kGateA for the product with
  // the forget gate.
  body.push_back(
      flat(binaryOp(Views::kBinaryMultiply), nh, {{kScratch, 0}, {kGateA, 0}, {kGateB, 0}}));
  // The previous cell state is read before the next command replaces it. The running cell tensor
  // holds a single direction and starts at 0, whereas an initial cell state has one block per
  // direction.
  body.push_back(flat(binaryOp(Views::kBinaryMultiply), nh,
                      {{kGateA, 0}, {kGateC, 0}, {cell, cell != kCell ? dir * nh : 0}}));
  body.push_back(flat(binaryOp(Views::kBinaryAdd), nh, {{kCell, 0}, {kScratch, 0}, {kGateA, 0}}));
  // Placed after the new cell state is stored, because gate() overwrites both the scratch tensor
  // and kGateB, whose old contents went into that state.
  gate(kGateOutput, Views::kUnarySigmoid, kGateB);
  body.push_back(flat(unaryOp(Views::kUnaryTanh), nh, {{kGateA, 0}, {kCell, 0}}));
  // Writes the hidden state straight into Y, where the next iteration finds it as its previous
  // hidden state.
  body.push_back(
      flat(binaryOp(Views::kBinaryMultiply), nh, {{kY, yOff}, {kGateA, 0}, {kGateB, 0}}, yStep));
  return body;
}

// The first step without an initial state: c = i·g, h = o·tanh(c).
std::vector<CommandPtr> firstStepBody(const Dimensions& m, int dir) {
  // With no previous hidden or cell state, the recurrent product and the forget term are zero. The
  // gates then come from the projection alone and the forget gate is not computed.
  const int nh = m.n * m.h;
  const int g4 = 4 * m.h;
  // The reverse direction starts with the last time step, so its first result is stored at t - 1.
  const int u = dir == 1 ? m.t - 1 : 0;
  const int yOff = (u * m.d + dir) * nh;
  const auto fromGate = [&](int k, int activation, int into) {
    return command(unaryOp(activation), {1, m.n, m.h},
                   {{into, 0, {nh, m.h, 1}}, {kProjection, k * m.h, {g4 * m.t * m.n, g4, 1}}});
  };
  std::vector<CommandPtr> body;
  body.push_back(fromGate(kGateInput, Views::kUnarySigmoid, kGateA));
  body.push_back(fromGate(kGateCell, Views::kUnaryTanh, kGateB));
  body.push_back(
      flat(binaryOp(Views::kBinaryMultiply), nh, {{kCell, 0}, {kGateA, 0}, {kGateB, 0}}));
  // Reuses kGateB, whose candidate values have just been consumed by the cell state.
  body.push_back(fromGate(kGateOutput, Views::kUnarySigmoid, kGateB));
  body.push_back(flat(unaryOp(Views::kUnaryTanh), nh, {{kGateA, 0}, {kCell, 0}}));
  body.push_back(
      flat(binaryOp(Views::kBinaryMultiply), nh, {{kY, yOff}, {kGateA, 0}, {kGateB, 0}}));
  return body;
}

// Borrowed pointers to the tensors of the general form. X is time x batch x input, Y is time x
// direction x batch x hidden, and W, R and B hold the directions one after another.
struct GeneralOperands {
  Tensor* x;
  Tensor* w;
  Tensor* r;
  Tensor* b;
  Tensor* h0;  // both or neither
  Tensor* c0;
  Tensor* y;
  Tensor* lastHidden;  // may be null
  Tensor* lastCell;    // may be null
};

// Emits, per direction, the projection loop, the first step and the loop over the remaining steps,
// in that order, since each reads what the one before it produced. The work tensors are created
// anew for each direction, so the two directions share only the weights, the initial states and Y.
bool decomposeGeneral(const Op* op, const GeneralOperands& o, CommandBuffer& buffer) {
  if (o.x->dimensions() != 3 || o.y->dimensions() != 4) return false;
  const Dimensions m = {o.x->length(0), o.x->length(1), o.x->length(2), o.y->length(3),
                        o.y->length(1)};
  const int64_t nh = int64_t{m.n} * m.h;
  // The operands hold what the loops address, for one or two directions.
  if ((m.d != 1 && m.d != 2) || m.t < 1 || m.h < 1 || o.y->length(0) != m.t ||
      o.y->length(2) != m.n || !Views::countFits({m.t, m.n, 4 * int64_t{m.h}}) ||
      !Views::countFits({m.d, 4 * int64_t{m.h}, std::max(m.i, m.h)}) ||
      TensorUtils::elementCount(o.w) != int64_t{m.d} * 4 * m.h * m.i ||
      TensorUtils::elementCount(o.r) != int64_t{m.d} * 4 * m.h * m.h ||
      TensorUtils::elementCount(o.b) != int64_t{m.d} * 4 * m.h ||
      (o.h0 != nullptr && (TensorUtils::elementCount(o.h0) != m.d * nh ||
                           TensorUtils::elementCount(o.c0) != m.d * nh))) {
    return false;
  }
  // Each direction appends its own region to these outputs further down, so regions from an
  // earlier computation have to be cleared first.
  for (Tensor* last : {o.lastHidden, o.lastCell}) {
    if (last == nullptr) continue;
    if (TensorUtils::elementCount(last) != m.d * nh) return false;
    Views::setRegions(last, {});
  }
  const ElementType f32 = ElementType::of<float>();
  const int tn = m.t * m.n;
  for (int dir = 0; dir < m.d; ++dir) {
    Tensor* p = nullptr;
    if (dir == 0) {
      p = Views::extra(buffer, {tn, m.i}, f32);
      if (p == nullptr) return false;
      GeometryComputerUtils::addLinearRegion(p, o.x, 0, tn * m.i, 0);
    } else {
      const int row = m.i * m.n;
      // Reverses time by starting at the last step and using a negative stride. With t = 3 and row
      // = 4 the source offsets are 8, 4 and 0. From here on the projection counts steps in
      // processing order, and stepBody needs no special case for reading it.
      p = Views::extraView(
          buffer, {tn, m.i}, f32, DataFormat_NCHW,
          {Views::region(o.x, (m.t - 1) * row, {0, -row, 1}, 0, {0, row, 1}, {1, m.t, row})});
      if (p == nullptr) return false;
    }
    Tensor* g = Views::extra(buffer, {tn, 4 * m.h}, f32);
    Tensor* gateA = Views::extra(buffer, {m.n, m.h}, f32);
    Tensor* gateB = Views::extra(buffer, {m.n, m.h}, f32);
    Tensor* gateC = Views::extra(buffer, {m.n, m.h}, f32);
    Tensor* spare = Views::extra(buffer, {m.n, m.h}, f32);
    Tensor* c = Views::extra(buffer, {m.n, m.h}, f32);
    Tensor* q = Views::extra(buffer, {m.n, 4 * m.h}, f32);
    Tensor* scratch = Views::extra(buffer, {m.n, m.h}, f32);
    for (Tensor* t : {g, gateA, gateB, gateC, spare, c, q, scratch}) {
      if (t == nullptr) return false;
    }
    const int g4 = 4 * m.h;
    std::vector<CommandPtr> projection;
    // One product covers all time steps and images: each of the tn rows of the input is multiplied
    // by the 4 * h rows of W, with B added. The offsets dir * g4 * m.i and dir * g4 pick the
    // direction's share of the weights and the bias.
    projection.push_back(command(matMulOp(), {tn, m.i, g4},
                                 {{3, 0, {g4, 0, 1}},
                                  {0, 0, {m.i, 1, 0}},
                                  {1, dir * g4 * m.i, {0, 1, m.i}},
                                  {2, dir * g4, {0, 0, 1}}}));
    buffer.command.push_back(
        loopOf(op, std::move(projection), 4, {0, 1, 2}, {3}, 1, true, {p, o.w, o.b}, {g}));
    // The first step is separate because its previous state lies in the initial tensors or does
    // not exist, while later steps read Y and the running cell state. Both variants leave the new
    // cell state in c for the loop that follows.
    if (o.h0 != nullptr) {
      buffer.command.push_back(loopOf(op, stepBody(m, dir, 0, kInitialHidden, kInitialCell), 12,
                                      {3, 7, 10, 11}, {0, 4, 5, 6, 8, 9, 2, 1}, 1, true,
                                      {g, o.r, o.h0, o.c0},
                                      {o.y, gateA, gateB, gateC, q, scratch, spare, c}));
    } else {
      buffer.command.push_back(loopOf(op, firstStepBody(m, dir), 7, {3}, {0, 1, 2, 4, 5, 6}, 1,
                                      true, {g}, {o.y, c, spare, gateA, gateB, gateC}));
    }
    // Must run sequentially: each iteration reads the hidden state that the previous one wrote to
    // Y and updates c in place. c is bound as an input although the body also writes it, since its
    // content from the first step has to survive. A sequence of one step gives a loop count of 0.
    buffer.command.push_back(loopOf(op, stepBody(m, dir, 1, kY, kCell), 10, {3, 7, 2, 1},
                                    {0, 4, 5, 6, 8, 9}, m.t - 1, false, {g, o.r, spare, c},
                                    {o.y, gateA, gateB, gateC, q, scratch}));
    const int hw = static_cast<int>(nh);
    if (o.lastHidden != nullptr) {
      // The step processed last is t - 1 going forward but 0 in reverse. With t = 5 and two
      // directions, the forward state is taken from block 4 * 2 = 8 of Y and the reverse one from
      // block 1.
      const int t = dir == 0 ? m.t - 1 : 0;
      Region r;
      GeometryComputerUtils::setLinearRegion(r, o.y, hw * (t * m.d + dir), hw, hw * dir);
      TensorUtils::getDescription(o.lastHidden)->regions.push_back(r);
    }
    if (o.lastCell != nullptr) {
      // After the loops, c holds the cell state of the last step processed, so the whole tensor is
      // this direction's share.
      Region r;
      GeometryComputerUtils::setLinearRegion(r, c, 0, hw, hw * dir);
      TensorUtils::getDescription(o.lastCell)->regions.push_back(r);
    }
  }
  return true;
}

// The float values of a blob, or null.
const flatbuffers::Vector<float>* floatsOf(const Blob* blob) {
  return blob != nullptr ? blob->float32Data() : nullptr;
}

}  // namespace

// Two forms are told apart by the number of inputs. With four or more, weights and bias are
// tensors and go directly to decomposeGeneral. With one or two, they are taken from the op's
// parameter, and batch-first data is rearranged around the same decomposition.
class LSTMGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.empty() || outputs.empty()) return false;
    if (inputs.size() >= 3) {
      // The initial states come together; with bias missing or only h0 given the loops would
      // address operands that do not exist.
      if (inputs.size() == 3 || inputs.size() == 5) return false;
      GeneralOperands o{inputs[0],
                        inputs[1],
                        inputs[2],
                        inputs[3],
                        inputs.size() >= 6 ? inputs[4] : nullptr,
                        inputs.size() >= 6 ? inputs[5] : nullptr,
                        outputs[0],
                        outputs.size() > 1 ? outputs[1] : nullptr,
                        outputs.size() > 2 ? outputs[2] : nullptr};
      return decomposeGeneral(op, o, buffer);
    }
    // This form runs one direction from zero states and fills the first output only.
    return weighted(op, inputs[0], outputs[0], context, buffer);
  }

 private:
  static bool weighted(const Op* op, Tensor* x, Tensor* output, Context& context,
                       CommandBuffer& buffer) {
    if (x->dimensions() < 4 || output->dimensions() < 4) return false;
    const int n = x->length(0);
    const int t = x->length(1);
    const int i = x->length(3);
    const int h = output->length(3);
    // The element counts are compared without dimension 2, so they match only when that dimension
    // is 1. The 64-bit products guard the int arithmetic that follows.
    if (h < 1 || TensorUtils::elementCount(x) != int64_t{n} * t * i ||
        TensorUtils::elementCount(output) != int64_t{n} * t * h ||
        !Views::countFits({4, h, std::max(i, h) + 2})) {
      return false;
    }
    const auto& cached = context.findConstTensors(op);
    std::shared_ptr<Tensor> w;
    std::shared_ptr<Tensor> r;
    std::shared_ptr<Tensor> b;
    // Constants already made for this op are reused, which avoids copying the weights again each
    // time the geometry is recomputed. They are found by position, so the order of the three
    // makeConstTensor calls below must stay weights, recurrent weights, bias.
    if (cached.size() >= 3) {
      w = cached[0];
      r = cached[1];
      b = cached[2];
    } else {
      w = context.makeConstTensor(op, {1, 4 * h, i}, ElementType::of<float>());
      r = context.makeConstTensor(op, {1, 4 * h, h}, ElementType::of<float>());
      b = context.makeConstTensor(op, {4 * h}, ElementType::of<float>());
      if (w == nullptr || r == nullptr || b == nullptr) return false;
      if (!fillWeights(op->main_as_LSTMParam(), i, h, w.get(), r.get(), b.get())) return false;
    }
    const ElementType f32 = ElementType::of<float>();
    // Swaps batch and time, since the loops expect time first. With n = 2, t = 3 and i = 4, image
    // 1 at step 2 moves from 1 * 12 + 2 * 4 = 20 to 2 * 8 + 1 * 4 = 20, and image 1 at step 0 from
    // 12 to 4.
    Tensor* xt =
        Views::extraView(buffer, {t, n, i}, f32, DataFormat_NCHW,
                         {Views::region(x, 0, {i, i * t, 1}, 0, {i * n, i, 1}, {t, n, i})});
    Tensor* yt = Views::extra(buffer, {t, 1, n, h}, f32);
    if (xt == nullptr || yt == nullptr) return false;
    if (!decomposeGeneral(
            op, {xt, w.get(), r.get(), b.get(), nullptr, nullptr, yt, nullptr, nullptr}, buffer)) {
      return false;
    }
    // The inverse swap: step s of image b is read at s * n * h + b * h and written at b * t * h +
    // s * h.
    Views::setRegions(output, {Views::region(yt, 0, {n * h, h, 1}, 0, {h, t * h, 1}, {t, n, h})});
    return true;
  }

  // The weights in the general gate order, from plain or fused blobs; false for blobs shorter
  // than they must be.
  static bool fillWeights(const LSTMParam* param, int i, int h, Tensor* w, Tensor* r, Tensor* b) {
    if (param == nullptr) return false;
    const int64_t g4 = 4 * int64_t{h};
    const auto* input = floatsOf(param->inputWeights());
    if (input == nullptr) return false;
    const auto* inputDims = param->inputWeights()->dims();
    // A fused blob is recognised by a missing recurrent blob together with a first dimension of
    // exactly (i + h + 2) * 4 * h. The recurrent weights then begin right after the i * g4 input
    // weights.
    const bool fused = param->recurrentWeights() == nullptr && inputDims != nullptr &&
                       inputDims->size() > 0 && inputDims->Get(0) == (int64_t{i} + h + 2) * g4;
    const auto* recurrent = fused ? input : floatsOf(param->recurrentWeights());
    const int64_t recurrentStart = fused ? i * g4 : 0;
    // Sizes are compared before anything is copied, because the loops below index the blobs by i
    // and h alone.
    if (input->size() < g4 * i || recurrent == nullptr ||
        recurrent->size() < recurrentStart + g4 * h) {
      return false;
    }
    std::vector<float> bias(g4);
    const auto* biasValues = floatsOf(param->bias());
    if (biasValues != nullptr) {
      // A bias of 4 * h values is used as it is. One of at least 8 * h values holds two sets that
      // are applied to the same gates, so they are summed into one. Any other length is refused.
      if (biasValues->size() == g4) {
        std::copy(biasValues->begin(), biasValues->end(), bias.begin());
      } else if (biasValues->size() >= 2 * g4) {
        for (int64_t k = 0; k < g4; ++k) bias[k] = biasValues->Get(k) + biasValues->Get(g4 + k);
      } else {
        return false;
      }
    } else {
      // Without a bias blob, the bias is expected in the input blob behind the input and recurrent
      // weights, at (i + h) * g4.
      const int64_t start = (int64_t{i} + h) * g4;
      if (input->size() < start + g4) return false;
      std::copy(input->begin() + start, input->begin() + start + g4, bias.begin());
    }
    // Entry k names the source block that becomes gate k of the general order. The plain blobs are
    // stored as input, forget, output, cell, and the fused one as input, forget, cell, output.
    const int plain[4] = {0, 2, 1, 3};
    const int packed[4] = {0, 3, 1, 2};
    const int* order = fused ? packed : plain;
    // Weights, recurrent weights and bias are permuted alike; a different order in one of them
    // would mix the gates. For a fused blob with i = 3 and h = 2, gate 1 comes from block 3, so
    // input values 18 to 23 go to positions 6 to 11 of w.
    for (int k = 0; k < 4; ++k) {
      const int from = order[k];
      std::copy(input->begin() + from * h * i, input->begin() + (from + 1) * h * i,
                w->host<float>() + k * h * i);
      std::copy(recurrent->begin() + recurrentStart + from * h * h,
                recurrent->begin() + recurrentStart + (from + 1) * h * h,
                r->host<float>() + k * h * h);
      std::copy(bias.begin() + from * h, bias.begin() + (from + 1) * h, b->host<float>() + k * h);
    }
    return true;
  }
};

// A single step whose intermediate gates are outputs themselves, so the commands write directly
// into the op's output tensors and later commands read them back from there. That makes the order
// of the commands binding: cell state before output gate when peepholes are used, and both before
// the hidden state.
class LSTMBlockCellGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    if (inputs.size() != 8 || outputs.size() != 7) return false;
    // These values apply when the op carries no parameter.
    float clip = 3.0f;
    float forgetBias = 1.0f;
    bool peephole = false;
    if (const LSTMBlockCellParam* param = op->main_as_LSTMBlockCellParam()) {
      clip = param->cellClip();
      forgetBias = param->forgetBias();
      peephole = param->peephole();
    }
    Tensor* x = inputs[0];
    Tensor* csPrev = inputs[1];
    Tensor* hPrev = inputs[2];
    Tensor* w = inputs[3];
    Tensor* bias = inputs[7];
    if (x->dimensions() < 2 || hPrev->dimensions() < 2) return false;
    const int b = x->length(0);
    const int i = x->length(1);
    const int h = hPrev->length(1);
    // The product and the slices read what these hold.
    if (!Views::countFits({b, 4, h}) || TensorUtils::elementCount(x) != int64_t{b} * i ||
        TensorUtils::elementCount(hPrev) != int64_t{b} * h ||
        TensorUtils::elementCount(csPrev) != int64_t{b} * h ||
        TensorUtils::elementCount(w) != (int64_t{i} + h) * 4 * h ||
        TensorUtils::elementCount(bias) != 4 * int64_t{h}) {
      return false;
    }
    // The element-wise commands write b x h values to each output, so an output of another size is
    // refused before any command is added.
    for (Tensor* out : outputs) {
      if (TensorUtils::elementCount(out) != int64_t{b} * h) return false;
    }
    const ElementType f32 = ElementType::of<float>();
    const DataFormat nhwc = DataFormat_NHWC;
    // Joins input and previous hidden state side by side in rows of i + h values: x fills columns
    // 0 to i - 1 and the hidden state starts at column i. One product with w then covers both.
    Tensor* xh =
        Views::extraView(buffer, {b, i + h}, f32, nhwc,
                         {Views::region(x, 0, {i, 1, 1}, 0, {i + h, 1, 1}, {b, i, 1}),
                          Views::region(hPrev, 0, {h, 1, 1}, i, {i + h, 1, 1}, {b, h, 1})});
    Tensor* gates = Views::extra(buffer, {b, 4 * h}, f32, nhwc);
    if (xh == nullptr || gates == nullptr) return false;
    buffer.command.push_back(
        GeometryComputerUtils::createMatMulCommand(xh, w, gates, bias, false, false));
    Tensor* slice[4];
    // Cuts the b x 4h product into columns. The order here is input, cell, forget, output, as the
    // uses below show, and differs from the kGate constants of the looped LSTM.
    for (int k = 0; k < 4; ++k) {
      slice[k] =
          Views::extraView(buffer, {b, h}, f32, nhwc,
                           {Views::region(gates, k * h, {4 * h, 1, 1}, 0, {h, 1, 1}, {b, h, 1})});
      if (slice[k] == nullptr) return false;
    }
    // Returns a bare pointer although the shared pointer is local; constants made through the
    // context are kept there for the op.
    auto scalar = [&](float value) -> Tensor* {
      std::shared_ptr<Tensor> t = context.makeConstTensor(op, {}, f32, Tensor::kChannelLast);
      if (t == nullptr) return nullptr;
      t->host<float>()[0] = value;
      return t.get();
    };
    auto make = [&]() { return Views::extra(buffer, {b, h}, f32, nhwc); };
    auto binary = [&](int code, Tensor* a, Tensor* c, Tensor* out) {
      buffer.command.push_back(GeometryComputerUtils::createBinaryCommand(code, a, c, out));
    };
    auto unary = [&](int code, Tensor* a, Tensor* out) {
      buffer.command.push_back(GeometryComputerUtils::createUnaryCommand(code, a, out));
    };
    Tensor* fb = scalar(forgetBias);
    Tensor* fPre = make();
    if (fb == nullptr || fPre == nullptr) return false;
    // The forget bias is added before the sigmoid, and this sum replaces slice 2 in both branches
    // below.
    binary(Views::kBinaryAdd, slice[2], fb, fPre);
    Tensor* gateI = outputs[0];
    Tensor* cs = outputs[1];
    Tensor* gateF = outputs[2];
    Tensor* gateO = outputs[3];
    Tensor* ci = outputs[4];
    Tensor* co = outputs[5];
    Tensor* hidden = outputs[6];
    // The peephole weights, one per unit, repeated over the batch.
    Tensor* peep[3] = {nullptr, nullptr, nullptr};
    // Inputs 4, 5 and 6 hold the peephole weights of the input, forget and output gates. They are
    // touched only when peepholes are on.
    for (int k = 0; peephole && k < 3; ++k) {
      peep[k] = make();
      if (peep[k] == nullptr || !RegionUtils::broadcastTo(inputs[4 + k], peep[k])) return false;
    }
    if (peephole) {
      Tensor* t1 = make();
      Tensor* t2 = make();
      Tensor* t3 = make();
      Tensor* t4 = make();
      if (t1 == nullptr || t2 == nullptr || t3 == nullptr || t4 == nullptr) return false;
      // The input and forget gates look at the previous cell state, so they can be computed before
      // the new one exists.
      binary(Views::kBinaryMultiply, csPrev, peep[0], t1);
      binary(Views::kBinaryMultiply, csPrev, peep[1], t2);
      binary(Views::kBinaryAdd, t1, slice[0], t3);
      binary(Views::kBinaryAdd, t2, fPre, t4);
      unary(Views::kUnarySigmoid, t3, gateI);
      unary(Views::kUnarySigmoid, t4, gateF);
    } else {
      unary(Views::kUnarySigmoid, slice[0], gateI);
      unary(Views::kUnarySigmoid, fPre, gateF);
    }
    unary(Views::kUnaryTanh, slice[1], ci);
    const bool clipped = clip > 0;
    // Without clipping the sum is the cell state and goes straight to the output. With clipping it
    // needs a tensor of its own, since cs receives the result of the last select. A clip of zero
    // or less turns clipping off.
    Tensor* target = clipped ? make() : cs;
    Tensor* a = make();
    Tensor* b2 = make();
    if (target == nullptr || a == nullptr || b2 == nullptr) return false;
    binary(Views::kBinaryMultiply, ci, gateI, a);
    binary(Views::kBinaryMultiply, csPrev, gateF, b2);
    binary(Views::kBinaryAdd, a, b2, target);
    if (clipped) {
      constexpr int kBinaryGreater = 10;
      constexpr int kBinaryLess = 12;
      Tensor* high = scalar(std::fabs(clip));
      Tensor* low = scalar(-std::fabs(clip));
      Tensor* above = Views::extra(buffer, {b, h}, ElementType::of<int32_t>(), nhwc);
      Tensor* below = Views::extra(buffer, {b, h}, ElementType::of<int32_t>(), nhwc);
      Tensor* s = make();
      if (high == nullptr || low == nullptr || above == nullptr || below == nullptr ||
          s == nullptr) {
        return false;
      }
      // Clamps with two comparisons and two selects. With a clip of 3, a value of 4.2 is above the
      // upper bound and becomes 3, and -5 is below the lower one and becomes -3. The second select
      // reads the result of the first, so values within the bounds pass through both.
      binary(kBinaryGreater, target, high, above);
      binary(kBinaryLess, target, low, below);
      buffer.command.push_back(Views::selectCommand(above, high, target, s));
      buffer.command.push_back(Views::selectCommand(below, low, s, cs));
    }
    if (peephole) {
      Tensor* u1 = make();
      Tensor* u2 = make();
      if (u1 == nullptr || u2 == nullptr) return false;
      // The output gate looks at the new cell state after clipping, so these commands must follow
      // the ones that write cs.
      binary(Views::kBinaryMultiply, cs, peep[2], u1);
      binary(Views::kBinaryAdd, u1, slice[3], u2);
      unary(Views::kUnarySigmoid, u2, gateO);
    } else {
      unary(Views::kUnarySigmoid, slice[3], gateO);
    }
    unary(Views::kUnaryTanh, cs, co);
    // Both factors are outputs too, so this product has to come after the commands that fill them.
    binary(Views::kBinaryMultiply, co, gateO, hidden);
    return true;
  }
};

void registerLSTMGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<LSTMGeometryComputer>(),
                                             {OpType_LSTM}, 2);
  GeometryComputer::registerGeometryComputer(std::make_shared<LSTMBlockCellGeometryComputer>(),
                                             {OpType_LSTMBlockCell}, 0);
}

}  // namespace Tavro
