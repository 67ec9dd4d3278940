// Arrays in NumPy's .npy format: little-endian float32 or int32, C order, up to six extents.
// Files come from outside, so the reader checks every length and refuses what it cannot hold.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace infer_app {

enum class NpyType { kFloat32, kInt32 };

struct NpyArray {
  NpyType type = NpyType::kFloat32;
  std::vector<int> shape;
  std::vector<uint8_t> data;  // product(shape) elements of four bytes, little-endian

  size_t elementCount() const;
};

// The array in `bytes`; false with `error` set for anything that is not a whole array of a
// supported type.
bool ParseNpy(const std::vector<uint8_t>& bytes, NpyArray* array, std::string* error);
// The file's bytes for `array` (format version 1.0).
std::vector<uint8_t> FormatNpy(const NpyArray& array);

}  // namespace infer_app
