#pragma once

// Converts TensorFlow Lite networks into Tavro models, one operator at a time through a table of
// operator readers, each with its own checks (converter.h says which file holds what). Two
// targets:
//
// A public network (convertNetwork): one input of 1 x H x W x 3 RGB values 0..255 as floats,
// the network's own input range folded in (into the convolutions that read the input when that
// is exact, else an explicit scaling step); every output of the file in the file's order, with
// the file's name, its values in the file's row-major order over the file's shape. Inside the
// model, activations of rank 4 are held channel-first ([1][C][H][W]): the input is declared as
// such, a session fed from packed RGB converts it, and rank-4 outputs are turned back into the
// file's order by a last step named after the output.
//
// A person-segmentation network for the segmentation runtime (convertSegmentationNetwork), as
// that runtime loads it. The runtime feeds raw bytes 0..255 with the frame's
// channels reversed, and reads the person from channel 1 of a two-channel output; both are
// folded into the converted graph, so the runtime applies nothing of its own:
//
//  - the scale 1/255 and the channel reversal go into the weights of the convolutions that read
//    the graph input (exact: their zero padding stays zero);
//  - the final one-channel convolution before the output's logistic gains a negated twin, so
//    that the logistic gives the background 1 - p in channel 0 and the person p in channel 1.
//
// Operators: CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED, AVERAGE_POOL_2D and MEAN over height
// and width (global only), MAX_POOL_2D, ADD and MUL with broadcasting, CONCATENATION, PAD,
// RESHAPE, DEPTH_TO_SPACE, RELU, RELU6, PRELU (one slope per channel), LOGISTIC, HARD_SWISH,
// RESIZE_BILINEAR, DEQUANTIZE of float16 constants and DENSIFY of sparse constants (both folded
// into the constants at conversion) and the custom Convolution2DTransposeBias. Anything else is
// refused with a message naming it.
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
  struct Output {
    std::string name;
    std::vector<int32_t> shape;  // the file's
  };
  std::vector<Output> outputs;
};

// The values a network's input expects for bytes 0 and 255 (for instance 0 and 1, or -1 and 1).
struct InputRange {
  float low = 0.0f;
  float high = 1.0f;
};

// A public network; nullopt with `*error` set when the file cannot be read or holds what cannot
// be converted.
std::optional<Conversion> convertNetwork(std::span<const uint8_t> file,
                                         const std::string& description, InputRange range,
                                         std::string* error);

// `description` goes into the model's description field. Nullopt with `*error` set when the file
// cannot be read or holds what cannot be converted.
std::optional<Conversion> convertSegmentationNetwork(std::span<const uint8_t> file,
                                                     const std::string& description,
                                                     std::string* error);

}  // namespace nexo::tflite
