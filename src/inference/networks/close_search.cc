#include "inference/networks/close_search.h"

#include <algorithm>
#include <cmath>

namespace nexo::networks {
namespace {

// Neighbouring squares lie at most this share of their side apart: they overlap by a quarter.
constexpr float kLargestStep = 0.75f;

// Evenly spread centres of `count` squares of `side` over [start, start + length].
float SquareCentre(int start, int length, float side, int count, int index) {
  if (count == 1) return static_cast<float>(start) + static_cast<float>(length) / 2 - 0.5f;
  const float span = static_cast<float>(length) - side;
  return static_cast<float>(start) + side / 2 - 0.5f +
         span * static_cast<float>(index) / static_cast<float>(count - 1);
}

// Squares of `side` that cover `length` overlapping by at least a quarter of their side.
int SquareCount(int length, float side) {
  if (static_cast<float>(length) <= side) return 1;
  return static_cast<int>(std::ceil((static_cast<float>(length) - side) / (kLargestStep * side))) +
         1;
}

}  // namespace

std::vector<Region> closeSearchSquares(int left, int top, int width, int height, int input_side) {
  std::vector<Region> squares;
  const int longer = std::max(width, height);
  if (input_side < 1 || longer <= input_side || std::min(width, height) < 1) return squares;
  const auto input = static_cast<float>(input_side);
  std::vector<float> sides;
  for (float side = static_cast<float>(longer) / 2; side > input; side /= 2) sides.push_back(side);
  sides.push_back(input);
  for (const float side : sides) {
    const int columns = SquareCount(width, side), rows = SquareCount(height, side);
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        squares.push_back(Region{SquareCentre(left, width, side, columns, column),
                                 SquareCentre(top, height, side, rows, row), side, 0.0f});
      }
    }
  }
  return squares;
}

}  // namespace nexo::networks
