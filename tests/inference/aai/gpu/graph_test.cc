// A small network of the graph's operators run on the GPU backend and on the CPU, from the same
// input: the GPU path must really run (backend 3) and follow the CPU within the half-precision
// error, frame after frame.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inference/aai/gpu/gpu_fixture.h"
#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/aai_cg_tensor.h"

namespace aai_gpu_test {
namespace {

// Width, height and channels all differ, so swapped dimensions cannot cancel out. Six channels
// need two slices of four lanes and leave two lanes of the second one as padding.
constexpr int kW = 9, kH = 7, kC = 6;
// With kernel 3 and stride 2 this is (9 - 3) / 2 + 1 = 4 and (7 - 3) / 2 + 1 = 3.
constexpr int kPooledW = 4, kPooledH = 3;  // (input - kernel) / stride + 1
// 4 * 3 * 6 = 72, which the reshape, the linear layer's input width and the size of its constant
// must all agree on.
constexpr int kFlat = kPooledW * kPooledH * kC;
constexpr int kOut = 10;

// The values are the graph's own node ids, used by the edges, the bindings and the output lookups.
// kNodeCount sizes the graph, so it has to stay one above the last id.
enum Node {
  kInput = 0,
  kHardSwish = 1,
  kPool = 2,
  kSigmoid = 3,
  kFlatten = 4,
  kLinear = 5,
  kLinearWeights = 6,
  kBatchNorm = 7,
  kBatchNormWeights = 8,
  kBias = 9,
  kBiasValues = 10,
  kNodeCount = 11,
};

// input -> hard-swish -> average pool -> sigmoid -> flatten -> linear -> batch norm -> + bias
class Network {
 public:
  Network(void* context, const std::vector<float>& linear, const std::vector<float>& bn,
          const std::vector<float>& bias) {
    // A null context clears the flag as well as the pointer, which makes the same class serve as
    // the CPU reference.
    aai_computation_graph_config config{kNodeCount, 1, context != nullptr ? 1 : 0, context, 0};
    graph_ = aai_create_computation_graph(&config);
    const int32_t input_dims[3] = {kW, kH, kC};
    input_ = aai_tensor_create(3, input_dims, kFloat32);
    linear_ = Constant(linear);
    bn_ = Constant(bn);
    bias_ = Constant(bias);
    const int32_t edges[][2] = {{kInput, kHardSwish},  {kHardSwish, kPool},
                                {kPool, kSigmoid},     {kSigmoid, kFlatten},
                                {kFlatten, kLinear},   {kLinearWeights, kLinear},
                                {kLinear, kBatchNorm}, {kBatchNormWeights, kBatchNorm},
                                {kBatchNorm, kBias},   {kBiasValues, kBias}};
    // The gtest ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed step is recorded here and construction goes on.
    for (const auto& e : edges) EXPECT_EQ(aai_add_inference_edge(graph_, e[0], e[1]), 0);
    EXPECT_EQ(aai_cg_topological_order(graph_), 0);
    // A null backend turns off the converter, upload and download steps here and in Run, leaving
    // the tensors' host memory as the only input and output.
    backend_ = aai_get_metal_backend(graph_);
    if (backend_ != nullptr) {
      EXPECT_EQ(aai_metal_attach_input_converter(input_, backend_), 0);
    }
    Data(kInput, AAI_OP_INPUT, input_);
    Data(kLinearWeights, AAI_OP_CONSTANT, linear_);
    Data(kBatchNormWeights, AAI_OP_CONSTANT, bn_);
    Data(kBiasValues, AAI_OP_CONSTANT, bias_);
    // The parameter structs end with the constructor, so binding and preparation have to be
    // finished with them by then.
    const aai_pool_params pool{3, 3, 2, 2, 1, 1};
    const aai_reshape_params flat{2, {kFlat, 1}};
    const aai_linear_params fc{kFlat, kOut, 1};
    const aai_bn_params norm{1, 1e-5f};
    Op(kHardSwish, AAI_OP_HSWISH, nullptr);
    Op(kPool, AAI_OP_AVGPOOL, &pool);
    Op(kSigmoid, AAI_OP_SIGMOID, nullptr);
    Op(kFlatten, AAI_OP_RESHAPE, &flat);
    Op(kLinear, AAI_OP_LINEAR, &fc);
    Op(kBatchNorm, AAI_OP_BN1D, &norm);
    Op(kBias, AAI_OP_CONST_ADD, nullptr);
    EXPECT_EQ(aai_prepare_inference_computation(graph_), 0);
    // The operators were bound without tensors, so their outputs are asked of the graph once it is
    // prepared, and only then can output converters be attached.
    outputs_[0] = aai_get_node_output_tensor(graph_, kSigmoid);
    outputs_[1] = aai_get_node_output_tensor(graph_, kBias);
    if (backend_ != nullptr) {
      EXPECT_EQ(aai_metal_attach_output_converters(2, outputs_, backend_), 0);
    }
  }
  ~Network() {
    // The graph goes first because its nodes were bound to these tensors. A Network is local to
    // the test body, so it is also gone before TearDown destroys the context it uses.
    aai_destroy_computation_graph(&graph_);
    for (aai_tensor* t : {input_, linear_, bn_, bias_}) aai_tensor_destroy(&t);
  }

  int32_t backend() const { return aai_get_inference_backend(graph_); }

  // The two outputs (the sigmoid map, the final vector) for one input.
  std::vector<std::vector<float>> Run(const std::vector<float>& input) {
    // The input has to hold 9 * 7 * 6 = 378 values, since the copy takes its length from the
    // vector and not from the tensor.
    std::copy(input.begin(), input.end(), static_cast<float*>(input_->data));
    if (backend_ != nullptr) {
      EXPECT_EQ(aai_metal_upload_input(input_, backend_), 0);
    }
    EXPECT_EQ(aai_run_inference_computation(graph_), 0);
    if (backend_ != nullptr) {
      EXPECT_EQ(aai_metal_download_outputs(2, outputs_, backend_), 0);
    }
    std::vector<std::vector<float>> result;
    for (const aai_tensor* t : outputs_) {
      const auto* data = static_cast<const float*>(t->data);
      // The values are copied out because the next Run writes to the same output tensors, while
      // the test still needs the previous frame.
      result.emplace_back(data, data + t->count);
    }
    return result;
  }

 private:
  static aai_tensor* Constant(const std::vector<float>& values) {
    const int32_t dims[1] = {static_cast<int32_t>(values.size())};
    aai_tensor* t = aai_tensor_create(1, dims, kFloat32);
    std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    return t;
  }
  void Data(int32_t id, int32_t type, aai_tensor* tensor) {
    const aai_node_desc desc{type, tensor, type == AAI_OP_INPUT ? 1 : 0};
    EXPECT_EQ(aai_bind_node_operator(graph_, id, &desc, nullptr), 0);
  }
  void Op(int32_t id, int32_t type, const void* params) {
    const aai_node_desc desc{type, nullptr, 0};
    // Every operator is bound through this one line, so the node id is what tells failures apart.
    EXPECT_EQ(aai_bind_node_operator(graph_, id, &desc, params), 0) << "node " << id;
  }

  aai_computation_graph* graph_ = nullptr;
  aai_metal_backend* backend_ = nullptr;
  aai_tensor* input_ = nullptr;
  aai_tensor* linear_ = nullptr;
  aai_tensor* bn_ = nullptr;
  aai_tensor* bias_ = nullptr;
  aai_tensor* outputs_[2] = {};
};

class GpuGraph : public GpuFixture {};

TEST_F(GpuGraph, FollowsTheCpuGraphFrameAfterFrame) {
  std::mt19937 rng(21);
  // 72 * 10 weights and 10 biases make 730 values. Sigmoid outputs lie in 0..1, so weights within
  // 0.2 keep each sum below about 72 * 0.2 + 0.2 = 14.6.
  const std::vector<float> linear = RandomHalves(kFlat * kOut + kOut, rng, -0.2f, 0.2f);
  std::vector<float> bn = RandomHalves(4 * kOut, rng);
  // The last of the four groups, indices 30 to 39, is used under a square root, so it is moved
  // into 0.5..2.5.
  for (int i = 3 * kOut; i < 4 * kOut; ++i) bn[i] = std::fabs(bn[i]) + 0.5f;
  const std::vector<float> bias = RandomHalves(kOut, rng);
  Network gpu(context_, linear, bn, bias);
  Network cpu(nullptr, linear, bn, bias);
  // Had the first graph fallen back to the CPU, the comparison below would set the CPU against
  // itself and pass.
  ASSERT_EQ(gpu.backend(), AAI_BACKEND_METAL);
  ASSERT_EQ(cpu.backend(), AAI_BACKEND_CPU);
  std::vector<std::vector<float>> previous;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    // The range passes -3 and 3, so both outer branches of hard-swish are reached as well as its
    // curve.
    const std::vector<float> input = RandomHalves(kW * kH * kC, rng, -4.0f, 4.0f);
    const auto on_gpu = gpu.Run(input);
    const auto on_cpu = cpu.Run(input);
    ASSERT_EQ(on_gpu.size(), 2u);
    EXPECT_LT(RelativeError(on_gpu[0], on_cpu[0]), 2e-3);
    EXPECT_LT(RelativeError(on_gpu[1], on_cpu[1]), 2e-3);
    if (!previous.empty()) {
      // New input must give a new result; an output left over from the last frame would be equal.
      EXPECT_NE(on_gpu[1], previous[1]);
    }
    previous = on_gpu;
  }
}

}  // namespace
}  // namespace aai_gpu_test
