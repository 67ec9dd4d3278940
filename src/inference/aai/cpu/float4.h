// Four float32 lanes, the vector width of the kernels. The compiler's generic vectors become SSE2
// on x86-64 (every such processor has it) and plain code elsewhere, so one body serves both.
// Lanes are independent: vectorising across pixels never changes the order in which the terms
// of one sum are added. For the CPU kernels of this library only.
#pragma once

#include <cstring>

namespace aai_cpu {

typedef float F4 __attribute__((vector_size(16)));

inline F4 Load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

inline F4 Splat4(float x) { return F4{x, x, x, x}; }

// Every second value from p: p[0], p[2], p[4], p[6].
inline F4 LoadEven4(const float* p) {
  const F4 a = Load4(p), b = Load4(p + 4);
  return __builtin_shufflevector(a, b, 0, 2, 4, 6);
}

}  // namespace aai_cpu
