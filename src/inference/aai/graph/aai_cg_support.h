// What every operator of the graph shares: the one way to resolve a node's inputs from its
// predecessors, storing a bound record, the fixed-point shift table, the report of a missing
// output, and the layout rules of prepare. Called from the operators' entries, on the graph's
// thread.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Kind of an input that is not a data node.
enum { AAI_CG_OPERATOR_INPUT = -1, AAI_CG_UNBOUND_INPUT = -2 };

// One resolved input of a node.
typedef struct aai_cg_input {
  int32_t id;          // the predecessor's node id
  int32_t kind;        // AAI_OP_INPUT, AAI_OP_DATA or AAI_OP_CONSTANT for a data node, else
                       // AAI_CG_OPERATOR_INPUT, or AAI_CG_UNBOUND_INPUT when it has no record
  aai_tensor* tensor;  // a data node's tensor (null for type 1) or the operator's output
  int32_t shift;       // the shift-table entry at `id`, 0 when there is no table
} aai_cg_input;

// The number of predecessors of a node; -1 for a null graph or an id out of range.
int32_t aai_cg_input_count(const aai_computation_graph* graph, int32_t id);

// Resolves predecessor `index` (in edge order) of node `id`: data nodes of types 0 and 2 give
// their tensor directly, an operator node its output through its row's `output` entry. 0; 1
// for a null graph or result, or an id or index out of range.
int32_t aai_cg_resolve_input(aai_computation_graph* graph, int32_t id, int32_t index,
                             aai_cg_input* input);

// Stores a freshly bound record and its run at the node's id. 0; 1 when the graph has no room
// for the id (the caller then still owns the record).
int32_t aai_cg_store_node(aai_computation_graph* graph, int32_t id, void* record,
                          aai_cg_run_fn run);

// The record at an id, or null (null graph, id out of range, unbound).
void* aai_cg_node_record(const aai_computation_graph* graph, int32_t id);

// The operator type of the record at an id, or -1 when there is none.
int32_t aai_cg_node_type(const aai_computation_graph* graph, int32_t id);

// Shift-table entry at an id (0 without a table or out of range), and the store of one.
int32_t aai_cg_shift(const aai_computation_graph* graph, int32_t id);
void aai_cg_set_shift(aai_computation_graph* graph, int32_t id, int32_t shift);

// Prints the report that an operator's prepare gives when it has no output tensor.
void aai_cg_report_missing_output(const char* file, int line);

// Layout rules of prepare. Channel-blocked data can only pass through operators that treat
// every value alike: an operator that reads planes, rows or channels refuses it, and operands
// of one node must share their layout. Both return 0 or AAI_RET_ERR_NOT_SUPPORT (4).
int32_t aai_cg_require_planar(const aai_tensor* tensor);
int32_t aai_cg_require_same_layout(const aai_tensor* a, const aai_tensor* b);

#ifdef __cplusplus
}  // extern "C"
#endif
