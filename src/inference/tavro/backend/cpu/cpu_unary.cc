/*
 * Runs element-wise unary operators over float32 and int32 tensors. Each operation code maps to a
 * kernel, a plain function over untyped output, input and a count, built from a scalar functor, a
 * hand-written vector loop or a shared math routine. The creator picks the kernel once from the
 * code and the first input's element type; execution then calls it over runs of the padded buffer.
 * Float kernels are looked up through the backend's core function table, int32 kernels directly.
 * Registration hands over both the creator and the float selectors.
 */
#include <cmath>
#include <limits>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/compute/vec4.h"
#if defined(__x86_64__)
#include "inference/tavro/compute/vec4_sse2.h"
#endif

namespace Tavro {
namespace {

// Each element is read before its result is written, so in and out may be the same buffer. A count
// of zero or less writes nothing.
template <typename T, typename F>
void applyUnary(void* out, const void* in, int count) {
  const auto* x = static_cast<const T*>(in);
  auto* o = static_cast<T*>(out);
  const F f;
  for (int i = 0; i < count; ++i) o[i] = f(x[i]);
}

// Gives a functor the common kernel signature. The indirect call happens once per run, while the
// functor's own call is resolved at compile time inside the loop.
template <typename T, typename F>
constexpr UnaryKernel unaryOf() {
  return &applyUnary<T, F>;
}

// One value at a time through a vector routine of (dst, src, count).
template <void (*Routine)(float*, const float*, size_t)>
void routine(void* out, const void* in, int count) {
  // The count becomes unsigned here, so it must not be negative: -1 would turn into a huge length
  // instead of an empty loop.
  Routine(static_cast<float*>(out), static_cast<const float*>(in), static_cast<size_t>(count));
}

// One exponential routine serves two operations through its parameter pair: exp is <1, 0> and
// expm1 is <1, -1>.
template <int kScale, int kOffset>
void expKernel(void* out, const void* in, int count) {
  const float offset[2] = {static_cast<float>(kScale), static_cast<float>(kOffset)};
  expWithOffset(static_cast<float*>(out), static_cast<const float*>(in), offset,
                static_cast<size_t>(count));
}

// Evaluates a polynomial whose coefficients run from the highest power down to the constant: {2,
// 3, 4} at s = 10 gives 2, then 23, then 234. The first coefficient is read unconditionally, so
// count must be at least 1.
float horner(const float* coefficients, int count, float s) {
  float p = coefficients[0];
  for (int i = 1; i < count; ++i) p = p * s + coefficients[i];
  return p;
}

// Used for magnitudes below 2, as a polynomial in 1/x². The callers pass magnitudes of 1 or more,
// so its argument lies above 0.25 and up to 1.
constexpr float kTailA[9] = {0.0232682005f, -0.138703942f, 0.368742466f,
                             -0.582473278f, 0.621000469f,  -0.494451523f,
                             0.340487987f,  -0.274112701f, 0.563825965f};
// Used for magnitudes from 2 up, where 1/x² is at most 0.25. The constant term is about
// 1/sqrt(pi), the limit of erfc(x) * x * exp(x²) for large x.
constexpr float kTailB[8] = {-10.477664f,  12.9771996f, -7.49551868f,  2.92101908f,
                             -1.01526523f, 0.42184633f, -0.282076746f, 0.564189494f};
// Coefficients in x², multiplied by x afterwards, which keeps the result odd. The constant term is
// about 2/sqrt(pi), the slope of erf at zero.
constexpr float kSeries[7] = {7.85386146e-05f, -0.000801019371f, 0.00518832775f, -0.0268538129f,
                              0.112835854f,    -0.37612626f,     1.12837911f};
constexpr float kInverseC[9] = {2.81022636e-08f,  3.43273939e-07f, -3.5233877e-06f,
                                -4.39150654e-06f, 0.00021858087f,  -0.00125372503f,
                                -0.00417768164f,  0.246640727f,    1.50140941f};
constexpr float kInverseD[9] = {-0.000200214257f, 0.000100950558f, 0.00134934322f,
                                -0.00367342844f,  0.00573950773f,  -0.0076224613f,
                                0.00943887047f,   1.00167406f,     2.83297682f};

// Approximates erfc(x) as exp(-x²) / |x| times a polynomial in 1/x². It divides by |x|, so it is
// meant for magnitudes of 1 and above; the callers keep to that. Negative x uses erfc(-x) = 2 -
// erfc(x). An infinite x gives 0 or 2, because both the exponential and the reciprocal become 0.
float erfTail(float x) {
  const float t = std::fabs(x);
  const float r = 1.0f / t;
  const float z = r * r;
  const float e = expf(-x * x);
  const float p = t < 2.0f ? horner(kTailA, 9, z) : horner(kTailB, 8, z);
  const float f = e * r * p;
  return x < 0.0f ? 2.0f - f : f;
}

float erfSeries(float x) { return x * horner(kSeries, 7, x * x); }

struct Abs {
  float operator()(float x) const { return x < 0.0f ? x * -1.0f : x; }
};
#if defined(__x86_64__)
using Lanes = simd::Sse2Vec4;
#else
using Lanes = simd::PortableVec4;
#endif

// Absolute values four at a time, then the scalar rule for the last count mod 4.
void absoluteKernel(void* out, const void* in, int count) {
  const auto* x = static_cast<const float*>(in);
  auto* o = static_cast<float*>(out);
  const Lanes minusOne = Lanes::splat(-1.0f);
  // Rounds down to a multiple of 4, so a count of 10 handles 8 values in lanes and leaves 2 to the
  // scalar loop; no load or store passes the end of the run.
  const int whole = count / 4 * 4;
  for (int i = 0; i < whole; i += 4) {
    const Lanes v = Lanes::load(x + i);
    selectNegative(v, v * minusOne, v).store(o + i);
  }
  const Abs f;
  for (int i = whole; i < count; ++i) o[i] = f(x[i]);
}

struct Negative {
  // Adding 0.0f turns the -0.0 that comes from negating +0.0 into +0.0; other results are
  // unchanged.
  float operator()(float x) const { return x * -1.0f + 0.0f; }
};
struct Floor {
  float operator()(float x) const { return floorf(x); }
};
struct Ceil {
  float operator()(float x) const { return ceilf(x); }
};
struct Square {
  float operator()(float x) const { return x * x; }
};
struct Sqrt {
  float operator()(float x) const { return sqrtf(x); }
};
struct Rsqrt {
  float operator()(float x) const { return 1.0f / sqrtf(x); }
};
struct Log {
  float operator()(float x) const { return logf(x); }
};
struct Sin {
  float operator()(float x) const { return sinf(x); }
};
struct Cos {
  float operator()(float x) const { return cosf(x); }
};
struct Tan {
  float operator()(float x) const { return tanf(x); }
};
struct Asin {
  float operator()(float x) const { return asinf(x); }
};
struct Acos {
  float operator()(float x) const { return acosf(x); }
};
struct Atan {
  float operator()(float x) const { return atanf(x); }
};
struct Reciprocal {
  float operator()(float x) const { return 1.0f / x; }
};
struct Log1p {
  float operator()(float x) const { return logf(x + 1.0f); }
};
struct Softplus {
  float operator()(float x) const {
    // Positive x uses x + log(1 + exp(-x)), which equals log(1 + exp(x)) but keeps the exponent at
    // or below zero. For x = 100, expf(100) would overflow to infinity, whereas this form returns
    // 100.
    if (x > 0.0f) return x + static_cast<float>(std::log(static_cast<double>(expf(-x) + 1.0f)));
    return static_cast<float>(std::log(static_cast<double>(expf(x) + 1.0f)));
  }
};
struct Acosh {
  float operator()(float x) const { return acoshf(x); }
};
struct Sinh {
  float operator()(float x) const { return sinhf(x); }
};
struct Asinh {
  float operator()(float x) const { return asinhf(x); }
};
struct Atanh {
  float operator()(float x) const { return atanhf(x); }
};
struct Sign {
  // NaN fails both comparisons and gives 0, as both zeros do.
  float operator()(float x) const { return x < 0.0f ? -1.0f : (x > 0.0f ? 1.0f : 0.0f); }
};
struct Round {
  // Halfway cases go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  float operator()(float x) const { return roundf(x); }
};
struct Cosh {
  float operator()(float x) const { return coshf(x); }
};
struct Erf {
  float operator()(float x) const { return erfValue(x); }
};
struct Erfc {
  float operator()(float x) const { return erfcValue(x); }
};
struct Erfinv {
  float operator()(float x) const { return erfinvValue(x); }
};

// Int32: negation and squares wrap, computed unsigned.
struct IAbs {
  int32_t operator()(int32_t x) const {
    // The smallest int32 has no positive counterpart and comes back unchanged; the unsigned
    // subtraction avoids signed overflow.
    return x > 0 ? x : static_cast<int32_t>(0u - static_cast<uint32_t>(x));
  }
};
struct INegative {
  int32_t operator()(int32_t x) const {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(x));
  }
};
struct ISquare {
  int32_t operator()(int32_t x) const {
    // For example, 65536 squared is 2^32 and comes out as 0.
    return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(x));
  }
};
struct ISign {
  // The shift spreads the sign bit, so -5 gives -1 and 0 gives 0; positive values take the other
  // branch.
  int32_t operator()(int32_t x) const { return x <= 0 ? (x >> 31) : 1; }
};

}  // namespace

// The series covers magnitudes below 1 and the tail the rest. For x = -3 the tail returns 2 - f,
// so the result is f - 1, just above -1. NaN fails the comparison and passes through the tail as
// NaN.
float erfValue(float x) { return std::fabs(x) < 1.0f ? erfSeries(x) : 1.0f - erfTail(x); }

// Above 1 the tail is returned directly, since 1 - erf(x) would cancel: erf(5) rounds to 1 in
// float, while erfc(5) is about 1.5e-12.
float erfcValue(float x) { return std::fabs(x) > 1.0f ? erfTail(x) : 1.0f - erfSeries(x); }

float erfinvValue(float x) {
  // The ends of the range are the infinities of their own sign.
  if (std::fabs(std::fabs(static_cast<double>(x)) - 1.0) < 1e-8) {
    // Only exactly 1 and -1 get here, as the float just below 1 is already about 6e-8 away.
    // Magnitudes above 1 go on and become NaN through the logarithm of a negative number.
    return x < 0.0f ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  // This is log(1 - x²), at or below zero inside the range; log1pf keeps its precision for small
  // x.
  const float w = log1pf(-x * x);
  float p;
  if (w > -5.0f) {
    // Central range, up to |x| of about 0.9966. For x = 0.5, w is about -0.288 and the polynomial
    // is evaluated at about -2.21.
    p = horner(kInverseC, 9, -2.5f - w);
  } else {
    // Near the ends w falls quickly, so the square root compresses it: from w = -5 to the last
    // float below 1, where w is about -15.9, the argument only moves from about -0.76 to 0.99.
    p = horner(kInverseD, 9, sqrtf(-w) - 3.0f);
  }
  return x * p;
}

// Returns null for a code without a float kernel, which the creator passes on as no execution.
UnaryKernel selectUnaryKernel(int32_t code, int32_t precision) {
  (void)precision;
  switch (code) {
    case UnaryOperation_abs:
      return &absoluteKernel;
    case UnaryOperation_negative:
      return unaryOf<float, Negative>();
    case UnaryOperation_floor:
      return unaryOf<float, Floor>();
    case UnaryOperation_ceil:
      return unaryOf<float, Ceil>();
    case UnaryOperation_square:
      return unaryOf<float, Square>();
    case UnaryOperation_sqrt:
      return unaryOf<float, Sqrt>();
    case UnaryOperation_rsqrt:
      return unaryOf<float, Rsqrt>();
    case UnaryOperation_exp:
      return &expKernel<1, 0>;
    case UnaryOperation_log:
      return unaryOf<float, Log>();
    case UnaryOperation_sin:
      return unaryOf<float, Sin>();
    case UnaryOperation_cos:
      return unaryOf<float, Cos>();
    case UnaryOperation_tan:
      return unaryOf<float, Tan>();
    case UnaryOperation_asin:
      return unaryOf<float, Asin>();
    case UnaryOperation_acos:
      return unaryOf<float, Acos>();
    case UnaryOperation_atan:
      return unaryOf<float, Atan>();
    case UnaryOperation_reciprocal:
      return unaryOf<float, Reciprocal>();
    case UnaryOperation_log1p:
      return unaryOf<float, Log1p>();
    case UnaryOperation_softplus:
      return unaryOf<float, Softplus>();
    case UnaryOperation_acosh:
      return unaryOf<float, Acosh>();
    case UnaryOperation_sinh:
      return unaryOf<float, Sinh>();
    case UnaryOperation_asinh:
      return unaryOf<float, Asinh>();
    case UnaryOperation_atanh:
      return unaryOf<float, Atanh>();
    case UnaryOperation_sign:
      return unaryOf<float, Sign>();
    case UnaryOperation_round:
      return unaryOf<float, Round>();
    case UnaryOperation_cosh:
      return unaryOf<float, Cosh>();
    case UnaryOperation_erf:
      return unaryOf<float, Erf>();
    case UnaryOperation_erfc:
      return unaryOf<float, Erfc>();
    case UnaryOperation_erfinv:
      return unaryOf<float, Erfinv>();
    case UnaryOperation_expm1:
      return &expKernel<1, -1>;
    case UnaryOperation_tanh:
      return &routine<tanhFloat>;
    case UnaryOperation_sigmoid:
      return &routine<sigmoidFloat>;
    case UnaryOperation_hardSwish:
      return &routine<hardSwishFloat>;
    case UnaryOperation_geluTanh:
      return &routine<geluTanhFloat>;
    case UnaryOperation_geluErf:
      return &routine<geluErfFloat>;
    default:
      return nullptr;
  }
}

// Int32 has kernels for four codes only; any other gives null, even where a float kernel exists.
UnaryKernel selectUnaryInt32Kernel(int32_t code) {
  switch (code) {
    case UnaryOperation_abs:
      return unaryOf<int32_t, IAbs>();
    case UnaryOperation_negative:
      return unaryOf<int32_t, INegative>();
    case UnaryOperation_square:
      return unaryOf<int32_t, ISquare>();
    case UnaryOperation_sign:
      return unaryOf<int32_t, ISign>();
    default:
      return nullptr;
  }
}

std::unique_ptr<Execution> CPUUnaryOpCreator::onCreate(const std::vector<Tensor*>& inputs,
                                                       const std::vector<Tensor*>& outputs,
                                                       const Op* op, Backend* backend) const {
  if (inputs.empty() || outputs.empty()) return nullptr;
  const auto* param = op != nullptr ? op->main_as_UnaryOpParam() : nullptr;
  // Without a unary parameter the code falls back to 0, and the selectors decide what that means.
  const int32_t code = param != nullptr ? param->opType() : 0;
  const auto* cpu = static_cast<CPUBackend*>(backend);
  UnaryKernel kernel = nullptr;
  const ElementType type = inputs[0]->getType();
  if (type.code == TypeFloat) {
    const auto* core = cpu->coreFunctions();
    kernel = core->selectUnaryFunction != nullptr
                 ? core->selectUnaryFunction(code, cpu->precisionMode())
                 : nullptr;
  } else if (type.code == TypeInt && type.bits == 32) {
    // The int32 kernels read 32-bit elements; narrower integers are refused.
    kernel = selectUnaryInt32Kernel(code);
  }
  if (kernel == nullptr) return nullptr;
  // The kernel is fixed here for the life of the execution, so later inputs must keep the element
  // type seen now.
  return std::make_unique<CPUUnaryOp>(backend, kernel);
}

ErrorCode CPUUnaryOp::onExecute(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs) {
  const auto* cpu = static_cast<CPUBackend*>(backend());
  // Counts include the layout's padding, so padded lanes are computed along with the real
  // elements. The output may be larger than the input, but not smaller.
  const int n = cpu->paddedElementCount(inputs[0]);
  if (n > cpu->paddedElementCount(outputs[0])) return kSizeMismatch;
  const int w = cpuElementBytes(outputs[0], cpu->coreFunctions());
  const uint8_t* in = inputs[0]->buffer.host;
  uint8_t* out = outputs[0]->buffer.host;
  forEachRun(*cpu, n, [&](int start, int count) {
    // Runs are given in elements and scaled to bytes in 64 bits: start 600000000 at 4 bytes is
    // 2400000000, beyond int. The output's width also steps the input, so both must have equal
    // element sizes.
    mKernel(out + int64_t{start} * w, in + int64_t{start} * w, count);
  });
  return kNoError;
}

void registerUnaryCreator() {
  // Static because the backend is given its address, which has to stay valid after this function
  // returns.
  static const CPUUnaryOpCreator creator;
  CPUBackend::addCreator(OpType_UnaryOp, &creator);
  provideElementwiseSelectors(&selectBinaryFloatKernel, &selectUnaryKernel);
}

}  // namespace Tavro
