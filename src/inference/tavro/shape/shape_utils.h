#pragma once

// Small helpers the shape rules share: formats, image axes, extents and the values of content
// inputs. Values of model tensors are outside input: every reader checks memory and counts.
// Stateless; called by the shape rules while a pipeline resizes.

#include <cstdint>
#include <optional>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro::shape {

inline DataFormat formatOf(const Tensor* t) { return TensorUtils::getDescription(t)->format; }
inline void setFormat(Tensor* t, DataFormat format) {
  TensorUtils::getDescription(t)->format = format;
}
inline bool isNHWC(const Tensor* t) { return formatOf(t) == DataFormat_NHWC; }

// Positions of the image axes by the tensor's format.
struct ImageAxes {
  int height, width, channel;
};
inline ImageAxes imageAxesOf(const Tensor* t) {
  return isNHWC(t) ? ImageAxes{1, 2, 3} : ImageAxes{2, 3, 1};
}

// Sets the dimension count and extents; false, with nothing changed, above 6 dimensions.
bool setExtents(Tensor* t, const std::vector<int>& extents);
std::vector<int> extentsOf(const Tensor* t);
// The element count of the tensor's shape (its byte size over its element size), 0 when empty.
int elementCountOf(const Tensor* t);

// The values of a content input read as 32-bit signed integers: null when the tensor has no
// host memory or holds elements of another width.
std::optional<std::vector<int>> intValues(const Tensor* t);
// The values read as floats (float32 elements as they are, 32-bit integers converted).
std::optional<std::vector<float>> floatValues(const Tensor* t);

// An axis of a tensor of that rank, negative values counting from the end; nullopt out of range.
std::optional<int> normalizeAxis(int axis, int rank);

// Makes the output a copy of the input's dimension records, type and format.
void copyAll(const Tensor* from, Tensor* to);

// Prints the message of a shape rule's failed check: the condition and why it must hold.
void checkFailed(const char* condition, const char* message);

}  // namespace Tavro::shape

namespace Tavro::shape {

// Whether a table stores the field, as against leaving it to its default.
template <typename Table>
bool hasField(const Table* table, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

}  // namespace Tavro::shape
