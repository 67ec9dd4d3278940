// Random fill, sequences, band masks and number formatting through real sessions.
#include <cmath>
#include <cstring>
#include <random>

#include "inference/tavro/cpu/float_ops_test_support.h"
#include "inference/tavro/ops/session_runner.h"

namespace Tavro::test {
namespace {

// Which engine the expectation draws from depends on whether either seed is nonzero: mt19937 if
// so, minstd_rand if both are zero. Both engines start from 1 whatever the seed values are, so {7,
// 0} and {0, 3} must follow the same sequence, only scaled to different ranges.
TEST(RandomUniformOp, MatchesTheStandardGeneratorsSeededWithOne) {
  const struct {
    int seed, seed2;
    float low, high;
  } cases[] = {{0, 0, 0, 1}, {7, 0, 0, 1}, {0, 3, -1, 3}, {0, 0, 2, 2}, {5, 5, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seed << " " << c.seed2 << " " << c.low << " " << c.high);
    ModelBuilder b;
    const int shape = b.constantInt("shape", {2}, {3, 7});
    RandomUniformT p;
    p.seed = c.seed;
    p.seed2 = c.seed2;
    p.low = c.low;
    p.high = c.high;
    b.markOutput(b.op1(OpType_RandomUniform, "r", {shape}, param(p)));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({}), kNoError);
    const std::vector<float> first = net.read<float>("r");
    ASSERT_EQ(first.size(), 21u);
    // Both engines are made anew for each case, so element 0 always meets the first draw.
    std::minstd_rand minimal;  // seeded with 1
    std::mt19937 twister(1);
    const float range = c.high - c.low;
    for (size_t i = 0; i < first.size(); ++i) {
      // The comparison below is exact, so the order of the float operations counts: draw, factor,
      // range, then low. minstd_rand never returns 0; taking 1 off its draw lets the fill reach
      // low itself.
      const float expected =
          c.seed != 0 || c.seed2 != 0
              ? static_cast<float>(twister()) * 2.3283064365386963e-10f * range + c.low
              : static_cast<float>(minimal() - 1) * 4.6566128730773926e-10f * range + c.low;
      ASSERT_EQ(first[i], expected) << i;
    }
    if (c.seed == 0 && c.seed2 == 0 && c.low == 0 && c.high == 1) {
      // Fixed numbers check the formula itself: the first minstd_rand draw from seed 1 is 48271,
      // and 48270 * 4.6566e-10 gives 2.24775e-5.
      EXPECT_FLOAT_EQ(first[0], 2.2477470e-5f);
      EXPECT_FLOAT_EQ(first[1], 0.085032448f);
    }
    // A second run must repeat the first, so the operator may not carry its generator's state over
    // from run to run.
    ASSERT_EQ(net.run({}), kNoError);
    EXPECT_EQ(net.read<float>("r"), first);
  }
}

TEST(SequenceOps, RangeAccumulatesAndLinSpaceSpreadsEvenly) {
  {
    ModelBuilder b;
    const int start = b.constantInt("start", {}, {3});
    const int limit = b.constantInt("limit", {}, {11});
    const int delta = b.constantInt("delta", {}, {2});
    b.markOutput(b.op1(OpType_Range, "range", {start, limit, delta}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({}), kNoError);
    // The limit is exclusive: 3 + 4 * 2 is 11, so the sequence stops at 9 with four elements.
    EXPECT_EQ(net.read<int32_t>("range"), (std::vector<int32_t>{3, 5, 7, 9}));
  }
  {
    ModelBuilder b;
    const int start = b.constant("start", {}, {0.0f});
    const int limit = b.constant("limit", {}, {1.0f});
    const int delta = b.constant("delta", {}, {0.1f});
    b.markOutput(b.op1(OpType_Range, "range", {start, limit, delta}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({}), kNoError);
    const std::vector<float> values = net.read<float>("range");
    ASSERT_EQ(values.size(), 10u);
    // The reference is built by repeated addition and compared exactly. Computing start + i *
    // delta rounds once per element, while here each step's rounding carries into the next.
    float acc = 0.0f;
    for (float v : values) {
      EXPECT_EQ(v, acc);
      acc += 0.1f;
    }
  }
  // Unlike Range, LinSpace includes its stop: five points from 0 to 1 lie 1/4 apart. With a single
  // point there is no gap to divide by, and the result is start alone, 4 and not 9.
  const struct {
    float start, stop;
    int num;
    std::vector<float> expected;
  } cases[] = {{0, 1, 5, {0, 0.25f, 0.5f, 0.75f, 1}}, {-2, 3, 2, {-2, 3}}, {4, 9, 1, {4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    ModelBuilder b;
    const int start = b.constant("start", {}, {c.start});
    const int stop = b.constant("stop", {}, {c.stop});
    const int num = b.constantInt("num", {}, {c.num});
    b.markOutput(b.op1(OpType_LinSpace, "lin", {start, stop, num}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({}), kNoError);
    EXPECT_EQ(net.read<float>("lin"), c.expected);
  }
}

TEST(SequenceOps, MatrixBandPartKeepsTheBandByMultiplying) {
  // A negative bound leaves its side open, so {-1, -1} keeps everything and {0, 0} only the
  // diagonal. In these 3x4 matrices {1, 2} drops just (2,0) and (0,3).
  const struct { int lower, upper; } cases[] = {{0, 0}, {-1, 0}, {0, -1}, {1, 2}, {-1, -1}};
  const std::vector<int> shape = {2, 3, 4};
  std::vector<float> x = seededValues(24, 3);
  // With j - i = 3 this element lies outside the band whenever upper is 0 or 2, which is where
  // keeping by multiplication differs from writing zeros.
  x[3] = NAN;  // row 0, column 3 of the first matrix
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lower << " " << c.upper);
    ModelBuilder b;
    const int in = b.input("x", shape);
    const int lower = b.constantInt("lower", {}, {c.lower});
    const int upper = b.constantInt("upper", {}, {c.upper});
    b.markOutput(b.op1(OpType_MatrixBandPart, "band", {in, lower, upper}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"x", shape, x}}), kNoError);
    const std::vector<float> out = net.read<float>("band");
    ASSERT_EQ(out.size(), x.size());
    for (int m = 0; m < 2; ++m) {
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
          const size_t k = static_cast<size_t>(m) * 12 + i * 4 + j;
          const bool band = (c.lower < 0 || i - j <= c.lower) && (c.upper < 0 || j - i <= c.upper);
          if (std::isnan(x[k])) {
            EXPECT_TRUE(std::isnan(out[k]));  // NaN times 0 stays NaN
          } else {
            // A negative element times 0 gives -0, which still compares equal to 0.0f.
            EXPECT_EQ(out[k], band ? x[k] : 0.0f) << i << "," << j;
          }
        }
      }
    }
  }
}

// AsString writes string handles; the execution is run on its own.
std::vector<std::string> asString(const AsStringParamT& p, const std::vector<float>& values,
                                  ErrorCode* code) {
  CpuFixture cpu(1);
  const OpBuffer op = makeOp(OpType_AsString, p);
  auto input = hostTensor({static_cast<int>(values.size())}, DataFormat_NCHW);
  // The values go in as raw 4-byte patterns, whatever p.dataType says, which lets the boolean case
  // below pass int32 data through a float vector.
  std::memcpy(input->host<float>(), values.data(), values.size() * 4);
  // Each output element is a 64-bit handle, read below as a char*.
  auto output = hostTensor({static_cast<int>(values.size())}, DataFormat_NCHW,
                           ElementType{TypeHandle, 64, 1});
  *code = runOp(cpu, op, {input.get()}, {output.get()});
  std::vector<std::string> strings;
  for (size_t i = 0; i < values.size(); ++i) {
    // The text is copied into a std::string, so the result no longer depends on the output tensor;
    // a null handle shows up as "(null)".
    const char* s = output->host<char*>()[i];
    strings.emplace_back(s != nullptr ? s : "(null)");
  }
  return strings;
}

TEST(AsStringOp, FormatsWithTheModelsFieldsAndRefusesOtherFillText) {
  AsStringParamT p;
  p.dataType = DataType_FLOAT;
  p.width = 5;
  p.fill = "0";
  p.precision = 2;
  ErrorCode code;
  // The fields act as %05.2f: "3.14" is padded with a zero to five characters, while "-1.50"
  // already has five.
  EXPECT_EQ(asString(p, {3.14159f, -1.5f}, &code), (std::vector<std::string>{"03.14", "-1.50"}));
  EXPECT_EQ(code, kNoError);
  AsStringParamT defaults;
  defaults.dataType = DataType_FLOAT;  // width 0 and precision 0 still count: %0.0f
  EXPECT_EQ(asString(defaults, {2.5f, 7.25f}, &code), (std::vector<std::string>{"2", "7"}));
  // Two flags at once, with the shortest form: 1234.5 at three significant digits needs an
  // exponent, and "+1.23e+03" is nine characters, so the width of 8 adds no padding.
  AsStringParamT shortest = p;
  shortest.fill = "-+";
  shortest.width = 8;
  shortest.shortest = true;
  shortest.precision = 3;
  EXPECT_EQ(asString(shortest, {1234.5f}, &code), (std::vector<std::string>{"+1.23e+03"}));
  AsStringParamT scientific = defaults;
  scientific.scientific = true;
  scientific.precision = 1;
  // A negative width adds no padding: 0.5 with one digit after the point is just "5.0e-01".
  scientific.width = -1;
  EXPECT_EQ(asString(scientific, {0.5f}, &code), (std::vector<std::string>{"5.0e-01"}));
  AsStringParamT boolean;
  boolean.dataType = DataType_BOOL;
  std::vector<float> flags(3);
  // The integers are copied bit by bit, since assigning them would convert them to floats. Only
  // the 1 prints "true"; -3 gives "false", unlike a C++ truth test.
  const int32_t raw[] = {1, 0, -3};
  std::memcpy(flags.data(), raw, sizeof(raw));
  EXPECT_EQ(asString(boolean, flags, &code), (std::vector<std::string>{"true", "false", "false"}));
  EXPECT_EQ(code, kNoError);

  // The other fields are those that worked for floats above, so kNotSupported comes from the data
  // type.
  AsStringParamT integer = p;
  integer.dataType = DataType_INT32;
  asString(integer, {1.0f}, &code);
  EXPECT_EQ(code, kNotSupported);
  // In a printf format these would do more than fill: "%s" and "%n" start conversions of their
  // own, "5" would run into the width, "*" would take a width from the arguments and "l" is a
  // length modifier.
  for (const char* fill : {"%s", "%n", "5", "0*", "l"}) {
    SCOPED_TRACE(fill);
    AsStringParamT hostile = p;
    hostile.fill = fill;
    asString(hostile, {1.0f}, &code);
    EXPECT_EQ(code, kInvalidValue);
  }
}

}  // namespace
}  // namespace Tavro::test
