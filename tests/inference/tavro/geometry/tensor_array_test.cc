// Tensor-array nets through real sessions: creation, write, read, size, gather, scatter, split
// and concat against the arrays they describe; indices outside the array fail the resize.
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// Builds small nets around tensor arrays, runs them in a session and compares the outputs with
// values worked out by hand. Creating an array yields a handle and a flow value; a write, scatter
// or split takes a flow and returns a new one, and a later op sees the contents that belong to the
// flow it is given. A test marks its outputs before the session is made, fills the inputs after
// that, and reads the outputs back once the run has succeeded.
OpParameterUnion arrayParam(std::vector<int> elementShape, bool identical = true,
                            bool growable = false) {
  TensorArrayParamT param;
  param.elementShape = std::move(elementShape);
  param.sameElementShape = identical;
  param.growable = growable;
  OpParameterUnion u;
  u.Set(param);
  return u;
}

// Copies session outputs into vectors, so that a test can compare them by value and an output that
// is absent shows up as a failed comparison.
class ArrayNet : public NetSession {
 public:
  explicit ArrayNet(const ModelBuilder& b) : NetSession(b, ScheduleConfig{}.threadCount) {}
  template <typename T>
  std::vector<T> output(const char* name) {
    const Tensor* out = interpreter()->getSessionOutput(session(), name);
    // A missing output or one without host memory gives an empty vector instead of a null
    // dereference. T has to match the element type of the output, as in int32_t for the size.
    if (out == nullptr || out->host<T>() == nullptr) return {};
    return std::vector<T>(out->host<T>(), out->host<T>() + TensorUtils::elementCount(out));
  }
  std::vector<int> shape(const char* name) {
    const Tensor* out = interpreter()->getSessionOutput(session(), name);
    std::vector<int> extents;
    // A missing output leaves the list empty, which looks the same as an output of rank 0.
    for (int i = 0; out != nullptr && i < out->dimensions(); ++i) extents.push_back(out->length(i));
    return extents;
  }
};

TEST(TensorArraySession, WriteReadGatherScatterAndConcat) {
  ModelBuilder b;
  const int v = b.input("v", {2, 2});
  const int values = b.input("values", {2, 2, 2});
  const int three = b.constantInt("three", {1}, {3});
  const int one = b.constantInt("one", {1}, {1});
  // Three elements of shape [2, 2]. The last argument asks for two outputs, the handle and the
  // first flow.
  const std::vector<int> array = b.op(OpType_TensorArray, "array", {three}, arrayParam({2, 2}), 2);
  const int handle = array[0];
  const int flow = array[1];
  // Replaces element 1. Ops that should see v take written as their flow, not the flow from the
  // creation.
  const int written =
      b.op1(OpType_TensorArrayWrite, "written", {handle, one, v, flow}, arrayParam({}));
  const int read = b.op1(OpType_TensorArrayRead, "read", {handle, one, written}, arrayParam({}));
  const int size = b.op1(OpType_TensorArraySize, "size", {handle, written}, arrayParam({}));
  // Takes the flow from before the scatter, so the expected result holds v and zeros but none of
  // the scattered values.
  const int concat = b.op1(OpType_TensorArrayConcat, "concat", {handle, written}, arrayParam({}));
  const int where = b.constantInt("where", {2}, {2, 0});
  const int scattered = b.op1(OpType_TensorArrayScatter, "scattered",
                              {handle, where, values, written}, arrayParam({}));
  const int order = b.constantInt("order", {3}, {2, 1, 0});
  // The element shape leaves its first extent open as -1; the expected output shows it filled in
  // as 2 from the [2, 2] elements.
  const int gathered =
      b.op1(OpType_TensorArrayGather, "gathered", {handle, order, scattered}, arrayParam({-1, 2}));
  for (const int t : {read, size, concat, gathered}) b.markOutput(t);
  ArrayNet net(b);
  ASSERT_NE(net.session(), nullptr);
  Tensor* vIn = net.interpreter()->getSessionInput(net.session(), "v");
  Tensor* valuesIn = net.interpreter()->getSessionInput(net.session(), "values");
  ASSERT_NE(vIn, nullptr);
  ASSERT_NE(valuesIn, nullptr);
  const std::vector<float> vs = {1, 2, 3, 4};
  const std::vector<float> ws = {10, 11, 12, 13, 20, 21, 22, 23};
  std::copy(vs.begin(), vs.end(), vIn->host<float>());
  std::copy(ws.begin(), ws.end(), valuesIn->host<float>());
  ASSERT_EQ(net.interpreter()->runSession(net.session()), kNoError);
  EXPECT_EQ(net.output<float>("read"), vs);
  EXPECT_EQ(net.output<int32_t>("size"), std::vector<int32_t>{3});
  // The three [2, 2] elements are stacked along a new leading axis, not joined into [6, 2].
  EXPECT_EQ(net.shape("concat"), (std::vector<int>{3, 2, 2}));
  // Elements 0 and 2 have not been written in this flow and read as zeros.
  EXPECT_EQ(net.output<float>("concat"), (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));
  // Scatter puts values[0] at 2 and values[1] at 0; element 1 keeps the written v.
  EXPECT_EQ(net.shape("gathered"), (std::vector<int>{3, 2, 2}));
  // The order 2, 1, 0 walks the array backwards: values[0] from element 2, then v, then values[1]
  // from element 0.
  EXPECT_EQ(net.output<float>("gathered"),
            (std::vector<float>{10, 11, 12, 13, 1, 2, 3, 4, 20, 21, 22, 23}));
}

TEST(TensorArraySession, SplitIntoUnequalElementsAndGrowByWriting) {
  ModelBuilder b;
  const int value = b.input("value", {10});
  const int three = b.constantInt("three", {1}, {3});
  // A scalar length of 4 cuts the 10 values into pieces of 4, 4 and 2, which is why the array is
  // created without a common element shape.
  const int four = b.constantInt("four", {}, {4});
  const std::vector<int> array =
      b.op(OpType_TensorArray, "array", {three}, arrayParam({}, false), 2);
  const int split =
      b.op1(OpType_TensorArraySplit, "split", {array[0], value, four, array[1]}, arrayParam({}));
  const int two = b.constantInt("two", {1}, {2});
  // Element 2 is the short remainder, values 8 and 9.
  const int last = b.op1(OpType_TensorArrayRead, "last", {array[0], two, split}, arrayParam({}));
  // A growable array of two [3] elements written at 3 grows to four.
  const int count = b.constantInt("count", {1}, {2});
  const std::vector<int> growing =
      b.op(OpType_TensorArray, "growing", {count}, arrayParam({3}, true, true), 2);
  const int row = b.input("row", {3});
  const int at = b.constantInt("at", {1}, {3});
  // Index 3 lies past the initial count of 2, so the array must grow to 3 + 1 = 4 elements.
  const int grown =
      b.op1(OpType_TensorArrayWrite, "grown", {growing[0], at, row, growing[1]}, arrayParam({}));
  const int all = b.op1(OpType_TensorArrayConcat, "all", {growing[0], grown}, arrayParam({}));
  b.markOutput(last);
  b.markOutput(all);
  ArrayNet net(b);
  ASSERT_NE(net.session(), nullptr);
  Tensor* in = net.interpreter()->getSessionInput(net.session(), "value");
  Tensor* rowIn = net.interpreter()->getSessionInput(net.session(), "row");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(rowIn, nullptr);
  for (int i = 0; i < 10; ++i) in->host<float>()[i] = float(i);
  for (int i = 0; i < 3; ++i) rowIn->host<float>()[i] = float(7 + i);
  ASSERT_EQ(net.interpreter()->runSession(net.session()), kNoError);
  EXPECT_EQ(net.output<float>("last"), (std::vector<float>{8, 9}));
  EXPECT_EQ(net.shape("all"), (std::vector<int>{4, 3}));
  // Elements 0 and 1, and element 2 that the growth added without a write, are zeros; the row
  // lands in element 3.
  EXPECT_EQ(net.output<float>("all"), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9}));
}

TEST(TensorArraySession, IndicesOutsideTheArrayFailTheResize) {
  // Tells whether a net with the three given indices gets a session and runs. The input is left
  // unfilled because the outputs are not compared.
  const auto runs = [](int writeAt, int readAt, int gatherAt) {
    ModelBuilder b;
    const int v = b.input("v", {2});
    const int three = b.constantInt("three", {1}, {3});
    const std::vector<int> array = b.op(OpType_TensorArray, "array", {three}, arrayParam({2}), 2);
    const int w = b.constantInt("w", {1}, {writeAt});
    const int written =
        b.op1(OpType_TensorArrayWrite, "written", {array[0], w, v, array[1]}, arrayParam({}));
    const int r = b.constantInt("r", {1}, {readAt});
    b.markOutput(b.op1(OpType_TensorArrayRead, "read", {array[0], r, written}, arrayParam({})));
    const int g = b.constantInt("g", {1}, {gatherAt});
    b.markOutput(b.op1(OpType_TensorArrayGather, "gather", {array[0], g, written}, arrayParam({})));
    ArrayNet net(b);
    // A bad index may already show while the session is created, so a null session counts as a
    // refusal just like a failing run.
    if (net.session() == nullptr) return false;
    return net.interpreter()->runSession(net.session()) == kNoError;
  };
  // The control case: 2 is the last index of three elements. The cases after it each have one
  // index out of range, so a failure points to that op.
  EXPECT_TRUE(runs(2, 0, 1));
  EXPECT_FALSE(runs(3, 0, 1));   // a write past the end of a fixed array
  EXPECT_FALSE(runs(-1, 0, 1));  // a negative write
  EXPECT_FALSE(runs(1, 5, 1));   // a read past the end
  EXPECT_FALSE(runs(1, 0, -4));  // a gather before the start
}

}  // namespace
}  // namespace Tavro::test
