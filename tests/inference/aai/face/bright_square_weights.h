#pragma once

// Model weights set by hand for the face detector's tests: the detection network carries
// brightness through centre taps to one score head, so a bright square scores as a face, and the
// landmark network scores its points by the brightness under the crop's centre and places them by
// a template held in its biases. They prove the flow, not the recognition of real faces.

#include <vector>

#include "inference/aai/face/face_fixture.h"

namespace aai_face_test {

inline constexpr float kFace = 20.0f;     // score logit per unit of brightness
inline constexpr float kNoFace = -10.0f;  // score bias

// Detection: channel 0 of every layer is the centre tap of channel 0 below it (the mean of the
// three colours at the first layer); level 1 (stride 16), anchor 1 (48 pixels) scores it.
inline std::vector<float> DetectionWeights() {
  const aai_detection_net_desc& d = *aai_face_detection_net_desc();
  std::vector<float> out;
  for (int32_t w = 1; w <= d.weight_count; ++w) {
    const aai_detection_layer* l = nullptr;
    for (int32_t i = 0; i < d.layer_count; ++i) {
      if (d.layers[i].weights == w) l = &d.layers[i];
    }
    const int per_in = l->in_channels / l->groups;
    const int k = l->kernel;
    std::vector<float> kernel(size_t(l->out_channels) * per_in * k * k, 0.0f);
    std::vector<float> bias(l->has_bias ? l->out_channels : 0, 0.0f);
    auto tap = [&](int o, int ic) -> float& {
      return kernel[((size_t(o) * per_in + ic) * k + k / 2) * k + k / 2];
    };
    const bool score_head = l->node == 72 || l->node == 76 || l->node == 80 || l->node == 83;
    const bool box_head = l->node == 74 || l->node == 78 || l->node == 82 || l->node == 84;
    if (score_head) {
      for (int o = 1; o < l->out_channels; o += 2) bias[o] = kNoFace;
      if (l->node == 76) tap(3, 0) = kFace;
    } else if (!box_head) {
      if (l->node == 43) {
        for (int ic = 0; ic < 3; ++ic) tap(0, ic) = 1.0f / 3.0f;
      } else {
        tap(0, 0) = 1.0f;
      }
    }
    out.insert(out.end(), kernel.begin(), kernel.end());
    out.insert(out.end(), bias.begin(), bias.end());
    if (l->type == 13) {
      for (float v : {1.0f, 0.0f, 0.0f, 1.0f}) out.insert(out.end(), l->out_channels, v);
    }
  }
  return out;
}

// Landmarks: channel 0 carries the brightness through the centre taps to feature 48 of the
// shared vector (the 6 x 6 convolution's tap over the crop's centre); every score is
// sigmoid(100 f - 10); the points are a grid spanning 1/12 .. 11/12 of the crop.
inline std::vector<float> LandmarkWeights() {
  std::vector<float> out;
  int index = 0;
  for (const Slice& s : LandmarkSlices()) {
    ++index;
    if (s.kind == 1) {
      std::vector<float> w(size_t(s.in) * s.out, 0.0f), b(s.out, 0.0f);
      if (index == 41) {
        for (int r = 0; r < s.out; ++r) {
          w[size_t(r) * s.in + 48] = 100.0f;
          b[r] = kNoFace;
        }
      }
      if (index == 42) {
        for (int p = 0; p < 106; ++p) {
          b[2 * p] = 1.0f / 12 + (10.0f / 12) * static_cast<float>(p % 11) / 10.0f;
          b[2 * p + 1] = 1.0f / 12 + (10.0f / 12) * static_cast<float>(p / 11) / 9.0f;
        }
      }
      out.insert(out.end(), w.begin(), w.end());
      out.insert(out.end(), b.begin(), b.end());
      continue;
    }
    const int per_in = s.in / s.groups;
    std::vector<float> kernel(size_t(s.out) * per_in * s.k * s.k, 0.0f);
    const int c = s.k / 2;
    for (int ic = 0; ic < (index == 1 ? 3 : 1); ++ic) {
      kernel[(size_t(ic) * s.k + c) * s.k + c] = index == 1 ? 1.0f / 3.0f : 1.0f;
    }
    out.insert(out.end(), kernel.begin(), kernel.end());
    if (s.bias) out.insert(out.end(), s.out, 0.0f);
    for (float v : {1.0f, 0.0f, 0.0f, 1.0f}) out.insert(out.end(), s.out, v);
  }
  return out;
}

}  // namespace aai_face_test
