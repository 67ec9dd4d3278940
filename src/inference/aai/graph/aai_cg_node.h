// Helpers shared by the operator files of this library: making, finding and freeing node
// records, typed views of tensor data and their dims. Internal to the graph; graph thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_graph {

// The element types of graph tensors.
inline constexpr uint32_t kInt16 = AAI_TYPE_S16;
inline constexpr uint32_t kFloat32 = AAI_TYPE_F32;

// Allocates a zeroed record of type Node with `type` and `backend` set, and stores it with its
// run. 0; 2 when it cannot be allocated; 1 when the graph cannot take it.
template <typename Node>
int32_t BindNode(aai_computation_graph* graph, int32_t id, int32_t type, aai_cg_run_fn run,
                 Node** made) {
  if (graph == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<Node*>(aai_calloc(1, static_cast<int64_t>(sizeof(Node))));
  if (node == nullptr) return AAI_RET_ERR_MEMORY;
  node->type = type;
  node->backend = graph->backend;
  if (aai_cg_store_node(graph, id, node, run) != 0) {
    aai_free(node);
    return AAI_RET_ERR_PARA;
  }
  *made = node;
  return AAI_RET_OK;
}

// BindNode for a record whose parameters are one plain struct, copied into node->*field: null
// parameters are refused, and the record takes the graph's fixed-point flag when the operator
// has a fixed-point path (`fixed_capable`).
template <typename Node, typename Params>
int32_t BindWithParams(aai_computation_graph* graph, int32_t id, int32_t type, aai_cg_run_fn run,
                       const void* params, Params Node::*field, bool fixed_capable) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  Node* node = nullptr;
  const int32_t status = BindNode(graph, id, type, run, &node);
  if (status != AAI_RET_OK) return status;
  if (fixed_capable) node->fixed_point = graph->fixed_point;
  std::memcpy(&(node->*field), params, sizeof(Params));
  return AAI_RET_OK;
}

// The record at `id` when its type is one of `types`, else null.
template <typename Node>
Node* RecordOf(const aai_computation_graph* graph, int32_t id,
               std::initializer_list<int32_t> types) {
  const int32_t type = aai_cg_node_type(graph, id);
  for (int32_t t : types) {
    if (t == type) return static_cast<Node*>(aai_cg_node_record(graph, id));
  }
  return nullptr;
}

// Frees a record and clears the caller's pointer.
inline void FreeRecord(void** record) {
  aai_free(*record);
  *record = nullptr;
}

inline void DestroyTensor(aai_tensor** tensor) {
  if (*tensor != nullptr) aai_tensor_destroy(tensor);
}

// The end of a destroy for a record that owns its output and, on the GPU, one layer: both are
// released (the layer through `release`), then the record. The operator frees anything else
// it owns first.
template <typename Node, typename Release>
int32_t ReleaseRecord(void** record, Node* node, Release release) {
  DestroyTensor(&node->output);
  if (node->backend == AAI_BACKEND_METAL && node->metal_layer != nullptr) {
    release(node->metal_layer);
  }
  FreeRecord(record);
  return AAI_RET_OK;
}

inline bool IsMetal(int32_t backend) { return backend == AAI_BACKEND_METAL; }

// Extent `index` of a tensor; 1 beyond its dims.
inline int32_t Dim(const aai_tensor* t, int index) { return index < t->ndims ? t->dims[index] : 1; }

inline int64_t Plane(const aai_tensor* t) { return int64_t{Dim(t, 0)} * Dim(t, 1); }

inline bool SameDims3(const aai_tensor* a, const aai_tensor* b) {
  return Dim(a, 0) == Dim(b, 0) && Dim(a, 1) == Dim(b, 1) && Dim(a, 2) == Dim(b, 2);
}

inline bool SameShape(const aai_tensor* a, const aai_tensor* b) {
  if (a->ndims != b->ndims) return false;
  for (int i = 0; i < a->ndims; ++i) {
    if (a->dims[i] != b->dims[i]) return false;
  }
  return true;
}

// The tensor's elements as T when it has data of that element type, else null. The tensor's
// record guarantees `count` elements behind the pointer.
template <typename T>
T* DataOf(const aai_tensor* t) {
  constexpr uint32_t kType = sizeof(T) == 2 ? kInt16 : kFloat32;
  if (t == nullptr || t->data == nullptr || t->type != kType ||
      t->byte_len < static_cast<uint64_t>(t->count) * sizeof(T)) {
    return nullptr;
  }
  return static_cast<T*>(t->data);
}

// A header (GPU) or a tensor with host data (CPU) of the given shape and type.
inline aai_tensor* NewTensor(bool header_only, int32_t ndims, const int32_t* dims, uint32_t type) {
  return header_only ? aai_tensor_create_header(ndims, dims, type)
                     : aai_tensor_create(ndims, dims, type);
}

// Whether a fixed-point shift lies in lo..hi; kernels shift 32-bit values by at most 30 bits.
inline bool ShiftIn(int64_t shift, int64_t lo = 0, int64_t hi = 30) {
  return shift >= lo && shift <= hi;
}

// The low 16 bits of a 32-bit result, as the fixed-point kernels store it.
inline int16_t Low16(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// Arithmetic right shift of a 32-bit two's-complement value.
inline uint32_t Sar(uint32_t value, int32_t shift) {
  return static_cast<uint32_t>(static_cast<int32_t>(value) >> shift);
}

}  // namespace aai_graph
