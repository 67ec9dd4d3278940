#pragma once

// Converts a TensorFlow Lite person-segmentation network into a Tavro model that the
// segmentation runtime loads as it stands. The runtime feeds raw bytes 0..255 with the frame's
// channels reversed, and reads the person from channel 1 of a two-channel output; both are
// folded into the converted graph, so the runtime applies nothing of its own:
//
//  - the scale 1/255 and the channel reversal go into the weights of the convolutions that read
//    the graph input (exact: their zero padding stays zero);
//  - the final one-channel convolution before the output's logistic gains a negated twin, so
//    that the logistic gives the background 1 - p in channel 0 and the person p in channel 1.
//
// Operators: CONV_2D, DEPTHWISE_CONV_2D, AVERAGE_POOL_2D and MEAN over height and width (global
// only), ADD and MUL of computed operands with broadcasting, RELU, RELU6, LOGISTIC,
// HARD_SWISH, RESIZE_BILINEAR, DEQUANTIZE of float16 constants (folded into the constants) and
// the custom Convolution2DTransposeBias. Anything else is refused with a message naming it.
//
// A build tool and a test fixture, not part of the libraries' interface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nexo::tflite {

struct Conversion {
  std::vector<uint8_t> model;  // a Tavro model file that passes the engine's model checks
  int inputWidth = 0;
  int inputHeight = 0;
};

// `description` goes into the model's description field. Nullopt with `*error` set when the file
// cannot be read or holds what cannot be converted.
std::optional<Conversion> convertSegmentationNetwork(std::span<const uint8_t> file,
                                                     const std::string& description,
                                                     std::string* error);

}  // namespace nexo::tflite
