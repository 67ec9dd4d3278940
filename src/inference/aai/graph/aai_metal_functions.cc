/*
 * Routes GPU calls from the graph and the models to whichever function table is installed, so
 * callers link without the GPU library. The one shared state is an atomic pointer to that table:
 * installation checks a table and publishes it, and the forwarding entry points read the pointer
 * afresh on every call through one helper. That helper either calls the matching slot with the
 * arguments unchanged or returns a fallback picked by the entry point. Nothing here looks at the
 * arguments or keeps GPU objects, so results and ownership are decided by the table's functions. A
 * table has to be installed before the first create call for any GPU object to exist.
 */
#include "inference/aai/graph/aai_metal_functions.h"

#include <atomic>

#include "inference/aai/toolkit/status.h"

namespace {

using Table = aai_metal_functions;

// Points at the installer's own table, not at a copy, so the slots are read from the caller's
// memory on every call. Null means that no backend is installed.
std::atomic<const Table*> g_table{nullptr};

// Calls one slot of the installed table, or yields `fallback` when none is installed.
template <typename Result, typename Slot, typename... Args>
Result Call(Slot slot, Result fallback, Args... args) {
  // Loaded once, so the null check and the call use the same table even if another thread installs
  // or uninstalls in between. Acquire pairs with the release store at installation, which makes
  // the slots written before it visible here.
  const Table* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) return fallback;
  // The slot is a pointer to a data member that itself holds a function pointer, so it is read
  // from the table first and then called. It is not tested for null, because installation refuses
  // a table with an empty slot.
  return (table->*slot)(args...);
}

// Variadic because the slots have different function pointer types and cannot share an array. The
// fold stops at the first empty slot.
template <typename... Slots>
bool AllFilled(const Table* table, Slots... slots) {
  return ((table->*slots != nullptr) && ...);
}

// The list is kept by hand and has to name every slot of the struct. A slot added there but not
// here could be installed empty, and its entry point would then call a null pointer.
bool Complete(const Table* t) {
  return AllFilled(
      t, &Table::create_context, &Table::destroy_context, &Table::create_backend,
      &Table::destroy_backend, &Table::alloc_tensor_buffer, &Table::release_tensor_buffer,
      &Table::create_conv_layer, &Table::forward_conv_layer, &Table::release_conv_layer,
      &Table::create_unary_layer, &Table::forward_unary_layer, &Table::release_unary_layer,
      &Table::create_binary_layer, &Table::forward_binary_layer, &Table::release_binary_layer,
      &Table::create_matmul_layer, &Table::forward_matmul_layer, &Table::release_matmul_layer,
      &Table::create_pooling_layer, &Table::forward_pooling_layer, &Table::release_pooling_layer,
      &Table::create_concat_layer, &Table::forward_concat_layer, &Table::release_concat_layer,
      &Table::create_affine_layer, &Table::forward_affine_layer, &Table::release_affine_layer,
      &Table::create_batchnorm1d_layer, &Table::forward_batchnorm1d_layer,
      &Table::release_batchnorm1d_layer, &Table::create_truncate_layer,
      &Table::forward_truncate_layer, &Table::release_truncate_layer, &Table::create_converter,
      &Table::convert_tensor, &Table::release_converter, &Table::attach_input_converter,
      &Table::upload_input, &Table::attach_output_converters, &Table::download_outputs);
}

// Goes through the entry point rather than holding a table's function, so the table is looked up
// when a tensor is released, not when the hook is registered.
int ReleaseTensorBuffer(aai_tensor* tensor) { return aai_metal_release_tensor_buffer(tensor); }

// Has static storage because the toolkit is given its address, which must outlive the install
// call.
constexpr aai_tensor_gpu_hooks kTensorHooks = {ReleaseTensorBuffer};

// Fallback of the status calls that cannot do their work without a table. It is the same code that
// installation returns for an incomplete table, so the code alone does not tell a caller which
// case it met.
constexpr int32_t kFailed = AAI_RET_ERR_PARA;

}  // namespace

extern "C" {

int32_t aai_metal_install_functions(const aai_metal_functions* functions) {
  // Null skips the check, which would dereference it, and goes on to uninstall. A refused table
  // returns before anything is stored, so the previous table and hooks stay in force.
  if (functions != nullptr && !Complete(functions)) return AAI_RET_ERR_PARA;
  g_table.store(functions, std::memory_order_release);
  // Set after the table is published, so on a first install the release hook cannot run before
  // there is a table to forward to.
  aai_tensor_set_gpu_hooks(functions != nullptr ? &kTensorHooks : nullptr);
  return AAI_RET_OK;
}

const aai_metal_functions* aai_metal_installed_functions(void) {
  return g_table.load(std::memory_order_acquire);
}

void* aai_metal_create_context(const char* path) {
  // The result type is spelled out on these calls because a bare nullptr fallback would otherwise
  // be deduced as its own type and not as the pointer type returned.
  return Call<void*>(&Table::create_context, nullptr, path);
}
int32_t aai_metal_destroy_context(void* context) {
  // Reports success without a table, unlike the backend and layer releases, so tearing down a
  // context that was never created is no error on a CPU-only set-up.
  return Call<int32_t>(&Table::destroy_context, AAI_RET_OK, context);
}
aai_metal_backend* aai_metal_create_backend(void* context) {
  return Call<aai_metal_backend*>(&Table::create_backend, nullptr, context);
}
int32_t aai_metal_destroy_backend(aai_metal_backend** backend) {
  // Without a table the caller's pointer is left as it was and the call fails.
  return Call<int32_t>(&Table::destroy_backend, kFailed, backend);
}
int32_t aai_metal_alloc_tensor_buffer(aai_tensor* tensor, aai_metal_backend* backend) {
  return Call<int32_t>(&Table::alloc_tensor_buffer, kFailed, tensor, backend);
}
int32_t aai_metal_release_tensor_buffer(aai_tensor* tensor) {
  // Having no table counts as success here, since there is then no backend to hand a buffer back
  // to.
  return Call<int32_t>(&Table::release_tensor_buffer, AAI_RET_OK, tensor);
}

void* aai_metal_create_conv_layer(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                                  const aai_conv_params* params, int32_t active_type,
                                  aai_metal_backend* backend) {
  return Call<void*>(&Table::create_conv_layer, nullptr, output, input, weights, params,
                     active_type, backend);
}
int32_t aai_metal_forward_conv_layer(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                                     void* layer) {
  return Call<int32_t>(&Table::forward_conv_layer, kFailed, output, input, weights, layer);
}
int32_t aai_metal_release_conv_layer(void* layer) {
  return Call<int32_t>(&Table::release_conv_layer, kFailed, layer);
}

void* aai_metal_create_unary_layer(aai_tensor* output, aai_tensor* input, int32_t op,
                                   aai_metal_backend* backend) {
  return Call<void*>(&Table::create_unary_layer, nullptr, output, input, op, backend);
}
int32_t aai_metal_forward_unary_layer(aai_tensor* output, aai_tensor* input, void* layer) {
  return Call<int32_t>(&Table::forward_unary_layer, kFailed, output, input, layer);
}
int32_t aai_metal_release_unary_layer(void* layer) {
  return Call<int32_t>(&Table::release_unary_layer, kFailed, layer);
}

void* aai_metal_create_binary_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                                    aai_metal_backend* backend) {
  return Call<void*>(&Table::create_binary_layer, nullptr, output, x, y, op, backend);
}
int32_t aai_metal_forward_binary_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y,
                                       void* layer) {
  return Call<int32_t>(&Table::forward_binary_layer, kFailed, output, x, y, layer);
}
int32_t aai_metal_release_binary_layer(void* layer) {
  return Call<int32_t>(&Table::release_binary_layer, kFailed, layer);
}

// Shares its signature with the binary layer's creator, so naming the wrong slot in either one
// would still compile.
void* aai_metal_create_matmul_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                                    aai_metal_backend* backend) {
  return Call<void*>(&Table::create_matmul_layer, nullptr, output, x, y, op, backend);
}
int32_t aai_metal_forward_matmul_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y,
                                       void* layer) {
  return Call<int32_t>(&Table::forward_matmul_layer, kFailed, output, x, y, layer);
}
int32_t aai_metal_release_matmul_layer(void* layer) {
  return Call<int32_t>(&Table::release_matmul_layer, kFailed, layer);
}

void* aai_metal_create_pooling_layer(aai_tensor* output, aai_tensor* input, int32_t op,
                                     const aai_pool_params* params, aai_metal_backend* backend) {
  return Call<void*>(&Table::create_pooling_layer, nullptr, output, input, op, params, backend);
}
int32_t aai_metal_forward_pooling_layer(aai_tensor* output, aai_tensor* input, void* layer) {
  return Call<int32_t>(&Table::forward_pooling_layer, kFailed, output, input, layer);
}
int32_t aai_metal_release_pooling_layer(void* layer) {
  return Call<int32_t>(&Table::release_pooling_layer, kFailed, layer);
}

// The operator type, input count and axis are adjacent integers, so swapped arguments compile
// silently. Count comes before axis here, while aai_concat_params declares axis first.
void* aai_metal_create_concat_layer(aai_tensor* output, aai_tensor** inputs, int32_t op,
                                    int32_t count, int32_t axis, aai_metal_backend* backend) {
  return Call<void*>(&Table::create_concat_layer, nullptr, output, inputs, op, count, axis,
                     backend);
}
int32_t aai_metal_forward_concat_layer(aai_tensor* output, aai_tensor** inputs, void* layer) {
  return Call<int32_t>(&Table::forward_concat_layer, kFailed, output, inputs, layer);
}
int32_t aai_metal_release_concat_layer(void* layer) {
  return Call<int32_t>(&Table::release_concat_layer, kFailed, layer);
}

void* aai_metal_create_affine_layer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                                    int32_t op, aai_metal_backend* backend) {
  return Call<void*>(&Table::create_affine_layer, nullptr, output, image, matrix, op, backend);
}
int32_t aai_metal_forward_affine_layer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                                       void* layer) {
  return Call<int32_t>(&Table::forward_affine_layer, kFailed, output, image, matrix, layer);
}
int32_t aai_metal_release_affine_layer(void* layer) {
  return Call<int32_t>(&Table::release_affine_layer, kFailed, layer);
}

void* aai_metal_create_batchnorm1d_layer(aai_tensor* output, aai_tensor* input, aai_tensor* params,
                                         int32_t op, aai_metal_backend* backend) {
  return Call<void*>(&Table::create_batchnorm1d_layer, nullptr, output, input, params, op, backend);
}
// Input and output have the same type and come in the opposite order to the creator and the other
// forward calls, so a swap goes unnoticed by the compiler.
int32_t aai_metal_forward_batchnorm1d_layer(aai_tensor* input, aai_tensor* output, void* layer) {
  return Call<int32_t>(&Table::forward_batchnorm1d_layer, kFailed, input, output, layer);
}
int32_t aai_metal_release_batchnorm1d_layer(void* layer) {
  return Call<int32_t>(&Table::release_batchnorm1d_layer, kFailed, layer);
}

// Takes no tensors, so the range is fixed at creation and the tensors are first named in the
// forward call. With offset 4 and count 3, the layer copies elements 4, 5 and 6.
void* aai_metal_create_truncate_layer(aai_metal_backend* backend, int32_t offset, int32_t count) {
  return Call<void*>(&Table::create_truncate_layer, nullptr, backend, offset, count);
}
int32_t aai_metal_forward_truncate_layer(aai_tensor* output, aai_tensor* input, void* layer) {
  return Call<int32_t>(&Table::forward_truncate_layer, kFailed, output, input, layer);
}
int32_t aai_metal_release_truncate_layer(void* layer) {
  return Call<int32_t>(&Table::release_truncate_layer, kFailed, layer);
}

aai_metal_converter* aai_metal_create_converter(aai_tensor* output, aai_tensor* input, int32_t op,
                                                aai_metal_backend* backend) {
  return Call<aai_metal_converter*>(&Table::create_converter, nullptr, output, input, op, backend);
}
int32_t aai_metal_convert_tensor(aai_tensor* output, aai_tensor* input,
                                 aai_metal_converter* converter) {
  return Call<int32_t>(&Table::convert_tensor, kFailed, output, input, converter);
}
int32_t aai_metal_release_converter(aai_metal_converter* converter) {
  return Call<int32_t>(&Table::release_converter, kFailed, converter);
}

int32_t aai_metal_attach_input_converter(aai_tensor* input, aai_metal_backend* backend) {
  return Call<int32_t>(&Table::attach_input_converter, kFailed, input, backend);
}
int32_t aai_metal_upload_input(aai_tensor* input, aai_metal_backend* backend) {
  return Call<int32_t>(&Table::upload_input, kFailed, input, backend);
}
// The count must match the length of the array, as it is passed on unchecked.
int32_t aai_metal_attach_output_converters(int32_t count, aai_tensor** outputs,
                                           aai_metal_backend* backend) {
  return Call<int32_t>(&Table::attach_output_converters, kFailed, count, outputs, backend);
}
int32_t aai_metal_download_outputs(int32_t count, aai_tensor** outputs,
                                   aai_metal_backend* backend) {
  return Call<int32_t>(&Table::download_outputs, kFailed, count, outputs, backend);
}

}  // extern "C"
