#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/tavro/core/backend.h"

namespace nexo::test {

// What a fuzzed session may plan: far less than the engine allows by default, so that a run
// under the sanitizers, which make the scalar kernels tens of times slower, ends within the
// fuzzer's time limit. The engine's defaults have tests of their own.
inline Tavro::SessionLimits FuzzLimits() {
  Tavro::SessionLimits limits;
  limits.memoryBytes = size_t{256} << 20;
  limits.tensorBytes = size_t{64} << 20;
  limits.foldedOperations = uint64_t{1} << 26;
  limits.runOperations = uint64_t{1} << 27;
  return limits;
}

}  // namespace nexo::test
