#include "inference/aai/graph/aai_cg_core.h"

#include "base/logging.h"
#include "inference/aai/graph/aai_cg_catalogue.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_core.cc";
constexpr const char* kParamsError = "Params Error!\n";

void Report(const char* message, int line) { aai_report_error(message, kSource, line); }

void ReportCode(int code, int line) { aai_report_error_code(code, kSource, line); }

int32_t NodeCount(const aai_computation_graph* graph) {
  return graph->nodes != nullptr ? static_cast<int32_t>(graph->nodes->count) : 0;
}

const int32_t* NodeIds(const aai_computation_graph* graph) {
  return static_cast<const int32_t*>(graph->nodes->data);
}

bool HasNode(const aai_computation_graph* graph, int32_t id) {
  const int32_t n = NodeCount(graph);
  const int32_t* ids = NodeIds(graph);
  for (int32_t i = 0; i < n; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

aai_vector* NewIdVector() {
  const aai_vector_template tmpl = {sizeof(int32_t), 0, nullptr, nullptr};
  return aai_vector_create(&tmpl);
}

int32_t RecordType(const void* record) { return *static_cast<const int32_t*>(record); }

bool IsDataType(int32_t type) { return type >= AAI_OP_INPUT && type <= AAI_OP_CONSTANT; }

bool IsOperatorType(int32_t type) { return type > AAI_OP_CONSTANT && type < AAI_OP_TYPE_COUNT; }

// Steps 3 and 4 of creation: the node lists and the operator table. False when memory runs out,
// after the report.
bool AllocateLists(aai_computation_graph* graph) {
  const int32_t capacity = graph->node_capacity;
  graph->successors =
      static_cast<aai_vector**>(aai_calloc(capacity, static_cast<int64_t>(sizeof(aai_vector*))));
  graph->predecessors =
      static_cast<aai_vector**>(aai_calloc(capacity, static_cast<int64_t>(sizeof(aai_vector*))));
  graph->nodes = NewIdVector();
  if (graph->successors == nullptr || graph->predecessors == nullptr || graph->nodes == nullptr) {
    ReportCode(AAI_CODE_MEMORY, __LINE__);
    return false;
  }
  for (int32_t id = 0; id < capacity; ++id) {
    graph->successors[id] = NewIdVector();
    graph->predecessors[id] = NewIdVector();
    if (graph->successors[id] == nullptr || graph->predecessors[id] == nullptr) {
      ReportCode(AAI_CODE_MEMORY, __LINE__);
      return false;
    }
  }
  graph->op_table = static_cast<aai_op_entry*>(
      aai_calloc(AAI_OP_TYPE_COUNT, static_cast<int64_t>(sizeof(aai_op_entry))));
  if (graph->op_table == nullptr) {
    ReportCode(AAI_CODE_MEMORY, __LINE__);
    return false;
  }
  return true;
}

void ChooseBackend(aai_computation_graph* graph, const aai_computation_graph_config* config) {
  if (config != nullptr && config->use_gpu != 0) {
    graph->metal_backend = aai_metal_create_backend(config->metal_context);
    if (graph->metal_backend != nullptr) {
      graph->backend = AAI_BACKEND_METAL;
      graph->fixed_point = 0;
      NEXO_LOGF(LS_INFO, "aai", "AAI_INFO: aai go to metal backend!");
    }
  }
  if (graph->backend == AAI_BACKEND_CPU) {
    NEXO_LOGF(LS_INFO, "aai", "%s",
              graph->fixed_point == 1 ? "AAI_INFO: aai go to fixed point cpu backend!"
                                      : "AAI_INFO: aai go to cpu backend!");
  }
}

// Destroys the node records in id order; a destroy that fails ends the walk.
void DestroyRecords(aai_computation_graph* graph) {
  for (int32_t id = 0; id < graph->record_slots; ++id) {
    void* record = graph->records[id];
    if (record == nullptr) continue;
    graph->records[id] = nullptr;
    const int32_t type = RecordType(record);
    if (IsOperatorType(type) && graph->op_table[type].destroy != nullptr) {
      if (graph->op_table[type].destroy(&record) != 0) return;
    } else {
      aai_free(record);
    }
  }
}

// Bind needs `order` and `bound` sized for the current nodes.
bool IsOrdered(const aai_computation_graph* graph) {
  return graph->bound != nullptr && graph->node_slots == NodeCount(graph);
}

}  // namespace

extern "C" {

aai_computation_graph* aai_create_computation_graph(const aai_computation_graph_config* config) {
  auto* graph = static_cast<aai_computation_graph*>(
      aai_calloc(1, static_cast<int64_t>(sizeof(aai_computation_graph))));
  if (graph == nullptr) return nullptr;
  graph->node_capacity = config != nullptr ? config->node_capacity : AAI_CG_DEFAULT_NODE_CAPACITY;
  graph->threads = config != nullptr ? config->threads : AAI_CG_DEFAULT_THREADS;
  graph->fixed_point = config != nullptr && config->fixed_point == 1 ? 1 : 0;
  graph->conv_algorithm = AAI_CONV_PACKED;
  graph->backend = AAI_BACKEND_CPU;
  if (graph->node_capacity < 1 || !AllocateLists(graph)) {
    if (graph->node_capacity < 1) ReportCode(AAI_CODE_PARA, __LINE__);
    aai_destroy_computation_graph(&graph);
    return nullptr;
  }
  ChooseBackend(graph, config);
  aai_graph::FillOperatorTable(graph->op_table);
  return graph;
}

int32_t aai_destroy_computation_graph(aai_computation_graph** address) {
  if (address == nullptr || *address == nullptr) return AAI_RET_ERR_MEMORY;
  aai_computation_graph* graph = *address;
  *address = nullptr;
  for (int32_t id = 0; id < graph->node_capacity; ++id) {
    if (graph->successors != nullptr && graph->successors[id] != nullptr) {
      aai_vector_destroy(&graph->successors[id]);
    }
    if (graph->predecessors != nullptr && graph->predecessors[id] != nullptr) {
      aai_vector_destroy(&graph->predecessors[id]);
    }
  }
  aai_free(graph->successors);
  aai_free(graph->predecessors);
  aai_free(graph->run_table);
  if (graph->records != nullptr) DestroyRecords(graph);
  aai_free(graph->records);
  if (graph->nodes != nullptr) aai_vector_destroy(&graph->nodes);
  aai_free(graph->order);
  aai_free(graph->bound);
  aai_free(graph->op_table);
  aai_free(graph->shift_table);
  if (graph->backend == AAI_BACKEND_METAL && graph->metal_backend != nullptr) {
    aai_metal_destroy_backend(&graph->metal_backend);
  }
  aai_free(graph);
  return AAI_RET_OK;
}

int32_t aai_set_conv_algorithm(aai_computation_graph* graph, int32_t algorithm) {
  if (graph == nullptr || algorithm < AAI_CONV_DIRECT || algorithm > AAI_CONV_PACKED) {
    return AAI_RET_ERR_PARA;
  }
  graph->conv_algorithm = algorithm;
  return AAI_RET_OK;
}

int32_t aai_get_inference_backend(const aai_computation_graph* graph) {
  return graph != nullptr ? graph->backend : AAI_BACKEND_CPU;
}

int32_t aai_set_fixed_point_shifts(aai_computation_graph* graph, int32_t* shifts) {
  if (graph == nullptr || shifts == nullptr) return AAI_RET_ERR_PARA;
  // A replaced table is not freed: its caller may still hold it.
  graph->shift_table = shifts;
  return AAI_RET_OK;
}

aai_metal_backend* aai_get_metal_backend(const aai_computation_graph* graph) {
  return graph != nullptr ? graph->metal_backend : nullptr;
}

aai_metal_backend* aai_get_metal_backend_alias(const aai_computation_graph* graph) {
  return aai_get_metal_backend(graph);
}

int32_t aai_add_inference_edge(aai_computation_graph* graph, int32_t from, int32_t to) {
  if (graph == nullptr || from < 0 || to < 0) {
    ReportCode(AAI_CODE_PARA, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  if (from >= graph->node_capacity || to >= graph->node_capacity) return AAI_RET_ERR_PARA;
  const bool new_from = !HasNode(graph, from);
  const bool new_to = to != from && !HasNode(graph, to);
  // The per-node arrays of bound nodes are sized by the node count: no node may join later.
  if ((new_from || new_to) && graph->records != nullptr) return AAI_RET_ERR_PARA;
  if (new_from && aai_vector_push_back(graph->nodes, &from) != 0) return AAI_RET_ERR_PARA;
  if (new_to && aai_vector_push_back(graph->nodes, &to) != 0) return AAI_RET_ERR_PARA;
  if (aai_vector_push_back(graph->successors[from], &to) != 0) return AAI_RET_ERR_PARA;
  if (aai_vector_push_back(graph->predecessors[to], &from) != 0) return AAI_RET_ERR_PARA;
  return AAI_RET_OK;
}

int32_t aai_bind_node_operator(aai_computation_graph* graph, int32_t id, const aai_node_desc* desc,
                               const void* params) {
  if (graph == nullptr || desc == nullptr || !HasNode(graph, id) || !IsOrdered(graph)) {
    Report(kParamsError, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  if (graph->bound[id] != 0) {
    Report("Params Error!", __LINE__);
    NEXO_LOGF(LS_ERROR, "aai", "the %d th node operator has been bound!", id);
    return AAI_RET_ERR_PARA;
  }
  const int32_t type = desc->type;
  if (type < 0 || type >= AAI_OP_TYPE_COUNT) {
    Report(kParamsError, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  if (graph->records == nullptr) {
    const int32_t n = NodeCount(graph);
    graph->records = static_cast<void**>(aai_calloc(n, static_cast<int64_t>(sizeof(void*))));
    graph->run_table =
        static_cast<aai_cg_run_fn*>(aai_calloc(n, static_cast<int64_t>(sizeof(aai_cg_run_fn))));
    if (graph->records == nullptr || graph->run_table == nullptr) {
      aai_free(graph->records);
      aai_free(graph->run_table);
      graph->records = nullptr;
      graph->run_table = nullptr;
      return AAI_RET_ERR_MEMORY;
    }
    graph->record_slots = n;
  }
  graph->bound[id] = 1;
  if (IsDataType(type)) {
    auto* node =
        static_cast<aai_data_node*>(aai_calloc(1, static_cast<int64_t>(sizeof(aai_data_node))));
    if (node == nullptr) return AAI_RET_ERR_MEMORY;
    node->type = type;
    node->tensor = desc->tensor;
    node->input_flag = desc->input_flag;
    graph->records[id] = node;
    return AAI_RET_OK;
  }
  if (graph->op_table[type].bind == nullptr) aai_graph::FillRegisteredRow(graph->op_table, type);
  const aai_op_entry& row = graph->op_table[type];
  if (row.bind == nullptr) return AAI_RET_OK;
  return row.bind(graph, id, params);
}

int32_t aai_prepare_inference_computation(aai_computation_graph* graph) {
  if (graph == nullptr) {
    Report(kParamsError, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  const int32_t n = NodeCount(graph);
  // Prepare creates every output, plan and layer afresh: a second pass would leak the first.
  if (graph->prepare_state != 0 || !IsOrdered(graph) || graph->order_count != n ||
      graph->records == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  if (graph->fixed_point == 1 && graph->shift_table == nullptr) {
    ReportCode(AAI_CODE_PARA, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  graph->prepare_state = 2;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t id = graph->order[k];
    const void* record = graph->records[id];
    if (record == nullptr) return AAI_RET_ERR_PARA;
    const int32_t type = RecordType(record);
    if (!IsOperatorType(type) || graph->op_table[type].prepare == nullptr) continue;
    const int32_t status = graph->op_table[type].prepare(graph, id);
    if (status != 0) {
      NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: failed to prepare inference node:%d!!!", id);
      return status;
    }
  }
  graph->prepare_state = 1;
  return AAI_RET_OK;
}

int32_t aai_run_inference_computation(aai_computation_graph* graph) {
  if (graph == nullptr) {
    Report(kParamsError, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  if (graph->prepare_state != 1) return AAI_RET_ERR_PARA;
  const int32_t n = NodeCount(graph);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t id = graph->order[k];
    void* record = graph->records[id];
    const aai_cg_run_fn run = graph->run_table[id];
    if (record == nullptr || run == nullptr) continue;
    const int32_t status = run(record);
    if (status != 0) {
      NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: failed to inference: %d!!!", id);
      return status;
    }
  }
  return AAI_RET_OK;
}

aai_tensor* aai_get_node_output_tensor(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0 || id >= NodeCount(graph) || id >= graph->record_slots ||
      graph->records[id] == nullptr) {
    Report(kParamsError, __LINE__);
    return nullptr;
  }
  const int32_t type = RecordType(graph->records[id]);
  if (!IsOperatorType(type) || graph->op_table[type].output == nullptr) return nullptr;
  return graph->op_table[type].output(graph, id);
}

}  // extern "C"
