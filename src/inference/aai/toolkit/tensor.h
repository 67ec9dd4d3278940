// aai_tensor: the n-dimensional array header of the aai runtime, up to five dimensions of one
// element type, with a host buffer that it may own and an optional GPU device buffer. dims[0]
// varies fastest, so an image tensor is {width, height, channels, ...}. The compute graph makes
// one per node output; models wrap slices of their weight buffers with aai_tensor_init and
// aai_tensor_attach_data. A tensor belongs to one thread at a time.
//
// The GPU backend attaches device buffers to tensors and registers, once, the table through
// which aai_tensor_destroy hands them back. A build without GPU backend registers nothing, and
// its tensors never hold a device buffer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_TENSOR_TAG = 16, AAI_TENSOR_MAX_DIMS = 5 };

// Values of `layout`; the toolkit stores them, its users give them meaning.
enum {
  AAI_LAYOUT_PLANAR = 0,       // channel planes one after another
  AAI_LAYOUT_INTERLEAVED = 2,  // the channel values of a pixel consecutive
  AAI_LAYOUT_BLOCKED = 3,      // channel-blocked, as the compute graph orders it
};

typedef struct aai_tensor {
  uint32_t tag;   // always AAI_TENSOR_TAG
  uint32_t type;  // element type code 0..31, as for aai_matrix; the kind is type & 7
  void* data;     // null when no buffer is attached
  int32_t dims[AAI_TENSOR_MAX_DIMS];  // entries from ndims on are 0
  // strides[i] = elem_size * dims[0] * ... * dims[i], the byte step of dimension i + 1, for
  // i < ndims - 1; the rest are 0.
  int32_t strides[AAI_TENSOR_MAX_DIMS - 1];
  int32_t ndims;      // 1..5
  int32_t owns_data;  // non-zero: destroying the tensor frees data
  int32_t elem_size;  // bytes per element, from the element kind
  uint64_t byte_len;  // elem_size * count
  int64_t count;      // product of the dims
  int32_t layout;     // AAI_LAYOUT_*, 0 at creation
  void* gpu_buffer;   // the GPU backend's device buffer, one reference held, or null
} aai_tensor;

// What the GPU backend supplies for tensors. release_tensor_buffer drops t->gpu_buffer when it is
// set, clears it and returns 0; it must accept a tensor without one.
typedef struct aai_tensor_gpu_hooks {
  int (*release_tensor_buffer)(aai_tensor* tensor);
} aai_tensor_gpu_hooks;

// Registers the GPU backend's table (null unregisters). The table must outlive every tensor.
// Safe from any thread.
void aai_tensor_set_gpu_hooks(const aai_tensor_gpu_hooks* hooks);
// The registered table, or null.
const aai_tensor_gpu_hooks* aai_tensor_gpu_hooks_get(void);

// A tensor without data (owns_data 1), or null: a count outside 1..5, null extents, a type code
// above 31, an extent below 1 or an element count that does not fit 32 bits.
aai_tensor* aai_tensor_create_header(int32_t ndims, const int32_t* dims, uint32_t type);
// As aai_tensor_create_header, with an owned, uncleared buffer of byte_len bytes.
aai_tensor* aai_tensor_create(int32_t ndims, const int32_t* dims, uint32_t type);
// A tensor with the source's dims, type and layout and a fresh buffer (contents not copied);
// null, without a report, for a null source, a tag other than 16 or no dimensions.
aai_tensor* aai_tensor_clone_shape(const aai_tensor* source);
// Fills a record in the caller's storage (type 6 or 7 only), without data; gpu_buffer is kept.
// 0; 1 on bad arguments, nothing written then.
int aai_tensor_init(aai_tensor* tensor, int32_t ndims, const int32_t* dims, uint32_t type);
// Attaches the caller's buffer, freeing an owned one first. 0; 1 on a null tensor or buffer;
// 256 when the buffer is shorter than byte_len (the tensor then unchanged).
int aai_tensor_attach_data(aai_tensor* tensor, void* data, int64_t length);
// Store the flag or tag unchanged. 0; 1 for a null tensor, without a report.
int aai_tensor_set_owns_data(aai_tensor* tensor, int32_t owns_data);
int aai_tensor_set_layout(aai_tensor* tensor, int32_t layout);
// Frees owned data, hands the tensor to the GPU hook, frees the record and clears the pointer.
// 0; 1 (reported) when the address or the pointer is null.
int aai_tensor_destroy(aai_tensor** tensor);

#ifdef __cplusplus
}  // extern "C"
#endif
