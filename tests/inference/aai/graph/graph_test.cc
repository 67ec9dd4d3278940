/*
 * Drives the computation graph through its C interface from creation to destruction. The working
 * order is edges, topological ordering, binding, one prepare, then runs; several tests break that
 * order on purpose and expect a nonzero code. Results are checked through return codes, the
 * graph's own fields and log text, which a LogCapture gathers while it is in scope. The last test
 * puts a row of fake callbacks into the operator table that graphs share and counts the calls in a
 * global.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/graph_fixture.h"
#include "support/log_capture.h"

namespace {

using aai_test::GraphHarness;
using testing::HasSubstr;

// Creates a graph, reads back its backend and fixed-point flag through the out parameters,
// destroys it and returns what creation logged. A null config is legal and yields the defaults
// checked below.
std::string CreateAndCapture(const aai_computation_graph_config* config, int32_t* backend,
                             int32_t* fixed) {
  // The capture has to exist before the create call, because the backend line is logged during
  // creation.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  aai_computation_graph* graph = aai_create_computation_graph(config);
  // The text is copied before destruction, so the caller can compare the whole string and still
  // see creation messages alone.
  std::string out = log.Said("aai");
  EXPECT_NE(graph, nullptr);
  *backend = aai_get_inference_backend(graph);
  *fixed = graph->fixed_point;
  EXPECT_EQ(aai_get_metal_backend(graph), nullptr);
  if (config == nullptr) {
    EXPECT_EQ(graph->node_capacity, 256);
    EXPECT_EQ(graph->threads, 1);
    EXPECT_EQ(graph->conv_algorithm, AAI_CONV_PACKED);
  }
  EXPECT_EQ(aai_destroy_computation_graph(&graph), 0);
  // Destruction also clears the caller's pointer, so a stale handle is not left behind.
  EXPECT_EQ(graph, nullptr);
  return out;
}

TEST(AaiGraph, PrintsOneBackendLineAndChoosesTheCpuWithoutAGpu) {
  int dummy_context = 0;
  const aai_computation_graph_config fixed{16, 2, 0, nullptr, 1};
  // The third value asks for the GPU and the fourth is its context. The context is non-null here,
  // so a missing context cannot be the reason for ending up on the CPU.
  const aai_computation_graph_config gpu_without_backend{16, 2, 1, &dummy_context, 0};
  const struct {
    const aai_computation_graph_config* config;
    const char* line;
    int32_t fixed_point;
  } cases[] = {
      {nullptr, "AAI_INFO: aai go to cpu backend!\n", 0},
      {&fixed, "AAI_INFO: aai go to fixed point cpu backend!\n", 1},
      // No GPU backend is installed, so the GPU cannot be had and the graph stays on the CPU.
      {&gpu_without_backend, "AAI_INFO: aai go to cpu backend!\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int32_t backend = -1;
    int32_t fixed_point = -1;
    EXPECT_EQ(CreateAndCapture(c.config, &backend, &fixed_point), c.line);
    EXPECT_EQ(backend, AAI_BACKEND_CPU);
    EXPECT_EQ(fixed_point, c.fixed_point);
  }
}

TEST(AaiGraph, ConvAlgorithmAcceptsOnlyZeroToTwo) {
  GraphHarness h;
  EXPECT_EQ(aai_set_conv_algorithm(h.graph(), 0), 0);
  EXPECT_EQ(aai_set_conv_algorithm(h.graph(), 3), 1);
  EXPECT_EQ(aai_set_conv_algorithm(h.graph(), -1), 1);
  // The refused 3 and -1 left the earlier 0 in place: a bad value is rejected before the field is
  // written.
  EXPECT_EQ(h.graph()->conv_algorithm, 0);
  EXPECT_EQ(aai_set_conv_algorithm(nullptr, 1), 1);
  // The getters accept a null graph and answer 0 or null.
  EXPECT_EQ(aai_get_inference_backend(nullptr), 0);
  EXPECT_EQ(aai_get_metal_backend_alias(nullptr), nullptr);
}

// Nodes with no incoming edge enter the queue by ascending id, and successors follow in the order
// their edges were added. In the last case 2 and 4 start; 4 lowers node 0 to one open edge and
// frees 1; 1 then frees 0, and 0 frees 3, which gives 2, 4, 1, 0, 3. The first two cases differ in
// edge order alone and so swap 1 and 2.
TEST(AaiGraph, OrdersByKahnWithAFifoQueue) {
  const struct {
    std::vector<std::pair<int, int>> edges;
    std::vector<int32_t> order;
  } cases[] = {
      {{{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0, 1, 2, 3}},
      {{{0, 2}, {0, 1}, {2, 3}, {1, 3}}, {0, 2, 1, 3}},
      {{{3, 0}, {1, 2}}, {1, 3, 2, 0}},
      {{{4, 0}, {4, 1}, {2, 3}, {0, 3}, {1, 0}}, {2, 4, 1, 0, 3}},
  };
  for (const auto& c : cases) {
    GraphHarness h;
    for (auto [from, to] : c.edges) h.Edge(from, to);
    ASSERT_EQ(h.Order(), 0);
    const std::vector<int32_t> order(h.graph()->order, h.graph()->order + c.order.size());
    EXPECT_EQ(order, c.order);
  }
}

TEST(AaiGraph, ACycleLeavesItsNodesUnorderedAndCannotBePrepared) {
  GraphHarness h;
  h.Edge(0, 1);
  h.Edge(1, 2);
  // Node 1 now has two incoming edges, from 0 and from 2. Ordering 0 removes one of them; the
  // other waits for 2, which itself waits for 1, so the order stops after a single node.
  h.Edge(2, 1);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(h.Order(), AAI_RET_ERR_CYCLE);
  EXPECT_THAT(log.Said("aai"), HasSubstr("Error occurred: There exists a cycle in the graph \n"));
  EXPECT_EQ(h.graph()->order_count, 1);
  EXPECT_EQ(h.graph()->order[0], 0);
  aai_test::TensorPtr in = aai_test::MakeTensor({2});
  // The failed ordering does not block binding an input; the prepare is what refuses the graph.
  EXPECT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
  EXPECT_EQ(h.Prepare(), 1);
}

TEST(AaiGraph, IdsBeyondTheNodeCountAreRefused) {
  GraphHarness h;
  h.Edge(0, 5);  // two nodes, ids 0 and 5: the per-node arrays would hold two entries
  EXPECT_EQ(h.Order(), 1);
  EXPECT_EQ(aai_add_inference_edge(h.graph(), 0, 64), 1);  // not below node_capacity
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_add_inference_edge(h.graph(), -1, 2), 1);
  EXPECT_THAT(log.Said("aai"), HasSubstr("Your input params are wrong!"));
  EXPECT_EQ(aai_cg_topological_order(nullptr), 1);
}

TEST(AaiGraph, BindRefusesUnknownRepeatedAndUnorderedNodes) {
  GraphHarness h;
  h.Edge(0, 1);
  h.Edge(2, 3);
  aai_test::TensorPtr in = aai_test::MakeTensor({2});
  EXPECT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 1);  // not ordered yet
  ASSERT_EQ(h.Order(), 0);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(h.BindData(7, AAI_OP_INPUT, in.get()), 1);
  EXPECT_THAT(log.Said("aai"), HasSubstr("Params Error!\n"));
  EXPECT_EQ(h.BindData(3, AAI_OP_INPUT, in.get()), 0);
  // Clearing drops the earlier parameter error, so the next match can come from the repeated bind
  // alone.
  log.Clear();
  EXPECT_EQ(h.BindData(3, AAI_OP_INPUT, in.get()), 1);
  EXPECT_THAT(log.Said("aai"), HasSubstr("the 3 th node operator has been bound!\n"));
  EXPECT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
  EXPECT_EQ(h.BindData(2, AAI_OP_INPUT, in.get()), 0);
  EXPECT_EQ(h.BindOp(1, 6, nullptr), 0);  // type 6 has no operator: no record
  // Binding node 1 reported success but left no record, and prepare is where that gap surfaces.
  EXPECT_EQ(h.Prepare(), 1);
  // No node may join once nodes are bound: the per-node arrays are sized.
  EXPECT_EQ(aai_add_inference_edge(h.graph(), 3, 4), 1);
  // Nodes 3 and 1 already exist, so this edge adds no node and is accepted even after binding.
  EXPECT_EQ(aai_add_inference_edge(h.graph(), 3, 1), 0);
}

TEST(AaiGraph, OutputLookupOfDataNodesAndBadIds) {
  GraphHarness h;
  h.Edge(0, 1);
  ASSERT_EQ(h.Order(), 0);
  aai_test::TensorPtr in = aai_test::MakeTensor({2});
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // A bound data node has no output tensor of its own, which is a normal answer and logs nothing.
  // The ids in the loop are errors: 1 is not bound, 2 is past the two nodes, and -1 is negative.
  EXPECT_EQ(h.Output(0), nullptr);
  EXPECT_EQ(log.Said("aai"), "");
  for (int32_t id : {1, 2, -1}) {
    log.Clear();
    EXPECT_EQ(h.Output(id), nullptr);
    EXPECT_THAT(log.Said("aai"), HasSubstr("Params Error!\n"));
  }
}

TEST(AaiGraph, AFailingPrepareStopsAtItsNodeAndIsReported) {
  GraphHarness h;
  // Builds a chain of nine nodes, 0 to 8, so the prepare order is the id order and node 7 has
  // prepared nodes before it and an untouched one after it.
  for (int32_t id = 0; id < 8; ++id) h.Edge(id, id + 1);
  ASSERT_EQ(h.Order(), 0);
  aai_test::TensorPtr in = aai_test::MakeTensor({4, 4, 2});
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
  for (int32_t id = 1; id < 7; ++id) ASSERT_EQ(h.BindOp(id, AAI_OP_RELU, nullptr), 0);
  const aai_pool_params bad{0, 0, 1, 1, 0, 0};  // a window of no values
  const aai_pool_params good{2, 2, 2, 2, 0, 0};
  ASSERT_EQ(h.BindOp(7, AAI_OP_AVGPOOL, &bad), 0);
  ASSERT_EQ(h.BindOp(8, AAI_OP_AVGPOOL, &good), 0);
  EXPECT_EQ(h.Run(), 1);  // not prepared
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(h.Prepare(), 1);
  EXPECT_EQ(log.Said("aai"), "AAI_ERROR: failed to prepare inference node:7!!!\n");
  // Work done before the failure stays: node 6 keeps its output, while node 8 was never reached
  // although its window is valid.
  EXPECT_NE(h.Output(6), nullptr);
  EXPECT_EQ(h.Output(8), nullptr);
  EXPECT_EQ(h.Prepare(), 1);  // once only
  EXPECT_EQ(h.Run(), 1);
}

TEST(AaiGraph, AFixedPointGraphNeedsItsShiftTable) {
  GraphHarness h(1);
  h.Edge(0, 1);
  ASSERT_EQ(h.Order(), 0);
  aai_test::TensorPtr in = aai_test::MakeTensor({4}, aai_test::kInt16);
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
  ASSERT_EQ(h.BindOp(1, AAI_OP_HSWISH, nullptr), 0);
  // The shifts were never set, and a fixed-point operator cannot be prepared without them.
  EXPECT_EQ(h.PrepareQuietly(), 1);
  EXPECT_EQ(aai_set_fixed_point_shifts(h.graph(), nullptr), 1);
}

TEST(AaiGraph, DestroyNeedsAGraph) {
  aai_computation_graph* graph = nullptr;
  EXPECT_EQ(aai_destroy_computation_graph(&graph), 2);
  EXPECT_EQ(aai_destroy_computation_graph(nullptr), 2);
}

// An operator row that another library registers, counting its calls.
struct Counts {
  int bind = 0, prepare = 0, run = 0, destroy = 0;
};
// Global because the callbacks are plain function pointers and have no other place to keep the
// counts.
Counts g_counts;

int32_t FakeRun(void*) {
  ++g_counts.run;
  return 0;
}
// Fills both per-node slots: the record, which the graph owns from here until the destroy
// callback, and the run function. The 6 stored in the record equals the type number the row is
// registered under.
int32_t FakeBind(aai_computation_graph* graph, int32_t id, const void*) {
  ++g_counts.bind;
  auto* record = static_cast<int32_t*>(aai_calloc(1, sizeof(int32_t)));
  *record = 6;
  graph->records[id] = record;
  graph->run_table[id] = FakeRun;
  return 0;
}
int32_t FakePrepare(aai_computation_graph*, int32_t) {
  ++g_counts.prepare;
  return 0;
}
// Frees with aai_free what FakeBind took from aai_calloc, and nulls the slot through the double
// pointer.
int32_t FakeDestroy(void** record) {
  ++g_counts.destroy;
  aai_free(*record);
  *record = nullptr;
  return 0;
}

TEST(AaiGraph, RegisteredRowsServeTheNodesBoundAfterwards) {
  g_counts = {};  // a repeated run counts afresh
  const aai_op_entry row{FakeBind, FakePrepare, FakeDestroy, nullptr, nullptr};
  // Data node types, numbers from AAI_OP_TYPE_COUNT on and null rows are all refused.
  EXPECT_EQ(aai_cg_register_operator(AAI_OP_CONSTANT, &row), 1);
  EXPECT_EQ(aai_cg_register_operator(AAI_OP_TYPE_COUNT, &row), 1);
  EXPECT_EQ(aai_cg_register_operator(6, nullptr), 1);
  {
    GraphHarness h;  // created before the row is registered
    // The graph already exists, so this works because the row is looked up when a node is bound,
    // not copied when the graph is created.
    ASSERT_EQ(aai_cg_register_operator(6, &row), 0);
    h.Edge(0, 1);
    ASSERT_EQ(h.Order(), 0);
    aai_test::TensorPtr in = aai_test::MakeTensor({2});
    ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, in.get()), 0);
    ASSERT_EQ(h.BindOp(1, 6, nullptr), 0);
    EXPECT_EQ(h.Prepare(), 0);
    EXPECT_EQ(h.Run(), 0);
    EXPECT_EQ(h.Run(), 0);
  }
  // The counts are read after the inner scope has ended the harness, since the destroy callback
  // runs when the graph is torn down. Two runs against one bind and one prepare show that runs
  // repeat neither.
  EXPECT_EQ(g_counts.bind, 1);
  EXPECT_EQ(g_counts.prepare, 1);
  EXPECT_EQ(g_counts.run, 2);
  EXPECT_EQ(g_counts.destroy, 1);
  // The table outlives the graph, so type 6 is emptied again; another test here relies on it
  // having no operator.
  const aai_op_entry empty{};
  ASSERT_EQ(aai_cg_register_operator(6, &empty), 0);
}

}  // namespace
