// Shared by the compute kernel tests: seeded values and the processor levels to compare.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "inference/tavro/compute/core_functions.h"

namespace Tavro::kernel_testing {

inline std::vector<float> randomFloats(size_t n, uint32_t seed, float low = -1.0f,
                                       float high = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> v(n);
  for (auto& x : v) x = value(random);
  return v;
}

inline std::vector<int8_t> randomBytes(size_t n, uint32_t seed, int low = -128, int high = 127) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(value(random));
  return v;
}

// Every level this processor and its operating system run, the portable one first; the levels
// above are left out quietly on a processor without them.
inline std::vector<KernelLevel> runnableLevels() {
  std::vector<KernelLevel> levels;
  const int top = static_cast<int>(detectedKernelLevel());
  for (int level = 0; level <= top; ++level) levels.push_back(static_cast<KernelLevel>(level));
  return levels;
}

inline CoreFunctions tableOf(KernelLevel level) {
  CoreFunctions table;
  fillCoreFunctions(table, level);
  return table;
}

}  // namespace Tavro::kernel_testing
