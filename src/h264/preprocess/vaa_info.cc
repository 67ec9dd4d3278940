/*
 * Sizes the record's arrays from one macroblock count, with one or four entries per macroblock,
 * and stops at the first allocation that fails, leaving later arrays untouched.
 */
#include "h264/preprocess/vaa_info.h"

namespace h264 {

bool SVpVaaInfo::Allocate(CMemoryAlign& allocator, int mb_count, bool background_detection) {
  const auto allocate = [&](int per_mb, auto&... arrays) {
    return (arrays.Allocate(allocator, per_mb * mb_count) && ...);
  };
  return allocate(1, pSsd16x16, pSum16x16, pSumOfSquare16x16, intrasad8x8) &&
         allocate(1, pLambdaFactor, pDeltaQp, pMbtreeQp) && allocate(4, sad8x8, pIntraSad8x8) &&
         (!background_detection || allocate(4, pSumOfDiff8x8, pMad8x8));
}

}  // namespace h264
