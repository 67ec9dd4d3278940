/*
 * Paints disc pictures, scores masks against the disc and builds the small networks that tell the
 * two colours apart. The public model functions differ only in the shape they pass to one shared
 * builder, which puts the colour rule into the weights of a single convolution.
 */
#include "segmentation_fixtures.h"

#include "support/files.h"
#include "support/network_files.h"

namespace air::test {

std::vector<uint8_t> DiscPicture(int width, int height, const Disc& disc) {
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour& colour = disc.Contains(x, y) ? kDiscColour : kBackground;
      std::copy(colour.begin(), colour.end(), &picture[(static_cast<size_t>(y) * width + x) * 3]);
    }
  }
  return picture;
}

double DiscIoU(const std::vector<uint8_t>& mask, int width, int height, const Disc& disc) {
  int both = 0, either = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The threshold is the middle of the byte range, so soft mask edges count as in from 128 on.
      const bool in_mask = mask[static_cast<size_t>(y) * width + x] > 127;
      const bool in_disc = disc.Contains(x, y);
      both += in_mask && in_disc;
      either += in_mask || in_disc;
    }
  }
  // With both mask and disc empty there is nothing to divide by, and the score is 0, not a perfect
  // match.
  return either == 0 ? 0.0 : static_cast<double>(both) / either;
}

namespace {

std::vector<uint8_t> Key(int width, int height, int input_channels, int output_channels, int stride,
                         bool softmax) {
  nexo::standins::StandinBuilder builder("test key model");
  // The builder takes height before width, the reverse of this function's own order.
  const int in = builder.input("image", input_channels, height, width);
  // Network channels are the picture's bytes reversed: channel 2 is byte 0.
  std::vector<float> weights(
      static_cast<size_t>(output_channels) * input_channels * stride * stride, 0.0f);
  // Channel 0 keeps zero weights and zero bias, so its logit is 0 and the softmax depends on
  // channel 1 alone.
  std::vector<float> bias(output_channels, 0.0f);
  // Shapes without a second output or a third input have no room for the key and stay all zero.
  if (output_channels > 1 && input_channels >= 3) {
    const float key[3] = {-0.05f, -0.05f, 0.1f};
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < stride * stride; ++k) {
        weights[(static_cast<size_t>(input_channels) + c) * stride * stride + k] =
            key[c] / static_cast<float>(stride * stride);
      }
    }
    // The person logit is 0.1 x (first byte - mean of the others - 64). The disc colour gives 0.1
    // x (230 - 35 - 64) = 13.1, the background 0.1 x (40 - 110 - 64) = -13.4.
    bias[1] = -6.4f;
  }
  const int logits = builder.convolution("key", in, input_channels, output_channels,
                                         {.kernel = stride, .stride = stride}, weights, bias);
  // Axis 1 is the channel axis, so the outputs of each pixel sum to 1.
  builder.markOutput(softmax ? builder.softmax("mask", logits, 1) : logits);
  return builder.finish();
}

}  // namespace

std::vector<uint8_t> KeyModel(int side, int input_channels, int output_channels, int stride,
                              bool softmax) {
  return Key(side, side, input_channels, output_channels, stride, softmax);
}

std::vector<uint8_t> WideKeyModel(int width, int height) {
  return Key(width, height, 3, 2, 1, true);
}

void WriteModels(const std::filesystem::path& dir, const std::vector<uint8_t>& model) {
  nexo::test::WriteNetwork(dir / "bokeh_b.tavro", model);
  nexo::test::WriteNetwork(dir / "bokeh_l.tavro", model);
}

}  // namespace air::test
