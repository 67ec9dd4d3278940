/*
 * Turns the begins, ends, strides and masks of a slice into one record per axis.
 * resolveStridedSlice first lines the entries up with the input axes, expanding an ellipsis into
 * whole-axis entries, then lets resolveEntry clamp and count them and adds the input axes no entry
 * reached. stridedSliceExtents reads the output shape off the finished records.
 */
#include "inference/tavro/shape/strided_slice.h"

#include <algorithm>

#include "base/logging.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {
namespace {

struct Entry {
  int begin, end, stride;
  bool beginMask, endMask, newAxis, shrink;
};

Entry sourceEntry(int i, const std::vector<int>& begins, const std::vector<int>& ends,
                  const std::vector<int>& strides, const StridedSliceMasks& masks) {
  const auto bit = [i](int32_t mask) { return i < 32 && ((mask >> i) & 1) != 0; };
  return {begins[i],
          ends[i],
          strides.empty() ? 1 : strides[i],
          bit(masks.begin),
          bit(masks.end),
          bit(masks.newAxis),
          bit(masks.shrinkAxis)};
}

// Clamps and counts one entry on an axis of extent d.
StridedSliceAxis resolveEntry(const Entry& entry, int axis, int d) {
  StridedSliceAxis out;
  out.inputAxis = axis;
  out.shrink = entry.shrink;
  const int stride = entry.shrink ? 1 : entry.stride;
  out.stride = stride;
  // A negative begin counts from the end and wraps around the axis: -1 is the last element,
  // -d the first and -d - 1 the last again. A positive one stops at the extent.
  int64_t begin = std::min<int64_t>(entry.begin, d);
  if (begin < 0 && d > 0) begin = (begin % d + d) % d;
  // Unlike begin, a negative end doesn't wrap: with d = 5, -1 becomes 4 and -7 becomes -2, which
  // the clamps below pull to the limit.
  const int64_t end = entry.end < 0 ? int64_t{entry.end} + d : entry.end;
  // A shrunk entry ignores end, stride and the begin and end masks, and takes the one element at
  // begin.
  if (entry.shrink) {
    out.begin = static_cast<int>(std::clamp<int64_t>(begin, 0, std::max(d - 1, 0)));
    out.count = d > 0 ? 1 : 0;
    return out;
  }
  if (stride > 0) {
    const int64_t b = entry.beginMask ? 0 : std::clamp<int64_t>(begin, 0, d);
    const int64_t e = entry.endMask ? d : std::clamp<int64_t>(end, 0, d);
    out.begin = static_cast<int>(std::min<int64_t>(b, std::max(d - 1, 0)));
    // Rounds up: begin 1, end 8 and stride 3 give (7 + 2) / 3 = 3 elements, at 1, 4 and 7.
    out.count = e > b ? static_cast<int>((e - b + stride - 1) / stride) : 0;
  } else {
    // Backwards: start at most at the last element, stop at most before the first.
    const int64_t b = entry.beginMask ? d - 1 : std::clamp<int64_t>(begin, -1, d - 1);
    const int64_t e = entry.endMask ? -1 : std::clamp<int64_t>(end, -1, d - 1);
    // Widened before negating, as the smallest int has no positive counterpart.
    const int64_t step = -int64_t{stride};
    out.begin = static_cast<int>(std::max<int64_t>(b, 0));
    // With d = 5, both masks and stride -2, b is 4 and e is -1, so (5 + 1) / 2 = 3 elements: 4, 2
    // and 0.
    out.count = b > e ? static_cast<int>((b - e + step - 1) / step) : 0;
  }
  if (out.count == 0) out.begin = 0;
  return out;
}

}  // namespace

bool resolveStridedSlice(const std::vector<int>& inputExtents, const std::vector<int>& begins,
                         const std::vector<int>& ends, const std::vector<int>& strides,
                         const StridedSliceMasks& masks, std::vector<StridedSliceAxis>* axes) {
  const int rank = static_cast<int>(inputExtents.size());
  if (rank < 1 || rank > kMaxTensorDimensions) return false;
  if ((masks.ellipsis & (masks.ellipsis - 1)) != 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "only one non-zero bit is allowed in ellipsisMask");
    return false;
  }
  const int m = static_cast<int>(begins.size());
  if (ends.size() < begins.size() || (!strides.empty() && strides.size() < begins.size())) {
    return false;
  }
  std::vector<Entry> entries;
  if (masks.ellipsis == 0) {
    for (int i = 0; i < m; ++i) entries.push_back(sourceEntry(i, begins, ends, strides, masks));
  } else {
    int e = 0;
    while (((masks.ellipsis >> e) & 1) == 0) ++e;
    if (e >= m) e = -1;
    // The ellipsis takes up one entry itself: rank 4 with 2 entries leaves 3 whole axes.
    const int whole = e >= 0 ? rank - m + 1 : rank - m;
    if (whole < 0) return false;
    const int before = e >= 0 ? e : 0;
    for (int i = 0; i < before; ++i) {
      entries.push_back(sourceEntry(i, begins, ends, strides, masks));
    }
    for (int k = 0; k < whole; ++k) entries.push_back({0, 0, 1, true, true, false, false});
    for (int i = e >= 0 ? e + 1 : 0; i < m; ++i) {
      entries.push_back(sourceEntry(i, begins, ends, strides, masks));
    }
  }
  // From here on a failure can leave axes partly filled, so its content counts only when the
  // result is true.
  axes->clear();
  int k = 0;
  for (const Entry& entry : entries) {
    // A new axis consumes no input axis, so k stays where it is; it also wins over a shrink bit on
    // the same entry.
    if (entry.newAxis) {
      axes->push_back({});
      continue;
    }
    if (k >= rank) return false;
    // A shrunk entry may carry a stride of 0, since resolveEntry replaces it with 1.
    if (!entry.shrink && entry.stride == 0) return false;
    axes->push_back(resolveEntry(entry, k, inputExtents[k]));
    ++k;
  }
  for (; k < rank; ++k) {
    StridedSliceAxis whole;
    whole.inputAxis = k;
    whole.count = inputExtents[k];
    axes->push_back(whole);
  }
  return stridedSliceExtents(*axes).size() <= kMaxTensorDimensions;
}

std::vector<int> stridedSliceExtents(const std::vector<StridedSliceAxis>& axes) {
  std::vector<int> extents;
  for (const StridedSliceAxis& axis : axes) {
    if (!axis.shrink) extents.push_back(axis.count);
  }
  return extents;
}

}  // namespace Tavro
