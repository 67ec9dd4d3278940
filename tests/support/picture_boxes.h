// Measures of pictures inside boxes, for judging effects on photographs: how much fine detail a
// box holds, and how far two pictures differ in it.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace nexo::test {

// [x0, x1) x [y0, y1), in pixels.
struct DetailBox {
  const char* name;
  int x0, y0, x1, y1;
};

// The fine detail in `box`: the standard deviation of the grey picture (BT.601 luma, 0 to 255)
// minus that grey picture's Gaussian blur of sigma 2. Smoothing that works takes it away from
// skin and leaves it on eyes, hair and lines. `pixels` holds `channels` bytes a pixel (1 grey,
// 3 RGB, 4 RGBA), rows packed. The blur reads beyond the box as far as it reaches, the picture's
// edge repeated beyond that.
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

// The largest difference of the first min(channels, 3) channels of two pictures of one size and
// layout inside `box`.
inline int MaxDifference(const uint8_t* a, const uint8_t* b, int width, int channels,
                         const DetailBox& box) {
  int worst = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * channels;
      for (int c = 0; c < std::min(channels, 3); ++c) {
        worst = std::max(worst, std::abs(a[at + c] - b[at + c]));
      }
    }
  }
  return worst;
}

// How far picture `out` departs inside `box` from what picture `in` (of one size and layout,
// `channels` bytes a pixel, rows packed) becomes when moved by less than a quarter of a pixel
// each way: the largest change of the first min(channels, 3) channels of a pixel beyond half its
// largest step to one of its eight neighbours in `in`. Sampled a quarter of a pixel off at most,
// a pixel takes less than half its weight (1 - 0.75 * 0.75) from its neighbours. For a warp
// that reaches a part of the frame by a fraction of a pixel: on a smooth part it changes nothing,
// on a noisy one it may change a pixel by as much as its noise steps, and either way this stays 0.
inline int ChangeBeyondAQuarterPixel(const uint8_t* out, const uint8_t* in, int width, int height,
                                     int channels, const DetailBox& box) {
  const auto at = [&](int x, int y, int c) {
    return static_cast<int>(in[(static_cast<size_t>(y) * width + x) * channels + c]);
  };
  int worst = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      for (int c = 0; c < std::min(channels, 3); ++c) {
        int step = 0;
        for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
          for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
            step = std::max(step, std::abs(at(nx, ny, c) - at(x, y, c)));
          }
        }
        const int change =
            std::abs(out[(static_cast<size_t>(y) * width + x) * channels + c] - at(x, y, c));
        worst = std::max(worst, change - (step + 1) / 2);
      }
    }
  }
  return worst;
}

// The mean BT.601 luma of picture `a` minus that of `b` inside `box` (RGB or RGBA rows, one
// size): how much darker or lighter `a` is there.
inline double MeanLumaDifference(const uint8_t* a, const uint8_t* b, int width, int channels,
                                 const DetailBox& box) {
  double sum = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * channels;
      sum += 0.299 * (a[at] - b[at]) + 0.587 * (a[at + 1] - b[at + 1]) +
             0.114 * (a[at + 2] - b[at + 2]);
    }
  }
  return sum / (static_cast<double>(box.x1 - box.x0) * (box.y1 - box.y0));
}

// The largest difference of the first three channels of two RGBA pictures of one size outside
// `box`: what an effect of that box changed elsewhere.
inline int MaxDifferenceOutside(const uint8_t* a, const uint8_t* b, int width, int height,
                                const DetailBox& box) {
  int worst = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1) continue;
      const size_t at = (static_cast<size_t>(y) * width + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[at + c] - b[at + c]));
    }
  }
  return worst;
}

// A box of a picture `width` x `height`, where it lies once the picture is turned a quarter
// counter-clockwise `quarters` times (each turn exchanging the picture's sides).
inline DetailBox TurnedBox(DetailBox box, int width, int height, int quarters) {
  for (int i = 0; i < quarters; ++i) {
    box = {box.name, box.y0, width - box.x1, box.y1, width - box.x0};
    std::swap(width, height);
  }
  return box;
}

// RGBA pixels of `width` x `height`, rows packed, turned as TurnedBox turns the boxes.
inline std::vector<uint8_t> TurnedRgba(std::vector<uint8_t> rgba, int width, int height,
                                       int quarters) {
  for (int i = 0; i < quarters; ++i) {
    std::vector<uint8_t> turned(rgba.size());
    // Pixel (x, y) goes to (y, width - 1 - x) of a picture `height` wide.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::copy_n(&rgba[(static_cast<size_t>(y) * width + x) * 4], 4,
                    &turned[(static_cast<size_t>(width - 1 - x) * height + y) * 4]);
      }
    }
    rgba = std::move(turned);
    std::swap(width, height);
  }
  return rgba;
}

// Boxes of the portrait "astronaut.png" (512 x 512) well inside the person (her face, her suit)
// and well inside the background (the flag, the wall beside her head, the rocket), clear of the
// soft edge of a person mask.
inline constexpr DetailBox kPortraitPerson[] = {{"face", 195, 60, 255, 140},
                                                {"suit", 50, 300, 230, 460}};
inline constexpr DetailBox kPortraitBackground[] = {
    {"flag", 0, 0, 70, 170}, {"wall", 320, 10, 370, 130}, {"rocket", 380, 10, 470, 270}};
// The background within 2 to 12 pixels of her hair, left and right, where a blur that mixes the
// person's colours into the background darkens it.
inline constexpr DetailBox kPortraitBesideHair[] = {{"left of the hair", 138, 65, 148, 100},
                                                    {"right of the hair", 304, 65, 314, 100}};

// A smooth picture to put behind a person: red across, green down, blue across the other way, so
// that a picture shifted, flipped or scaled shows. RGBA rows.
inline std::vector<uint8_t> Backdrop(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(40 + 180 * x / width);
      p[1] = static_cast<uint8_t>(30 + 190 * y / height);
      p[2] = static_cast<uint8_t>(220 - 160 * x / width);
      p[3] = 255;
    }
  }
  return rgba;
}

}  // namespace nexo::test
