#pragma once

// The element-wise operators of the CPU backend, UnaryOp and BinaryOp, and the two operation-code
// tables that the whole engine's decompositions speak. The float kernels are reached through the
// selectors that the core function table carries; the int32 kernels are chosen by the creators.

#include <memory>
#include <optional>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

enum BinaryOperation : int32_t {
  BinaryOperation_add = 0,
  BinaryOperation_subtract = 1,
  BinaryOperation_multiply = 2,
  BinaryOperation_power = 6,
  BinaryOperation_divide = 7,
  BinaryOperation_minimum = 8,
  BinaryOperation_maximum = 9,
  BinaryOperation_greater = 10,
  BinaryOperation_greaterEqual = 11,
  BinaryOperation_less = 12,
  BinaryOperation_floorDivide = 13,
  BinaryOperation_squaredDifference = 14,
  BinaryOperation_lessEqual = 15,
  BinaryOperation_floorModulo = 16,
  BinaryOperation_equal = 18,
  BinaryOperation_modulo = 19,
  BinaryOperation_atanOfQuotient = 20,
  BinaryOperation_logicalOr = 21,
  BinaryOperation_notEqual = 22,
};

enum UnaryOperation : int32_t {
  UnaryOperation_abs = 0,
  UnaryOperation_negative = 1,
  UnaryOperation_floor = 2,
  UnaryOperation_ceil = 3,
  UnaryOperation_square = 4,
  UnaryOperation_sqrt = 5,
  UnaryOperation_rsqrt = 6,
  UnaryOperation_exp = 7,
  UnaryOperation_log = 8,
  UnaryOperation_sin = 9,
  UnaryOperation_cos = 10,
  UnaryOperation_tan = 11,
  UnaryOperation_asin = 12,
  UnaryOperation_acos = 13,
  UnaryOperation_atan = 14,
  UnaryOperation_reciprocal = 15,
  UnaryOperation_log1p = 16,
  UnaryOperation_softplus = 17,
  UnaryOperation_acosh = 18,
  UnaryOperation_sinh = 19,
  UnaryOperation_asinh = 20,
  UnaryOperation_atanh = 21,
  UnaryOperation_sign = 22,
  UnaryOperation_round = 23,
  UnaryOperation_cosh = 24,
  UnaryOperation_erf = 25,
  UnaryOperation_erfc = 26,
  UnaryOperation_erfinv = 27,
  UnaryOperation_expm1 = 28,
  UnaryOperation_tanh = 29,
  UnaryOperation_sigmoid = 30,
  UnaryOperation_hardSwish = 31,
  UnaryOperation_geluTanh = 32,
  UnaryOperation_geluErf = 33,
};

// The float32 kernels of the two tables, or null for a code without one. These are the values of
// the core functions' selector entries.
BinaryKernel selectBinaryFloatKernel(int32_t code);
UnaryKernel selectUnaryKernel(int32_t code, int32_t precision);
// The int32 kernels, or null for a code without one.
BinaryKernel selectBinaryInt32Kernel(int32_t code);
UnaryKernel selectUnaryInt32Kernel(int32_t code);

// The error-function family, one value at a time.
float erfValue(float x);
float erfcValue(float x);
float erfinvValue(float x);

class CPUBinaryOp final : public Execution {
 public:
  CPUBinaryOp(Backend* backend, BinaryKernel kernel) : Execution(backend), mKernel(kernel) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  // A product of an image and a per-channel vector takes the residual sum after it (its addend
  // input 2, of the output's shape) and the activation after that, which it applies to each run
  // of values it has just written; false for any other sum, and none taken.
  bool onFuseSum(const FusedSum* sum) override;

 private:
  std::optional<FusedSum> mSum;
  // Input `mChannelInput` holds one value per channel of the other, both packed: each of its
  // vectors of four channels is repeated over the pixels of the other's plane. -1 otherwise.
  ErrorCode executeChannelBroadcast(const std::vector<Tensor*>& inputs,
                                    const std::vector<Tensor*>& outputs);

  BinaryKernel mKernel;
  int mBroadcastIndex = -1;
  int mTotalCount = 0;
  int mChannelInput = -1;
};

class CPUUnaryOp final : public Execution {
 public:
  CPUUnaryOp(Backend* backend, UnaryKernel kernel) : Execution(backend), mKernel(kernel) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  UnaryKernel mKernel;
};

// The creation function of the BinaryOp creator.
std::unique_ptr<Execution> CpuBinary(const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs, const Op* op,
                                     Backend* backend);

class CPUUnaryOpCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override;
};

// Register the two creators and hand the float selectors to the core function fill, which must
// not have run yet.
void registerBinaryCreator();
void registerUnaryCreator();

}  // namespace Tavro
