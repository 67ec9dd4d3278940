/*
 * Validates the arguments, lets avbase::Md5 hash the buffer and copies the digest out; on an error
 * return the caller's array is left untouched.
 */
#include "inference/aai/toolkit/md5.h"

#include <algorithm>
#include <span>

#include "base/md5.h"
#include "inference/aai/toolkit/status.h"

extern "C" {

int aai_md5(uint8_t digest[16], const uint8_t* input, int32_t length) {
  if (!digest || !input || length < 0) return AAI_RET_ERR_PARA;
  const auto result = avbase::Md5(std::span(input, static_cast<size_t>(length)));
  if (!result) return AAI_RET_ERR_MEMORY;
  std::copy(result->begin(), result->end(), digest);
  return AAI_RET_OK;
}

}  // extern "C"
