// A growable array of fixed-size elements. Users read `count` and the elements in place, in
// insertion order. Capacity runs 0, 8, 16, 32, ... Not safe for concurrent appends; its owner
// serialises them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies one element of `size` bytes from `source` into `destination`.
typedef void (*aai_vector_copy_fn)(void* destination, const void* source, uint64_t size);
// Releases what one element holds (not the element's own storage).
typedef void (*aai_vector_destroy_fn)(void* element);

// What aai_vector_create copies into a new vector.
typedef struct aai_vector_template {
  uint64_t elem_size;
  uint64_t spare;                 // carried along; no vector operation reads it
  aai_vector_copy_fn copy;        // null: a plain byte copy
  aai_vector_destroy_fn destroy;  // may be null
} aai_vector_template;

typedef struct aai_vector {
  int64_t count;
  int64_t capacity;  // 0 until the first append
  uint64_t elem_size;
  uint64_t spare;
  aai_vector_copy_fn copy;
  aai_vector_destroy_fn destroy;
  void* data;  // an aai_malloc block, null until the first append
} aai_vector;

// A new empty vector, or null when allocation fails or `tmpl` is null.
aai_vector* aai_vector_create(const aai_vector_template* tmpl);

// Destroys every element (when there is a destroy function), frees the storage and the vector,
// and clears the caller's pointer. 0; 1 when the address or the pointer is null.
int aai_vector_destroy(aai_vector** vector);

// Appends a copy of the element at `element`. 0; 1 for a null vector or element; 2 when
// growing fails, the vector then unchanged.
int aai_vector_push_back(aai_vector* vector, const void* element);

#ifdef __cplusplus
}  // extern "C"
#endif
