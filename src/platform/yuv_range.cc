/*
 * Routes each conversion to the rescaling code for the best vector level of the running processor.
 * The level is chosen on first use and kept. The in-place forms pass the same memory as source and
 * destination, which the kernels allow.
 */
#include "platform/yuv_range.h"

#include "platform/yuv_range_levels.h"
#include "platform/yuv_range_rows.h"

namespace platform {
namespace range_levels {

// This is the copy of the kernels compiled in this file, with its own flags.
const Kernels& Baseline() { return kKernels; }

const Kernels& Fastest() {
#if NEXO_YUV_RANGE_X86
  // Widest first. Both features are needed, since a processor without either could meet an
  // instruction it cannot run.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Avx512();
  if (__builtin_cpu_supports("avx2")) return Avx2();
#endif
  return Baseline();
}

}  // namespace range_levels
namespace {

const range_levels::Kernels& Levels() {
  // Initialised once, even when several threads arrive together.
  static const range_levels::Kernels& kernels = range_levels::Fastest();
  return kernels;
}

}  // namespace

void ExpandToFullRange(std::span<uint8_t> luma, std::span<uint8_t> chroma) {
  Levels().expand_luma(luma, luma.data());
  Levels().expand_chroma(chroma, chroma.data());
}

void ExpandToFullRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                       std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma) {
  // first() requires the destination to be long enough; the kernel gets a bare pointer and no
  // length.
  Levels().expand_luma(luma, to_luma.first(luma.size()).data());
  Levels().expand_chroma(chroma, to_chroma.first(chroma.size()).data());
}

void CompressToVideoRange(std::span<uint8_t> luma, std::span<uint8_t> chroma) {
  Levels().compress_luma(luma, luma.data());
  Levels().compress_chroma(chroma, chroma.data());
}

void CompressToVideoRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                          std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma) {
  Levels().compress_luma(luma, to_luma.first(luma.size()).data());
  Levels().compress_chroma(chroma, to_chroma.first(chroma.size()).data());
}

void SplitToVideoRange(std::span<const uint8_t> chroma_pairs, std::span<uint8_t> to_u,
                       std::span<uint8_t> to_v) {
  constexpr size_t kPair = 2;
  const size_t pairs = chroma_pairs.size() / kPair;
  // The kernel starts V at subspan(1), which an empty span does not have.
  if (pairs == 0) return;
  // Five bytes make two pairs. With the odd byte left in, the kernel would write a third U sample.
  Levels().compress_chroma_pairs(chroma_pairs.first(pairs * kPair), to_u.first(pairs).data(),
                                 to_v.first(pairs).data());
}

}  // namespace platform
