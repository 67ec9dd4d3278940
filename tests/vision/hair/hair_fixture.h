// Pictures for the hair stand-in, which takes dark pixels for hair, and the paths of the model.

#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace bellis::algorithm::test {

// OpenCV's worker threads race inside their threading library under the thread sanitizer; the
// tests run its image operations on the calling thread.
inline const bool kSerialOpenCv = [] {
  cv::setNumThreads(0);
  return true;
}();

inline std::string StandinHairModelDir() {
  return std::string(NEXO_STANDIN_MODEL_DIR) + "/hair_segment";
}
inline std::string StandinHairModel() { return StandinHairModelDir() + "/model_hair_seg.tavro"; }

// Packed R, G, B rows of a bright picture.
struct Picture {
  int width;
  int height;
  std::vector<uint8_t> bytes;

  Picture(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3) {
    for (size_t i = 0; i < bytes.size(); i += 3) {
      bytes[i] = 220;
      bytes[i + 1] = 200;
      bytes[i + 2] = 180;
    }
  }
  // Dark ("hair") pixels in the rectangle [x0, x1) x [y0, y1).
  Picture& Darken(int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = p[1] = p[2] = 20;
      }
    }
    return *this;
  }
};

}  // namespace bellis::algorithm::test
