// The hand-over from the compute graph (and the models) to the GPU backend. The GPU backend lives
// in a library of its own, over GL compute, and installs one table of its functions at run time;
// the graph and the models call the aai_metal_ entry points below, which forward to that table.
// Without an installed table every creator yields null and every other call returns 1 (the tensor
// buffer release 0), so the CPU graph builds, runs and tests without GL: a graph whose backend
// cannot be created runs on the CPU.
//
// Installing the table also registers its tensor-buffer release with the toolkit, so that
// aai_tensor_destroy hands device buffers back through the same table.
//
// Every GPU object crosses as an opaque pointer that the caller stores and hands back. A layer
// create function gives the output tensor its device buffer (float16 values, channels padded to
// a multiple of 4) and yields null for a null pointer argument, an operator type 0 or a layer
// that cannot be made; a forward function encodes the layer's work and returns 0, or 1 for a
// null layer; a release function releases the layer and returns 0, or 1 for null. All calls run
// on the detector's processing thread, except the installation, which is safe from any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_metal_backend aai_metal_backend;      // one per graph on the GPU
typedef struct aai_metal_converter aai_metal_converter;  // the GPU part of one reshape node
typedef struct aai_conv_params aai_conv_params;          // convolution parameters
typedef struct aai_pool_params aai_pool_params;          // pooling parameters

// The GPU backend's functions, one slot per entry point below (same name without the prefix and
// the same arguments). The backend fills every slot.
typedef struct aai_metal_functions {
  // Context of one detector, from the path of the kernel bundle; null when it cannot be made.
  void* (*create_context)(const char* path);
  int32_t (*destroy_context)(void* context);

  // Backend record of one graph.
  aai_metal_backend* (*create_backend)(void* context);
  int32_t (*destroy_backend)(aai_metal_backend** backend);

  // Device buffers of tensors.
  int32_t (*alloc_tensor_buffer)(aai_tensor* tensor, aai_metal_backend* backend);
  int32_t (*release_tensor_buffer)(aai_tensor* tensor);

  // Layers, one per graph node.
  void* (*create_conv_layer)(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                             const aai_conv_params* params, int32_t active_type,
                             aai_metal_backend* backend);
  int32_t (*forward_conv_layer)(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                                void* layer);
  int32_t (*release_conv_layer)(void* layer);

  void* (*create_unary_layer)(aai_tensor* output, aai_tensor* input, int32_t op,
                              aai_metal_backend* backend);
  int32_t (*forward_unary_layer)(aai_tensor* output, aai_tensor* input, void* layer);
  int32_t (*release_unary_layer)(void* layer);

  void* (*create_binary_layer)(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                               aai_metal_backend* backend);
  int32_t (*forward_binary_layer)(aai_tensor* output, aai_tensor* x, aai_tensor* y, void* layer);
  int32_t (*release_binary_layer)(void* layer);

  void* (*create_matmul_layer)(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                               aai_metal_backend* backend);
  int32_t (*forward_matmul_layer)(aai_tensor* output, aai_tensor* x, aai_tensor* y, void* layer);
  int32_t (*release_matmul_layer)(void* layer);

  void* (*create_pooling_layer)(aai_tensor* output, aai_tensor* input, int32_t op,
                                const aai_pool_params* params, aai_metal_backend* backend);
  int32_t (*forward_pooling_layer)(aai_tensor* output, aai_tensor* input, void* layer);
  int32_t (*release_pooling_layer)(void* layer);

  void* (*create_concat_layer)(aai_tensor* output, aai_tensor** inputs, int32_t op, int32_t count,
                               int32_t axis, aai_metal_backend* backend);
  int32_t (*forward_concat_layer)(aai_tensor* output, aai_tensor** inputs, void* layer);
  int32_t (*release_concat_layer)(void* layer);

  void* (*create_affine_layer)(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                               int32_t op, aai_metal_backend* backend);
  int32_t (*forward_affine_layer)(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                                  void* layer);
  int32_t (*release_affine_layer)(void* layer);

  void* (*create_batchnorm1d_layer)(aai_tensor* output, aai_tensor* input, aai_tensor* params,
                                    int32_t op, aai_metal_backend* backend);
  // The input comes first in this call.
  int32_t (*forward_batchnorm1d_layer)(aai_tensor* input, aai_tensor* output, void* layer);
  int32_t (*release_batchnorm1d_layer)(void* layer);

  // Copies `count` values from element `offset` of the input's buffer; makes no output buffer.
  void* (*create_truncate_layer)(aai_metal_backend* backend, int32_t offset, int32_t count);
  int32_t (*forward_truncate_layer)(aai_tensor* output, aai_tensor* input, void* layer);
  int32_t (*release_truncate_layer)(void* layer);

  // Reshape nodes: the reorder from the GPU's channel-packed order to planar order.
  aai_metal_converter* (*create_converter)(aai_tensor* output, aai_tensor* input, int32_t op,
                                           aai_metal_backend* backend);
  int32_t (*convert_tensor)(aai_tensor* output, aai_tensor* input, aai_metal_converter* converter);
  int32_t (*release_converter)(aai_metal_converter* converter);

  // The graph's input before a run and its outputs after it.
  int32_t (*attach_input_converter)(aai_tensor* input, aai_metal_backend* backend);
  int32_t (*upload_input)(aai_tensor* input, aai_metal_backend* backend);
  int32_t (*attach_output_converters)(int32_t count, aai_tensor** outputs,
                                      aai_metal_backend* backend);
  int32_t (*download_outputs)(int32_t count, aai_tensor** outputs, aai_metal_backend* backend);
} aai_metal_functions;

// Installs the GPU backend's table (null uninstalls). The table must stay valid while any graph,
// layer or tensor made through it lives. 0; 1 when a slot of the table is empty (nothing is
// installed then).
int32_t aai_metal_install_functions(const aai_metal_functions* functions);
// The installed table, or null.
const aai_metal_functions* aai_metal_installed_functions(void);

void* aai_metal_create_context(const char* path);
int32_t aai_metal_destroy_context(void* context);
aai_metal_backend* aai_metal_create_backend(void* context);
int32_t aai_metal_destroy_backend(aai_metal_backend** backend);
int32_t aai_metal_alloc_tensor_buffer(aai_tensor* tensor, aai_metal_backend* backend);
int32_t aai_metal_release_tensor_buffer(aai_tensor* tensor);

void* aai_metal_create_conv_layer(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                                  const aai_conv_params* params, int32_t active_type,
                                  aai_metal_backend* backend);
int32_t aai_metal_forward_conv_layer(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                                     void* layer);
int32_t aai_metal_release_conv_layer(void* layer);

void* aai_metal_create_unary_layer(aai_tensor* output, aai_tensor* input, int32_t op,
                                   aai_metal_backend* backend);
int32_t aai_metal_forward_unary_layer(aai_tensor* output, aai_tensor* input, void* layer);
int32_t aai_metal_release_unary_layer(void* layer);

void* aai_metal_create_binary_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                                    aai_metal_backend* backend);
int32_t aai_metal_forward_binary_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y,
                                       void* layer);
int32_t aai_metal_release_binary_layer(void* layer);

void* aai_metal_create_matmul_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                                    aai_metal_backend* backend);
int32_t aai_metal_forward_matmul_layer(aai_tensor* output, aai_tensor* x, aai_tensor* y,
                                       void* layer);
int32_t aai_metal_release_matmul_layer(void* layer);

void* aai_metal_create_pooling_layer(aai_tensor* output, aai_tensor* input, int32_t op,
                                     const aai_pool_params* params, aai_metal_backend* backend);
int32_t aai_metal_forward_pooling_layer(aai_tensor* output, aai_tensor* input, void* layer);
int32_t aai_metal_release_pooling_layer(void* layer);

void* aai_metal_create_concat_layer(aai_tensor* output, aai_tensor** inputs, int32_t op,
                                    int32_t count, int32_t axis, aai_metal_backend* backend);
int32_t aai_metal_forward_concat_layer(aai_tensor* output, aai_tensor** inputs, void* layer);
int32_t aai_metal_release_concat_layer(void* layer);

void* aai_metal_create_affine_layer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                                    int32_t op, aai_metal_backend* backend);
int32_t aai_metal_forward_affine_layer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix,
                                       void* layer);
int32_t aai_metal_release_affine_layer(void* layer);

void* aai_metal_create_batchnorm1d_layer(aai_tensor* output, aai_tensor* input, aai_tensor* params,
                                         int32_t op, aai_metal_backend* backend);
int32_t aai_metal_forward_batchnorm1d_layer(aai_tensor* input, aai_tensor* output, void* layer);
int32_t aai_metal_release_batchnorm1d_layer(void* layer);

void* aai_metal_create_truncate_layer(aai_metal_backend* backend, int32_t offset, int32_t count);
int32_t aai_metal_forward_truncate_layer(aai_tensor* output, aai_tensor* input, void* layer);
int32_t aai_metal_release_truncate_layer(void* layer);

aai_metal_converter* aai_metal_create_converter(aai_tensor* output, aai_tensor* input, int32_t op,
                                                aai_metal_backend* backend);
int32_t aai_metal_convert_tensor(aai_tensor* output, aai_tensor* input,
                                 aai_metal_converter* converter);
int32_t aai_metal_release_converter(aai_metal_converter* converter);

int32_t aai_metal_attach_input_converter(aai_tensor* input, aai_metal_backend* backend);
int32_t aai_metal_upload_input(aai_tensor* input, aai_metal_backend* backend);
int32_t aai_metal_attach_output_converters(int32_t count, aai_tensor** outputs,
                                           aai_metal_backend* backend);
int32_t aai_metal_download_outputs(int32_t count, aai_tensor** outputs, aai_metal_backend* backend);

#ifdef __cplusplus
}  // extern "C"
#endif
