// The hair segmentation stand-in, "hair_segment/model_hair_seg.tavro": a darkness key, not a
// trained network. Input "input": 3 channels of 224 x 224 normalised values, each byte v of
// channel c fed as (v - mean[c]) x normal[c] with the usual image means and deviations. Output
// "output": one channel of 56 x 56 values in 0..1, high where a 4 x 4 block of the input is dark:
//
//   logit = -kScale x (mean over the block of the summed channels + kDarkness)
//
// A pixel whose bytes all lie below about 64 counts as hair; skin, white and bright colours do
// not. Layers: a 4 x 4 convolution of stride 4 (the quarter-size output the model's users read)
// and a sigmoid.

#include <vector>

#include "inference/standins/standin_builder.h"

namespace nexo::standins {
namespace {

constexpr int kSide = 224;
constexpr int kBlock = 4;
constexpr float kScale = 4.0f;
// The summed normalised channels of a grey pixel of about 64.
constexpr float kDarkness = 2.65f;

}  // namespace

bool writeStandins_hair(const StandinOutput& output) {
  StandinBuilder builder(
      "stand-in hair segmentation: a key of dark pixels at a quarter of the input size; it "
      "recognises nothing");
  const int in = builder.input("input", 3, kSide, kSide);
  const float weight = -kScale / (kBlock * kBlock);
  const std::vector<float> weights(3 * kBlock * kBlock, weight);
  const int logits = builder.convolution("key", in, 3, 1, {.kernel = kBlock, .stride = kBlock},
                                         weights, {-kScale * kDarkness});
  const int probability = builder.op(Tavro::OpType_Sigmoid, "output", {logits});
  builder.markOutput(probability);
  return builder.write(output.modelDir / "hair_segment" / "model_hair_seg.tavro");
}

}  // namespace nexo::standins
