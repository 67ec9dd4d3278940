/*
 * Keeps elements in one contiguous block that grows on append. The optional callbacks fixed at
 * creation manage what elements hold: copy runs as one enters, destroy as the whole vector is torn
 * down.
 */
#include "inference/aai/toolkit/vector.h"

#include <cstring>

#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

extern "C" {

aai_vector* aai_vector_create(const aai_vector_template* tmpl) {
  if (!tmpl) return nullptr;
  auto* vector = static_cast<aai_vector*>(aai_malloc(sizeof(aai_vector)));
  if (!vector) return nullptr;
  *vector = aai_vector{};
  vector->elem_size = tmpl->elem_size;
  vector->spare = tmpl->spare;
  vector->copy = tmpl->copy;
  vector->destroy = tmpl->destroy;
  return vector;
}

int aai_vector_destroy(aai_vector** vector) {
  if (!vector || !*vector) return AAI_RET_ERR_PARA;
  aai_vector* v = *vector;
  if (v->capacity != 0 && v->destroy && v->count > 0) {
    auto* element = static_cast<uint8_t*>(v->data);
    for (int64_t i = 0; i < v->count; ++i, element += v->elem_size) v->destroy(element);
  }
  aai_free(v->data);
  aai_free(v);
  *vector = nullptr;
  return AAI_RET_OK;
}

int aai_vector_push_back(aai_vector* vector, const void* element) {
  if (!vector || !element) return AAI_RET_ERR_PARA;
  if (vector->count >= vector->capacity) {
    int64_t capacity = vector->capacity;
    // With count and capacity both 8, one pass gives 16, so reallocation happens only when the
    // block is full.
    while (capacity <= vector->count) {
      if (capacity == 0) {
        capacity = 8;
      } else if (__builtin_mul_overflow(capacity, 2, &capacity)) {
        return AAI_RET_ERR_MEMORY;
      }
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(capacity, static_cast<int64_t>(vector->elem_size), &bytes)) {
      return AAI_RET_ERR_MEMORY;
    }
    // Held in a local so that a failed growth leaves the old block owned by the vector. Success
    // may move the block, so element pointers taken earlier, including `element`, must not point
    // into it.
    void* data = aai_realloc(vector->data, bytes);
    if (!data) return AAI_RET_ERR_MEMORY;
    vector->data = data;
    vector->capacity = capacity;
  }
  // For count 8 and 24-byte elements the slot starts at byte 192.
  uint8_t* slot = static_cast<uint8_t*>(vector->data) + vector->count * vector->elem_size;
  ++vector->count;
  if (vector->copy) {
    vector->copy(slot, element, vector->elem_size);
  } else {
    std::memcpy(slot, element, vector->elem_size);
  }
  return AAI_RET_OK;
}

}  // extern "C"
