// The MD5 digest of a byte buffer, as the model readers use it to detect a damaged weight file.
// A digest detects damage; it does not authenticate. Thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the 16-byte digest of `length` bytes at `input` into `digest`. 0; 1 when `digest` or
// `input` is null or `length` is negative; 2 when the working context cannot be allocated.
int aai_md5(uint8_t digest[16], const uint8_t* input, int32_t length);

#ifdef __cplusplus
}  // extern "C"
#endif
