// How the kernels of this folder are given their samples. No table installs them and the encoder
// calls none of them, so each has one plain body for all sizes. All are pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h264::uninstalled {

// The top-left element of a block, and the elements from one row to the next.
template <typename T>
struct PlaneView {
  T& operator()(int x, int y) const { return origin[y * stride + x]; }
  PlaneView At(int x, int y) const { return {&(*this)(x, y), stride}; }
  operator PlaneView<const T>() const { return {origin, stride}; }

  T* origin;
  ptrdiff_t stride;
};
using Source = PlaneView<const uint8_t>;
using Destination = PlaneView<uint8_t>;

struct Size {
  int width, height;
};

// Calls `visit(x, y)` in raster order.
template <typename Visit>
void ForEachPosition(Size size, Visit visit) {
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) visit(x, y);
  }
}

}  // namespace h264::uninstalled
