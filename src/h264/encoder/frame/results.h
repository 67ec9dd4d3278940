#pragma once

#include <cstdint>

namespace h264 {

// What the steps inside the encoder return. Each failure is one bit, so that the results of slices
// coded in parallel can be merged. Only the encoder object turns them into public results.
enum EncResult : int32_t {
  EncResultOk = 0,
  EncResultNoResources = 1,  // An allocation failed, or the output buffer is full.
  EncResultBadParameter = 2,
  EncResultInconsistent = 4,
  EncResultReferenceFailure = 8,  // The next picture will be an IDR picture.
  EncResultInvalidInput = 16,
  EncResultBufferFull = 32,
  EncResultMacroblockOverflow = 64,  // A macroblock does not fit, or cannot be coded.
};

}  // namespace h264
