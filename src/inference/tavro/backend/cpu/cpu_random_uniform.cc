// RandomUniform: uniform float values between two bounds from a generator that starts afresh on
// every run, so that every run of a command writes the same sequence. Either seed field being
// non-zero selects the 32-bit twister; the seeds choose the generator, they do not seed it.

#include <algorithm>
#include <array>
#include <cstdint>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"

namespace Tavro {
namespace {

// The published 32-bit Mersenne twister, seeded with 1.
class Twister {
 public:
  Twister() {
    mState[0] = 1;
    for (uint32_t i = 1; i < kSize; ++i) {
      mState[i] = 1812433253u * (mState[i - 1] ^ (mState[i - 1] >> 30)) + i;
    }
  }
  uint32_t next() {
    if (mIndex >= kSize) twist();
    uint32_t y = mState[mIndex++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

 private:
  static constexpr uint32_t kSize = 624;
  static constexpr uint32_t kShift = 397;
  void twist() {
    for (uint32_t i = 0; i < kSize; ++i) {
      const uint32_t y = (mState[i] & 0x80000000u) | (mState[(i + 1) % kSize] & 0x7fffffffu);
      mState[i] = mState[(i + kShift) % kSize] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
    }
    mIndex = 0;
  }
  std::array<uint32_t, kSize> mState;
  uint32_t mIndex = kSize;
};

// The minimal standard generator with multiplier 48271, by Schrage's method.
class MinimalStandard {
 public:
  static constexpr int32_t kModulus = 2147483647;
  int32_t next() {
    constexpr int32_t kMultiplier = 48271, kQ = 44488, kR = 3399;
    const int32_t hi = mState / kQ;
    const int32_t lo = mState % kQ;
    int32_t t = kMultiplier * lo - kR * hi;
    if (t < 0) t += kModulus;
    mState = t;
    return mState;
  }

 private:
  int32_t mState = 1;
};

class CPURandomUniform final : public Execution {
 public:
  CPURandomUniform(Backend* backend, const RandomUniform* param) : Execution(backend) {
    if (param != nullptr) {
      mSeeded = param->seed() != 0 || param->seed2() != 0;
      mLow = param->low();
      mHigh = param->high();
    }
  }

  ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) override {
    Tensor* output = outputs[0];
    const int width = output->getType().bytes();
    if (width <= 0 || output->host<void>() == nullptr) return kNoError;
    // The values are floats whatever the element type, so never more than the bytes hold.
    int64_t n = output->size() / width;
    n = std::min<int64_t>(n, output->size() / static_cast<int64_t>(sizeof(float)));
    float* out = output->host<float>();
    const float range = mHigh - mLow;
    constexpr float kTwoToMinus32 = 2.3283064365386963e-10f;
    constexpr float kTwoToMinus31 = 4.6566128730773926e-10f;
    if (mSeeded) {
      Twister twister;
      for (int64_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(twister.next()) * kTwoToMinus32 * range + mLow;
      }
    } else {
      MinimalStandard generator;
      for (int64_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(generator.next() - 1) * kTwoToMinus31 * range + mLow;
      }
    }
    return kNoError;
  }

 private:
  bool mSeeded = false;
  float mLow = 0.0f;
  float mHigh = 1.0f;
};

class CPURandomUniformCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (outputs.empty() || op == nullptr) return nullptr;
    return std::make_unique<CPURandomUniform>(backend, op->main_as_RandomUniform());
  }
};

}  // namespace

void registerRandomUniformCreator() {
  static const CPURandomUniformCreator creator;
  CPUBackend::addCreator(OpType_RandomUniform, &creator);
}

}  // namespace Tavro
