/*
 * Checks the CPU backend's element-by-element operators against plain C++ formulas and small
 * tables of exact results. Most tests fill host tensors, have makeBinary or makeUnary turn an
 * operator code into an execution through a CpuFixture's backend, run it, and read the output back
 * from host memory. A code or element type without a kernel shows up as a null execution at
 * creation, while counts that do not fit show up as an error from onExecute. Two tests also take
 * kernels straight from the selectors, which leaves threads and tensors out of the picture.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

// The three numbers are the kind, the bits and the lanes. Comparisons write kI32 even for float
// inputs, so the output's type has to be chosen by operator.
constexpr ElementType kF32{TypeFloat, 32, 1};
constexpr ElementType kI32{TypeInt, 32, 1};

// The serialised operator lives only until this function returns, while the execution is run
// afterwards, so an execution must not go back to it. A null result means the backend refused the
// code or the type.
std::unique_ptr<Execution> makeBinary(CpuFixture& cpu, int code, Tensor* a, Tensor* b, Tensor* o) {
  BinaryOpT param;
  param.opType = code;
  const OpBuffer op = makeOp(OpType_BinaryOp, param);
  return cpu.backend->onCreate({a, b}, {o}, op.get());
}

// Only the code is set in the parameter. The element type is told by the tensors, which is how
// floor can be accepted for floats and refused for int32 below.
std::unique_ptr<Execution> makeUnary(CpuFixture& cpu, int code, Tensor* x, Tensor* o) {
  UnaryOpParamT param;
  param.opType = code;
  const OpBuffer op = makeOp(OpType_UnaryOp, param);
  return cpu.backend->onCreate({x}, {o}, op.get());
}

// Every float binary code against its definition, on both layouts, batches 1 and 3, channels 3,
// 4 and 9, with equal shapes and with either input a single value.
TEST(CpuBinary, FloatCodesMatchTheirDefinitions) {
  CpuFixture cpu(3);
  // `f` returns double so that a reference may be more precise than the kernel, and a comparison's
  // bool becomes 0 or 1. `comparison` picks both the output type and an exact check instead of a
  // tolerance.
  struct Case {
    int code;
    std::function<double(float, float)> f;
    bool comparison;
  };
  // Codes 16 and 19 agree on the positive inputs drawn here: 16 takes the floor of the quotient,
  // 19 truncates it. Only the signed cases of the next test tell them apart. Codes 3, 4, 5, 17 and
  // 21 have no row because creation refuses them for floats.
  const Case cases[] = {
      {0, [](float a, float b) { return a + b; }, false},
      {1, [](float a, float b) { return a - b; }, false},
      {2, [](float a, float b) { return a * b; }, false},
      {6, [](float a, float b) { return std::pow(std::fabs(a), b); }, false},
      {7, [](float a, float b) { return a / b; }, false},
      {8, [](float a, float b) { return std::min(a, b); }, false},
      {9, [](float a, float b) { return std::max(a, b); }, false},
      {10, [](float a, float b) { return a > b; }, true},
      {11, [](float a, float b) { return a >= b; }, true},
      {12, [](float a, float b) { return a < b; }, true},
      {13, [](float a, float b) { return std::floor(double(a) / b); }, false},
      {14, [](float a, float b) { return (a - b) * (a - b); }, false},
      {15, [](float a, float b) { return a <= b; }, true},
      {16, [](float a, float b) { return a - std::floor(a / b) * b; }, false},
      {18, [](float a, float b) { return a == b; }, true},
      {19, [](float a, float b) { return std::fmod(a, b); }, false},
      {20, [](float a, float b) { return std::atan(a / b); }, false},
      {22, [](float a, float b) { return a != b; }, true},
  };
  std::mt19937 random(7);
  // Divisors stay at 0.5 or above, so quotients do not pass 6 and no case divides by zero; zero
  // divisors are tested on integers below.
  std::uniform_real_distribution<float> values(0.5f, 3.0f);
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    for (const int batch : {1, 3}) {
      for (const int channels : {3, 4, 9}) {
        const int area = 5 * 7;
        const std::vector<int> shape = {batch, channels, 5, 7};
        // -1 keeps both shapes equal, 0 makes input 0 the single value and 1 makes input 1 the
        // single value. The kernels called directly further down take the same three values.
        for (const int broadcast : {-1, 0, 1}) {
          auto a = hostTensor(broadcast == 0 ? std::vector<int>{1} : shape, format);
          auto b = hostTensor(broadcast == 1 ? std::vector<int>{1} : shape, format);
          for (Tensor* t : {a.get(), b.get()}) {
            for (int i = 0; i < t->elementSize(); ++i) t->host<float>()[i] = values(random);
          }
          // Two random floats hardly ever tie, so without this pair the codes for equality and for
          // "or equal" would be tried on unequal values alone. It has to follow the fill, which
          // would overwrite it.
          b->host<float>()[0] = a->host<float>()[0];  // one equal pair for the comparisons
          for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "format " << format << " batch " << batch << " channels " << channels
                         << " broadcast " << broadcast << " code " << c.code);
            // A new zeroed output for each code, so that no result of the code before it can pass
            // for this one's.
            auto out = hostTensor(shape, format, c.comparison ? kI32 : kF32);
            auto execution = makeBinary(cpu, c.code, a.get(), b.get(), out.get());
            ASSERT_NE(execution, nullptr);
            ASSERT_EQ(execution->onResize({a.get(), b.get()}, {out.get()}), kNoError);
            ASSERT_EQ(execution->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
            for (int n = 0; n < batch; ++n) {
              for (int ch = 0; ch < channels; ++ch) {
                for (int s = 0; s < area; ++s) {
                  // Only logical channels are visited, so the padding lanes of a packed tensor's
                  // last block are not compared. In the packed layout the block index runs outside
                  // the batch: with batch 3, element n = 1, ch = 8, s = 2 lies at ((2 x 3 + 1) x
                  // 35 + 2) x 4 + 0 = 988.
                  const size_t p = positionIn(format, n, ch, s, batch, channels, area);
                  const float x = a->host<float>()[broadcast == 0 ? 0 : p];
                  const float y = b->host<float>()[broadcast == 1 ? 0 : p];
                  const double expected = c.f(x, y);
                  if (c.comparison) {
                    ASSERT_EQ(out->host<int32_t>()[p], static_cast<int32_t>(expected));
                  } else {
                    // The bound is absolute near zero and relative for large results: 1e-5 around
                    // 0, but 2.8e-4 around 27, the limit of code 6 at 3 to the power 3.
                    ASSERT_NEAR(out->host<float>()[p], expected, 1e-5 * (1 + std::fabs(expected)));
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// Each case is a pair of one-value tensors, so the expected number can be written down exactly.
// The execution is run without onResize, which must work too.
TEST(CpuBinary, SignedRoundingAndIntegerGuards) {
  CpuFixture cpu(2);
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int code;
    int32_t a, b, expected;
  };
  // For -7 and 2 the floor quotient is -4 with remainder 1 (codes 13 and 16), the truncated one -3
  // with remainder -1 (7 and 19). A zero divisor gives 0 for all four. The least int32 divided by
  // -1 has no int32 result, so the quotient stays at the minimum and the remainder is 0. INT32_MAX
  // + 1 wraps. Code 21 yields a flag: 0 and 4 give 1, not 4.
  const Case ints[] = {
      {13, -7, 2, -4},         {16, -7, 2, 1},    {19, -7, 2, -1}, {7, -7, 2, -3},  {7, 5, 0, 0},
      {7, kMin, -1, kMin},     {19, kMin, -1, 0}, {13, 5, 0, 0},   {16, 5, 0, 0},   {19, 5, 0, 0},
      {0, INT32_MAX, 1, kMin}, {21, 0, 4, 1},     {21, 0, 0, 0},   {14, 3, -2, 25},
  };
  for (const Case& c : ints) {
    SCOPED_TRACE(testing::Message() << "int code " << c.code << " " << c.a << " " << c.b);
    auto a = hostTensor({1}, DataFormat_NCHW, kI32);
    auto b = hostTensor({1}, DataFormat_NCHW, kI32);
    auto out = hostTensor({1}, DataFormat_NCHW, kI32);
    a->host<int32_t>()[0] = c.a;
    b->host<int32_t>()[0] = c.b;
    auto execution = makeBinary(cpu, c.code, a.get(), b.get(), out.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
    EXPECT_EQ(out->host<int32_t>()[0], c.expected);
  }
  struct FloatCase {
    int code;
    float a, b, expected;
  };
  // The floats follow the same signs as the integers. Code 20 sees only the quotient: -1 over -1
  // is 1, whose arctangent is pi/4, where a two-argument arctangent would land in the third
  // quadrant at -3pi/4.
  const FloatCase floats[] = {
      {13, -7, 2, -4}, {16, -7, 2, 1}, {19, -7, 2, -1}, {20, -1, -1, 0.785398163f}};
  for (const FloatCase& c : floats) {
    auto a = hostTensor({1}, DataFormat_NCHW);
    auto b = hostTensor({1}, DataFormat_NCHW);
    auto out = hostTensor({1}, DataFormat_NCHW);
    a->host<float>()[0] = c.a;
    b->host<float>()[0] = c.b;
    auto execution = makeBinary(cpu, c.code, a.get(), b.get(), out.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
    EXPECT_NEAR(out->host<float>()[0], c.expected, 1e-6) << "float code " << c.code;
  }
}

// The refusal must come at creation, so that a caller learns of it before anything runs. Nothing
// is computed here, which is why one tensor can serve as both inputs and the output.
TEST(CpuBinary, RefusesCodesAndTypesWithoutKernels) {
  CpuFixture cpu(1);
  auto f = hostTensor({4}, DataFormat_NCHW);
  auto i = hostTensor({4}, DataFormat_NCHW, kI32);
  // The two lists differ on purpose of type: 21 has an int32 kernel but no float one, while 6 and
  // 20 have float kernels but no int32 ones.
  for (const int code : {3, 4, 5, 17, 21, 23, -1}) {
    EXPECT_EQ(makeBinary(cpu, code, f.get(), f.get(), f.get()), nullptr) << code;
  }
  for (const int code : {3, 4, 5, 6, 17, 20, 23}) {
    EXPECT_EQ(makeBinary(cpu, code, i.get(), i.get(), i.get()), nullptr) << code;
  }
  auto i16 = hostTensor({4}, DataFormat_NCHW, ElementType{TypeInt, 16, 1});
  auto u32 = hostTensor({4}, DataFormat_NCHW, ElementType{TypeUInt, 32, 1});
  // The capture starts after the loops above, so their refusals are not part of the text compared
  // below.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(makeBinary(cpu, 0, i16.get(), i16.get(), i16.get()), nullptr);
  EXPECT_EQ(makeBinary(cpu, 0, u32.get(), u32.get(), u32.get()), nullptr);
  // The `code` in the message belongs to the element type, not to the operator: both calls pass
  // operator 0, yet the unsigned type is reported as 1. The match is exact, so the order of the
  // two calls counts.
  EXPECT_EQ(log.Said("Tavro"),
            "CpuBinary: unsupported data type (bits: 16, code: 0)\n"
            "CpuBinary: unsupported data type (bits: 32, code: 1)\n");
}

// Unequal counts: input 0 of one value is applied to every element of input 1; otherwise input 1
// is read as one value. Five elements on four threads split into parts of 4 and 1.
TEST(CpuBinary, CountsDecideTheBroadcast) {
  CpuFixture cpu(4);
  auto a = hostTensor({5}, DataFormat_NCHW);
  auto b = hostTensor({2}, DataFormat_NCHW);
  auto out = hostTensor({5}, DataFormat_NCHW);
  for (int k = 0; k < 5; ++k) a->host<float>()[k] = float(k);
  b->host<float>()[0] = 10;
  // This second value must have no effect. Were it read, some sums would start from 20 instead of
  // 10.
  b->host<float>()[1] = 20;
  auto execution = makeBinary(cpu, 0, a.get(), b.get(), out.get());
  ASSERT_EQ(execution->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(out->host<float>()[k], 10.0f + k);
  // The pair is the size of a part, then the number of parts: 4 and 2, so two of the four threads
  // get work.
  EXPECT_EQ(cpu.backend->splitWork(5), std::make_pair(4, 2));

  // An output smaller than the elements processed is refused, not overrun.
  auto small = hostTensor({2}, DataFormat_NCHW);
  // The same execution is run again with other tensors, so the counts have to be checked on the
  // tensors of each call and not remembered from creation.
  EXPECT_EQ(execution->onExecute({a.get(), b.get()}, {small.get()}), kSizeMismatch);
  // Two empty inputs make an empty output; an empty input has no value to broadcast.
  auto none = hostTensor({0}, DataFormat_NCHW);
  EXPECT_EQ(execution->onExecute({none.get(), none.get()}, {none.get()}), kNoError);
  EXPECT_EQ(execution->onExecute({a.get(), none.get()}, {out.get()}), kSizeMismatch);
}

// Packed images of one shape cut into a run of positions of every plane a thread (planes of 9 x 13
// on three threads, the last run longer; planes of 2 x 3, too small to cut, into runs of planes):
// every element is the sum of its own two.
TEST(CpuBinary, PackedImagesOfOneShapeAreCutByPositions) {
  CpuFixture cpu(3);
  for (const auto& [height, width] : {std::pair{9, 13}, std::pair{2, 3}}) {
    SCOPED_TRACE(testing::Message() << height << " x " << width);
    // Six channels fill one block of four and half of another, so with a batch of 2 there are four
    // planes to cut.
    const std::vector<int> shape = {2, 6, height, width};
    auto a = randomTensor(shape, DataFormat_NC4HW4, -2.0f, 2.0f, 7);
    // A different seed from the first input's, so that the two inputs differ and adding an element
    // to itself would not pass.
    auto b = randomTensor(shape, DataFormat_NC4HW4, -2.0f, 2.0f, 8);
    auto out = hostTensor(shape, DataFormat_NC4HW4);
    auto execution = makeBinary(cpu, 0, a.get(), b.get(), out.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
    // The index is a position in memory. The three tensors share shape and layout, so the same
    // index names the same element in each and positionIn is not needed.
    for (int i = 0; i < out->elementSize(); ++i) {
      ASSERT_EQ(out->host<float>()[i], a->host<float>()[i] + b->host<float>()[i]) << i;
    }
  }
}

// A packed image times one value a channel (a squeeze-and-excitation gate), the gate as either
// input, on four threads: the loop goes to every thread of the session even below the values that
// earn a pool thread (96 channels of 9 x 16, as the landscape segmentation network's), its runs
// following the planes as the depthwise step before it shares them out; every element is its
// own product.
TEST(CpuBinary, APerChannelOperandIsSharedOutOnEveryThread) {
  constexpr int kMultiply = 2;
  CpuFixture cpu(4);
  const std::vector<int> shape = {1, 96, 9, 16};
  auto image = randomTensor(shape, DataFormat_NC4HW4, -2.0f, 2.0f, 9);
  // One value a channel, still packed by four: the gate takes 24 blocks of one pixel, against 24
  // planes of 144 pixels for the image.
  auto gate = randomTensor({1, 96, 1, 1}, DataFormat_NC4HW4, 0.0f, 1.0f, 10);
  auto out = hostTensor(shape, DataFormat_NC4HW4);
  for (const bool gateFirst : {false, true}) {
    SCOPED_TRACE(gateFirst ? "gate first" : "gate second");
    Tensor* a = gateFirst ? gate.get() : image.get();
    Tensor* b = gateFirst ? image.get() : gate.get();
    auto execution = makeBinary(cpu, kMultiply, a, b, out.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onResize({a, b}, {out.get()}), kNoError);
    // Read after creation and onResize, so that only loops offered by onExecute can raise the
    // counter.
    const uint64_t before = parallelLoopsOffered();
    ASSERT_EQ(execution->onExecute({a, b}, {out.get()}), kNoError);
    // A process whose pool has no threads need not offer a loop; the values are checked either
    // way.
    if (parallelPoolThreads() > 0) {
      EXPECT_GT(parallelLoopsOffered(), before);
    }
    const int pixels = shape[2] * shape[3];
    for (int c = 0; c < shape[1]; ++c) {
      for (int p = 0; p < pixels; ++p) {
        // For c = 5 and p = 2 the image element lies at (1 x 144 + 2) x 4 + 1 = 585 and its gate
        // at 1 x 4 + 1 = 5: the same lane, in a plane of a single pixel.
        const int at = positionIn(DataFormat_NC4HW4, 0, c, p, 1, shape[1], pixels);
        const float x = image->host<float>()[at];
        const float g = gate->host<float>()[positionIn(DataFormat_NC4HW4, 0, c, 0, 1, shape[1], 1)];
        ASSERT_EQ(out->host<float>()[at], gateFirst ? g * x : x * g) << c << " " << p;
      }
    }
  }
}

// The four-lane kernels stop at count: every tail length, broadcast from either side, leaves the
// elements past the end alone; min and max give input 1's value when either operand is NaN.
TEST(CpuBinary, VectorKernelsKeepTheirTailsAndOperandOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Minimum and maximum are spelled out because a failed comparison then picks `b`, as the kernels
  // must. std::min and std::max return their first argument when the comparison fails, which would
  // give the other operand on NaN.
  const struct {
    int code;
    std::function<float(float, float)> f;
  } cases[] = {
      {0, [](float a, float b) { return a + b; }},
      {1, [](float a, float b) { return a - b; }},
      {2, [](float a, float b) { return a * b; }},
      {8, [](float a, float b) { return a < b ? a : b; }},
      {9, [](float a, float b) { return a > b ? a : b; }},
      {14, [](float a, float b) { return (a - b) * (a - b); }},
  };
  for (const auto& c : cases) {
    const BinaryKernel kernel = selectBinaryFloatKernel(c.code);
    ASSERT_NE(kernel, nullptr);
    // Counts to 9 cover each remainder of four, with no full group, one and two before it.
    for (int count = 1; count <= 9; ++count) {
      for (const int broadcast : {-1, 0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << "code " << c.code << " count " << count << " broadcast " << broadcast);
        // The buffers run past `count` with fillers. No operator in the table makes 99 out of -7
        // and 5, so a lane written past the end is seen.
        std::vector<float> a(12, -7.0f), b(12, 5.0f), out(12, 99.0f);
        for (int i = 0; i < count; ++i) {
          // The two lines cross at i = 3, where both are 0.5: before it `a` is smaller, after it
          // `b` is, so minimum and maximum take from either side. The values are exact in binary,
          // which allows exact comparison.
          a[i] = 0.5f * i - 1.0f;
          b[i] = 1.25f - 0.25f * i;
        }
        a[count - 1] = nan;
        // At count 1 both NaNs would fall on one element and hide which operand was chosen. With
        // `b` left alone there, the minimum of NaN and 1.25 must be 1.25.
        if (count > 1) b[0] = nan;
        kernel(out.data(), a.data(), b.data(), count, broadcast);
        for (int i = 0; i < count; ++i) {
          const float x = a[broadcast == 0 ? 0 : i];
          const float y = b[broadcast == 1 ? 0 : i];
          const float expected = c.f(x, y);
          // NaN is not equal to itself, so it needs a check of its own.
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(out[i])) << i;
          } else {
            EXPECT_EQ(out[i], expected) << i;
          }
        }
        for (int i = count; i < 12; ++i) EXPECT_EQ(out[i], 99.0f) << i;
      }
    }
  }
}

// Unary functions against the C library within the engine's tolerances.
TEST(CpuUnary, FloatFunctionsAgainstTheCLibrary) {
  CpuFixture cpu(3);
  // `low` and `high` bound the inputs drawn, keeping each function inside its domain. `relative`
  // makes the tolerance a share of the expected value, for functions whose results span several
  // magnitudes.
  struct Case {
    int code;
    std::function<double(double)> f;
    double low, high;
    double tolerance;
    bool relative;
  };
  const double s2 = std::sqrt(2.0);
  const Case cases[] = {
      {0, [](double x) { return std::fabs(x); }, -5, 5, 0, false},
      {1, [](double x) { return -x; }, -5, 5, 0, false},
      {2, [](double x) { return std::floor(x); }, -5, 5, 0, false},
      {3, [](double x) { return std::ceil(x); }, -5, 5, 0, false},
      {4, [](double x) { return x * x; }, -5, 5, 1e-6, true},
      {5, [](double x) { return std::sqrt(x); }, 0.01, 9, 1e-6, true},
      {6, [](double x) { return 1 / std::sqrt(x); }, 0.01, 9, 1e-6, true},
      {7, [](double x) { return std::exp(x); }, -20, 20, 3e-4, true},
      {8, [](double x) { return std::log(x); }, 0.01, 9, 1e-6, false},
      {9, [](double x) { return std::sin(x); }, -5, 5, 1e-6, false},
      {10, [](double x) { return std::cos(x); }, -5, 5, 1e-6, false},
      {11, [](double x) { return std::tan(x); }, -1.2, 1.2, 1e-5, true},
      {12, [](double x) { return std::asin(x); }, -0.99, 0.99, 1e-6, false},
      {13, [](double x) { return std::acos(x); }, -0.99, 0.99, 1e-6, false},
      {14, [](double x) { return std::atan(x); }, -5, 5, 1e-6, false},
      {15, [](double x) { return 1 / x; }, 0.1, 5, 1e-6, true},
      {16, [](double x) { return std::log1p(x); }, -0.5, 5, 1e-6, false},
      {17, [](double x) { return std::log1p(std::exp(x)); }, -10, 10, 1e-5, false},
      {18, [](double x) { return std::acosh(x); }, 1.01, 9, 1e-6, false},
      {19, [](double x) { return std::sinh(x); }, -5, 5, 1e-6, true},
      {20, [](double x) { return std::asinh(x); }, -5, 5, 1e-6, false},
      {21, [](double x) { return std::atanh(x); }, -0.95, 0.95, 1e-5, false},
      {22, [](double x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }, -5, 5, 0, false},
      {23, [](double x) { return std::round(x); }, -5, 5, 0, false},
      {24, [](double x) { return std::cosh(x); }, -5, 5, 1e-6, true},
      {25, [](double x) { return std::erf(x); }, -4, 4, 1e-6, false},
      {26, [](double x) { return std::erfc(x); }, -4, 4, 1e-6, false},
      {28, [](double x) { return std::expm1(x); }, 0.5, 10, 3e-4, true},
      {29, [](double x) { return std::tanh(x); }, -8, 8, 2e-4, false},
      {30, [](double x) { return 1 / (1 + std::exp(-x)); }, -10, 10, 1e-4, false},
      {31, [](double x) { return x <= -3 ? 0 : (x >= 3 ? x : (x + 3) * x / 6); }, -5, 5, 1e-6,
       false},
      {32,
       [](double x) {
         // |u| reaches 5 at an x of about 3.8, where tanh falls short of 1 by about 9e-5. Taking 1
         // there shifts the result by about 0.5 x 3.8 x 9e-5 = 1.7e-4, within this row's 3e-4.
         return 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)));
       },
       -6, 6, 3e-4, false},  // the approximation clamps at |u| = 5
      {33, [s2](double x) { return 0.5 * x * (1 + std::erf(x / s2)); }, -6, 6, 1e-6, false},
  };
  std::mt19937 random(11);
  std::map<int, double> worst;  // per code, in the unit of its tolerance
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    for (const int batch : {1, 3}) {
      for (const int channels : {3, 4, 9}) {
        const std::vector<int> shape = {batch, channels, 3, 5};
        for (const Case& c : cases) {
          SCOPED_TRACE(testing::Message() << "format " << format << " batch " << batch
                                          << " channels " << channels << " code " << c.code);
          auto x = hostTensor(shape, format);
          auto out = hostTensor(shape, format);
          std::uniform_real_distribution<double> values(c.low, c.high);
          for (int i = 0; i < x->elementSize(); ++i) x->host<float>()[i] = float(values(random));
          auto execution = makeUnary(cpu, c.code, x.get(), out.get());
          ASSERT_NE(execution, nullptr);
          ASSERT_EQ(execution->onExecute({x.get()}, {out.get()}), kNoError);
          for (int i = 0; i < x->elementSize(); ++i) {
            // The reference starts from the float that was stored, not the double that was drawn,
            // so the narrowing does not count as the kernel's error.
            const double expected = c.f(x->host<float>()[i]);
            // The added 1e-7 is the whole allowance of the rows with tolerance 0, and it outweighs
            // a relative bound on tiny results: exp(-20) is about 2e-9, whose share of 3e-4 is
            // only about 6e-13.
            const double bound = c.relative ? c.tolerance * std::fabs(expected) : c.tolerance;
            ASSERT_NEAR(out->host<float>()[i], expected, bound + 1e-7)
                << "x " << x->host<float>()[i];
            const double error = std::fabs(out->host<float>()[i] - expected);
            // A code's entry starts at zero when first touched. The floor of 1e-30 keeps the
            // relative error defined where the expected value is 0.
            worst[c.code] = std::max(
                worst[c.code], c.relative ? error / std::max(std::fabs(expected), 1e-30) : error);
          }
        }
      }
    }
  }
  for (const auto& [code, error] : worst) {
    // Written to the test report only, with no effect on the verdict. A failed ASSERT above
    // returns first, so the figures appear only for a run that got through all the cases.
    RecordProperty("worst_error_code_" + std::to_string(code), testing::PrintToString(error));
  }
}

TEST(CpuUnary, EdgeValuesAndIntegerCodes) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(erfinvValue(1.0f), inf);
  EXPECT_EQ(erfinvValue(-1.0f), -inf);
  for (const float x : {-0.9f, -0.3f, 0.1f, 0.7f, 0.99f}) {
    // The inverse is checked by a round trip through the C library's erf, which has no inverse to
    // compare with.
    EXPECT_NEAR(std::erf(double(erfinvValue(x))), x, 1e-5) << x;
  }
  EXPECT_FLOAT_EQ(erfValue(1.0f), static_cast<float>(std::erf(1.0)));
  float x[3] = {3.0f, -3.0f, 10.0f};
  float y[3];
  // The arguments are output, input, count. Inputs 3 and -3 are the ends of the curve, where (x +
  // 3) x / 6 gives 3 and 0, so both branches must meet it exactly. The count of 2 leaves the third
  // input for the next call.
  selectUnaryKernel(UnaryOperation_hardSwish, 0)(y, x, 2);
  EXPECT_EQ(y[0], 3.0f);
  EXPECT_EQ(y[1], 0.0f);
  // 10 lies far beyond the clamp, where the result has to be the input itself, without the
  // approximation's error.
  selectUnaryKernel(UnaryOperation_geluTanh, 0)(y, x + 2, 1);
  EXPECT_EQ(y[0], 10.0f);

  CpuFixture cpu(2);
  auto in = hostTensor({4}, DataFormat_NCHW, kI32);
  auto out = hostTensor({4}, DataFormat_NCHW, kI32);
  EXPECT_EQ(makeUnary(cpu, UnaryOperation_floor, in.get(), out.get()), nullptr);
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const int32_t values[4] = {0, -5, 7, kMin};
  std::copy(values, values + 4, in->host<int32_t>());
  struct Case {
    int code;
    int32_t expected[4];
  };
  // The last column is where int32 runs out: the magnitude of the minimum, 2^31, does not fit, so
  // abs and negative give the minimum back, and its square, 2^62, has 32 low bits of zero.
  const Case cases[] = {{UnaryOperation_sign, {0, -1, 1, -1}},
                        {UnaryOperation_abs, {0, 5, 7, kMin}},
                        {UnaryOperation_negative, {0, 5, -7, kMin}},
                        {UnaryOperation_square, {0, 25, 49, 0}}};
  for (const Case& c : cases) {
    auto execution = makeUnary(cpu, c.code, in.get(), out.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onExecute({in.get()}, {out.get()}), kNoError);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out->host<int32_t>()[k], c.expected[k]) << c.code;
  }
}

}  // namespace
}  // namespace Tavro::test
