/*
 * Turns begin, end and stride entries into a start, step and count for each input dimension. It
 * first lines the entries up with the dimensions, expanding an ellipsis into entries that keep a
 * dimension whole, and then walks them in order while building the output shape. A false return
 * can leave the result partly filled.
 */
#include "inference/tavro/geometry/strided_slice_resolver.h"

#include <algorithm>
#include <cstdio>

namespace Tavro {
namespace {

struct Entry {
  int begin = 0;
  int end = 0;
  int stride = 1;
  bool beginBit = false;
  bool endBit = false;
  bool newAxis = false;
  bool shrink = false;
  bool full = false;  // covered by the ellipsis: the whole dimension
};

// The remainder of a negative value is negative or zero in C++, hence the added extent: -1 in an
// extent of 5 becomes 4. The extent must not be 0.
int wrapInto(int value, int extent) { return ((value % extent) + extent) % extent; }

}  // namespace

bool resolveStridedSlice(const std::vector<int>& extents, const int* begin, const int* end,
                         const int* strides, int entries, const StridedSliceMasks& masks,
                         StridedSliceResolution& result) {
  const int rank = static_cast<int>(extents.size());
  if (entries < 0 || entries > kMaxSliceEntries || rank > kMaxSliceEntries) return false;
  const unsigned ellipsis = static_cast<unsigned>(masks.ellipsis);
  // Clearing the lowest set bit leaves zero only when at most one was set: 4 & 3 is 0, but 6 & 5
  // is 4.
  if ((ellipsis & (ellipsis - 1)) != 0) {
    std::printf("only one non-zero bit is allowed in ellipsisMask\n");
    return false;
  }
  std::vector<Entry> given(entries);
  for (int k = 0; k < entries; ++k) {
    Entry& e = given[k];
    e.begin = begin[k];
    e.end = end[k];
    e.stride = strides != nullptr ? strides[k] : 1;
    e.beginBit = (masks.begin >> k) & 1;
    e.endBit = (masks.end >> k) & 1;
    e.newAxis = (masks.newAxis >> k) & 1;
    e.shrink = (masks.shrinkAxis >> k) & 1;
  }
  std::vector<Entry> spec;
  if (ellipsis != 0) {
    int p = -1;
    for (int k = 0; k < entries; ++k) {
      if ((ellipsis >> k) & 1) {
        p = k;
        break;
      }
    }
    // With rank 4, three entries and the ellipsis at entry 1, dimension 0 takes entry 0,
    // dimensions 1 and 2 are kept whole, and dimension 3 takes entry 2. The extra step of k skips
    // the ellipsis entry itself.
    int k = 0;
    for (int d = 0; d < rank; ++d) {
      if (d == p) ++k;
      if (d < p || d > rank - entries + p) {
        if (k >= entries) return false;
        spec.push_back(given[k++]);
      } else {
        Entry full;
        full.full = true;
        spec.push_back(full);
      }
    }
  } else {
    spec = given;
  }

  result = StridedSliceResolution{};
  result.start.assign(rank, 0);
  result.step.assign(rank, 1);
  // Dimensions that no entry names, or that the ellipsis covers, keep these defaults and so stay
  // whole.
  result.count = extents;
  int j = 0;
  for (const Entry& entry : spec) {
    // A new axis uses up no input dimension, so j stays where it is.
    if (entry.newAxis) {
      result.outputShape.push_back(1);
      continue;
    }
    if (j >= rank) return false;
    const int e = extents[j];
    if (entry.full) {
      result.outputShape.push_back(e);
      ++j;
      continue;
    }
    if (entry.stride == 0) return false;
    const bool backwards = entry.stride < 0 && !entry.shrink;
    int start = 0;
    int stop = e;
    // An empty dimension skips the bounds, since wrapping would divide by its extent of 0, and
    // keeps no element.
    if (e > 0) {
      if (entry.beginBit) {
        start = backwards ? e - 1 : 0;
      } else {
        start = std::min(entry.begin, backwards ? e - 1 : e);
        if (start < 0) start = wrapInto(start, e);
      }
      if (entry.endBit) {
        stop = backwards ? -1 : e;
      } else {
        stop = std::clamp(entry.end, -e - 1, e);
        if (stop < 0) stop += e;
        // A backward stop of -1 from the clamp above means "past element 0".
        if (backwards && entry.end < -e) stop = -1;
      }
    }
    int step = entry.stride;
    int count = 0;
    // Shrinking keeps the single element at start, whatever the end and stride say, and adds no
    // output extent.
    if (entry.shrink) {
      step = 1;
      count = e > 0 && start < e ? 1 : 0;
    } else if (e > 0) {
      // Rounds up so that a last partial step counts: 1 to 8 by 3 gives 6 / 3 + 1 = 3 elements (1,
      // 4, 7), and 4 down to -1 by -2 gives 4 / 2 + 1 = 3 (4, 2, 0).
      if (step > 0 && stop > start) count = (stop - start - 1) / step + 1;
      if (step < 0 && start > stop) count = (start - stop - 1) / -step + 1;
    }
    result.start[j] = start;
    result.step[j] = step;
    result.count[j] = count;
    if (!entry.shrink) result.outputShape.push_back(count);
    ++j;
  }
  for (; j < rank; ++j) result.outputShape.push_back(extents[j]);
  return true;
}

}  // namespace Tavro
