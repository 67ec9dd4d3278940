/*
 * Gives the shape rules guarded access to a tensor's extents and content values. The value readers
 * test memory and element type first and size their result by elementCountOf, so a caller gets
 * either a full copy or nullopt.
 */
#include "inference/tavro/shape/shape_utils.h"

#include <cstring>

#include "base/logging.h"

namespace Tavro::shape {

bool setExtents(Tensor* t, const std::vector<int>& extents) {
  if (extents.size() > kMaxTensorDimensions) return false;
  t->buffer.dimensionCount = static_cast<int32_t>(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) t->setLength(static_cast<int>(i), extents[i]);
  return true;
}

std::vector<int> extentsOf(const Tensor* t) {
  std::vector<int> extents(t->dimensions());
  for (int i = 0; i < t->dimensions(); ++i) extents[i] = t->length(i);
  return extents;
}

int elementCountOf(const Tensor* t) {
  const int bytes = t->getType().bytes();
  const int size = t->size();
  if (size <= 0 || bytes <= 0) return 0;
  return size / bytes;
}

std::optional<std::vector<int>> intValues(const Tensor* t) {
  if (t == nullptr || t->buffer.host == nullptr || t->getType().bits != 32) return std::nullopt;
  // Unsigned elements pass too and keep their bits, so a uint32 of 4294967295 comes out as -1.
  if (t->getType().code != TypeInt && t->getType().code != TypeUInt) return std::nullopt;
  std::vector<int> values(elementCountOf(t));
  if (!values.empty()) std::memcpy(values.data(), t->buffer.host, values.size() * sizeof(int));
  return values;
}

std::optional<std::vector<float>> floatValues(const Tensor* t) {
  if (t == nullptr || t->buffer.host == nullptr || t->getType().bits != 32) return std::nullopt;
  if (t->getType().code == TypeFloat) {
    std::vector<float> values(elementCountOf(t));
    if (!values.empty()) std::memcpy(values.data(), t->buffer.host, values.size() * sizeof(float));
    return values;
  }
  // Everything but float32 goes through intValues, which turns away other type codes; integers
  // beyond 2^24 may be rounded by the conversion.
  const auto ints = intValues(t);
  if (!ints) return std::nullopt;
  return std::vector<float>(ints->begin(), ints->end());
}

std::optional<int> normalizeAxis(int axis, int rank) {
  // With rank 4, -1 becomes 3, while -5 becomes -1 and is refused; rank 0 has no valid axis.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return std::nullopt;
  return axis;
}

void copyAll(const Tensor* from, Tensor* to) {
  TensorUtils::copyShape(from, to, true);
  to->buffer.type = from->buffer.type;
}

// Only logs; the calling rule must still return its own failure.
void checkFailed(const char* condition, const char* message) {
  NEXO_LOGF(LS_ERROR, "Tavro", "Check failed: %s ==> %s", condition, message);
}

}  // namespace Tavro::shape
