// The directional intra 4x4 modes (ITU-T H.264 clause 8.3.1.2) as data, for the portable and the
// vector predictors alike.
//
// The neighbours of a block form one line that runs up the left column (-4 to -1), through the
// corner (0) and along the top (1 to 8), with its ends repeated. Every predicted sample is a filter
// over two or three consecutive samples of that line.
#pragma once

#include "h264/common/kernel_table.h"

namespace h264 {

// (a + b + 1) >> 1 or (a + 2b + c + 2) >> 2, where a is the line's sample `first`.
struct EdgeTap {
  bool three_taps;
  int first;
};

// With a line twice as long, the same rules give the 8x8 modes.
constexpr EdgeTap DirectionalTap(Intra4x4Mode mode, int x, int y, int size = 4) {
  const bool odd_x = x & 1, odd_y = y & 1;
  switch (mode) {
    case kI4DiagDownRight:
      return {true, x - y - 1};
    case kI4VerticalRight:
      return 2 * x - y < -1 ? EdgeTap{true, 2 * x - y} : EdgeTap{odd_y, x - y / 2 - odd_y};
    case kI4HorizontalDown:
      return 2 * y - x < -1 ? EdgeTap{true, x - 2 * y - 2} : EdgeTap{odd_x, x / 2 - y - 1};
    case kI4VerticalLeft:
    case kI4VerticalLeftNoTopRight:
      return {odd_y, x + y / 2 + 1};
    case kI4HorizontalUp:
      return x + 2 * y > 2 * size - 3 ? EdgeTap{false, -size - 1}
                                      : EdgeTap{odd_x, -y - x / 2 - 2 - odd_x};
    default:  // Diagonal down-left.
      return {true, x + y + 1};
  }
}

// How many samples of the row above a mode may read.
constexpr int TopSamplesOf(Intra4x4Mode mode) {
  return mode == kI4HorizontalUp ? 0 : mode == kI4DiagDownLeft || mode == kI4VerticalLeft ? 8 : 4;
}

constexpr bool UsesLeftSamples(Intra4x4Mode mode) {
  return mode == kI4DiagDownRight || mode == kI4VerticalRight || mode == kI4HorizontalDown ||
         mode == kI4HorizontalUp;
}

// Calls `install.template operator()<mode>()` for every directional mode.
template <typename Install>
void ForEachDirectionalMode(Install install) {
  install.template operator()<kI4DiagDownLeft>();
  install.template operator()<kI4DiagDownRight>();
  install.template operator()<kI4VerticalRight>();
  install.template operator()<kI4HorizontalDown>();
  install.template operator()<kI4VerticalLeft>();
  install.template operator()<kI4HorizontalUp>();
  install.template operator()<kI4DiagDownLeftNoTopRight>();
  install.template operator()<kI4VerticalLeftNoTopRight>();
}

}  // namespace h264
