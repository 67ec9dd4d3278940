// Fusing a region that reads a virtual tensor with the single region that defines it.
//
// The rewriting follows the axis-matching rules below (translation, whole-copy and general
// cases). Those rules alone accept some fusions that read the wrong elements: a consumer that
// steps across the end of a producer axis, or that reads elements the producer never writes. So
// every rewritten region is checked against the composition of the two before it is taken: the
// consumer's reads are expressed in the producer's axes, and the fusion stands only when every
// read stays inside what the producer writes without carrying from one producer axis into the
// next. A refused fusion costs one extra copy; a wrong one corrupts the result.

#include <algorithm>
#include <cstdint>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

using Wide = __int128;

bool isTranslation(const Region& region) {
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] > 1 && region.src.stride[i] != region.dst.stride[i]) return false;
  }
  return true;
}

// The producer's source offset for the element at `r` past its destination offset, by its axes
// in order; the remainder after the last axis is dropped. Wide, so that model values cannot
// overflow it; callers refuse what does not fit an offset.
Wide mapOffset(const Region& producer, int64_t r) {
  Wide sum = 0;
  for (int i = 0; i < 3; ++i) {
    if (producer.size[i] <= 1) continue;
    const int64_t stride = producer.dst.stride[i];
    sum += Wide{r / stride} * producer.src.stride[i];
    r %= stride;
  }
  return sum;
}

bool fitsOffset(Wide value) { return value >= INT32_MIN && value <= INT32_MAX; }

// One axis of a box: a step on each side and an extent.
struct Axis {
  Wide step;   // the step the axes are ordered and merged by
  Wide other;  // the step on the other side, or 0
  Wide size;
};

// The axes of extent above 1, outermost step first, with neighbours that continue each other
// merged. `withOther` merges only where the other side continues too.
std::vector<Axis> canonical(std::vector<Axis> axes, bool withOther) {
  std::erase_if(axes, [](const Axis& axis) { return axis.size <= 1; });
  std::sort(axes.begin(), axes.end(), [](const Axis& a, const Axis& b) { return a.step > b.step; });
  std::vector<Axis> merged;
  for (const Axis& axis : axes) {
    if (!merged.empty()) {
      Axis& outer = merged.back();
      const bool continues = outer.step == axis.step * axis.size &&
                             (!withOther || outer.other == axis.other * axis.size);
      if (continues) {
        outer = {axis.step, axis.other, outer.size * axis.size};
        continue;
      }
    }
    merged.push_back(axis);
  }
  return merged;
}

// The producer as a mixed-radix number: its destination strides decompose any offset it writes
// into one digit per axis, uniquely, when each axis steps past everything the inner ones write.
struct Radix {
  std::vector<Axis> axes;  // step: destination stride, other: source stride

  bool unique() const {
    for (size_t i = 0; i < axes.size(); ++i) {
      Wide inner = 0;
      for (size_t l = i + 1; l < axes.size(); ++l) inner += Wide{axes[l].size - 1} * axes[l].step;
      if (axes[i].step <= 0 || inner >= axes[i].step) return false;
    }
    return true;
  }
  // The digits of `offset`; false when it leaves a remainder, which no write reaches.
  bool digits(Wide offset, std::vector<Wide>& out) const {
    out.assign(axes.size(), 0);
    for (size_t i = 0; i < axes.size(); ++i) {
      out[i] = offset / axes[i].step;
      offset %= axes[i].step;
    }
    return offset == 0;
  }
};

// Whether `fused`, whose axis t reads the virtual tensor with stride vStride[t], reads the same
// origin elements as the consumer reading through the producer.
bool composesExactly(const Region& producer, int32_t consumerSrcOffset, const Region& fused,
                     const int32_t vStride[3]) {
  for (int i = 0; i < 3; ++i) {
    if (producer.size[i] < 1 || fused.size[i] < 1) return false;
  }
  Radix radix{canonical({{producer.dst.stride[0], producer.src.stride[0], producer.size[0]},
                         {producer.dst.stride[1], producer.src.stride[1], producer.size[1]},
                         {producer.dst.stride[2], producer.src.stride[2], producer.size[2]}},
                        /*withOther=*/true)};
  if (!radix.unique()) return false;

  std::vector<Wide> first;
  const int64_t start = int64_t{consumerSrcOffset} - producer.dst.offset;
  if (start < 0 || !radix.digits(start, first)) return false;
  std::vector<Wide> highest = first;
  Wide base = producer.src.offset;
  for (size_t i = 0; i < first.size(); ++i) base += first[i] * radix.axes[i].other;
  if (base != fused.src.offset) return false;

  std::vector<Wide> step;
  for (int t = 0; t < 3; ++t) {
    if (fused.size[t] <= 1) continue;
    if (vStride[t] <= 0 || !radix.digits(vStride[t], step)) return false;
    Wide originStride = 0;
    for (size_t i = 0; i < step.size(); ++i) {
      highest[i] += Wide{fused.size[t] - 1} * step[i];
      originStride += step[i] * radix.axes[i].other;
    }
    if (originStride != fused.src.stride[t]) return false;
  }
  for (size_t i = 0; i < highest.size(); ++i) {
    if (highest[i] >= radix.axes[i].size) return false;
  }
  return true;
}

// Whether two regions' sides cover the same offsets: `a` on its source, `b` on its destination.
bool sameOffsets(const Region& a, const Region& b) {
  const std::vector<Axis> left = canonical({{a.src.stride[0], 0, a.size[0]},
                                            {a.src.stride[1], 0, a.size[1]},
                                            {a.src.stride[2], 0, a.size[2]}},
                                           /*withOther=*/false);
  const std::vector<Axis> right = canonical({{b.dst.stride[0], 0, b.size[0]},
                                             {b.dst.stride[1], 0, b.size[1]},
                                             {b.dst.stride[2], 0, b.size[2]}},
                                            /*withOther=*/false);
  return std::equal(
      left.begin(), left.end(), right.begin(), right.end(),
      [](const Axis& x, const Axis& y) { return x.step == y.step && x.size == y.size; });
}

struct AxisEntry {
  int32_t stride;       // the side that addresses the virtual tensor
  int32_t otherStride;  // the other side
  int32_t size;
};

}  // namespace

bool TensorUtils::fuseRegion(const Region& producer, Region& consumer) {
  const Region& p = producer;
  const Region& c = consumer;
  const int64_t offsetInV = int64_t{c.src.offset} - p.dst.offset;
  if (offsetInV < 0) return false;
  const int64_t r = offsetInV;
  if (p.dst.stride[1] > p.size[2]) return false;
  if (int64_t{p.dst.stride[2]} > int64_t{p.size[1]} * p.size[2]) return false;
  uint64_t consumerCount = 1;
  uint64_t producerCount = 1;
  for (int i = 0; i < 3; ++i) {
    consumerCount *= static_cast<uint64_t>(std::max(c.size[i], 1));
    producerCount *= static_cast<uint64_t>(std::max(p.size[i], 1));
  }
  if (consumerCount > producerCount) return false;
  for (int i = 0; i < 3; ++i) {
    if (p.size[i] > 1 && (p.src.stride[i] <= 0 || p.dst.stride[i] <= 0)) return false;
    if (c.size[i] > 1 && (c.src.stride[i] <= 0 || c.dst.stride[i] <= 0)) return false;
  }

  Region fused = c;
  int32_t vStride[3] = {c.src.stride[0], c.src.stride[1], c.src.stride[2]};
  auto take = [&] {
    if (!composesExactly(p, c.src.offset, fused, vStride)) return false;
    consumer = fused;
    return true;
  };

  if (isTranslation(p)) {
    const int64_t shifted = r + p.src.offset;
    if (!fitsOffset(shifted)) return false;
    fused.origin = p.origin;
    fused.src.offset = static_cast<int32_t>(shifted);
    return take();
  }

  if (isTranslation(c) && consumerCount == producerCount) {
    const Wide mapped = p.src.offset + mapOffset(p, r);
    if (!fitsOffset(mapped)) return false;
    if (p.src.stride[2] > 0 && mapped % p.src.stride[2] != 0) return false;
    // The consumer copies the virtual tensor as it lies, so the fused region writes where the
    // producer writes; that holds only when both cover the same offsets.
    if (!sameOffsets(c, p)) return false;
    fused.origin = p.origin;
    fused.src = p.src;
    fused.src.offset = static_cast<int32_t>(mapped);
    fused.dst = p.dst;
    fused.dst.offset = c.dst.offset;
    std::copy(p.size, p.size + 3, fused.size);
    std::copy(p.dst.stride, p.dst.stride + 3, vStride);
    return take();
  }

  // The general case: match the strides with which each side addresses the virtual tensor.
  AxisEntry pList[3];  // stride: destination, other: source
  AxisEntry cList[3];  // stride: source, other: destination
  int n = 0;
  int m = 0;
  for (int i = 0; i < 3; ++i) {
    if (p.size[i] > 1) pList[n++] = {p.dst.stride[i], p.src.stride[i], p.size[i]};
    if (c.size[i] > 1) cList[m++] = {c.src.stride[i], c.dst.stride[i], c.size[i]};
  }
  int32_t pStrides[3] = {-1, -1, -1};
  int32_t cStrides[3] = {-1, -1, -1};
  for (int i = 0; i < n; ++i) pStrides[i] = pList[i].stride;
  for (int i = 0; i < m; ++i) cStrides[i] = cList[i].stride;
  auto unmatched = [](const int32_t(&mine)[3], const int32_t(&theirs)[3], int32_t& found) {
    found = 0;
    for (int32_t stride : mine) {
      if (std::find(theirs, theirs + 3, stride) != theirs + 3) continue;
      if (found > 0) return false;
      found = stride;
    }
    return true;
  };
  int32_t pOnly = 0;
  int32_t cOnly = 0;
  if (!unmatched(pStrides, cStrides, pOnly) || !unmatched(cStrides, pStrides, cOnly)) return false;

  // Splits axis k of a list into an outer axis of stride `target` and an inner one.
  auto split = [](AxisEntry* list, int& count, int32_t target) {
    if (count == 3) return false;
    for (int k = count - 1; k >= 0; --k) {
      const AxisEntry axis = list[k];
      if (target % axis.stride != 0) continue;
      const int32_t q = target / axis.stride;
      if (q == 0 || axis.size % q != 0) continue;
      const int64_t outerOther = int64_t{q} * axis.otherStride;
      if (!fitsOffset(outerOther)) return false;
      std::copy_backward(list + k + 1, list + count, list + count + 1);
      list[k] = {target, static_cast<int32_t>(outerOther), axis.size / q};
      list[k + 1] = {axis.stride, axis.otherStride, q};
      ++count;
      return true;
    }
    return false;
  };
  if (cOnly > 0 && !split(pList, n, cOnly)) return false;
  const bool consumerSplit = pOnly > 0;
  if (consumerSplit && !split(cList, m, pOnly)) return false;

  int32_t newSrc[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    int j = 0;
    for (int k = 0; k < m; ++k) {
      if (cList[k].stride == pList[i].stride) j = k;
    }
    newSrc[j] = pList[i].otherStride;
  }
  int remembered = -1;
  if (consumerSplit) {
    for (int i = 0; i < 3; ++i) fused.size[i] = i < m ? cList[i].size : 1;
    for (int i = 0; i < 3 && remembered < 0; ++i) {
      if (fused.size[i] == 1) remembered = i;
    }
  }
  int index = 0;
  for (int i = 0; i < 3; ++i) {
    if (fused.size[i] <= 1 && i != remembered) continue;
    if (index < 3) {
      fused.src.stride[i] = newSrc[index];
      fused.dst.stride[i] = index < m ? cList[index].otherStride : 0;
      vStride[i] = index < m ? cList[index].stride : 0;
    }
    ++index;
  }
  const Wide mapped = p.src.offset + mapOffset(p, r);
  if (!fitsOffset(mapped)) return false;
  fused.origin = p.origin;
  fused.src.offset = static_cast<int32_t>(mapped);
  return take();
}

}  // namespace Tavro
