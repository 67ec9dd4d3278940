// How much fine detail a picture holds in a box: the standard deviation of its grey picture
// (BT.601 luma, 0 to 255) minus that grey picture's Gaussian blur of sigma 2. Smoothing that
// works takes it away from skin and leaves it on eyes, hair and lines.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nexo::test {

// [x0, x1) x [y0, y1), in pixels.
struct DetailBox {
  const char* name;
  int x0, y0, x1, y1;
};

// `pixels` holds `channels` bytes a pixel (1 grey, 3 RGB, 4 RGBA), rows packed. The blur reads
// beyond the box as far as it reaches, the picture's edge repeated beyond that.
inline double FineDetail(const uint8_t* pixels, int width, int height, int channels,
                         const DetailBox& box) {
  constexpr double kSigma = 2.0;
  constexpr int kReach = 6;  // 3 sigma.
  double kernel[2 * kReach + 1];
  double kernel_sum = 0;
  for (int i = -kReach; i <= kReach; ++i) {
    kernel[i + kReach] = std::exp(-i * i / (2 * kSigma * kSigma));
    kernel_sum += kernel[i + kReach];
  }
  auto grey = [&](int x, int y) {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    const uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * channels;
    return channels < 3 ? static_cast<double>(p[0]) : 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  };
  // The rows blurred across, over the box and the blur's reach above and below it.
  const int rows = box.y1 - box.y0 + 2 * kReach;
  const int columns = box.x1 - box.x0;
  std::vector<double> across(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      double sum = 0;
      for (int i = -kReach; i <= kReach; ++i) {
        sum += kernel[i + kReach] * grey(box.x0 + c + i, box.y0 - kReach + r);
      }
      across[static_cast<size_t>(r) * columns + c] = sum / kernel_sum;
    }
  }
  double sum = 0, sum_of_squares = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      double blurred = 0;
      for (int i = -kReach; i <= kReach; ++i) {
        blurred += kernel[i + kReach] *
                   across[static_cast<size_t>(y - box.y0 + kReach + i) * columns + (x - box.x0)];
      }
      const double fine = grey(x, y) - blurred / kernel_sum;
      sum += fine;
      sum_of_squares += fine * fine;
    }
  }
  const double n = static_cast<double>(columns) * (box.y1 - box.y0);
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, sum_of_squares / n - mean * mean));
}

}  // namespace nexo::test
