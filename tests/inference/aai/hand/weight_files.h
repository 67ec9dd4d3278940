// Weight files for the hand networks, generated from their layer tables: seeded kernels scaled
// by fan-in, biases and shifts near zero, scales near one and positive variances, written
// through the real weight-file writer into a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/hand/keypoint_layers.h"
#include "inference/aai/model/aai_model_file.h"

namespace aai_hand_test {

// The runs are pushed in the order in which Convolve and Evaluate read them, so a change to one
// side needs the same change on the other. The generator is shared between layers, so adding or
// resizing a layer changes the values of all weighted layers after it. Ops without weights draw
// nothing.
inline std::vector<float> LayerWeights(const aai_hand::Layer& l, std::mt19937* rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> w;
  auto push = [&](int64_t n, float scale, float offset) {
    for (int64_t i = 0; i < n; ++i) w.push_back(offset + scale * unit(*rng));
  };
  switch (l.op) {
    case 3:
    case 4:
    case 5:
    case 12:
    case 13: {
      const aai_conv_params& p = l.conv;
      // Fan-in counts one group's inputs only: a 3 x 3 kernel with one input channel per group has
      // 9, giving a scale of 1.7 / 3, about 0.57.
      const int64_t fan_in = int64_t{p.in_channels / p.groups} * p.kernel_w * p.kernel_h;
      // ConvWeights without normalisation still counts the biases, so they are taken off here and
      // pushed separately with their own scale.
      push(aai_hand::ConvWeights(p, false) - (p.has_bias == 1 ? p.out_channels : 0),
           1.7f / static_cast<float>(std::sqrt(static_cast<double>(fan_in))), 0.0f);
      if (p.has_bias == 1) push(p.out_channels, 0.1f, 0.0f);
      if (l.op == 13) {
        push(p.out_channels, 0.2f, 1.0f);  // scale
        push(p.out_channels, 0.1f, 0.0f);  // shift
        push(p.out_channels, 0.1f, 0.0f);  // mean
        // Variances stay around 0.8 to 1.2, so the root that normalisation divides by is well away
        // from zero.
        push(p.out_channels, 0.2f, 1.0f);  // variance
      }
      break;
    }
    case 25:
      push(int64_t{l.linear.in_features} * l.linear.out_features,
           1.7f / static_cast<float>(std::sqrt(static_cast<double>(l.linear.in_features))), 0.0f);
      if (l.linear.has_bias == 1) push(l.linear.out_features, 0.1f, 0.0f);
      break;
    case 10:
      // Scale, shift, mean and variance, in the same order as after a convolution.
      push(l.features, 0.2f, 1.0f);
      push(l.features, 0.1f, 0.0f);
      push(l.features, 0.1f, 0.0f);
      push(l.features, 0.2f, 1.0f);
      break;
    default:
      break;
  }
  return w;
}

// Slices are packed in layer order without gaps, which is the layout Evaluate assumes when it gets
// no offsets.
inline std::vector<float> NetworkWeights(const aai_hand::Network& net, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> all;
  for (const aai_hand::Layer& l : net.layers) {
    const std::vector<float> w = LayerWeights(l, &rng);
    all.insert(all.end(), w.begin(), w.end());
  }
  return all;
}

// The network's table as layers of the double-precision evaluation, with their weight slices.
inline aai_hand::Network AsLayers(const aai_detection_net_desc& desc,
                                  std::vector<int64_t>* offsets) {
  // Running totals with one extra entry: lengths 10, 4 and 6 give 0, 10, 14 and 20, so the last
  // entry is the total.
  std::vector<int64_t> start(static_cast<size_t>(desc.weight_count) + 1, 0);
  for (int32_t i = 0; i < desc.weight_count; ++i) start[i + 1] = start[i] + desc.weight_lengths[i];
  aai_hand::Network net;
  for (int32_t i = 0; i < desc.layer_count; ++i) {
    const aai_detection_layer& row = desc.layers[i];
    aai_hand::Layer l;
    l.id = row.node;
    l.op = row.type;
    l.inputs = {row.input};
    l.conv.in_channels = row.in_channels;
    l.conv.out_channels = row.out_channels;
    l.conv.kernel_w = l.conv.kernel_h = row.kernel;
    l.conv.stride_w = l.conv.stride_h = row.stride;
    l.conv.pad_w = l.conv.pad_h = row.pad;
    l.conv.dilation_w = l.conv.dilation_h = 1;
    l.conv.groups = row.groups;
    l.conv.has_bias = row.has_bias;
    l.activation = row.active_type;
    l.epsilon = 1e-5f;
    // The table numbers weight slices from 1, so slice 1 is entry 0.
    l.weights = desc.weight_lengths[row.weights - 1];
    // Cross-checks the table's slice length against the size its layer shape implies; a mismatch
    // is reported by node, and the loop goes on.
    EXPECT_EQ(l.weights, aai_hand::ConvWeights(l.conv, row.type == AAI_OP_CONV_BN_ACT)) << row.node;
    // Slices need not follow layer order, so each layer's start is recorded for Evaluate.
    offsets->push_back(start[static_cast<size_t>(row.weights) - 1]);
    net.layers.push_back(l);
  }
  net.weight_count = start.back();
  return net;
}

// Seeded weights for every slice of a detection table, placed at their slices' offsets.
inline std::vector<float> DetectionLayerWeights(const aai_detection_net_desc& desc, uint32_t seed) {
  std::vector<int64_t> offsets;
  const aai_hand::Network net = AsLayers(desc, &offsets);
  // Starts zero-filled, so a slice that no layer refers to stays zero.
  std::vector<float> weights(static_cast<size_t>(net.weight_count));
  std::mt19937 rng(seed);
  for (size_t i = 0; i < net.layers.size(); ++i) {
    const std::vector<float> w = LayerWeights(net.layers[i], &rng);
    EXPECT_EQ(static_cast<int64_t>(w.size()), net.layers[i].weights);
    std::copy(w.begin(), w.end(), weights.begin() + offsets[i]);
  }
  return weights;
}

// The process id in the file name keeps test processes running at once from overwriting each
// other's files. An empty path reports a failed write; a written file is left for the caller to
// remove.
inline std::string WriteWeights(const std::vector<float>& weights, const std::string& name) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            (name + "." + std::to_string(::getpid()) + ".model"))
                               .string();
  if (aai_write_model_file(weights.data(), static_cast<int32_t>(weights.size()), path.c_str()) !=
      0) {
    return {};
  }
  return path;
}

}  // namespace aai_hand_test
