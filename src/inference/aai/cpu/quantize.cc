#include "inference/aai/cpu/quantize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "inference/aai/cpu/tensor_view.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr int kLargestShift = 15;

bool IsType(const aai_tensor* t, uint32_t type) { return (t->type & 7) == type; }

}  // namespace

extern "C" int aai_tensor_quantize(aai_tensor* destination, const aai_tensor* source, int32_t first,
                                   int32_t count, int32_t shift) {
  if (destination == nullptr || source == nullptr) return AAI_RET_ERR_PARA;
  if (count > destination->count || count > source->count) return AAI_RET_ERR_PARA;
  if (static_cast<uint32_t>(shift) > kLargestShift) return AAI_RET_ERR_PARA;
  if (!IsType(source, aai_cpu::kTypeFloat32) || !IsType(destination, aai_cpu::kTypeInt16)) {
    return AAI_RET_ERR_PARA;
  }
  if (count <= 0) return AAI_RET_OK;
  // The range must lie inside both buffers.
  if (first < 0) return AAI_RET_ERR_PARA;
  const int64_t end = int64_t{first} + count;
  const float* in = aai_cpu::ElementsOf<float>(source, end);
  auto* out = const_cast<int16_t*>(aai_cpu::ElementsOf<int16_t>(destination, end));
  if (in == nullptr || out == nullptr) return AAI_RET_ERR_PARA;

  const float scale = std::ldexp(1.0f, shift);
  for (int64_t i = first; i < end; ++i) {
    // llrint rounds in the current mode (to nearest, ties to even); the low 16 bits are kept.
    const long long q = std::llrint(in[i] * scale);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(q));
  }
  return AAI_RET_OK;
}

extern "C" int aai_tensor_find_fixed_shift(int32_t* shift, const aai_tensor* tensor, int32_t first,
                                           int32_t count) {
  if (shift == nullptr || tensor == nullptr || first < 0) return AAI_RET_ERR_PARA;
  if (!IsType(tensor, aai_cpu::kTypeFloat32)) return AAI_RET_ERR_PARA;
  const int64_t end = std::min<int64_t>(int64_t{first} + count, tensor->count);
  if (end <= first) return AAI_RET_ERR_PARA;
  const float* values = aai_cpu::ElementsOf<float>(tensor, end);
  if (values == nullptr) return AAI_RET_ERR_PARA;

  // The maximum starts at the smallest positive normal value, so a range without positive values
  // is judged by its minimum. NaN compares false and is skipped.
  float minimum = FLT_MAX;
  float maximum = FLT_MIN;
  for (int64_t i = first; i < end; ++i) {
    if (values[i] < minimum) minimum = values[i];
    if (values[i] > maximum) maximum = values[i];
  }
  // Both extremes must fit: testing only the one of larger magnitude lets a maximum just below
  // the bound of a larger negative minimum wrap around.
  for (int s = kLargestShift; s >= 0; --s) {
    const int k = kLargestShift - s;
    const float lower = -std::ldexp(1.0f, k);
    const float upper = static_cast<float>(std::ldexp(1.0, k) - std::ldexp(1.0, -s));
    if (lower <= minimum && minimum <= upper && lower <= maximum && maximum <= upper) {
      *shift = s;
      return AAI_RET_OK;
    }
  }
  return AAI_RET_ERR_PARA;
}
