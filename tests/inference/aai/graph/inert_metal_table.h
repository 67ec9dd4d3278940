// A complete GPU function table whose entries do nothing, for tests that stand in for the GPU
// backend: no context and no backend, creators give no layer or converter, runs and conversions
// fail (1), buffer calls, releases and output hand-overs succeed (0). A test replaces the entries
// whose calls it records or answers.
#pragma once

#include "inference/aai/graph/aai_metal_functions.h"

namespace aai_test {

// Returns the table by value, so each caller can replace entries in its own copy without affecting
// other tests.
inline aai_metal_functions InertMetalTable() {
  // Value initialization sets every entry to null first. Installation refuses a table with a null
  // entry, so an entry added to the struct needs a stub here too.
  aai_metal_functions t{};
  // Captureless lambdas convert to plain function pointers. The return type is spelled out because
  // a bare nullptr would deduce std::nullptr_t, and that lambda would not convert to this pointer
  // type.
  t.create_context = [](const char*) -> void* { return nullptr; };
  t.destroy_context = [](void*) -> int32_t { return 0; };
  t.create_backend = [](void*) -> aai_metal_backend* { return nullptr; };
  // Nulls the caller's handle as well as reporting success.
  t.destroy_backend = [](aai_metal_backend** b) -> int32_t {
    *b = nullptr;
    return 0;
  };
  t.alloc_tensor_buffer = [](aai_tensor*, aai_metal_backend*) -> int32_t { return 0; };
  t.release_tensor_buffer = [](aai_tensor*) -> int32_t { return 0; };
  // The lambdas named here are shared by entries with equal signatures; each assignment converts
  // the lambda to a pointer again.
  const auto release = [](void*) -> int32_t { return 0; };
  // Returns failure, so a test that expects a GPU node to run has to install its own forward
  // entry.
  const auto forwardOne = [](aai_tensor*, aai_tensor*, void*) -> int32_t { return 1; };
  const auto forwardTwo = [](aai_tensor*, aai_tensor*, aai_tensor*, void*) -> int32_t { return 1; };
  const auto createTwo = [](aai_tensor*, aai_tensor*, aai_tensor*, int32_t,
                            aai_metal_backend*) -> void* { return nullptr; };
  t.create_conv_layer = [](aai_tensor*, aai_tensor*, aai_tensor*, const aai_conv_params*, int32_t,
                           aai_metal_backend*) -> void* { return nullptr; };
  t.forward_conv_layer = forwardTwo;
  t.release_conv_layer = release;
  t.create_unary_layer = [](aai_tensor*, aai_tensor*, int32_t, aai_metal_backend*) -> void* {
    return nullptr;
  };
  t.forward_unary_layer = forwardOne;
  t.release_unary_layer = release;
  t.create_binary_layer = createTwo;
  t.forward_binary_layer = forwardTwo;
  t.release_binary_layer = release;
  t.create_matmul_layer = createTwo;
  t.forward_matmul_layer = forwardTwo;
  t.release_matmul_layer = release;
  t.create_pooling_layer = [](aai_tensor*, aai_tensor*, int32_t, const aai_pool_params*,
                              aai_metal_backend*) -> void* { return nullptr; };
  t.forward_pooling_layer = forwardOne;
  t.release_pooling_layer = release;
  t.create_concat_layer = [](aai_tensor*, aai_tensor**, int32_t, int32_t, int32_t,
                             aai_metal_backend*) -> void* { return nullptr; };
  t.forward_concat_layer = [](aai_tensor*, aai_tensor**, void*) -> int32_t { return 1; };
  t.release_concat_layer = release;
  t.create_affine_layer = createTwo;
  t.forward_affine_layer = forwardTwo;
  t.release_affine_layer = release;
  // Batch norm is created with three tensors like the binary layers but run with two, hence the
  // different stubs.
  t.create_batchnorm1d_layer = createTwo;
  t.forward_batchnorm1d_layer = forwardOne;
  t.release_batchnorm1d_layer = release;
  t.create_truncate_layer = [](aai_metal_backend*, int32_t, int32_t) -> void* { return nullptr; };
  t.forward_truncate_layer = forwardOne;
  t.release_truncate_layer = release;
  t.create_converter = [](aai_tensor*, aai_tensor*, int32_t,
                          aai_metal_backend*) -> aai_metal_converter* { return nullptr; };
  t.convert_tensor = [](aai_tensor*, aai_tensor*, aai_metal_converter*) -> int32_t { return 1; };
  t.release_converter = [](aai_metal_converter*) -> int32_t { return 1; };
  // Copies the pointer held at this moment. Replacing alloc_tensor_buffer later leaves this entry
  // and upload_input on the inert stub.
  t.attach_input_converter = t.alloc_tensor_buffer;
  t.upload_input = t.alloc_tensor_buffer;
  t.attach_output_converters = [](int32_t, aai_tensor**, aai_metal_backend*) -> int32_t {
    return 0;
  };
  // Also a copy of the current pointer, so a test that wants to observe downloads must replace
  // this entry itself.
  t.download_outputs = t.attach_output_converters;
  return t;
}

}  // namespace aai_test
