#pragma once

// Pictures and small key models for the segmentation runtime's tests. The pictures are a disc of
// kDiscColour on kBackground; the models answer "person" for pixels whose first byte exceeds the
// mean of the other two by more than 64, the rule of the stand-in models the build writes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "inference/standins/standin_builder.h"

namespace air::test {

using Colour = std::array<uint8_t, 3>;
inline constexpr Colour kDiscColour = {230, 30, 40};
inline constexpr Colour kBackground = {40, 160, 60};

struct Disc {
  float cx, cy, radius;
  bool Contains(int x, int y) const {
    const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
    return dx * dx + dy * dy <= radius * radius;
  }
};

// width x height packed pixels.
std::vector<uint8_t> DiscPicture(int width, int height, const Disc& disc);

// Intersection over union of mask > 127 and the disc.
double DiscIoU(const std::vector<uint8_t>& mask, int width, int height, const Disc& disc);

// A key model of one convolution and a softmax: 3 x side x side in, `channels` out (channel 1
// the person) at `stride`. Other shapes than (3 channels in, 2 out, stride 1) are models the
// runtime must refuse. Without the softmax, the person channel holds logits from about -13 to 13.
std::vector<uint8_t> KeyModel(int side, int input_channels = 3, int output_channels = 2,
                              int stride = 1, bool softmax = true);
// The same key on a width x height input.
std::vector<uint8_t> WideKeyModel(int width, int height);

// Writes `model` as both model files of `dir`.
void WriteModels(const std::filesystem::path& dir, const std::vector<uint8_t>& model);

}  // namespace air::test
