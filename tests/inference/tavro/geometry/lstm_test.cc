// LSTM in both of its forms and LSTMBlockCell decomposed and run on the CPU backend against
// double-precision loops: one and two directions, initial states, a single time step, fused
// weights; operands of the wrong size refused.
#include <cmath>
#include <random>

#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// Recomputes the results of two LSTM operators with plain loops in double and compares them within
// 1e-4. The operands come from seeded values, so the operator and the loops see the same numbers.
// Two tests go through Decomposition, where decompose must succeed before run executes the
// commands, and where command counts and refusals can be checked. The other two build a model and
// run it through NetSession and the interpreter, filling the inputs before runSession and reading
// the outputs after it. lstmReference serves both LSTM tests, while the block cell tests spell out
// their own loops.
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// The copy is bounded by the values and not by the tensor, so a caller must not pass more values
// than the shape has elements.
std::unique_ptr<Tensor> filled(const std::vector<int>& shape, const std::vector<float>& values) {
  auto tensor = hostTensor(shape, DataFormat_NCHW);
  std::copy(values.begin(), values.end(), tensor->host<float>());
  return tensor;
}

// lastH and lastC hold the state after the last step processed. For the backward direction that
// step is time 0, so its lastH equals y at time 0 and not at T - 1.
struct Reference {
  std::vector<double> y, lastH, lastC;  // (T, D, N, H), (D, N, H), (D, N, H)
};

// Weights in the gate order input, output, forget, cell.
Reference lstmReference(int t, int n, int in, int h, int d, const std::vector<float>& x,
                        const std::vector<float>& w, const std::vector<float>& r,
                        const std::vector<float>& b, const std::vector<float>* h0,
                        const std::vector<float>* c0) {
  Reference ref;
  ref.y.assign(static_cast<size_t>(t) * d * n * h, 0);
  ref.lastH.assign(static_cast<size_t>(d) * n * h, 0);
  ref.lastC.assign(static_cast<size_t>(d) * n * h, 0);
  for (int dir = 0; dir < d; ++dir) {
    // The state is made anew for each direction, so the backward pass does not continue from where
    // the forward pass ended.
    std::vector<double> hs(n * h, 0), cs(n * h, 0);
    // The two initial states come as a pair: c0 is dereferenced whenever h0 is given, so passing
    // h0 alone would read through null.
    if (h0 != nullptr) {
      for (int i = 0; i < n * h; ++i) {
        hs[i] = (*h0)[dir * n * h + i];
        cs[i] = (*c0)[dir * n * h + i];
      }
    }
    for (int step = 0; step < t; ++step) {
      // Direction 1 walks the sequence from its end: with t = 4, steps 0, 1, 2, 3 read times 3, 2,
      // 1, 0.
      const int time = dir == 0 ? step : t - 1 - step;
      // The new state goes to separate buffers because every gate of every unit reads the whole
      // previous hs row. Writing into hs directly would feed unit 1 the already updated value of
      // unit 0.
      std::vector<double> next(n * h), nextC(n * h);
      for (int s = 0; s < n; ++s) {
        for (int j = 0; j < h; ++j) {
          double pre[4];
          for (int g = 0; g < 4; ++g) {
            // Rows run by direction, then gate, then unit. With h = 3, direction 1, gate 2 and
            // unit 1 give 12 + 6 + 1 = 19.
            const int row = dir * 4 * h + g * h + j;
            // There is one bias value per row, so a model with separate input and recurrent biases
            // has to add them before calling.
            double sum = b[row];
            for (int k = 0; k < in; ++k)
              sum += double(w[row * in + k]) * x[(time * n + s) * in + k];
            for (int k = 0; k < h; ++k) sum += double(r[row * h + k]) * hs[s * h + k];
            pre[g] = sum;
          }
          // The forget gate scales the old cell state and the input gate scales the tanh
          // candidate. The output gate takes no part here; it is applied to tanh of the new state.
          const double c = sigmoid(pre[2]) * cs[s * h + j] + sigmoid(pre[0]) * std::tanh(pre[3]);
          nextC[s * h + j] = c;
          next[s * h + j] = sigmoid(pre[1]) * std::tanh(c);
        }
      }
      hs = next;
      cs = nextC;
      // The result is stored under the time it was read from, not the step count, so both
      // directions line up with the input. With t = 4, the backward pass fills y at time 3 first.
      for (int i = 0; i < n * h; ++i) ref.y[(time * d + dir) * n * h + i] = hs[i];
    }
    for (int i = 0; i < n * h; ++i) {
      ref.lastH[dir * n * h + i] = hs[i];
      ref.lastC[dir * n * h + i] = cs[i];
    }
  }
  return ref;
}

// The size is checked first because the loop reads as many floats as expected holds. A failed
// ASSERT returns from this helper only, so the calling test goes on to its next check.
void expectNear(const Tensor* tensor, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(TensorUtils::elementCount(tensor), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(tensor->host<float>()[i], expected[i], tolerance) << i;
  }
}

TEST(LSTMGeometry, GeneralFormAgainstADoubleLoop) {
  CpuFixture cpu(3);
  struct Case {
    int t, n, in, h, d;
    bool initial;
  };
  // The cases cover forward only and both directions, with and without initial states. The two
  // with T = 1 make the first step also the last, once with given states and once from zero.
  const std::vector<Case> cases = {
      {5, 2, 3, 4, 1, false}, {4, 3, 5, 3, 2, false}, {3, 2, 4, 5, 2, true},
      {1, 2, 3, 4, 2, true},  {1, 1, 2, 3, 1, false},
  };
  const OpBuffer op = makeOp(OpType_LSTM, LSTMParamT{});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T " << c.t << " D " << c.d << " initial " << c.initial);
    // Each operand has its own seed, so mixing up two of them, such as the initial h and c of
    // equal shape, changes the result.
    const std::vector<float> xs = seededValues(c.t * c.n * c.in, 1);
    const std::vector<float> ws = seededValues(c.d * 4 * c.h * c.in, 2);
    const std::vector<float> rs = seededValues(c.d * 4 * c.h * c.h, 3);
    const std::vector<float> bs = seededValues(c.d * 4 * c.h, 4);
    const std::vector<float> h0s = seededValues(c.d * c.n * c.h, 5);
    const std::vector<float> c0s = seededValues(c.d * c.n * c.h, 6);
    auto x = filled({c.t, c.n, c.in}, xs);
    auto w = filled({c.d, 4 * c.h, c.in}, ws);
    auto r = filled({c.d, 4 * c.h, c.h}, rs);
    auto b = filled({c.d, 4 * c.h}, bs);
    auto h0 = filled({c.d, c.n, c.h}, h0s);
    auto c0 = filled({c.d, c.n, c.h}, c0s);
    auto y = shapedTensor({c.t, c.d, c.n, c.h}, DataFormat_NCHW);
    auto lastH = shapedTensor({c.d, c.n, c.h}, DataFormat_NCHW);
    auto lastC = shapedTensor({c.d, c.n, c.h}, DataFormat_NCHW);
    // The initial states are optional trailing inputs: the list has four entries without them and
    // six with them.
    std::vector<Tensor*> inputs = {x.get(), w.get(), r.get(), b.get()};
    if (c.initial) {
      inputs.push_back(h0.get());
      inputs.push_back(c0.get());
    }
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), inputs, {y.get(), lastH.get(), lastC.get()}));
    // The number of loops depends on the directions and not on T: one direction gives 3 and two
    // give 6, also for a single time step.
    EXPECT_EQ(run.countOf(OpType_While), 3 * c.d);
    ASSERT_EQ(run.run(), kNoError);
    const Reference ref = lstmReference(c.t, c.n, c.in, c.h, c.d, xs, ws, rs, bs,
                                        c.initial ? &h0s : nullptr, c.initial ? &c0s : nullptr);
    expectNear(y.get(), ref.y, 1e-4);
    expectNear(lastH.get(), ref.lastH, 1e-4);
    expectNear(lastC.get(), ref.lastC, 1e-4);
  }
  // Weights of the wrong size, a lone initial state and three directions are refused.
  auto x = filled({2, 1, 3}, seededValues(6, 1));
  // With a hidden size of 2 the weights need 4 * 2 = 8 rows, and with 3 input features they need 3
  // columns. shortW has the right rows but only 2 columns.
  auto w = filled({1, 8, 3}, seededValues(24, 1));
  auto shortW = filled({1, 8, 2}, seededValues(16, 1));
  auto r = filled({1, 8, 2}, seededValues(16, 1));
  auto b = filled({1, 8}, seededValues(8, 1));
  auto h0 = filled({1, 1, 2}, seededValues(2, 1));
  auto y = shapedTensor({2, 1, 1, 2}, DataFormat_NCHW);
  auto y3 = shapedTensor({2, 3, 1, 2}, DataFormat_NCHW);
  // The third entry leaves out the bias, which is thus required. The last one asks for three
  // directions through the output shape while the weights hold one.
  const std::vector<std::pair<std::vector<Tensor*>, Tensor*>> refused = {
      {{x.get(), shortW.get(), r.get(), b.get()}, y.get()},
      {{x.get(), w.get(), r.get(), b.get(), h0.get()}, y.get()},
      {{x.get(), w.get(), r.get()}, y.get()},
      {{x.get(), w.get(), r.get(), b.get()}, y3.get()},
  };
  for (const auto& [inputs, out] : refused) {
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), inputs, {out}));
  }
}

// Both arguments are taken by value and moved into the blob, so a caller that passes a named
// vector keeps its own copy to build the reference from.
std::unique_ptr<BlobT> floatBlob(std::vector<int> dims, std::vector<float> values) {
  auto blob = std::make_unique<BlobT>();
  blob->dims = std::move(dims);
  blob->float32Data = std::move(values);
  return blob;
}

// The weighted form through a real session: plain blobs with two bias vectors, and fused
// weights whose bias follows them, against the general reference on reordered gates.
TEST(LSTMGeometry, WeightedFormThroughASession) {
  registerBackendsOnce();
  const int n = 2, t = 3, in = 3, h = 2, g4 = 4 * h;
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused);
    const std::vector<float> wsModel = seededValues(g4 * in, 11);
    const std::vector<float> rsModel = seededValues(g4 * h, 12);
    const std::vector<float> bias2 = seededValues(2 * g4, 13);
    // The source gate of each general gate (input, output, forget, cell).
    const int plain[4] = {0, 2, 1, 3};
    // Read together with the general order, plain means the model stores input, forget, output,
    // cell, and packed means input, forget, cell, output. In packed, for example, the general
    // output gate 1 comes from source gate 3.
    const int packed[4] = {0, 3, 1, 2};
    const int* order = fused ? packed : plain;
    LSTMParamT param;
    param.outputCount = h;
    std::vector<float> biasModel(g4);
    if (fused) {
      std::vector<float> all = wsModel;
      all.insert(all.end(), rsModel.begin(), rsModel.end());
      all.insert(all.end(), bias2.begin(), bias2.begin() + g4);
      all.insert(all.end(), 2 * g4, 0.0f);
      param.inputWeights = floatBlob({(in + h + 2) * g4}, all);
      // In the fused form only the first g4 values of bias2 take part, so they are the whole bias
      // of the reference.
      std::copy(bias2.begin(), bias2.begin() + g4, biasModel.begin());
    } else {
      param.inputWeights = floatBlob({g4, in}, wsModel);
      param.recurrentWeights = floatBlob({g4, h}, rsModel);
      param.bias = floatBlob({2 * g4}, bias2);
      // The two bias vectors enter each gate as a sum, which is the single row the reference
      // expects. With h = 2, entry 0 is bias2[0] + bias2[8].
      for (int k = 0; k < g4; ++k) biasModel[k] = bias2[k] + bias2[g4 + k];
    }
    std::vector<float> ws(g4 * in), rs(g4 * h), bs(g4);
    // Moves whole gate blocks from the model's order into the general one. With h = 2, in = 3 and
    // plain order, k = 1 copies wsModel elements 12 to 17 to ws elements 6 to 11.
    for (int k = 0; k < 4; ++k) {
      std::copy(wsModel.begin() + order[k] * h * in, wsModel.begin() + (order[k] + 1) * h * in,
                ws.begin() + k * h * in);
      std::copy(rsModel.begin() + order[k] * h * h, rsModel.begin() + (order[k] + 1) * h * h,
                rs.begin() + k * h * h);
      std::copy(biasModel.begin() + order[k] * h, biasModel.begin() + (order[k] + 1) * h,
                bs.begin() + k * h);
    }
    ModelBuilder b;
    // The model takes its input batch first, with time on the second axis, unlike the general
    // form, where time comes first.
    const int x = b.input("x", {n, t, 1, in});
    OpParameterUnion u;
    u.Set(param);
    b.markOutput(b.op1(OpType_LSTM, "lstm", {x}, u));
    NetSession net(b, ScheduleConfig{}.threadCount);
    ASSERT_TRUE(net.ready());
    Interpreter* interpreter = net.interpreter();
    Session* session = net.session();
    const std::vector<float> xs = seededValues(n * t * in, 14);
    Tensor* input = interpreter->getSessionInput(session, "x");
    // This host copy outlives the loop over passes because the input is filled from it again after
    // the resize.
    std::unique_ptr<Tensor> host(new Tensor(input, Tensor::kChannelFirst, true));
    std::copy(xs.begin(), xs.end(), host->host<float>());
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    for (int pass = 0; pass < 2; ++pass) {  // the second run reuses the cached constants
      ASSERT_EQ(interpreter->runSession(session), kNoError);
      // The reference runs on time-major input.
      std::vector<float> timeMajor(xs.size());
      for (int s = 0; s < n; ++s) {
        for (int step = 0; step < t; ++step) {
          for (int k = 0; k < in; ++k) {
            // Swaps the batch and time axes. With n = 2, t = 3 and in = 3, sample 1 at step 0
            // moves from offset 9 to offset 3.
            timeMajor[(step * n + s) * in + k] = xs[(s * t + step) * in + k];
          }
        }
      }
      // One direction and no initial states, so the D axis of ref.y has extent 1 and drops out of
      // the index used below.
      const Reference ref = lstmReference(t, n, in, h, 1, timeMajor, ws, rs, bs, nullptr, nullptr);
      const Tensor* out = interpreter->getSessionOutput(session, "lstm");
      std::unique_ptr<Tensor> result(new Tensor(out, Tensor::kChannelFirst, true));
      ASSERT_TRUE(out->copyToHostTensor(result.get()));
      // Guards the reads below, which go through the output batch first: n * t * h = 12 values.
      ASSERT_EQ(TensorUtils::elementCount(result.get()), n * t * h);
      for (int s = 0; s < n; ++s) {
        for (int step = 0; step < t; ++step) {
          for (int j = 0; j < h; ++j) {
            ASSERT_NEAR(result->host<float>()[(s * t + step) * h + j],
                        ref.y[(step * n + s) * h + j], 1e-4);
          }
        }
      }
      // The input is looked up and filled again after the resize, so the next pass does not rely
      // on the old pointer or its contents.
      interpreter->resizeSession(session);
      input = interpreter->getSessionInput(session, "x");
      ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    }
  }
}

// One cell step through a real session, with the default parameters (clip 3, forget bias 1).
TEST(LSTMBlockCellGeometry, OneStepThroughASession) {
  registerBackendsOnce();
  const int b = 2, in = 3, h = 2;
  const std::vector<float> xs = seededValues(b * in, 31, -3, 3);
  const std::vector<float> cs = seededValues(b * h, 32, -3, 3);
  const std::vector<float> hs = seededValues(b * h, 33);
  const std::vector<float> ws = seededValues((in + h) * 4 * h, 34, -2, 2);
  const std::vector<float> bias = seededValues(4 * h, 35);
  ModelBuilder builder;
  const int x = builder.input("x", {b, in});
  const int csPrev = builder.input("cs", {b, h});
  const int hPrev = builder.input("h", {b, h});
  const int w = builder.constant("w", {in + h, 4 * h}, ws);
  // One zero vector fills all three peephole inputs. It adds nothing to a gate, so the loops below
  // need no peephole term.
  const int peep = builder.constant("p", {h}, std::vector<float>(h, 0.0f));
  const int bt = builder.constant("b", {4 * h}, bias);
  OpParameterUnion u;
  u.Set(LSTMBlockCellParamT{});
  const std::vector<int> outs =
      builder.op(OpType_LSTMBlockCell, "cell", {x, csPrev, hPrev, w, peep, peep, peep, bt}, u, 7);
  for (const int o : outs) builder.markOutput(o);
  NetSession net(builder, ScheduleConfig{}.threadCount);
  ASSERT_TRUE(net.ready());
  Interpreter* interpreter = net.interpreter();
  Session* session = net.session();
  for (const auto& [name, values] :
       std::vector<std::pair<const char*, std::vector<float>>>{{"x", xs}, {"cs", cs}, {"h", hs}}) {
    Tensor* input = interpreter->getSessionInput(session, name);
    ASSERT_NE(input, nullptr);
    std::copy(values.begin(), values.end(), input->host<float>());
  }
  ASSERT_EQ(interpreter->runSession(session), kNoError);
  // The first output carries the bare op name and the others a numbered suffix. The order must
  // match expected below, as both are indexed by k.
  const char* names[7] = {"cell", "cell:1", "cell:2", "cell:3", "cell:4", "cell:5", "cell:6"};
  for (int s = 0; s < b; ++s) {
    for (int j = 0; j < h; ++j) {
      double g[4];
      for (int k = 0; k < 4; ++k) {
        double sum = bias[k * h + j];
        for (int q = 0; q < in; ++q) sum += double(xs[s * in + q]) * ws[q * 4 * h + k * h + j];
        // The weight rows hold the input features first and the previous h after them, hence in +
        // q. The columns are grouped by gate.
        for (int q = 0; q < h; ++q) sum += double(hs[s * h + q]) * ws[(in + q) * 4 * h + k * h + j];
        g[k] = sum;
      }
      // The gate order differs from the general LSTM: input, candidate, forget, output. The forget
      // bias is added before the sigmoid.
      const double i = sigmoid(g[0]), f = sigmoid(g[2] + 1.0), ci = std::tanh(g[1]);
      // The clip acts on the new state before tanh and the output gate use it. With ci * i = 0.5,
      // a previous state of 2.9 and f = 0.95, the sum 3.255 becomes 3.
      const double c = std::clamp(ci * i + cs[s * h + j] * f, -3.0, 3.0);
      const double o = sigmoid(g[3]);
      const double expected[7] = {i, c, f, o, ci, std::tanh(c), std::tanh(c) * o};
      for (int k = 0; k < 7; ++k) {
        const Tensor* out = interpreter->getSessionOutput(session, names[k]);
        ASSERT_NE(out, nullptr) << names[k];
        ASSERT_NEAR(out->host<float>()[s * h + j], expected[k], 1e-4) << names[k];
      }
    }
  }
}

// An empty clip leaves the parameter's default in place, which differs from passing 0, where no
// clipping is expected. The forget bias of 0.5 is not the default, so ignoring the parameter would
// show in the results.
OpBuffer cellOp(std::optional<float> clip, bool peephole) {
  LSTMBlockCellParamT param;
  if (clip.has_value()) param.cellClip = *clip;
  param.forgetBias = 0.5f;
  param.peephole = peephole;
  return makeOp(OpType_LSTMBlockCell, param);
}

TEST(LSTMBlockCellGeometry, GatesClipAndPeepholeAgainstADoubleLoop) {
  CpuFixture cpu(2);
  const int b = 3, in = 4, h = 5;
  for (const bool peephole : {false, true}) {
    for (const float clip : {0.0f, 0.3f}) {
      SCOPED_TRACE(testing::Message() << "peephole " << peephole << " clip " << clip);
      const std::vector<float> xs = seededValues(b * in, 1, -2, 2);
      const std::vector<float> csPrev = seededValues(b * h, 2, -2, 2);
      const std::vector<float> hPrev = seededValues(b * h, 3);
      // The three peephole vectors differ and are passed even when peephole is false, so the run
      // also shows that the flag, and not their presence, decides whether they count.
      const std::vector<float> ws = seededValues((in + h) * 4 * h, 4);
      const std::vector<float> wci = seededValues(h, 5), wcf = seededValues(h, 6),
                               wco = seededValues(h, 7);
      const std::vector<float> bias = seededValues(4 * h, 8);
      auto x = filled({b, in}, xs);
      auto cs0 = filled({b, h}, csPrev);
      auto h0 = filled({b, h}, hPrev);
      auto w = filled({in + h, 4 * h}, ws);
      auto pi = filled({h}, wci), pf = filled({h}, wcf), po = filled({h}, wco);
      auto bt = filled({4 * h}, bias);
      std::vector<std::unique_ptr<Tensor>> outs;
      std::vector<Tensor*> outputs;
      for (int k = 0; k < 7; ++k) {
        outs.push_back(shapedTensor({b, h}, DataFormat_NCHW));
        outputs.push_back(outs.back().get());
      }
      const OpBuffer op = cellOp(clip, peephole);
      Decomposition run(cpu);
      ASSERT_TRUE(run.decompose(
          op.get(), {x.get(), cs0.get(), h0.get(), w.get(), pi.get(), pf.get(), po.get(), bt.get()},
          outputs));
      // A clip of 0 means no clipping and must add no Select. Taken as a bound it would force
      // every state to 0.
      EXPECT_EQ(run.countOf(OpType_Select), clip > 0 ? 2 : 0);
      ASSERT_EQ(run.run(), kNoError);
      for (int s = 0; s < b; ++s) {
        for (int j = 0; j < h; ++j) {
          double g[4];
          for (int k = 0; k < 4; ++k) {
            double sum = bias[k * h + j];
            // With h = 5, gate 2 and unit 1 select column 11, so input feature 3 reads weight 3 *
            // 20 + 11 = 71.
            for (int q = 0; q < in; ++q) sum += double(xs[s * in + q]) * ws[q * 4 * h + k * h + j];
            for (int q = 0; q < h; ++q) {
              sum += double(hPrev[s * h + q]) * ws[(in + q) * 4 * h + k * h + j];
            }
            g[k] = sum;
          }
          const double cp = csPrev[s * h + j];
          // The input and forget gates look at the previous cell state through their peepholes.
          const double i = sigmoid(g[0] + (peephole ? cp * wci[j] : 0));
          const double f = sigmoid(g[2] + 0.5 + (peephole ? cp * wcf[j] : 0));
          const double ci = std::tanh(g[1]);
          double c = ci * i + cp * f;
          if (clip > 0) c = std::clamp(c, -double(clip), double(clip));
          // The output gate's peephole reads the new state after clipping, so c must be final
          // here. With clip 0.3, a state of 0.8 enters as 0.3.
          const double o = sigmoid(g[3] + (peephole ? c * wco[j] : 0));
          const double expected[7] = {i, c, f, o, ci, std::tanh(c), std::tanh(c) * o};
          for (int k = 0; k < 7; ++k) {
            ASSERT_NEAR(outputs[k]->host<float>()[s * h + j], expected[k], 1e-4) << k;
          }
        }
      }
    }
  }
  // The default clip is 3; weights of the wrong size are refused.
  auto x = filled({1, 2}, {1, 1});
  auto cs0 = filled({1, 1}, {0});
  auto h0 = filled({1, 1}, {0});
  // With 2 input features and a hidden size of 1 the weights need 3 rows of 4; these have only 2.
  auto shortW = filled({2, 4}, std::vector<float>(8, 0));
  auto p = filled({1}, {0});
  auto bt = filled({4}, {0, 0, 0, 0});
  std::vector<std::unique_ptr<Tensor>> outs;
  std::vector<Tensor*> outputs;
  for (int k = 0; k < 7; ++k) {
    outs.push_back(shapedTensor({1, 1}, DataFormat_NCHW));
    outputs.push_back(outs.back().get());
  }
  const OpBuffer op = cellOp(std::nullopt, false);
  Decomposition run(cpu);
  EXPECT_FALSE(run.decompose(
      op.get(), {x.get(), cs0.get(), h0.get(), shortW.get(), p.get(), p.get(), p.get(), bt.get()},
      outputs));
}

}  // namespace
}  // namespace Tavro::test
