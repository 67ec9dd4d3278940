// Reading a frame's pixels as packed R, G, B rows for the algorithms that measure colour. The
// engine converts the input once when an algorithm asks for image data; a frame that reaches an
// algorithm unconverted is converted here on first use. Any thread that holds the input.

#pragma once

#include <opencv2/core.hpp>

#include "vision/framework/alg_input.h"

namespace bellis::algorithm {

// The input's pixels as an 8-bit three-channel image over its bytes (no copy), rows in the input's
// stride. Empty, after the warning "invalid input data format: %d", when the frame cannot be had
// as packed RGB; empty without a warning when it is smaller than `min_side` on a side.
cv::Mat WrapRgbFrame(AlgInputData& input, int min_side);

}  // namespace bellis::algorithm
