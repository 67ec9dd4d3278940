// Pictures for the image-analysis tests: packed R, G, B frames filled by rules, wrapped as
// algorithm inputs over bytes the frame keeps alive.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "effects/base/ref.h"
#include "vision/framework/alg_input.h"

namespace bellis::algorithm::test {

using Rgb = std::array<uint8_t, 3>;

struct Frame {
  int width = 0;
  int height = 0;
  uint8_t format = 4;
  std::vector<uint8_t> bytes;

  // An input over the bytes; the frame must outlive it.
  SharedRef<AlgInputData> Input(int32_t input_angle = 0) const;
};

// Every pixel from `colour_at` (x, y).
Frame MakeFrame(int width, int height, const std::function<Rgb(int, int)>& colour_at);
Frame Uniform(int width, int height, Rgb colour);
// The left half one colour, the right half another.
Frame Halves(int width, int height, Rgb left, Rgb right);
// `colour` with independent Gaussian noise of deviation `sigma` on each channel, clipped.
Frame Noisy(int width, int height, Rgb colour, double sigma, unsigned seed);
// The same picture with its G and B channels exchanged.
Frame SwapGreenBlue(const Frame& frame);
// The same picture as four-byte B, G, R, A pixels.
Frame ToBgra(const Frame& frame);

}  // namespace bellis::algorithm::test
