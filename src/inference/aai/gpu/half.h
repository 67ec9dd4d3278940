// Host conversion between float32 and IEEE binary16 (the GPU tensors' storage), rounding to
// nearest with ties to even; NaN stays NaN and values beyond the half range become infinite.
// Stateless; any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Converts `count` values. 0; 1, silently, for a null pointer; 1 with "Error converting float32
// to float16" for a negative count.
int aai_float32_to_float16(const float* source, uint16_t* destination, int64_t count);
// The reverse conversion, with the same results and the same message text.
int aai_float16_to_float32(const uint16_t* source, float* destination, int64_t count);

#ifdef __cplusplus
}  // extern "C"

namespace aai_gpu {
uint16_t FloatToHalf(float value);
float HalfToFloat(uint16_t half);
}  // namespace aai_gpu
#endif
