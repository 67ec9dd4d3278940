// The aligned allocator through which every aai object and buffer is made, and the wall clock
// in milliseconds. A block from aai_malloc is aligned to 32 bytes (what the vector kernels rely
// on) and carries a 16-byte header just before it: the system block's address, then the
// requested length. Pass only such blocks (or null) to aai_free and aai_realloc. Thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A 32-byte-aligned block of `length` bytes, not cleared; null when `length` is 0 or negative
// or the system allocator fails.
void* aai_malloc(int64_t length);

// A cleared block of count x size bytes; null when the product is 0, negative or does not fit
// in a signed 64-bit length, or when allocation fails.
void* aai_calloc(int64_t count, int64_t size);

// Frees a block of aai_malloc, aai_calloc or aai_realloc. Null is ignored.
void aai_free(void* block);

// Grows a block: returns the same block when it already holds `length` bytes (a shrink never
// moves anything), otherwise a new block holding the old bytes, the old one freed. Null when
// the new block cannot be had; the old block is then left as it was. A null block behaves as
// aai_malloc(length).
void* aai_realloc(void* block, int64_t length);

// The wall-clock time, milliseconds since the epoch, to the microsecond.
double aai_get_time_ms(void);

#ifdef __cplusplus
}  // extern "C"
#endif
