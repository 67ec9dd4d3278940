// The person segmentation stand-ins, "bokeh/bokeh_l.tavro" and "bokeh/bokeh_b.tavro": a colour
// key, not a trained network. Input: 3 channels of raw byte values 0..255, the frame's bytes in
// reverse order (the runtime feeds byte 2 first). Output: 2 channels of the input's size, the
// background in channel 0 and the "person" in channel 1, where the person is every pixel whose
// byte 0 stands out above the other two:
//
//   key = byte0 - (byte1 + byte2) / 2 - kKeyOffset        person when key > 0
//
// Layers: a 2 x 2 convolution of stride 2 computes the key's logit at half resolution, a 3 x 3
// depthwise convolution smooths it, a 2 x 2 deconvolution of stride 2 brings it back to the input
// size, and a softmax over the two channels turns it into probabilities.

#include <vector>

#include "inference/standins/standin_builder.h"

namespace nexo::standins {
namespace {

constexpr float kKeyOffset = 64.0f;  // a grey or white pixel stays background
constexpr float kLogitScale = 0.1f;  // the key's 0..191 becomes a nearly hard decision

struct SegmentationModel {
  const char* fileName;
  int side;  // the network input is side x side
};
constexpr SegmentationModel kModels[] = {{"bokeh_l.tavro", 256}, {"bokeh_b.tavro", 192}};

bool writeModel(const StandinOutput& output, const SegmentationModel& model) {
  StandinBuilder builder(
      "stand-in person segmentation: a colour key of pixels whose first byte dominates; it "
      "recognises nothing");
  const int in = builder.input("image", 3, model.side, model.side);

  // Network channels are the frame's bytes reversed: channel 2 is byte 0.
  const float key[3] = {-0.5f, -0.5f, 1.0f};
  std::vector<float> keyWeights(2 * 3 * 2 * 2, 0.0f);  // channel 0 (background) stays 0
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 4; ++k) keyWeights[(1 * 3 + c) * 4 + k] = key[c] * kLogitScale / 4.0f;
  }
  const int logits = builder.convolution("key", in, 3, 2, {.kernel = 2, .stride = 2}, keyWeights,
                                         {0.0f, -kKeyOffset * kLogitScale});

  const std::vector<float> smooth = {0.0f, 0.125f, 0.0f, 0.125f, 0.5f, 0.125f, 0.0f, 0.125f, 0.0f};
  std::vector<float> smoothWeights;
  for (int c = 0; c < 2; ++c)
    smoothWeights.insert(smoothWeights.end(), smooth.begin(), smooth.end());
  const int smoothed = builder.depthwiseConvolution(
      "smooth", logits, 2, {.kernel = 3, .stride = 1, .pad = 1}, smoothWeights, {0.0f, 0.0f});

  // Each input cell is copied to the 2 x 2 block it came from, channel by channel.
  std::vector<float> upWeights(2 * 2 * 2 * 2, 0.0f);
  for (int c = 0; c < 2; ++c) {
    for (int k = 0; k < 4; ++k) upWeights[(c * 2 + c) * 4 + k] = 1.0f;
  }
  const int upsampled = builder.deconvolution("upsample", smoothed, 2, 2,
                                              {.kernel = 2, .stride = 2}, upWeights, {0.0f, 0.0f});
  const int mask = builder.softmax("mask", upsampled, 1);
  builder.markOutput(mask);
  return builder.write(output.modelDir / "bokeh" / model.fileName);
}

}  // namespace

bool writeStandins_segmentation(const StandinOutput& output) {
  bool ok = true;
  for (const SegmentationModel& model : kModels) ok = writeModel(output, model) && ok;
  return ok;
}

}  // namespace nexo::standins
