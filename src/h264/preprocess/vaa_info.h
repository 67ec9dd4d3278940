// What the pre-processing has found out about the picture that is being encoded. Written on the
// encoding thread before the slices start; read-only while they run. Arrays run over the
// macroblocks in raster order; "8x8" arrays hold four entries for each, in raster order too.
#pragma once

#include <cstdint>

#include "h264/common/memory_align.h"

namespace h264 {

struct SVpVaaInfo {
  // Allocates the arrays zeroed, so that readers find offsets of 0 while a method is off.
  [[nodiscard]] bool Allocate(CMemoryAlign& allocator, int mb_count, bool background_detection);

  // Whether the arrays have room for a picture of `mb_count` macroblocks.
  bool Covers(size_t mb_count, bool background_detection = false) const {
    return sad8x8.size() >= 4 * mb_count &&
           (!background_detection || pMad8x8.size() >= 4 * mb_count);
  }

  int32_t MbSad(int mb) const {
    return sad8x8[4 * mb] + sad8x8[4 * mb + 1] + sad8x8[4 * mb + 2] + sad8x8[4 * mb + 3];
  }

  // The luma planes that were last compared.
  const uint8_t* pCurY = nullptr;
  const uint8_t* pRefY = nullptr;

  AlignedArray<int32_t> sad8x8;
  AlignedArray<int32_t> pSsd16x16;
  AlignedArray<int32_t> pSum16x16;
  AlignedArray<int32_t> pSumOfSquare16x16;
  AlignedArray<int32_t> pSumOfDiff8x8;  // Only with background detection.
  AlignedArray<uint8_t> pMad8x8;        // Likewise; the largest absolute difference.
  int32_t iPictureSadTotal = 0;

  // Adaptive quantisation: the activity relative to the picture's, 0.3 to 3, and half of it.
  AlignedArray<float> pLambdaFactor;
  AlignedArray<float> pDeltaQp;

  // The macroblock tree lowers the QP where inter prediction beats intra prediction. With the block
  // size 16 the intra costs are in `intrasad8x8`, one per macroblock, else in `pIntraSad8x8`.
  AlignedArray<int32_t> pIntraSad8x8;
  AlignedArray<int32_t> intrasad8x8;
  AlignedArray<float> pMbtreeQp;
  float fMbtreeQpMean = 0;
  float fMbtreeStrength = 0;     // Input.
  int32_t iMbtreeBlockSize = 0;  // Input.
  int32_t iMbtreeEnabled = 0;    // Input.
};

}  // namespace h264
