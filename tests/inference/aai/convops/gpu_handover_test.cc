/*
 * Checks what a fused convolution node hands to the GPU, using a function table that records its
 * arguments and computes nothing. GpuGraph builds and prepares a three-node graph: preparing
 * creates the layer, running forwards it, and destroying the graph releases it, and each step
 * leaves its mark in g_recorded. The table entries are plain function pointers made from lambdas
 * without captures, so the state they share is global. The test clears that record first and takes
 * the table out at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/graph/graph_fixture.h"
#include "inference/aai/graph/inert_metal_table.h"

namespace {

// A stand-in GPU backend that records the convolution layers the operators hand it.
struct Recorded {
  int creates = 0;
  int forwards = 0;
  int releases = 0;
  int32_t active_type = -1;
  int32_t has_bias = -1;
  // Starts as true so that the test's EXPECT_FALSE also fails if no layer was ever created.
  bool output_has_host_data = true;
  std::vector<float> weights;
};
Recorded g_recorded;
// Only the addresses of these two integers matter. They serve as the backend and layer handles.
int g_backend = 0;
int g_layer = 0;

aai_metal_functions Table() {
  // Entries not replaced below keep their inert versions.
  aai_metal_functions t = aai_test::InertMetalTable();
  t.create_backend = [](void*) { return reinterpret_cast<aai_metal_backend*>(&g_backend); };
  t.create_conv_layer = [](aai_tensor* output, aai_tensor*, aai_tensor* weights,
                           const aai_conv_params* params, int32_t active_type,
                           aai_metal_backend*) -> void* {
    ++g_recorded.creates;
    g_recorded.active_type = active_type;
    g_recorded.has_bias = params->has_bias;
    g_recorded.output_has_host_data = output->data != nullptr;
    const float* w = static_cast<const float*>(weights->data);
    // Copies the values, so the test can read them whatever becomes of the tensor after this call.
    g_recorded.weights.assign(w, w + weights->count);
    return &g_layer;
  };
  t.forward_conv_layer = [](aai_tensor*, aai_tensor*, aai_tensor*, void* layer) -> int32_t {
    ++g_recorded.forwards;
    // Fails the run if the graph passes any layer other than the one handed out at creation.
    return layer == &g_layer ? 0 : 1;
  };
  t.release_conv_layer = [](void*) -> int32_t {
    ++g_recorded.releases;
    return 0;
  };
  return t;
}

// A GPU graph of input (0), weights (1) and one operator (2).
class GpuGraph {
 public:
  GpuGraph(int32_t type, const void* params, aai_tensor* input, aai_tensor* weights) {
    aai_cg_register_conv_operators();
    const aai_computation_graph_config config{8, 1, 1, &g_backend, 0};
    graph_ = aai_create_computation_graph(&config);
    // Both edges must exist before the nodes are ordered, and all three operators must be bound
    // before preparing.
    aai_add_inference_edge(graph_, 0, 2);
    aai_add_inference_edge(graph_, 1, 2);
    aai_cg_topological_order(graph_);
    const aai_node_desc in{AAI_OP_INPUT, input, 1};
    const aai_node_desc constant{AAI_OP_CONSTANT, weights, 0};
    const aai_node_desc op{type, nullptr, 0};
    aai_bind_node_operator(graph_, 0, &in, nullptr);
    aai_bind_node_operator(graph_, 1, &constant, nullptr);
    aai_bind_node_operator(graph_, 2, &op, params);
    // Kept for the caller to check, since one case expects success and another a refusal.
    prepared_ = aai_prepare_inference_computation(graph_);
  }
  // Destroying the graph is what releases the layer, so the test reads the release count only
  // after the scope closes.
  ~GpuGraph() { aai_destroy_computation_graph(&graph_); }
  int32_t prepared() const { return prepared_; }
  aai_computation_graph* graph() const { return graph_; }

 private:
  aai_computation_graph* graph_ = nullptr;
  int32_t prepared_ = -1;
};

TEST(AaiConvGpu, FusedNodesHandTheGpuFoldedWeightsWithTheirBiasAndActivation) {
  g_recorded = {};  // a repeated run counts afresh
  // Static, so the installed pointer stays valid for as long as the table is in place.
  static const aai_metal_functions table = Table();
  ASSERT_EQ(aai_metal_install_functions(&table), 0);
  aai_conv_params conv{};
  conv.in_channels = 1;
  conv.out_channels = 1;
  conv.kernel_w = conv.kernel_h = 1;
  conv.stride_w = conv.stride_h = 1;
  conv.dilation_w = conv.dilation_h = 1;
  conv.groups = 1;
  // Epsilon 1 makes the scale 2 / sqrt(3 + 1) = 1, so the expected weights are exact floats.
  const aai_conv_bn_act_params params{conv, 1.0f, AAI_ACT_RELU6};
  aai_test::TensorPtr input = aai_test::MakeTensor({4, 4, 1});
  // Kernel 0.5; gamma 2, beta 1, mean 3, variance 3: scale 1, folded bias -2.
  aai_test::TensorPtr weights = aai_test::FloatTensor({5}, {0.5f, 2.0f, 1.0f, 3.0f, 3.0f});
  {
    GpuGraph g(AAI_OP_CONV_BN_ACT, &params, input.get(), weights.get());
    ASSERT_EQ(aai_get_inference_backend(g.graph()), AAI_BACKEND_METAL);
    ASSERT_EQ(g.prepared(), 0);
    EXPECT_EQ(g_recorded.creates, 1);
    EXPECT_EQ(g_recorded.active_type, AAI_ACT_RELU6);
    // The convolution was declared without a bias. Folding produces one, and the layer has to be
    // told.
    EXPECT_EQ(g_recorded.has_bias, 1);
    EXPECT_FALSE(g_recorded.output_has_host_data);
    // A lower bound is enough: only the kernel and the folded bias are checked.
    ASSERT_GE(g_recorded.weights.size(), 2u);
    EXPECT_EQ(g_recorded.weights[0], 0.5f);
    EXPECT_EQ(g_recorded.weights[1], -2.0f);
    ASSERT_EQ(aai_run_inference_computation(g.graph()), 0);
    EXPECT_EQ(g_recorded.forwards, 1);
  }
  EXPECT_EQ(g_recorded.releases, 1);
  // The dilated and transposed convolutions have no GPU path.
  {
    GpuGraph g(AAI_OP_DECONV, &conv, input.get(), weights.get());
    EXPECT_EQ(g.prepared(), 4);
  }
  // Removes the table so that later tests in the same process do not reach this recorder.
  EXPECT_EQ(aai_metal_install_functions(nullptr), 0);
}

}  // namespace
