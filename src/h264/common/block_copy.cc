/*
 * Provides portable block copies, zero fills and a motion-vector broadcast, which InitCopyKernels
 * installs in the kernel table.
 */
#include "h264/common/block_copy.h"

#include <cstring>

namespace h264 {
namespace {

// Strides count bytes, and whatever lies between the rows is left alone. The blocks must not
// overlap, as memcpy requires.
template <int kWidth, int kHeight>
void CopyBlock(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride) {
  for (int y = 0; y < kHeight; ++y, dst += dst_stride, src += src_stride) {
    std::memcpy(dst, src, kWidth);
  }
}

void ZeroFill(void* buffer, int bytes) { std::memset(buffer, 0, bytes); }

// Writes 16 copies of the 4-byte vector, 64 bytes in all, at any alignment.
void UpdateMbMv(void* vectors, uint32_t packed_vector) {
  auto* bytes = static_cast<uint8_t*>(vectors);
  for (int i = 0; i < 16; ++i, bytes += sizeof packed_vector) {
    std::memcpy(bytes, &packed_vector, sizeof packed_vector);
  }
}

}  // namespace

void InitCopyKernels(SZuziFuncPtrList& table) {
  table.pfCopyBlock16x16Aligned = table.pfCopyBlock16x16 = CopyBlock<16, 16>;
  table.pfCopyBlock16x8 = CopyBlock<16, 8>;
  table.pfCopyBlock8x16 = CopyBlock<8, 16>;
  table.pfCopyBlock8x8 = CopyBlock<8, 8>;
  table.pfCopyBlock8x4 = CopyBlock<8, 4>;
  table.pfCopyBlock4x8 = CopyBlock<4, 8>;
  table.pfCopyBlock4x4 = CopyBlock<4, 4>;
  table.pfZeroFill8 = table.pfZeroFill64Aligned = table.pfZeroFill64 = ZeroFill;
  table.pfBroadcastMbMv = UpdateMbMv;
}

}  // namespace h264
