/*
 * Tests the function table through which the graph reaches a GPU, using a fake table instead of a
 * device. The fakes write to one global record, hand out addresses of dummy objects as handles and
 * compute nothing. The first two tests need a process without an installed table; the third
 * installs one, builds three graphs against it and removes it at the end. Its counters run on
 * across the three graphs, so each block's expected numbers include the earlier ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/graph/graph_fixture.h"
#include "inference/aai/graph/inert_metal_table.h"
#include "support/log_capture.h"

namespace {

using aai_test::GraphHarness;

// A stand-in GPU backend that records what the graph hands it.
struct Calls {
  int create_backend = 0, destroy_backend = 0, unary_create = 0, unary_forward = 0,
      unary_release = 0, buffer_release = 0, last_unary_op = -1;
  // The two inputs in the order the table entry received them; this order is what the multiply
  // check is about.
  const aai_tensor* binary_create[2] = {};
  const aai_tensor* binary_forward[2] = {};
  const aai_tensor* bn_forward[2] = {};
  int binary_op = -1;
};
// The table entries are function pointers and cannot capture, so what they record has to live in a
// global.
Calls g_calls;
// Only the address serves, as an opaque handle; nothing here reads it as a real backend.
int g_backend_object = 0;
int g_layer_object = 0;

aai_metal_functions FakeTable() {
  // Starts from the complete inert table, because one with a null entry would not install.
  aai_metal_functions t = aai_test::InertMetalTable();
  t.create_backend = [](void* context) -> aai_metal_backend* {
    ++g_calls.create_backend;
    // Succeeds only with a context, so a non-null result also shows that the config's context
    // reached this entry.
    return context != nullptr ? reinterpret_cast<aai_metal_backend*>(&g_backend_object) : nullptr;
  };
  t.destroy_backend = [](aai_metal_backend** b) -> int32_t {
    ++g_calls.destroy_backend;
    *b = nullptr;
    return 0;
  };
  t.release_tensor_buffer = [](aai_tensor*) -> int32_t {
    ++g_calls.buffer_release;
    return 0;
  };
  t.create_unary_layer = [](aai_tensor*, aai_tensor*, int32_t op, aai_metal_backend*) -> void* {
    ++g_calls.unary_create;
    g_calls.last_unary_op = op;
    return &g_layer_object;
  };
  t.forward_unary_layer = [](aai_tensor*, aai_tensor*, void* layer) -> int32_t {
    ++g_calls.unary_forward;
    // Fails unless the graph hands back the very layer the create entry returned.
    return layer == &g_layer_object ? 0 : 1;
  };
  t.release_unary_layer = [](void*) -> int32_t {
    ++g_calls.unary_release;
    return 0;
  };
  t.create_binary_layer = [](aai_tensor*, aai_tensor* x, aai_tensor* y, int32_t op,
                             aai_metal_backend*) -> void* {
    g_calls.binary_create[0] = x;
    g_calls.binary_create[1] = y;
    g_calls.binary_op = op;
    return &g_layer_object;
  };
  t.forward_binary_layer = [](aai_tensor*, aai_tensor* x, aai_tensor* y, void*) -> int32_t {
    g_calls.binary_forward[0] = x;
    g_calls.binary_forward[1] = y;
    return 0;
  };
  t.create_batchnorm1d_layer = [](aai_tensor*, aai_tensor*, aai_tensor*, int32_t,
                                  aai_metal_backend*) -> void* { return &g_layer_object; };
  // Input before output, the reverse of the unary and binary entries.
  t.forward_batchnorm1d_layer = [](aai_tensor* input, aai_tensor* output, void*) -> int32_t {
    g_calls.bn_forward[0] = input;
    g_calls.bn_forward[1] = output;
    return 0;
  };
  return t;
}

TEST(AaiMetalTable, WithoutATableTheGpuCallsFailQuietly) {
  // Depends on no other test leaving a table installed, which is why the last test removes its
  // own.
  ASSERT_EQ(aai_metal_installed_functions(), nullptr);
  int context = 0;
  EXPECT_EQ(aai_metal_create_backend(&context), nullptr);
  EXPECT_EQ(aai_metal_upload_input(nullptr, nullptr), 1);
  EXPECT_EQ(aai_metal_download_outputs(0, nullptr, nullptr), 1);
  // Releasing is the exception and reports success, since there is no device buffer to give back.
  EXPECT_EQ(aai_metal_release_tensor_buffer(nullptr), 0);
  EXPECT_EQ(aai_metal_create_context("kernels"), nullptr);
}

TEST(AaiMetalTable, AnIncompleteTableIsRefused) {
  aai_metal_functions table = FakeTable();
  // One missing entry is enough for refusal, and nothing is installed in part, as the null check
  // below shows.
  table.download_outputs = nullptr;
  EXPECT_EQ(aai_metal_install_functions(&table), 1);
  EXPECT_EQ(aai_metal_installed_functions(), nullptr);
}

TEST(AaiMetalTable, AGraphWithABackendHandsItsNodesToTheGpu) {
  g_calls = {};  // a repeated run counts afresh
  // Static storage keeps the table alive beyond this function, so it stays valid even if the
  // installer stores just the pointer.
  static const aai_metal_functions table = FakeTable();
  ASSERT_EQ(aai_metal_install_functions(&table), 0);
  int context = 0;
  {
    // Asks for the GPU and for fixed point together. The GPU wins: the log names the metal backend
    // and fixed_point reads 0.
    const aai_computation_graph_config config{8, 1, 1, &context, 1};
    nexo::test::LogCapture log(rtc::LS_DEBUG);
    aai_computation_graph* graph = aai_create_computation_graph(&config);
    EXPECT_EQ(log.Said("aai"), "AAI_INFO: aai go to metal backend!\n");
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(aai_get_inference_backend(graph), AAI_BACKEND_METAL);
    EXPECT_EQ(graph->fixed_point, 0);
    EXPECT_EQ(aai_get_metal_backend(graph),
              reinterpret_cast<aai_metal_backend*>(&g_backend_object));

    // input -> sigmoid -> softmax, and input -> relu.
    ASSERT_EQ(aai_add_inference_edge(graph, 0, 1), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 1, 2), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 0, 3), 0);
    ASSERT_EQ(aai_cg_topological_order(graph), 0);
    aai_test::TensorPtr in = aai_test::MakeTensor({4, 4, 3});
    const aai_node_desc input{AAI_OP_INPUT, in.get(), 1};
    const aai_node_desc sigmoid{AAI_OP_SIGMOID, nullptr, 0};
    const aai_node_desc softmax{AAI_OP_SOFTMAX, nullptr, 0};
    const aai_node_desc relu{AAI_OP_RELU, nullptr, 0};
    ASSERT_EQ(aai_bind_node_operator(graph, 0, &input, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 1, &sigmoid, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 2, &softmax, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 3, &relu, nullptr), 0);
    log.Clear();
    // ReLU has no GPU kernel and would read host data the GPU outputs lack.
    EXPECT_EQ(aai_prepare_inference_computation(graph), AAI_RET_ERR_NOT_SUPPORT);
    EXPECT_EQ(log.Said("aai"), "AAI_ERROR: failed to prepare inference node:3!!!\n");
    // The nodes are ordered 0, 1, 3, 2, so the sigmoid got its layer, then the ReLU at node 3
    // stopped the prepare before the softmax was reached.
    EXPECT_EQ(g_calls.unary_create, 1);
    EXPECT_EQ(g_calls.last_unary_op, AAI_OP_SIGMOID);
    aai_tensor* out = aai_get_node_output_tensor(graph, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, in.get());
    EXPECT_EQ(out->data, nullptr);  // the values live on the device
    aai_destroy_computation_graph(&graph);
    // The sigmoid's layer is released although the prepare failed halfway, so destruction cleans
    // up a partly prepared graph.
    EXPECT_EQ(g_calls.unary_release, 1);
    EXPECT_EQ(g_calls.destroy_backend, 1);
    EXPECT_GE(g_calls.buffer_release, 1);  // tensor destruction goes through the same table
  }
  {
    const aai_computation_graph_config config{8, 1, 1, &context, 0};
    aai_computation_graph* graph = aai_create_computation_graph(&config);
    ASSERT_EQ(aai_add_inference_edge(graph, 0, 1), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 1, 2), 0);
    ASSERT_EQ(aai_cg_topological_order(graph), 0);
    aai_test::TensorPtr in = aai_test::MakeTensor({4, 4, 3});
    const aai_node_desc input{AAI_OP_INPUT, in.get(), 1};
    const aai_node_desc hswish{AAI_OP_HSWISH, nullptr, 0};
    const aai_node_desc softmax{AAI_OP_SOFTMAX, nullptr, 0};
    ASSERT_EQ(aai_bind_node_operator(graph, 0, &input, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 1, &hswish, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 2, &softmax, nullptr), 0);
    // Unlike the ReLU, the softmax passes the prepare, so here the missing GPU support does not
    // show until the run.
    ASSERT_EQ(aai_prepare_inference_computation(graph), 0);
    nexo::test::LogCapture log(rtc::LS_DEBUG);
    // The GPU has no softmax; the run says so after encoding the hard-swish.
    EXPECT_EQ(aai_run_inference_computation(graph), 1);
    EXPECT_EQ(log.Said("aai"), "AAI_ERROR: failed to inference: 2!!!\n");
    // The first graph never ran, so this single call is the hard-swish of this one.
    EXPECT_EQ(g_calls.unary_forward, 1);
    aai_destroy_computation_graph(&graph);
  }
  {
    // input -> multiply by a per-channel constant given first; input -> batch norm.
    const aai_computation_graph_config config{8, 1, 1, &context, 0};
    aai_computation_graph* graph = aai_create_computation_graph(&config);
    // Edge order sets input order: adding 1 to 2 before 0 to 2 makes the constant the multiply's
    // first input, which the graph has to swap for the GPU.
    ASSERT_EQ(aai_add_inference_edge(graph, 1, 2), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 0, 2), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 0, 4), 0);
    ASSERT_EQ(aai_add_inference_edge(graph, 3, 4), 0);
    ASSERT_EQ(aai_cg_topological_order(graph), 0);
    aai_test::TensorPtr map = aai_test::MakeTensor({4, 4, 3});
    aai_test::TensorPtr vec = aai_test::MakeTensor({1, 1, 3});
    // The map has 4 x 4 x 3 = 48 values, and this constant holds four numbers for each of them.
    aai_test::TensorPtr bn = aai_test::MakeTensor({4 * 48});
    const aai_node_desc input{AAI_OP_INPUT, map.get(), 1};
    const aai_node_desc vector{AAI_OP_CONSTANT, vec.get(), 0};
    const aai_node_desc params{AAI_OP_CONSTANT, bn.get(), 0};
    const aai_node_desc mul{AAI_OP_MUL, nullptr, 0};
    const aai_node_desc bn1d{AAI_OP_BN1D, nullptr, 0};
    const aai_bn_params bn_params{1, 1e-5f};
    ASSERT_EQ(aai_bind_node_operator(graph, 0, &input, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 1, &vector, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 2, &mul, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 3, &params, nullptr), 0);
    ASSERT_EQ(aai_bind_node_operator(graph, 4, &bn1d, &bn_params), 0);
    ASSERT_EQ(aai_prepare_inference_computation(graph), 0);
    // The GPU multiply takes the per-channel vector second, at creation and at every run.
    EXPECT_EQ(g_calls.binary_op, AAI_OP_MUL);
    EXPECT_EQ(g_calls.binary_create[0], map.get());
    EXPECT_EQ(g_calls.binary_create[1], vec.get());
    ASSERT_EQ(aai_run_inference_computation(graph), 0);
    // Checked separately from creation, because the swap has to be applied again when the tensors
    // are passed to the forward call.
    EXPECT_EQ(g_calls.binary_forward[0], map.get());
    EXPECT_EQ(g_calls.binary_forward[1], vec.get());
    // The batch norm's forward takes its input first.
    EXPECT_EQ(g_calls.bn_forward[0], map.get());
    EXPECT_EQ(g_calls.bn_forward[1], aai_get_node_output_tensor(graph, 4));
    aai_destroy_computation_graph(&graph);
  }
  // Comes after all graphs and tensors are gone, since releasing their layers and buffers goes
  // through the table. Installing null also clears the tensor hooks, so later tests start without
  // a GPU.
  ASSERT_EQ(aai_metal_install_functions(nullptr), 0);
  EXPECT_EQ(aai_tensor_gpu_hooks_get(), nullptr);
}

}  // namespace
