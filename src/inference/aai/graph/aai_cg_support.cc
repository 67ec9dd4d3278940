/*
 * Answers what sits at a node id of the graph: its record, operator type, fixed-point shift and
 * the tensor it hands on. The lookups build on each other: the type comes from the record, and
 * resolving an input goes from the edge list to the predecessor's id, then to its type, which
 * decides where the tensor is taken from. A null graph or a bad id gives null, -1 or 0, so the
 * lookups can be chained without tests in between.
 */
#include "inference/aai/graph/aai_cg_support.h"

#include "inference/aai/toolkit/status.h"

namespace {

int32_t NodeCount(const aai_computation_graph* graph) {
  return graph->nodes != nullptr ? static_cast<int32_t>(graph->nodes->count) : 0;
}

}  // namespace

extern "C" {

int32_t aai_cg_input_count(const aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0 || id >= graph->node_capacity) return -1;
  return static_cast<int32_t>(graph->predecessors[id]->count);
}

int32_t aai_cg_resolve_input(aai_computation_graph* graph, int32_t id, int32_t index,
                             aai_cg_input* input) {
  if (input == nullptr) return AAI_RET_ERR_PARA;
  *input = aai_cg_input{-1, AAI_CG_UNBOUND_INPUT, nullptr, 0};
  // The count is -1 for a null graph or a bad id, so the test `index >= count` also refuses those
  // before `graph` is dereferenced.
  const int32_t count = aai_cg_input_count(graph, id);
  if (index < 0 || index >= count) return AAI_RET_ERR_PARA;
  const int32_t from = static_cast<const int32_t*>(graph->predecessors[id]->data)[index];
  input->id = from;
  input->shift = aai_cg_shift(graph, from);
  const int32_t type = aai_cg_node_type(graph, from);
  // A predecessor without a record still gives OK, with an unbound kind and a null tensor, so
  // callers must look at those and not at the status alone.
  if (type < 0) return AAI_RET_OK;
  if (type <= AAI_OP_CONSTANT) {
    input->kind = type;
    // Operators take tensors directly only from input and constant nodes.
    if (type != AAI_OP_DATA) {
      input->tensor = static_cast<aai_data_node*>(graph->records[from])->tensor;
    }
    return AAI_RET_OK;
  }
  input->kind = AAI_CG_OPERATOR_INPUT;
  input->tensor = aai_get_node_output_tensor(graph, from);
  return AAI_RET_OK;
}

int32_t aai_cg_store_node(aai_computation_graph* graph, int32_t id, void* record,
                          aai_cg_run_fn run) {
  if (graph == nullptr || graph->records == nullptr || id < 0 || id >= graph->record_slots) {
    return AAI_RET_ERR_PARA;
  }
  graph->records[id] = record;
  graph->run_table[id] = run;
  return AAI_RET_OK;
}

void* aai_cg_node_record(const aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || graph->records == nullptr || id < 0 || id >= graph->record_slots) {
    return nullptr;
  }
  return graph->records[id];
}

int32_t aai_cg_node_type(const aai_computation_graph* graph, int32_t id) {
  const void* record = aai_cg_node_record(graph, id);
  // Reads the first four bytes of the record, so every record struct has to begin with its int32_t
  // type.
  return record != nullptr ? *static_cast<const int32_t*>(record) : -1;
}

int32_t aai_cg_shift(const aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || graph->shift_table == nullptr || id < 0 || id >= NodeCount(graph)) {
    return 0;
  }
  return graph->shift_table[id];
}

void aai_cg_set_shift(aai_computation_graph* graph, int32_t id, int32_t shift) {
  if (graph == nullptr || graph->shift_table == nullptr || id < 0 || id >= NodeCount(graph)) {
    return;
  }
  graph->shift_table[id] = shift;
}

void aai_cg_report_missing_output(const char* file, int line) {
  aai_report_error("Allocating memory error!\n", file, line);
}

int32_t aai_cg_require_planar(const aai_tensor* tensor) {
  if (tensor == nullptr || tensor->layout != AAI_LAYOUT_BLOCKED) return AAI_RET_OK;
  // With a single pixel per plane the blocked order is the planar order.
  const int64_t plane =
      int64_t{tensor->ndims > 0 ? tensor->dims[0] : 1} * (tensor->ndims > 1 ? tensor->dims[1] : 1);
  // A 1x1x64 tensor has a plane of 1 and passes; a 2x1x64 one is refused.
  return plane == 1 ? AAI_RET_OK : AAI_RET_ERR_NOT_SUPPORT;
}

int32_t aai_cg_require_same_layout(const aai_tensor* a, const aai_tensor* b) {
  if (a == nullptr || b == nullptr || a->layout == b->layout) return AAI_RET_OK;
  return AAI_RET_ERR_NOT_SUPPORT;
}

}  // extern "C"
