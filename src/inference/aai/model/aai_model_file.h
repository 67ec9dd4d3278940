// The aai weight file: a model's float32 weights, little-endian, in the order in which the model
// slices them, followed by the 16-byte MD5 digest of those weight bytes. The file has no header;
// the model that reads it knows its weight count. The digest detects a damaged or truncated
// download; it does not authenticate the file. Any thread; the file is open only during a call.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_MODEL_DIGEST_BYTES = 16 };

// Reads `count` weights from the file at `path` into `buffer` (room for count float32 values)
// and checks the digest that follows them; bytes after the digest are ignored. 0 when the digest
// matches; 1 for a null argument, a negative count, a file that cannot be opened or ends early,
// or a mismatch; 2 when the digest cannot be computed. The buffer holds unchecked bytes after
// any failure and must not be used then.
int32_t aai_read_model_file(float* buffer, int32_t count, const char* path);

// Writes `count` weights and their digest to `path`, replacing the file. 0; 1 for a null
// argument, a negative count or a file that cannot be written; 2 when the digest cannot be
// computed.
int32_t aai_write_model_file(const float* weights, int32_t count, const char* path);

// Points the `count` headers of an array at consecutive slices of `weights`, header i a
// one-dimensional float32 tensor of lengths[i] values that does not own them. The caller has
// read the sum of the lengths. 0; 1 for a null argument, a negative count or a length below 1.
int32_t aai_model_attach_slices(aai_tensor* headers, float* weights, const int32_t* lengths,
                                int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif
