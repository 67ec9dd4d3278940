// The body pose stand-ins, "pose/pose_w192_h320_v_220530.tavro" (portrait) and
// "pose/pose_w320_h192_h_220530.tavro" (landscape): colour markers, not a trained network. The
// input is 3 channels normalised to (byte - 127.5) / 128; the output, at a quarter of the input
// size, is 18 part heatmaps followed by 38 part-affinity channels. Heatmap k answers to marker
// colour k of kMarkerColours: 1 where the pixel has exactly that colour, falling linearly to 0 at
// an L1 distance of half a colour step, averaged over each 4 x 4 block and then blurred, so that
// a marker disc gives one smooth peak at its centre. Every affinity channel is the constant
// 0.7, so any two parts connect, and the parts in view form one person.
//
// Fully convolutional: the runtime resizes the input to the size it works at.
//
// Layers: a 1 x 1 convolution with ReLU splits each byte's distance to each marker colour into
// its positive and negative sides (108 channels), a 1 x 1 convolution with ReLU sums them into
// the 18 keys, a 4 x 4 convolution of stride 4 averages each key, a 3 x 3 convolution blurs each,
// a 4 x 4 convolution of stride 4 with zero weights yields the constant fields, and the two
// are joined along the channels.

#include <algorithm>
#include <vector>

#include "inference/standins/marker_colours.h"
#include "inference/standins/standin_builder.h"

namespace nexo::standins {
namespace {

constexpr int kParts = static_cast<int>(kMarkerColours.size());
constexpr int kFields = 38;
constexpr float kField = 0.7f;
constexpr int kStride = 4;

float normalised(int byte) { return (static_cast<float>(byte) - 127.5f) / 128.0f; }

// The weights of a convolution of kParts channels to kParts channels that applies `kernel` to
// each channel on its own.
std::vector<float> PerChannel(const std::vector<float>& kernel) {
  std::vector<float> weights(static_cast<size_t>(kParts) * kParts * kernel.size(), 0.0f);
  for (int k = 0; k < kParts; ++k) {
    std::copy(kernel.begin(), kernel.end(),
              weights.begin() + (static_cast<size_t>(k) * kParts + k) * kernel.size());
  }
  return weights;
}

bool writeModel(const StandinOutput& output, const char* fileName, int width, int height) {
  StandinBuilder builder(
      "stand-in body pose: heatmaps that key 18 marker colours and constant affinity fields; it "
      "recognises nothing");
  const int in = builder.input("image", 3, height, width);

  // Distance sides: channel (k * 3 + c) * 2 is relu(v_c - colour_kc), the next one its negative.
  const int sides = kParts * 3 * 2;
  std::vector<float> sideWeights(static_cast<size_t>(sides) * 3, 0.0f);
  std::vector<float> sideBias(sides, 0.0f);
  for (int k = 0; k < kParts; ++k) {
    for (int c = 0; c < 3; ++c) {
      const int channel = (k * 3 + c) * 2;
      const float colour = normalised(kMarkerColours[k][c]);
      sideWeights[channel * 3 + c] = 1.0f;
      sideBias[channel] = -colour;
      sideWeights[(channel + 1) * 3 + c] = -1.0f;
      sideBias[channel + 1] = colour;
    }
  }
  const int distances =
      builder.convolution("distances", in, 3, sides, {}, sideWeights, sideBias, true);

  // key_k = relu(1 - kFalloff * |v - colour_k|_1); one colour step is about 1.0 in L1.
  constexpr float kFalloff = 2.0f;
  std::vector<float> keyWeights(static_cast<size_t>(kParts) * sides, 0.0f);
  for (int k = 0; k < kParts; ++k) {
    for (int s = 0; s < 6; ++s) keyWeights[static_cast<size_t>(k) * sides + k * 6 + s] = -kFalloff;
  }
  const int keys = builder.convolution("keys", distances, sides, kParts, {}, keyWeights,
                                       std::vector<float>(kParts, 1.0f), true);

  const int cells = builder.convolution(
      "cells", keys, kParts, kParts, {.kernel = kStride, .stride = kStride},
      PerChannel(std::vector<float>(kStride * kStride, 1.0f / (kStride * kStride))),
      std::vector<float>(kParts, 0.0f));
  const std::vector<float> blur = {1 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 4 / 16.f,
                                   2 / 16.f, 1 / 16.f, 2 / 16.f, 1 / 16.f};
  const int heatmaps =
      builder.convolution("heatmaps", cells, kParts, kParts, {.kernel = 3, .stride = 1, .pad = 1},
                          PerChannel(blur), std::vector<float>(kParts, 0.0f));

  const int fields = builder.convolution(
      "fields", in, 3, kFields, {.kernel = kStride, .stride = kStride},
      std::vector<float>(static_cast<size_t>(kFields) * 3 * kStride * kStride, 0.0f),
      std::vector<float>(kFields, kField));
  const int joined = builder.concat("pose", {heatmaps, fields}, 1);
  builder.markOutput(joined);
  return builder.write(output.modelDir / "pose" / fileName);
}

}  // namespace

bool writeStandins_pose(const StandinOutput& output) {
  const bool portrait = writeModel(output, "pose_w192_h320_v_220530.tavro", 192, 320);
  const bool landscape = writeModel(output, "pose_w320_h192_h_220530.tavro", 320, 192);
  return portrait && landscape;
}

}  // namespace nexo::standins
