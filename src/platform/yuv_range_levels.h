// The rescaling between ranges at each vector level that the build has: the baseline in
// yuv_range.cc, AVX2 in yuv_range_avx2.cc, AVX-512 in yuv_range_avx512.cc.
#pragma once

#include <cstdint>
#include <span>

namespace platform::range_levels {

// Each reads the samples of `from` and writes as many to `to`, which may be `from` itself.
using Rescale = void (*)(std::span<const uint8_t> from, uint8_t* to);

struct Kernels {
  Rescale expand_luma;
  Rescale expand_chroma;
  Rescale compress_luma;
  Rescale compress_chroma;
  // U and V in pairs, each whole pair's to `to_u` and `to_v`.
  void (*compress_chroma_pairs)(std::span<const uint8_t> pairs, uint8_t* to_u, uint8_t* to_v);
};

const Kernels& Baseline();
// Only where the processor has AVX2.
const Kernels& Avx2();
// Only where the processor has AVX-512 with its byte and word instructions.
const Kernels& Avx512();

// The fastest level that this processor runs.
const Kernels& Fastest();

}  // namespace platform::range_levels
