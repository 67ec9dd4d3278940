// The photographs that scripts/setup.sh puts under build/tools/media/photos, read as packed RGB.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nexo::test {

struct Photograph {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width x height pixels of R, G, B, rows packed
};

// "astronaut.png" (a portrait, 512 x 512), "camera.png" (a grey portrait), "coffee.png",
// "chelsea.png", "basketball1.png" and "basketball2.png" (grey, 640 x 480: a ball caught in two
// hands, and an open hand); a photograph of no pixels when it cannot be read.
Photograph ReadPhotograph(const std::string& name);

}  // namespace nexo::test
