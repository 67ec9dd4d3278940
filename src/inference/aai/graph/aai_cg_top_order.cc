// The execution order of a graph: Kahn's algorithm with a first-in-first-out ready queue, so
// among the initial sources the lowest id runs first, a node made ready later runs after every
// node already waiting, and the successors released by one node follow in edge order.
#include <cstdint>
#include <memory>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_top_order.cc";

struct AaiFree {
  void operator()(void* block) const { aai_free(block); }
};
using IdArray = std::unique_ptr<int32_t[], AaiFree>;

IdArray NewIdArray(int32_t n) {
  return IdArray(static_cast<int32_t*>(aai_calloc(n, static_cast<int64_t>(sizeof(int32_t)))));
}

const int32_t* Ids(const aai_vector* vector) { return static_cast<const int32_t*>(vector->data); }

// Gives `order` and `bound` one entry per node. Arrays sized for another node count are
// replaced, unless nodes are already bound.
int32_t SizeArrays(aai_computation_graph* graph, int32_t n) {
  if (graph->order != nullptr && graph->node_slots == n) return AAI_RET_OK;
  if (graph->records != nullptr) return AAI_RET_ERR_PARA;
  aai_free(graph->order);
  aai_free(graph->bound);
  graph->order = static_cast<int32_t*>(aai_calloc(n, static_cast<int64_t>(sizeof(int32_t))));
  graph->bound = static_cast<int32_t*>(aai_calloc(n, static_cast<int64_t>(sizeof(int32_t))));
  graph->node_slots = graph->order != nullptr && graph->bound != nullptr ? n : 0;
  if (graph->node_slots == 0) {
    aai_free(graph->order);
    aai_free(graph->bound);
    graph->order = nullptr;
    graph->bound = nullptr;
    aai_report_error_code(AAI_CODE_MEMORY, kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" int32_t aai_cg_topological_order(aai_computation_graph* graph) {
  if (graph == nullptr) {
    aai_report_error_code(AAI_CODE_PARA, kSource, __LINE__);
    return AAI_RET_ERR_PARA;
  }
  const auto n = static_cast<int32_t>(graph->nodes->count);
  // The per-node arrays have n entries indexed by id, so the ids must be exactly 0..n-1.
  for (int32_t i = 0; i < n; ++i) {
    if (Ids(graph->nodes)[i] >= n) {
      aai_report_error_code(AAI_CODE_PARA, kSource, __LINE__);
      return AAI_RET_ERR_PARA;
    }
  }
  if (n == 0) return AAI_RET_ERR_PARA;
  const int32_t sized = SizeArrays(graph, n);
  if (sized != AAI_RET_OK) return sized;

  IdArray in_degree = NewIdArray(n);
  // Every id enters the queue at most once, so an array of n with a moving head is the queue.
  IdArray queue = NewIdArray(n);
  if (in_degree == nullptr || queue == nullptr) {
    aai_report_error_code(AAI_CODE_MEMORY, kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  for (int32_t v = 0; v < n; ++v) {
    const aai_vector* next = graph->successors[v];
    for (int64_t e = 0; e < next->count; ++e) ++in_degree[Ids(next)[e]];
  }
  int32_t tail = 0;
  for (int32_t v = 0; v < n; ++v) {
    if (in_degree[v] == 0) queue[tail++] = v;
  }
  int32_t count = 0;
  for (int32_t head = 0; head < tail; ++head) {
    const int32_t v = queue[head];
    graph->order[count++] = v;
    const aai_vector* next = graph->successors[v];
    for (int64_t e = 0; e < next->count; ++e) {
      const int32_t w = Ids(next)[e];
      if (--in_degree[w] == 0) queue[tail++] = w;
    }
  }
  graph->order_count = count;
  if (count < n) {
    aai_report_error("There exists a cycle in the graph", kSource, __LINE__);
    return AAI_RET_ERR_CYCLE;
  }
  return AAI_RET_OK;
}
