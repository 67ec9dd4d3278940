// Every convolution layer of a whole network, one at a time, under the three convolution
// algorithms. After the network has run with the direct kernels, each convolution node (operators
// 3, 4, 5, 12 and 13) is rebuilt as a graph of its own (the input the network gave it, the node's
// own weight slice, the node) and run under each algorithm; the result is compared, in
// interleaved order, with a double-precision sum written from the definitions (batch
// normalisation applied after the sum, never folded). The channel-blocked algorithm must either
// match or refuse the layer with status 4; it never gives a wrong result with status 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "inference/aai/activation_reference.h"
#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_layer_test {

// One convolution node of a prepared graph, as the network bound it.
struct ConvLayer {
  int32_t id = 0;
  int32_t type = 0;
  aai_conv_params conv{};
  int32_t activation = AAI_ACT_NONE;
  float epsilon = 0.0f;  // operator 13 only; 0 stands for 1e-5
  aai_tensor* input = nullptr;
  aai_tensor* weights = nullptr;  // the constant node's tensor: a slice of the weight file
};

// The convolution nodes of a graph in execution order.
inline std::vector<ConvLayer> ConvLayers(const aai_computation_graph* graph) {
  std::vector<ConvLayer> out;
  for (int32_t k = 0; k < graph->order_count; ++k) {
    const int32_t id = graph->order[k];
    const int32_t type = aai_cg_node_type(graph, id);
    void* record = aai_cg_node_record(graph, id);
    ConvLayer l;
    l.id = id;
    l.type = type;
    if (type == AAI_OP_CONV || type == AAI_OP_DWCONV || type == AAI_OP_PWCONV) {
      const auto* n = static_cast<const aai_conv_node*>(record);
      l.conv = n->params;
      l.input = n->input;
      l.weights = n->weights;
    } else if (type == AAI_OP_CONV_ACT) {
      const auto* n = static_cast<const aai_conv_act_node*>(record);
      l.conv = n->params.conv;
      l.activation = n->params.active_type;
      l.input = n->input;
      l.weights = n->weights;
    } else if (type == AAI_OP_CONV_BN_ACT) {
      const auto* n = static_cast<const aai_conv_bn_act_node*>(record);
      l.conv = n->params.conv;
      l.activation = n->params.active_type;
      l.epsilon = n->params.epsilon;
      l.input = n->input;
      l.weights = n->weights;
    } else {
      continue;
    }
    out.push_back(l);
  }
  return out;
}

// Why the channel-blocked drivers cannot compute a layer; empty when they can. Pointwise layers
// always can; full and depthwise ones need a 3x3 kernel, one pixel of padding and stride (1, 1)
// or (2, 2).
inline std::string BlockedRefusal(const ConvLayer& l) {
  const aai_conv_params& p = l.conv;
  const bool pointwise =
      l.type == AAI_OP_PWCONV || ((l.type == AAI_OP_CONV_ACT || l.type == AAI_OP_CONV_BN_ACT) &&
                                  p.groups == 1 && p.kernel_w == 1 && p.kernel_h == 1);
  if (pointwise) return {};
  if (p.kernel_w != 3 || p.kernel_h != 3) {
    return std::to_string(p.kernel_w) + "x" + std::to_string(p.kernel_h) +
           (p.groups == 1 ? " full" : " depthwise");
  }
  const bool strides = (p.stride_w == 1 && p.stride_h == 1) || (p.stride_w == 2 && p.stride_h == 2);
  if (!strides)
    return "3x3 stride " + std::to_string(p.stride_w) + "x" + std::to_string(p.stride_h);
  if (p.pad_w != 1 || p.pad_h != 1) return "3x3 padding " + std::to_string(p.pad_w);
  return {};
}

inline int32_t Dim(const aai_tensor* t, int i) { return i < t->ndims ? t->dims[i] : 1; }

// The layer in double precision, interleaved, with the sum of absolute products of every value
// (the scale of a float32 sum's rounding), carried through the activation at its steepest slope.
struct Reference {
  std::vector<double> values;
  std::vector<double> scale;
};

inline double Slope(int32_t code) {
  return code == AAI_ACT_HSWISH ? 1.5 : code == AAI_ACT_HSIGMOID ? 1.0 / 6.0 : 1.0;
}

inline Reference Evaluate(const ConvLayer& l) {
  const aai_conv_params& p = l.conv;
  const int in_w = Dim(l.input, 0), in_h = Dim(l.input, 1);
  const int out_w = (2 * p.pad_w + in_w - p.kernel_w) / p.stride_w + 1;
  const int out_h = (2 * p.pad_h + in_h - p.kernel_h) / p.stride_h + 1;
  const int per_in = p.in_channels / p.groups;
  const int per_out = p.out_channels / p.groups;
  const auto* x = static_cast<const float*>(l.input->data);
  const auto* w = static_cast<const float*>(l.weights->data);
  const size_t kernels = size_t(p.out_channels) * per_in * p.kernel_w * p.kernel_h;
  const float* bias = p.has_bias == 1 ? w + kernels : nullptr;
  const float* bn = w + kernels + (p.has_bias == 1 ? p.out_channels : 0);
  const bool batch_norm = l.type == AAI_OP_CONV_BN_ACT;
  const bool activated = l.type == AAI_OP_CONV_ACT || batch_norm;
  const double eps = l.epsilon == 0.0f ? 1e-5 : double{l.epsilon};
  Reference r;
  r.values.resize(size_t(out_w) * out_h * p.out_channels);
  r.scale.resize(r.values.size());
  for (int o = 0; o < p.out_channels; ++o) {
    const int g = o / per_out;
    // y = (sum - mean) x gain + beta; the mean and beta count as products of the sum.
    double gain = 1.0, mean = 0.0, beta = 0.0;
    if (batch_norm) {
      const int n = p.out_channels;
      gain = bn[o] / std::sqrt(double{bn[3 * n + o]} + eps);
      beta = bn[n + o];
      mean = bn[2 * n + o];
    }
    for (int y = 0; y < out_h; ++y) {
      for (int xo = 0; xo < out_w; ++xo) {
        double sum = 0.0, magnitude = 0.0;
        for (int i = 0; i < per_in; ++i) {
          const int c = g * per_in + i;
          for (int ky = 0; ky < p.kernel_h; ++ky) {
            const int sy = y * p.stride_h - p.pad_h + ky;
            if (sy < 0 || sy >= in_h) continue;
            for (int kx = 0; kx < p.kernel_w; ++kx) {
              const int sx = xo * p.stride_w - p.pad_w + kx;
              if (sx < 0 || sx >= in_w) continue;
              const double product =
                  double{w[((size_t(o) * per_in + i) * p.kernel_h + ky) * p.kernel_w + kx]} *
                  x[(size_t(c) * in_h + sy) * in_w + sx];
              sum += product;
              magnitude += std::fabs(product);
            }
          }
        }
        if (bias != nullptr) {
          sum += bias[o];
          magnitude += std::fabs(bias[o]);
        }
        sum = (sum - mean) * gain + beta;
        magnitude = (magnitude + std::fabs(mean)) * std::fabs(gain) + std::fabs(beta);
        const size_t at = (size_t(y) * out_w + xo) * p.out_channels + o;
        r.values[at] = activated ? aai_test::ActivateReference(sum, l.activation) : sum;
        // The hard sigmoid and hard swish add 3 before clamping: one more term of the sum.
        const bool offset = l.activation == AAI_ACT_HSWISH || l.activation == AAI_ACT_HSIGMOID;
        r.scale[at] =
            activated ? (magnitude + (offset ? 3.0 : 0.0)) * Slope(l.activation) : magnitude;
      }
    }
  }
  return r;
}

// One layer's own graph run under one algorithm.
struct LayerRun {
  int32_t prepare = -1;
  int32_t run = -1;
  int32_t layout = -1;        // of the node's output
  std::vector<float> values;  // interleaved, when both statuses are 0
};

inline LayerRun RunLayer(const ConvLayer& l, int32_t algorithm) {
  LayerRun result;
  aai_tensor* input = aai_tensor_create(l.input->ndims, l.input->dims, AAI_TYPE_F32);
  if (input == nullptr) return result;
  std::memcpy(input->data, l.input->data, l.input->byte_len);
  const aai_computation_graph_config settings{3, 1, 0, nullptr, 0};
  aai_computation_graph* graph = aai_create_computation_graph(&settings);
  aai_conv_act_params act{l.conv, l.activation};
  aai_conv_bn_act_params bn{l.conv, l.epsilon, l.activation};
  const void* params = l.type == AAI_OP_CONV_ACT      ? static_cast<const void*>(&act)
                       : l.type == AAI_OP_CONV_BN_ACT ? static_cast<const void*>(&bn)
                                                      : static_cast<const void*>(&l.conv);
  const aai_node_desc input_node{AAI_OP_INPUT, input, 1};
  const aai_node_desc weight_node{AAI_OP_CONSTANT, l.weights, 0};
  const aai_node_desc conv_node{l.type, nullptr, 0};
  if (graph == nullptr || aai_add_inference_edge(graph, 0, 2) != 0 ||
      aai_add_inference_edge(graph, 1, 2) != 0 || aai_cg_topological_order(graph) != 0 ||
      aai_set_conv_algorithm(graph, algorithm) != 0 ||
      aai_bind_node_operator(graph, 0, &input_node, nullptr) != 0 ||
      aai_bind_node_operator(graph, 1, &weight_node, nullptr) != 0 ||
      aai_bind_node_operator(graph, 2, &conv_node, params) != 0) {
    ADD_FAILURE() << "node " << l.id << ": its graph could not be built";
  } else if ((result.prepare = aai_prepare_inference_computation(graph)) == 0 &&
             (result.run = aai_run_inference_computation(graph)) == 0) {
    const aai_tensor* out = aai_get_node_output_tensor(graph, 2);
    result.layout = out->layout;
    result.values.resize(out->count);
    aai_tensor view{};
    aai_tensor_init(&view, out->ndims, out->dims, AAI_TYPE_F32);
    aai_tensor_attach_data(&view, result.values.data(), out->count * 4);
    aai_tensor_set_owns_data(&view, 0);
    const int32_t converted = out->layout == AAI_LAYOUT_BLOCKED
                                  ? aai_tensor_blocked_to_interleaved(&view, out)
                                  : aai_tensor_planar_to_interleaved(&view, out);
    if (converted != 0) {
      ADD_FAILURE() << "node " << l.id << ": conversion status " << converted;
      result.values.clear();
    }
  }
  aai_destroy_computation_graph(&graph);
  aai_tensor_destroy(&input);
  return result;
}

// Largest |got - want| / scale over a layer; infinity for a NaN or a size mismatch.
inline double WorstError(const std::vector<float>& got, const Reference& want) {
  if (got.size() != want.values.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(got[i] - want.values[i]);
    if (std::isnan(d)) return INFINITY;
    if (d == 0.0) continue;
    worst = std::max(worst, d / std::max(want.scale[i], 1e-30));
  }
  return worst;
}

// What the sweep found on one network.
struct Sweep {
  std::string network;
  int layers = 0;
  int covered = 0;                     // computed by the channel-blocked algorithm
  std::map<std::string, int> refused;  // refusal reason -> layers
  double worst[3] = {0.0, 0.0, 0.0};   // per algorithm, error over the sum of absolute products
};

// The bound of a float32 sum against the double one, relative to its sum of absolute products.
inline constexpr double kBound = 1e-5;

// Sweeps every convolution node of a graph that has just run with the direct kernels.
inline Sweep SweepGraph(const std::string& network, const aai_computation_graph* graph) {
  Sweep s;
  s.network = network;
  for (const ConvLayer& l : ConvLayers(graph)) {
    SCOPED_TRACE(network + " node " + std::to_string(l.id));
    if (l.input == nullptr || l.weights == nullptr || l.input->layout != AAI_LAYOUT_PLANAR) {
      ADD_FAILURE() << "no planar input or weights";
      continue;
    }
    ++s.layers;
    const Reference want = Evaluate(l);
    const std::string refusal = BlockedRefusal(l);
    for (int32_t algorithm : {AAI_CONV_DIRECT, AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
      const LayerRun got = RunLayer(l, algorithm);
      if (algorithm == AAI_CONV_BLOCKED && !refusal.empty()) {
        // Refused, at prepare or at the run, with "not supported"; never a result.
        EXPECT_TRUE(got.prepare == AAI_RET_ERR_NOT_SUPPORT ||
                    (got.prepare == 0 && got.run == AAI_RET_ERR_NOT_SUPPORT))
            << refusal << ": prepare " << got.prepare << ", run " << got.run;
        ++s.refused[refusal];
        continue;
      }
      if (got.prepare != 0 || got.run != 0) {
        ADD_FAILURE() << "algorithm " << algorithm << ": prepare " << got.prepare << ", run "
                      << got.run;
        continue;
      }
      EXPECT_EQ(got.layout, algorithm == AAI_CONV_BLOCKED ? AAI_LAYOUT_BLOCKED : AAI_LAYOUT_PLANAR);
      const double error = WorstError(got.values, want);
      EXPECT_LE(error, kBound) << "algorithm " << algorithm;
      s.worst[algorithm] = std::max(s.worst[algorithm], error);
      if (algorithm == AAI_CONV_BLOCKED) ++s.covered;
    }
  }
  return s;
}

// The table of a family of networks, printed once by its test.
inline void PrintSweeps(const std::vector<Sweep>& sweeps) {
  std::printf("%-22s %6s %8s %8s  %-10s %-10s %-10s  %s\n", "network", "convs", "blocked",
              "refused", "direct", "blocked", "packed", "refused by the blocked kernels");
  for (const Sweep& s : sweeps) {
    int refused = 0;
    std::string why;
    for (const auto& [reason, count] : s.refused) {
      refused += count;
      why += (why.empty() ? "" : ", ") + std::to_string(count) + " x " + reason;
    }
    std::printf("%-22s %6d %8d %8d  %-10.2e %-10.2e %-10.2e  %s\n", s.network.c_str(), s.layers,
                s.covered, refused, s.worst[0], s.worst[1], s.worst[2],
                why.empty() ? "-" : why.c_str());
  }
  std::fflush(stdout);
}

// The node that a graph named in its "failed to prepare" or "failed to inference" report, found
// in the library's log lines as captured, with the stage; node -1 when none was named.
struct Failure {
  int32_t node = -1;
  const char* stage = "";
};

inline Failure ParseFailure(const std::string& text) {
  Failure f;
  static constexpr const char* kPrepare = "failed to prepare inference node:";
  static constexpr const char* kRun = "failed to inference: ";
  if (size_t at = text.find(kPrepare); at != std::string::npos) {
    f.node = std::atoi(text.c_str() + at + std::strlen(kPrepare));
    f.stage = "prepare";
  } else if (size_t at2 = text.find(kRun); at2 != std::string::npos) {
    f.node = std::atoi(text.c_str() + at2 + std::strlen(kRun));
    f.stage = "run";
  }
  return f;
}

}  // namespace aai_layer_test
