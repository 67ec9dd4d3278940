#include "inference/aai/toolkit/tensor.h"

#include <atomic>

#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kTensorPath = "src/matrix/aai_tensor.c";
constexpr int32_t kKindSize[8] = {1, 1, 2, 2, 4, 4, 4, 8};

std::atomic<const aai_tensor_gpu_hooks*> g_gpu_hooks{nullptr};

bool ValidCountAndType(int32_t ndims, const int32_t* dims, uint32_t type) {
  return ndims >= 1 && ndims <= AAI_TENSOR_MAX_DIMS && dims && type <= 31;
}

bool ExtentsPositive(int32_t ndims, const int32_t* dims) {
  for (int32_t i = 0; i < ndims; ++i) {
    if (dims[i] < 1) return false;
  }
  return true;
}

// The element count and the strides must fit the 32-bit fields that hold them.
bool SizesFit(int32_t ndims, const int32_t* dims, uint32_t type) {
  int32_t count = 1;
  for (int32_t i = 0; i < ndims; ++i) {
    if (__builtin_mul_overflow(count, dims[i], &count)) return false;
  }
  int32_t bytes = 0;
  // The last stride spans all but the outermost dimension; the byte length itself is 64-bit.
  int32_t inner = kKindSize[type & 7];
  for (int32_t i = 0; i + 1 < ndims; ++i) {
    if (__builtin_mul_overflow(inner, dims[i], &bytes)) return false;
    inner = bytes;
  }
  return true;
}

void FillShape(aai_tensor* t, int32_t ndims, const int32_t* dims, uint32_t type) {
  t->tag = AAI_TENSOR_TAG;
  t->type = type;
  t->elem_size = kKindSize[type & 7];
  t->ndims = ndims;
  t->layout = AAI_LAYOUT_PLANAR;
  int64_t count = 1;
  int32_t step = t->elem_size;
  for (int32_t i = 0; i < AAI_TENSOR_MAX_DIMS; ++i) {
    t->dims[i] = i < ndims ? dims[i] : 0;
    if (i < ndims) count *= dims[i];
  }
  for (int32_t i = 0; i < AAI_TENSOR_MAX_DIMS - 1; ++i) {
    if (i + 1 < ndims) {
      step *= dims[i];
      t->strides[i] = step;
    } else {
      t->strides[i] = 0;
    }
  }
  t->count = count;
  t->byte_len = static_cast<uint64_t>(t->elem_size) * static_cast<uint64_t>(count);
}

bool AllocateData(aai_tensor* t) {
  t->data = aai_malloc(static_cast<int64_t>(t->byte_len));
  if (t->data) return true;
  AAI_REPORT_CODE(AAI_CODE_MEMORY, kTensorPath);
  return false;
}

}  // namespace

extern "C" {

void aai_tensor_set_gpu_hooks(const aai_tensor_gpu_hooks* hooks) {
  g_gpu_hooks.store(hooks, std::memory_order_release);
}

const aai_tensor_gpu_hooks* aai_tensor_gpu_hooks_get(void) {
  return g_gpu_hooks.load(std::memory_order_acquire);
}

aai_tensor* aai_tensor_create_header(int32_t ndims, const int32_t* dims, uint32_t type) {
  if (!ValidCountAndType(ndims, dims, type)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return nullptr;
  }
  if (!ExtentsPositive(ndims, dims) || !SizesFit(ndims, dims, type)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return nullptr;
  }
  auto* t = static_cast<aai_tensor*>(aai_malloc(sizeof(aai_tensor)));
  if (!t) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTensorPath);
    return nullptr;
  }
  FillShape(t, ndims, dims, type);
  t->owns_data = 1;
  t->data = nullptr;
  t->gpu_buffer = nullptr;
  return t;
}

aai_tensor* aai_tensor_create(int32_t ndims, const int32_t* dims, uint32_t type) {
  aai_tensor* t = aai_tensor_create_header(ndims, dims, type);
  if (!t) return nullptr;
  if (!AllocateData(t)) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTensorPath);
    aai_free(t);
    return nullptr;
  }
  return t;
}

aai_tensor* aai_tensor_clone_shape(const aai_tensor* source) {
  if (!source || source->tag != AAI_TENSOR_TAG || source->ndims <= 0) return nullptr;
  aai_tensor* t = aai_tensor_create_header(source->ndims, source->dims, source->type);
  if (!t) return nullptr;
  if (!AllocateData(t)) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTensorPath);
    aai_free(t);
    return nullptr;
  }
  t->layout = source->layout;
  return t;
}

int aai_tensor_init(aai_tensor* tensor, int32_t ndims, const int32_t* dims, uint32_t type) {
  if (!tensor || !dims || ndims < 1 || ndims > AAI_TENSOR_MAX_DIMS) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  if (!ExtentsPositive(ndims, dims)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  if (type != AAI_TYPE_F32 && type != AAI_TYPE_F64) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  if (!SizesFit(ndims, dims, type)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  FillShape(tensor, ndims, dims, type);
  tensor->owns_data = 0;
  tensor->data = nullptr;
  return AAI_RET_OK;
}

int aai_tensor_attach_data(aai_tensor* tensor, void* data, int64_t length) {
  if (!tensor || !data) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  if (length < 0 || static_cast<uint64_t>(length) < tensor->byte_len) {
    AAI_REPORT_CODE(AAI_CODE_LENGTH, kTensorPath);
    return AAI_RET_ERR_LENGTH;
  }
  if (tensor->data && tensor->owns_data) aai_free(tensor->data);
  tensor->data = data;
  tensor->owns_data = 0;
  return AAI_RET_OK;
}

int aai_tensor_set_owns_data(aai_tensor* tensor, int32_t owns_data) {
  if (!tensor) return AAI_RET_ERR_PARA;
  tensor->owns_data = owns_data;
  return AAI_RET_OK;
}

int aai_tensor_set_layout(aai_tensor* tensor, int32_t layout) {
  if (!tensor) return AAI_RET_ERR_PARA;
  tensor->layout = layout;
  return AAI_RET_OK;
}

int aai_tensor_destroy(aai_tensor** tensor) {
  if (!tensor || !*tensor) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTensorPath);
    return AAI_RET_ERR_PARA;
  }
  aai_tensor* t = *tensor;
  if (t->owns_data && t->data) {
    aai_free(t->data);
    t->data = nullptr;
  }
  if (const aai_tensor_gpu_hooks* hooks = aai_tensor_gpu_hooks_get();
      hooks && hooks->release_tensor_buffer) {
    hooks->release_tensor_buffer(t);
  }
  aai_free(t);
  *tensor = nullptr;
  return AAI_RET_OK;
}

}  // extern "C"
