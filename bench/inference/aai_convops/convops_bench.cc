/*
 * Measures the speed of small convolution layers, run through the inference graph, and of the bias
 * and hard-swish pass on its own. For each pair of layer and algorithm number, a three-node graph
 * is built, prepared and then run repeatedly, with only the runs timed. The second benchmark calls
 * its kernel directly on tensors, without a graph. Inputs and weights are the same in every run,
 * so figures can be compared between algorithms.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/convops/conv_epilogue.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/toolkit/tensor.h"

namespace {

struct Layer {
  int width;
  int height;
  int in;
  int out;
  int kernel;
  int stride;
  bool depthwise;
};

// Detector-sized layers: a full 3x3, a depthwise 3x3 and a pointwise convolution.
constexpr Layer kLayers[] = {
    {160, 120, 16, 16, 3, 1, false},
    {80, 60, 32, 32, 3, 1, true},
    {80, 60, 32, 64, 1, 1, false},
};

// One batch-normalised convolution with hard-swish: input 0, weights 1, the node 2.
class FusedLayer {
 public:
  // The graph calls follow a fixed order: choose the algorithm, add the edges, sort, bind the
  // operators, prepare.
  FusedLayer(const Layer& layer, int32_t algorithm) {
    aai_cg_register_conv_operators();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.5f, 1.5f);
    const int32_t dims[3] = {layer.width, layer.height, layer.in};
    input_ = aai_tensor_create(3, dims, 6);
    for (int64_t i = 0; i < input_->count; ++i) static_cast<float*>(input_->data)[i] = u(rng);
    // A depthwise kernel sees one input channel, so layer 1 has 1 * 32 * 3 * 3 = 288 weights,
    // while layer 0 has 16 * 16 * 3 * 3 = 2304.
    const int64_t kernels =
        int64_t{layer.depthwise ? 1 : layer.in} * layer.out * layer.kernel * layer.kernel;
    // Four values for each output channel follow the kernels in the same tensor, in four runs of
    // `out` values; layer 0 has 2304 + 64 = 2368 in all.
    const int32_t count = static_cast<int32_t>(kernels + 4 * layer.out);
    weights_ = aai_tensor_create(1, &count, 6);
    for (int32_t i = 0; i < count; ++i) static_cast<float*>(weights_->data)[i] = u(rng) - 1.0f;
    // The last run is written again with values from 0.5 to 1.5, since batch normalisation takes
    // the square root of the variance and the loop above also gives negative numbers.
    for (int32_t c = 0; c < layer.out; ++c) {
      static_cast<float*>(weights_->data)[kernels + 3 * layer.out + c] = u(rng);  // variance
    }
    aai_conv_bn_act_params p{};
    p.conv.in_channels = layer.in;
    p.conv.out_channels = layer.out;
    p.conv.kernel_w = p.conv.kernel_h = layer.kernel;
    p.conv.stride_w = p.conv.stride_h = layer.stride;
    // Keeps the output as large as the input at stride 1: 1 for a 3x3 kernel, 0 for a 1x1.
    p.conv.pad_w = p.conv.pad_h = (layer.kernel - 1) / 2;
    p.conv.dilation_w = p.conv.dilation_h = 1;
    p.conv.groups = layer.depthwise ? layer.in : 1;
    p.epsilon = 1e-5f;
    p.active_type = AAI_ACT_HSWISH;
    const aai_computation_graph_config config{4, 1, 0, nullptr, 0};
    graph_ = aai_create_computation_graph(&config);
    aai_set_conv_algorithm(graph_, algorithm);
    aai_add_inference_edge(graph_, 0, 2);
    aai_add_inference_edge(graph_, 1, 2);
    aai_cg_topological_order(graph_);
    const aai_node_desc in{AAI_OP_INPUT, input_, 1};
    const aai_node_desc constant{AAI_OP_CONSTANT, weights_, 0};
    const aai_node_desc op{AAI_OP_CONV_BN_ACT, nullptr, 0};
    aai_bind_node_operator(graph_, 0, &in, nullptr);
    aai_bind_node_operator(graph_, 1, &constant, nullptr);
    aai_bind_node_operator(graph_, 2, &op, &p);
    ready_ = aai_prepare_inference_computation(graph_) == 0;
  }
  // The graph goes first, as its nodes were bound to the two tensors.
  ~FusedLayer() {
    aai_destroy_computation_graph(&graph_);
    aai_tensor_destroy(&input_);
    aai_tensor_destroy(&weights_);
  }
  bool ready() const { return ready_; }
  int32_t Run() { return aai_run_inference_computation(graph_); }

 private:
  aai_computation_graph* graph_ = nullptr;
  aai_tensor* input_ = nullptr;
  aai_tensor* weights_ = nullptr;
  bool ready_ = false;
};

void BM_FusedLayer(benchmark::State& state) {
  const Layer& layer = kLayers[state.range(0)];
  FusedLayer net(layer, static_cast<int32_t>(state.range(1)));
  if (!net.ready()) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(net.Run());
  // Multiplications for one output sample: 9 for the depthwise layer, 16 * 9 = 144 for the full
  // one.
  const int64_t taps = layer.depthwise ? layer.kernel * layer.kernel
                                       : int64_t{layer.in} * layer.kernel * layer.kernel;
  const int64_t mads =
      taps * layer.out * (layer.width / layer.stride) * (layer.height / layer.stride);
  // `mads` is the work of one iteration, about 0.044 GMAD for layer 0; the flag multiplies it by
  // the iterations and divides by the time.
  state.counters["GMAD/s"] = benchmark::Counter(static_cast<double>(mads) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FusedLayer)
    ->ArgNames({"layer", "algorithm"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The bias and hard-swish pass over a 160 x 120 x 16 output, in place.
void BM_HardSwishEpilogue(benchmark::State& state) {
  const int32_t dims[3] = {160, 120, 16};
  aai_tensor* out = aai_tensor_create(3, dims, 6);
  // The values run from -6 to 6, so they reach all three parts of hard-swish: zero up to -3, the
  // curve, and the identity from 3 on.
  for (int64_t i = 0; i < out->count; ++i) static_cast<float*>(out->data)[i] = (i % 13) - 6.0f;
  // The 16 biases come after the 2304 kernel weights, though no convolution is run here.
  const int32_t count = 16 * 16 * 9 + 16;
  aai_tensor* weights = aai_tensor_create(1, &count, 6);
  for (int32_t i = 0; i < count; ++i) static_cast<float*>(weights->data)[i] = 0.01f;
  aai_conv_params p{};
  p.in_channels = p.out_channels = 16;
  p.kernel_w = p.kernel_h = 3;
  p.groups = 1;
  for (auto _ : state) {
    // With `out` as both source and target, each iteration works on the result of the one before.
    benchmark::DoNotOptimize(aai_add_channel_bias_hswish_planar(out, out, weights, &p, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * out->count);
  aai_tensor_destroy(&weights);
  aai_tensor_destroy(&out);
}
BENCHMARK(BM_HardSwishEpilogue)->Unit(benchmark::kMicrosecond);

}  // namespace
