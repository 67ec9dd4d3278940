/*
 * Assembles an output tensor from regions, each giving an origin tensor, three extents, and an
 * offset and strides for both sides. onResize plans the work and takes the first route that fits:
 * string handles, whole packs between packed tensors, one layout conversion of the entire tensor,
 * or a general copy through plain NCHW scratch tensors. onExecute follows the route left in the
 * member fields, so a successful onResize must come first, and again whenever a buffer or region
 * changes, because the plan keeps raw pointers to both. The general route has a fixed order: fill,
 * unpack origins, copy, pack the output. The last part registers one creator for raster and loop
 * operations.
 */
#include "inference/tavro/backend/cpu/cpu_region_copy.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "inference/tavro/backend/cpu/cpu_command_loop.h"
#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"
#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// The largest tensor whose copy is checked element by element for a single layout conversion.
constexpr int64_t kMaxCheckedConversionElements = int64_t{1} << 24;

constexpr int kPack = 4;
// Counted in whatever the region counts: elements in splitItems, packs of kPack elements in
// splitUnitItems.
constexpr int kSplitThreshold = 100;

// The pieces a copy of `size` elements is cut into on `threads` threads: one for every
// kSplitThreshold elements, at least one a thread and at most kPiecesPerThread a thread, which the
// threads claim as they finish the last.
int copyPieces(int64_t size, int threads) {
  const auto most = static_cast<int64_t>(piecesOf(SIZE_MAX, threads));
  // With 4 threads, 1000 elements ask for 1000 / 100 = 10 pieces and 250 elements for 2, which is
  // raised to 4; the cap from piecesOf then applies. std::clamp needs threads to be no greater
  // than that cap.
  return static_cast<int>(std::clamp<int64_t>(size / kSplitThreshold, threads, most));
}

// Strides count units of kBytes, not bytes, and may be zero or negative. The index is widened
// before it is multiplied, so a long row cannot overflow int, and memcpy puts no alignment demand
// on either pointer.
template <int kBytes>
void blitUnits(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  for (int i = 0; i < count; ++i) {
    std::memcpy(dst + static_cast<int64_t>(i) * dstStride * kBytes,
                src + static_cast<int64_t>(i) * srcStride * kBytes, kBytes);
  }
}

bool isPacked(const Tensor* tensor) {
  return TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4;
}

// (area, channel, batch) of a tensor for the pack-unit rules.
struct UnitShape {
  int area = 1;
  int channel = 1;
  int batch = 1;
};

// Reads axis 0 as batch, axis 1 as channel and multiplies the rest into area, whatever the
// tensor's dimension type says; missing axes stay 1. Extents {2, 8, 5, 7} give batch 2, channel 8,
// area 35. shapeOf differs in that it honours channel-last tensors.
UnitShape unitShapeOf(const Tensor* tensor) {
  UnitShape shape;
  const int d = tensor->dimensions();
  for (int i = 2; i < d; ++i) shape.area *= tensor->length(i);
  if (d >= 2) shape.channel = tensor->length(1);
  if (d >= 1) shape.batch = tensor->length(0);
  return shape;
}

// A distance in NCHW element order broken into its area, channel and batch parts.
struct Split {
  int area;
  int channel;
  int batch;
};

// Works like reading digits, area being the lowest. With area 35 and channel 8, a delta of 300
// leaves area 20 and 8 whole planes, which is channel 0 of batch 1. The batch part is not wrapped,
// and area and channel must not be zero.
Split splitDelta(int64_t delta, const UnitShape& shape) {
  const int64_t a = delta % shape.area;
  const int64_t rest = delta / shape.area;
  return {static_cast<int>(a), static_cast<int>(rest % shape.channel),
          static_cast<int>(rest / shape.channel)};
}

// Steps of one axis in (area, channel, batch), or false when the rules divide by zero.
bool stepOf(const Split& delta, const UnitShape& shape, int m, Split* step) {
  // m is the number of steps on the axis and delta the distance they cover together, so plain
  // division gives the single step when the axis moves along one part alone. The branches below
  // deal with an axis that runs through two parts at once.
  Split s{delta.area / m, delta.channel / m, delta.batch / m};
  if (delta.channel > 0 && delta.batch > 0) {
    s.channel = 0;
    s.batch = 1;
    if (shape.channel <= m) {
      // The axis runs through all channels before it moves to the next batch. With 4 channels and
      // 8 elements, m is 7 and delta is channel 3, batch 1: the divisor is 8 / 4 - 1 = 1 and the
      // step is one batch. With 6 elements the divisor is 6 / 4 - 1 = 0 and the rewrite is
      // refused.
      const int divisor = (m + 1) / shape.channel - 1;
      if (divisor <= 0) return false;
      s.batch = delta.batch / divisor;
    }
  } else if (delta.area > 0 && delta.batch > 0) {
    // Here the packs step along the area, and the divisor is the number of whole batch runs after
    // the first.
    s.area = 1;
    s.batch = 0;
    if (shape.batch <= m) {
      const int divisor = (m + 1) / shape.batch - 1;
      if (divisor <= 0) return false;
      s.area = delta.area / divisor;
    }
  } else if (delta.area > 0 && delta.channel > 0) {
    // An axis through area and channel becomes one step per position, since a pack already carries
    // the channels. With area 5, channel 4 and 20 elements of stride 1, delta is area 4, channel
    // 3, the divisor is 20 / 4 - 1 = 4 and the step is one position.
    s.area = 1;
    s.channel = 0;
    if (shape.channel <= m) {
      const int divisor = (m + 1) / shape.channel - 1;
      if (divisor <= 0) return false;
      s.area = delta.area / divisor;
    }
  }
  *step = s;
  return true;
}

// Rewrites a region of element positions into pack units; false when the rules cannot.
bool rewriteInPackUnits(const Region& region, const UnitShape& src, const UnitShape& dst,
                        Region* out) {
  *out = region;
  // Sizes shrink only on axes that move through channels, and only the destination is measured,
  // because canUsePackUnits has already found the channel reach to be the same on both sides.
  for (int i = 0; i < 3; ++i) {
    const int64_t delta = static_cast<int64_t>(region.size[i] - 1) * region.dst.stride[i];
    const int h = static_cast<int>((delta / dst.area) % dst.channel);
    // The first factor is the number of packs that h + 1 channels fill, rounded up, the second the
    // number of channel runs on the axis. Eight channels (h = 7) of one run give 11 / 4 = 2 packs;
    // 20 elements over 4 channels (h = 3) give 1 * 5 = 5 packs.
    if (h > 0) out->size[i] = (h + kPack) / kPack * (region.size[i] / (h + 1));
  }
  for (int i = 0; i < 3; ++i) {
    // Uses the extent in elements, not the one just written to out: the distance from first to
    // last element has to be split before it can be turned into steps of packs.
    const int n = region.size[i];
    if (n <= 1) {
      // An axis of a single step never moves, so its stride has no meaning; zero keeps it from
      // entering the step rules, where m would be zero and divide.
      out->src.stride[i] = 0;
      out->dst.stride[i] = 0;
      continue;
    }
    const int m = n - 1;
    Split step;
    if (!stepOf(splitDelta(static_cast<int64_t>(m) * region.src.stride[i], src), src, m, &step)) {
      return false;
    }
    // Strides count packs. The packed layout has blocks of channels outermost, then batch, then
    // area, so a step to the next channel block skips area * batch packs: 35 * 2 = 70 for area 35
    // and batch 2.
    out->src.stride[i] = src.area * (step.batch + src.batch * step.channel) + step.area;
    if (!stepOf(splitDelta(static_cast<int64_t>(m) * region.dst.stride[i], dst), dst, m, &step)) {
      return false;
    }
    out->dst.stride[i] = dst.area * (step.channel * dst.batch + step.batch) + step.area;
  }
  const Split s = splitDelta(region.src.offset, src);
  // Offsets, unlike strides, stay in elements. Channel 4, batch 1, position 3 with area 35 and
  // batch 2 gives 35 * (4 * 2 + 1 * 4) + 3 * 4 = 432 elements, which is pack 70 + 35 + 3 = 108.
  // This holds only for a channel that is a multiple of the pack, as canUsePackUnits demands.
  out->src.offset = src.area * (s.channel * src.batch + s.batch * kPack) + s.area * kPack;
  const Split d = splitDelta(region.dst.offset, dst);
  out->dst.offset = dst.area * (d.channel * dst.batch + d.batch * kPack) + d.area * kPack;
  return true;
}

// Position of (n, c, s) in a plain layout: NHWC, or NCHW for any other format (NC4HW4 tensors
// are addressed in NCHW order by regions).
int64_t positionOf(bool channelLast, int64_t n, int64_t c, int64_t s, int C, int S) {
  return channelLast ? (n * S + s) * C + c : (n * C + c) * S + s;
}

// Cuts a region along its outermost axis of more than one step into at most `pieces` regions of
// neighbouring steps, for one thread each. `offsetScale` is the number of offset elements in one
// stride step (the pack for regions counted in packs).
// Cuts a region into `pieces` runs along `axis`.
std::vector<Region> cutRegionAlong(const Region& region, int pieces, int offsetScale, int axis) {
  // Rounded up, so there may be fewer cuts than pieces but never more: 10 steps in 4 pieces give
  // 3, 3, 3 and 1, while 5 steps give 2, 2 and 1. Callers that index their groups by cut rely on
  // that upper bound.
  const int length = (region.size[axis] + pieces - 1) / pieces;
  std::vector<Region> cuts;
  for (int start = 0; start < region.size[axis]; start += length) {
    Region cut = region;
    cut.size[axis] = std::min(length, region.size[axis] - start);
    // Both views move by the same number of steps, so each cut still pairs the same source and
    // destination elements. Strides are left alone.
    cut.src.offset += start * region.src.stride[axis] * offsetScale;
    cut.dst.offset += start * region.dst.stride[axis] * offsetScale;
    cuts.push_back(cut);
  }
  return cuts;
}

// Cuts a region into `pieces` runs along its outermost axis of more than one element.
std::vector<Region> cutRegion(const Region& region, int pieces, int offsetScale) {
  // Stops at axis 2 even if that one is short too, so a region of one element comes back as a
  // single cut.
  int axis = 0;
  while (axis < 2 && region.size[axis] <= 1) ++axis;
  return cutRegionAlong(region, pieces, offsetScale, axis);
}

}  // namespace

void blit4(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  blitUnits<4>(dst, src, count, srcStride, dstStride);
}
void blit2(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  blitUnits<2>(dst, src, count, srcStride, dstStride);
}
void blit1(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  blitUnits<1>(dst, src, count, srcStride, dstStride);
}
void blit8(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  blitUnits<8>(dst, src, count, srcStride, dstStride);
}
void blit16(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
  blitUnits<16>(dst, src, count, srcStride, dstStride);
}

BlitFunction elementBlit(int bytes) {
  if (bytes == 4) return blit4;
  if (bytes == 2) return blit2;
  return blit1;
}

// The lowest and highest positions a view touches, both inclusive. Negative strides pull the low
// end down: offset 10 with sizes {2, 3, 1} and strides {-4, 2, 1} spans 6 to 14. An empty region
// gives {0, -1}, a low above the high, which checkRegions uses to recognise it.
std::pair<int64_t, int64_t> viewSpan(const RegionView& view, const int32_t size[3]) {
  int64_t low = view.offset;
  int64_t high = view.offset;
  for (int i = 0; i < 3; ++i) {
    if (size[i] <= 0) return {0, -1};
    const int64_t reach = static_cast<int64_t>(size[i] - 1) * view.stride[i];
    if (reach < 0) {
      low += reach;
    } else {
      high += reach;
    }
  }
  return {low, high};
}

// Tries the cheapest shape of copy first: dense blocks, then a 32-bit transpose, then contiguous
// rows, and last the strided blit. The offsets must already be applied to src and dst, and nothing
// is bounds-checked here; checkRegions has done that at planning time.
void CPURegionCopy::blitRegion(const Region& region, int bytes, const uint8_t* src, uint8_t* dst,
                               BlitFunction blit) {
  const int32_t* s = region.src.stride;
  const int32_t* d = region.dst.stride;
  const int32_t* n = region.size;
  const int64_t b = bytes;
  // The two inner axes are dense on both sides, so each outer step is one block. Sizes {2, 3, 4}
  // with inner strides {4, 1} become two copies of 12 elements.
  if (s[1] == n[2] && d[1] == n[2] && s[2] == 1 && d[2] == 1) {
    const size_t block = static_cast<size_t>(b * n[1] * n[2]);
    for (int a = 0; a < n[0]; ++a) std::memcpy(dst + b * a * d[0], src + b * a * s[0], block);
    return;
  }
  int srcAxis = -1;
  int dstAxis = -1;
  bool transposable = true;
  for (int i = 0; i < 3 && transposable; ++i) {
    if (s[i] == 1 && n[i] != 1) {
      // The transpose needs exactly one axis of unit stride on each side, and of at least 4
      // elements; a second such axis or a shorter one sends the region to the loops below. Axes of
      // extent 1 do not count, as their stride is never used.
      if (srcAxis >= 0 || n[i] < 4) transposable = false;
      srcAxis = i;
    }
    if (d[i] == 1 && n[i] != 1) {
      if (dstAxis >= 0 || n[i] < 4) transposable = false;
      dstAxis = i;
    }
  }
  if (transposable && bytes == 4 && srcAxis >= 0 && dstAxis >= 0 && srcAxis != dstAxis) {
    // The axis indices add up to 3, so this is the one left over: source axis 2 and destination
    // axis 1 leave axis 0, over which the transposes are repeated.
    const int h = 3 - srcAxis - dstAxis;
    // Extents along the destination's and the source's contiguous axis, then the source step along
    // the former and the destination step along the latter, in elements of 32 bits.
    const int32_t dims[4] = {n[dstAxis], n[srcAxis], s[dstAxis], d[srcAxis]};
    for (int k = 0; k < n[h]; ++k) {
      transpose32Bit(reinterpret_cast<int32_t*>(dst + 4 * static_cast<int64_t>(k) * d[h]),
                     reinterpret_cast<const int32_t*>(src + 4 * static_cast<int64_t>(k) * s[h]),
                     dims);
    }
    return;
  }
  if (s[2] == 1 && d[2] == 1) {
    // The extents and steps in locals: the copies could alias the region, which would have them
    // read again after every row.
    const int outer = n[0], inner = n[1];
    const int64_t srcOuter = b * s[0], srcInner = b * s[1], dstOuter = b * d[0],
                  dstInner = b * d[1];
    const auto rows = [&](auto row) {
      for (int a = 0; a < outer; ++a) {
        const uint8_t* from = src + a * srcOuter;
        uint8_t* to = dst + a * dstOuter;
        for (int c = 0; c < inner; ++c, from += srcInner, to += dstInner)
          std::memcpy(to, from, row);
      }
    };
    // Rows of one channel block of floats (a packed origin read in place into channel-last
    // order) are copies of a size known here, each one move rather than a call.
    const size_t row = static_cast<size_t>(b * n[2]);
    if (row == 16) {
      rows(std::integral_constant<size_t, 16>{});
    } else {
      rows(row);
    }
    return;
  }
  // At least one side is strided on the innermost axis, so the rows go element by element through
  // the blit chosen for the element width.
  for (int a = 0; a < n[0]; ++a) {
    for (int c = 0; c < n[1]; ++c) {
      blit(dst + b * (int64_t{a} * d[0] + int64_t{c} * d[1]),
           src + b * (int64_t{a} * s[0] + int64_t{c} * s[1]), n[2], s[2], d[2]);
    }
  }
}

// Returns (batch, channel, area) by the tensor's own dimension type, where type 0 is read as
// channel-last. Mind the order: convertLayout is called with area ahead of channel.
std::tuple<int, int, int> CPURegionCopy::shapeOf(const Tensor* tensor) {
  const int d = tensor->dimensions();
  const bool channelLast = tensor->getDimensionType() == 0;
  int batch = d > 0 ? tensor->length(0) : 1;
  int channel = 1;
  int area = 1;
  if (d == 4) {
    if (channelLast) {
      channel = tensor->length(3);
      area = tensor->length(1) * tensor->length(2);
    } else {
      channel = tensor->length(1);
      area = tensor->length(2) * tensor->length(3);
    }
  } else if (d == 3) {
    if (channelLast) {
      channel = tensor->length(2);
      area = tensor->length(1);
    } else {
      channel = tensor->length(1);
      area = tensor->length(2);
    }
  } else if (d >= 2) {
    // For two dimensions, or more than four, the first extent above 1, counted from the channel
    // end, becomes the channel and the others multiply into the area. {2, 1, 6, 5, 4} gives
    // channel 6 and area 20 when channel-first, but channel 4 and area 30 when channel-last.
    bool found = false;
    auto visit = [&](int i) {
      const int extent = tensor->length(i);
      if (extent <= 1) return;
      if (!found) {
        channel = extent;
        found = true;
      } else {
        area *= extent;
      }
    };
    if (channelLast) {
      for (int i = d - 1; i >= 1; --i) visit(i);
    } else {
      for (int i = 1; i < d; ++i) visit(i);
    }
  }
  return {batch, channel, area};
}

// Decides whether a region may be copied in whole packs. Both sides have to start on a pack
// boundary and cover the same channels along each axis, otherwise the lanes of a source pack would
// not line up with those of the destination pack.
bool CPURegionCopy::canUsePackUnits(const Region& region, const Tensor* origin,
                                    const Tensor* output, int pack) {
  if (origin->dimensions() <= 1 || output->dimensions() <= 1) return false;
  const UnitShape src = unitShapeOf(origin);
  const UnitShape dst = unitShapeOf(output);
  // The divisions and remainders here and in splitDelta need these extents to be above zero.
  if (src.area <= 0 || src.channel <= 0 || dst.area <= 0 || dst.channel <= 0) return false;
  const int srcChannel = (region.src.offset / src.area) % src.channel;
  const int dstChannel = (region.dst.offset / dst.area) % dst.channel;
  if (srcChannel % pack != 0 || dstChannel % pack != 0) return false;
  // With batch, channel and area all above 1, an axis that runs through area and channel together
  // is refused, because the packed order puts the batch between channel blocks and positions.
  const bool multiSrc = src.area >= 2 && src.channel >= 2 && src.batch > 1;
  const bool multiDst = dst.area >= 2 && dst.channel >= 2 && dst.batch > 1;
  int dstChannelReach = 0;
  for (int i = 0; i < 3; ++i) {
    const int m = region.size[i] - 1;
    const Split s = splitDelta(static_cast<int64_t>(m) * region.src.stride[i], src);
    const Split d = splitDelta(static_cast<int64_t>(m) * region.dst.stride[i], dst);
    if (s.channel != d.channel) return false;
    if (multiSrc && s.area > 0 && d.channel > 0) return false;
    if (multiDst && d.area > 0 && d.channel > 0) return false;
    dstChannelReach += d.channel;
  }
  // A whole pack is copied even where the region covers only part of it: the lanes beyond the
  // region must be the output's spare lanes, never channels that another region or the fill owns.
  const int dstChannelEnd = dstChannel + dstChannelReach + 1;
  if (dstChannelEnd > dst.channel) return false;
  // With 6 output channels, a region over channels 4 and 5 ends at 6 and passes, as lanes 6 and 7
  // are spare. With 8 channels, a region over channels 0 to 4 ends at 5 and is refused, since its
  // second pack would overwrite channels 5 to 7.
  if (dstChannelEnd % pack != 0 && dstChannelEnd != dst.channel) return false;
  return true;
}

// Looks for a lone region that amounts to a layout conversion of the whole tensor. The answer is
// left in mSingleConvert: 0 for none, 1 when both sides keep the same element order, 2 when the
// plain side is channel-last. Finding none is no error, so the return value is kNoError either
// way.
ErrorCode CPURegionCopy::planSingleConversion(const Tensor* input, const Tensor* output) {
  mSingleConvert = 0;
  const auto& regions = TensorUtils::getDescription(input)->regions;
  if (regions.size() != 1) return kNoError;
  const Region& region = regions[0];
  const Tensor* origin = region.origin;
  if (origin == nullptr) return kNoError;
  // With fewer than two dimensions a packed tensor has no channel axis to block: it is laid out
  // as a plain one and its buffer holds no spare lanes, which the packing kernels would write or
  // read. The general copy serves.
  if (origin->dimensions() < 2 || output->dimensions() < 2) return kNoError;
  const int originFormat = TensorUtils::getDescription(origin)->format;
  const int outputFormat = TensorUtils::getDescription(output)->format;
  if (originFormat == outputFormat || region.src.offset != 0 || region.dst.offset != 0) {
    return kNoError;
  }
  const auto originShape = shapeOf(origin);
  const auto [batch, channel, area] = originShape;
  const int64_t total = int64_t{batch} * channel * area;
  // A packed origin may also go channel-last into a planar output of other extents that holds
  // as many elements (a network's output kept in its own channel-last order), as one conversion
  // where the check below finds the region to be exactly that.
  const bool reordered = originShape != shapeOf(output);
  if (reordered && (originFormat != DataFormat_NC4HW4 || outputFormat == DataFormat_NC4HW4 ||
                    TensorUtils::elementCount(output) != total)) {
    return kNoError;
  }
  // The check below visits every element; past this size the general copy serves, so that a
  // model's declared extents cannot make a resize walk billions of elements.
  if (total > kMaxCheckedConversionElements) return kNoError;
  // Each span is the last position plus one, so it has to equal the element count. A packed origin
  // of 4 channels by 6 positions going channel-last has sizes {1, 6, 4}, source strides 1 and 6
  // and destination strides 4 and 1: 1 + 5 + 18 = 24 and 1 + 20 + 3 = 24.
  int64_t spanSrc = 1;
  int64_t spanDst = 1;
  bool equalStrides = true;
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] == 1) continue;
    spanSrc += static_cast<int64_t>(region.size[i] - 1) * region.src.stride[i];
    spanDst += static_cast<int64_t>(region.size[i] - 1) * region.dst.stride[i];
    if (region.src.stride[i] != region.dst.stride[i]) {
      equalStrides = false;
      if (area == 1) return kNoError;
    }
  }
  if (spanSrc != total || spanDst != total || (reordered && equalStrides)) return kNoError;
  const int mode = equalStrides ? 1 : 2;

  // The formats the conversion would use, then a check that the region is exactly that map.
  int srcFormat = originFormat;
  // In mode 2 the side that is not packed is treated as NHWC whatever its own format says.
  // onExecute derives the formats again by the same rule, so the two places must change together.
  int dstFormat = outputFormat;
  if (originFormat == DataFormat_NC4HW4 && mode == 2) {
    dstFormat = DataFormat_NHWC;
  } else if (outputFormat == DataFormat_NC4HW4 && mode == 2) {
    srcFormat = DataFormat_NHWC;
  }
  if (int64_t{region.size[0]} * region.size[1] * region.size[2] != total) return kNoError;
  const bool outputLast = outputFormat != DataFormat_NC4HW4 && dstFormat == DataFormat_NHWC;
  const bool originLast = originFormat != DataFormat_NC4HW4 && srcFormat == DataFormat_NHWC;
  for (int a = 0; a < region.size[0]; ++a) {
    for (int b = 0; b < region.size[1]; ++b) {
      for (int c = 0; c < region.size[2]; ++c) {
        // Equal spans do not prove an equal mapping, so each destination position is turned back
        // into (n, ch, p) and the source position it calls for is compared. In the 4 by 6 example,
        // d = 7 is channel 3 of position 1, which in NCHW order is 3 * 6 + 1 = 19, and the region
        // gives 1 + 3 * 6 = 19.
        const int64_t d = int64_t{a} * region.dst.stride[0] + int64_t{b} * region.dst.stride[1] +
                          int64_t{c} * region.dst.stride[2];
        const int64_t s = int64_t{a} * region.src.stride[0] + int64_t{b} * region.src.stride[1] +
                          int64_t{c} * region.src.stride[2];
        if (d < 0 || d >= total) return kNoError;
        int64_t n, ch, p;
        if (outputLast) {
          ch = d % channel;
          p = (d / channel) % area;
          n = d / channel / area;
        } else {
          p = d % area;
          ch = (d / area) % channel;
          n = d / area / channel;
        }
        if (s != positionOf(originLast, n, ch, p, channel, area)) return kNoError;
      }
    }
  }
  mSingleConvert = mode;
  return kNoError;
}

// Clears what an earlier onResize left, so that an early return cannot leave items of the old plan
// behind. mItems point into mSplitRegions or into the input's regions, so the lists have to be
// cleared together.
void CPURegionCopy::resetPlan(const Tensor* input, Tensor* output) {
  mBytes = cpuElementBytes(output, static_cast<CPUBackend*>(backend())->coreFunctions());
  mHandles = output->getType().code == TypeHandle;
  mNeedsFill = !TensorUtils::regionIsFull(input);
  mFillValue = 0;
  const auto& quant = TensorUtils::getDescription(output)->quantAttr;
  // In a quantized output of up to 8 bits, real zero is stored as the zero point, so the uncovered
  // elements are filled with that instead of 0.
  if (output->getType().bits >= 1 && output->getType().bits <= 8 && quant != nullptr) {
    mFillValue = static_cast<int>(quant->zero);
  }
  mConvertedOrigins.clear();
  mItems.clear();
  mUnitItems.clear();
  mSplitRegions.clear();
  mItemGroups.clear();
  mUnitGroups.clear();
  mOutputCopy.reset();
  // The general copy writes here; planScratch redirects it to the plain scratch tensor when the
  // output is packed.
  mOutputPointer = output->buffer.host;
  mUnitShortcut = false;
  mSingleConvert = 0;
}

// Bounds-checks the regions before any route is chosen, since the copy loops trust them. Regions
// without an origin are skipped, as are empty ones. It also reports whether any region carries a
// fused mark, which rules out the pack and single-conversion routes.
ErrorCode CPURegionCopy::checkRegions(const Tensor* input, const Tensor* output,
                                      bool* anyFused) const {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const int64_t outputCount = TensorUtils::elementCount(output);
  *anyFused = false;
  for (const Region& region : TensorUtils::getDescription(input)->regions) {
    if (region.size[0] < 0 || region.size[1] < 0 || region.size[2] < 0) return kInvalidValue;
    if (region.origin == nullptr) continue;
    *anyFused = *anyFused || region.mark == 1;
    const auto [dstLow, dstHigh] = viewSpan(region.dst, region.size);
    if (dstLow > dstHigh) continue;
    const bool fusedRead = region.mark == 1;
    // A fused region addresses the packed buffer itself, where positions run through the spare
    // lanes as well, so its limit is the padded count. Other regions are addressed in plain order
    // and limited by the real element count.
    const int64_t originCount = fusedRead ? cpu->paddedElementCount(region.origin)
                                          : TensorUtils::elementCount(region.origin);
    const auto [srcLow, srcHigh] = viewSpan(region.src, region.size);
    if (dstLow < 0 || dstHigh >= outputCount || srcLow < 0 || srcHigh >= originCount) {
      return kInvalidValue;
    }
    // Handles are copied as pointers to strings, one slot at a time, so both sides need the same
    // type and a plain origin.
    if (mHandles && (isPacked(region.origin) || !(region.origin->getType() == output->getType()))) {
      return kNotSupported;
    }
  }
  return kNoError;
}

ErrorCode CPURegionCopy::planHandles(const Tensor* input, const Tensor* output) {
  if (isPacked(output)) return kNotSupported;
  for (const Region& region : TensorUtils::getDescription(input)->regions) {
    if (region.origin != nullptr && region.origin->buffer.host != nullptr) {
      mItems.push_back({region.origin->buffer.host, &region});
    }
  }
  return kNoError;
}

// All or nothing: one unsuitable region sends the whole output to another route. An empty region
// list counts as success, and executeUnits then has just the fill to do.
bool CPURegionCopy::planPackUnits(const Tensor* input, const Tensor* output) {
  const auto& regions = TensorUtils::getDescription(input)->regions;
  mUnitShortcut = true;
  if (regions.empty()) return true;
  // The regions are all checked before the first is rewritten, because the rewrite relies on the
  // pack alignment that this check establishes.
  for (const Region& region : regions) {
    if (region.origin == nullptr) continue;
    if (!isPacked(region.origin) || !canUsePackUnits(region, region.origin, output, kPack)) {
      mUnitShortcut = false;
      return false;
    }
  }
  const UnitShape dstShape = unitShapeOf(output);
  for (const Region& region : regions) {
    if (region.origin == nullptr) continue;
    UnitItem item{region.origin->buffer.host, {}};
    if (!rewriteInPackUnits(region, unitShapeOf(region.origin), dstShape, &item.region)) {
      mUnitShortcut = false;
      mUnitItems.clear();
      return false;
    }
    mUnitItems.push_back(item);
  }
  return true;
}

void CPURegionCopy::planOriginConversions(std::vector<Region>& regions) {
  for (Region& region : regions) {
    Tensor* origin = region.origin;
    if (origin == nullptr || region.mark == 1 || !isPacked(origin)) continue;
    // A single image whose channels fill whole packs is read through the pack in place.
    const int channels = origin->dimensions() > 1 ? origin->length(1) : 1;
    // The conversion below spends its three axes on block, lane and position, which leaves none
    // for a batch.
    if (origin->length(0) == 1 && channels % 4 == 0) {
      int plane = 1;
      for (int i = 2; i < origin->dimensions(); ++i) plane *= origin->length(i);
      Region convert;
      // Maps the packed layout to NCHW. With 6 positions a plane, channel 5 at position 2 is block
      // 1, lane 1: the source is 24 + 1 + 2 * 4 = 33 and the destination 24 + 6 + 2 = 32, which
      // equals 5 * 6 + 2.
      convert.src = {0, {4 * plane, 1, 4}};
      convert.dst = {0, {4 * plane, plane, 1}};
      convert.size[0] = channels / 4;
      convert.size[1] = 4;
      convert.size[2] = plane;
      convert.origin = origin;
      if (TensorUtils::fuseRegion(convert, region)) {
        // The mark is kept in the input's own description. A later onResize over the same regions
        // finds it, skips fusing again and checks the region against the padded count.
        region.mark = 1;
        continue;
      }
    }
    // Regions that share an origin share one unpacked copy, so it is converted once per run.
    if (mConvertedOrigins.count(origin) != 0) continue;
    auto copy = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
    TensorUtils::copyShape(origin, copy.get(), false);
    TensorUtils::getDescription(copy.get())->format = DataFormat_NCHW;
    copy->buffer.type = origin->getType();
    TensorUtils::setLinearLayout(copy.get());
    mConvertedOrigins.emplace(origin, std::move(copy));
  }
}

// Allocates the plain scratch tensors. All of them are acquired before any is released, so no two
// can be given the same memory. Releasing them while still planning hands the memory back to the
// backend's dynamic pool; the host pointers stay in use by collectItems and onExecute.
ErrorCode CPURegionCopy::planScratch(const Tensor* output) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  if (isPacked(output)) {
    mOutputCopy = std::make_shared<Tensor>(output->dimensions(), Tensor::kChannelFirst);
    TensorUtils::copyShapeToFormat(output, mOutputCopy.get(), DataFormat_NCHW);
  }
  if (mOutputCopy && !cpu->onAcquireBuffer(mOutputCopy.get(), MemoryKind::Dynamic)) {
    return kOutOfMemory;
  }
  for (auto& [origin, copy] : mConvertedOrigins) {
    if (!cpu->onAcquireBuffer(copy.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  }
  if (mOutputCopy) mOutputPointer = mOutputCopy->buffer.host;
  for (auto& [origin, copy] : mConvertedOrigins) {
    cpu->onReleaseBuffer(copy.get(), MemoryKind::Dynamic);
  }
  if (mOutputCopy) cpu->onReleaseBuffer(mOutputCopy.get(), MemoryKind::Dynamic);
  return kNoError;
}

// Has to run after planScratch, which gives the converted copies their host pointers.
void CPURegionCopy::collectItems(const std::vector<Region>& regions) {
  for (const Region& region : regions) {
    if (region.origin == nullptr) continue;
    const auto converted = mConvertedOrigins.find(region.origin);
    // An origin may have both fused and unfused regions. The fused ones keep reading the packed
    // buffer even though a converted copy exists.
    const uint8_t* source = converted != mConvertedOrigins.end() && region.mark != 1
                                ? converted->second->buffer.host
                                : region.origin->buffer.host;
    if (source == nullptr) continue;
    mItems.push_back({source, &region});
  }
}

int CPURegionCopy::pieces() const {
  const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
  return static_cast<int>(piecesOf(SIZE_MAX, threads));
}

size_t CPURegionCopy::helpersFor(size_t elements) const {
  const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
  // Integer division, so an output with fewer than kElementsPerParallelHelper elements asks for no
  // helper at all.
  return std::min(helpersOfThreads(threads), elements / kElementsPerParallelHelper);
}

// Cuts large copies so that threads can share them. A single item is cut on its own and leaves
// mItemGroups empty; several are cut alike and grouped by piece. If any one of several is too
// small, none is cut and they are shared out whole.
void CPURegionCopy::splitItems(int threads) {
  if (threads < 2 || mItems.empty()) return;
  auto sizeOf = [](const Item& item) {
    const Region& r = *item.region;
    return int64_t{r.size[0]} * r.size[1] * r.size[2];
  };
  if (mItems.size() == 1) {
    const int64_t size = sizeOf(mItems[0]);
    if (size < kSplitThreshold) return;
    const uint8_t* source = mItems[0].source;
    mSplitRegions = cutRegion(*mItems[0].region, copyPieces(size, threads), 1);
    mItems.clear();
    // The items point into mSplitRegions, which must not grow or move from here until the next
    // plan.
    for (const Region& cut : mSplitRegions) mItems.push_back({source, &cut});
    return;
  }
  // Only large copies, whose pieces are large too: small ones share out well one at a time. Every
  // copy is cut into as many pieces as the smallest takes, so that group p holds the same rows of
  // each.
  int count = copyPieces(INT64_MAX, threads);
  for (const Item& item : mItems) {
    const int64_t size = sizeOf(item);
    if (size < int64_t{kSplitThreshold} * threads) return;
    count = std::min(count, copyPieces(size, threads));
  }
  std::vector<std::vector<Region>> cuts;
  size_t total = 0;
  for (const Item& item : mItems) {
    cuts.push_back(cutRegion(*item.region, count, 1));
    total += cuts.back().size();
  }
  const std::vector<Item> whole = std::move(mItems);
  mSplitRegions.reserve(total);
  std::vector<const uint8_t*> sources;
  // Group p runs from entry p to entry p + 1. Two copies cut in three are stored as A0 B0 A1 B1 A2
  // B2 with the bounds 0, 2, 4, 6.
  mItemGroups.assign(1, 0);
  for (size_t piece = 0; piece < static_cast<size_t>(count); ++piece) {
    for (size_t i = 0; i < whole.size(); ++i) {
      // Rounding up in the cut can give a copy with few rows fewer pieces than count.
      if (piece >= cuts[i].size()) continue;
      mSplitRegions.push_back(cuts[i][piece]);
      sources.push_back(whole[i].source);
    }
    mItemGroups.push_back(mSplitRegions.size());
  }
  mItems.clear();
  // Addresses are taken in a second loop, once mSplitRegions has its final size.
  for (size_t i = 0; i < mSplitRegions.size(); ++i)
    mItems.push_back({sources[i], &mSplitRegions[i]});
}

// Spreads the pack copies over a list of pieces and flattens the lists into mUnitItems, with their
// bounds in mUnitGroups. With one thread the groups stay empty, which executeUnits reads as a
// single group of all items.
void CPURegionCopy::splitUnitItems(int threads) {
  mUnitGroups.clear();
  if (threads < 2 || mUnitItems.empty()) return;
  std::vector<std::vector<UnitItem>> pieces(static_cast<size_t>(copyPieces(INT64_MAX, threads)));
  size_t whole = 0;
  for (const UnitItem& item : mUnitItems) {
    const Region& r = item.region;
    const int64_t size = int64_t{r.size[0]} * r.size[1] * r.size[2];
    if (size < int64_t{kSplitThreshold} * threads) {
      // Small copies stay whole and are dealt out in turn, so with 8 pieces the ninth small copy
      // lands in the first list again.
      pieces[whole++ % pieces.size()].push_back(item);
      continue;
    }
    // Along the longest axis, which shares out most evenly: the rows of a packed image, its
    // blocks of channels only where they outnumber the rows and columns.
    const int axis = static_cast<int>(std::max_element(r.size, r.size + 3) - r.size);
    // Strides count packs but offsets count elements, hence the scale: a cut that starts at step 3
    // of stride 10 moves its offset by 3 * 10 * 4 = 120. There are never more cuts than lists,
    // because the lists were sized by the largest piece count copyPieces can return.
    const std::vector<Region> cuts = cutRegionAlong(r, copyPieces(size, threads), kPack, axis);
    for (size_t t = 0; t < cuts.size(); ++t) pieces[t].push_back({item.source, cuts[t]});
  }
  mUnitItems.clear();
  mUnitGroups.assign(1, 0);
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    mUnitItems.insert(mUnitItems.end(), piece.begin(), piece.end());
    mUnitGroups.push_back(mUnitItems.size());
  }
}

ErrorCode CPURegionCopy::onResize(const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.empty()) return kInvalidValue;
  Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  resetPlan(input, output);
  bool anyFused = false;
  if (const ErrorCode code = checkRegions(input, output, &anyFused); code != kNoError) return code;
  if (mHandles) return planHandles(input, output);
  // Fused regions hold positions inside the packed buffer, while the next two routes read
  // positions in NCHW order, so one fused region excludes both.
  if (isPacked(output) && !anyFused && planPackUnits(input, output)) {
    splitUnitItems(static_cast<CPUBackend*>(backend())->threadNumber());
    return kNoError;
  }
  if (!anyFused) {
    // The outcome is read from mSingleConvert, not from the return value.
    planSingleConversion(input, output);
    if (mSingleConvert > 0) return kNoError;
  }
  auto& regions = TensorUtils::getDescription(input)->regions;
  // The order matters from here on: origins are chosen for conversion, then given memory, then
  // their pointers are collected into items, and last the items are cut.
  planOriginConversions(regions);
  if (const ErrorCode code = planScratch(output); code != kNoError) return code;
  collectItems(regions);
  splitItems(static_cast<CPUBackend*>(backend())->threadNumber());
  return kNoError;
}

void CPURegionCopy::fillOutput(uint8_t* memory, size_t bytes) const {
  if (memory == nullptr) return;
  // In whole cache lines a thread, so that no two threads write one line; the copies that follow
  // start once every part is filled.
  constexpr size_t kLine = 64;
  const auto parts = static_cast<size_t>(pieces());
  const size_t lines = (bytes + kLine - 1) / kLine;
  // For 1000 bytes in 4 parts there are 16 lines, so 4 lines or 256 bytes a part, the last one
  // getting 232. When there are more parts than lines, the clamping to bytes leaves the late parts
  // with a length of zero.
  const size_t share = (lines + parts - 1) / parts * kLine;
  parallelForWithHelpers(parts, helpersFor(bytes / static_cast<size_t>(mBytes)), [&](size_t k) {
    const size_t start = std::min(bytes, k * share);
    // memset writes single bytes, so the mask turns a negative zero point into its byte: -128
    // becomes 128. Wider types have a fill value of 0, which is the same in every byte.
    std::memset(memory + start, mFillValue & 0xff, std::min(bytes, start + share) - start);
  });
}

void CPURegionCopy::executeUnits(const Tensor* output) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  if (mNeedsFill) {
    // The padded count takes in the spare lanes of the last channel block, so they are filled too.
    fillOutput(output->buffer.host,
               static_cast<size_t>(mBytes) * static_cast<size_t>(cpu->paddedElementCount(output)));
  }
  // One pack in bytes: elements of 1, 2 and 4 bytes give units of 4, 8 and 16, which have blits of
  // their own. For another width the core functions are asked for a copy routine.
  const int unit = mBytes * kPack;
  BlitFunction blit = nullptr;
  if (unit == 4) blit = blit4;
  if (unit == 16) blit = blit16;
  if (unit == 8) blit = blit8;
  RegionCopy selected = nullptr;
  if (blit == nullptr && cpu->coreFunctions()->chooseRegionCopy != nullptr) {
    selected = cpu->coreFunctions()->chooseRegionCopy(static_cast<size_t>(unit));
  }
  if (blit == nullptr && selected == nullptr) return;
  uint8_t* base = output->buffer.host;
  const size_t groups = mUnitGroups.empty() ? 1 : mUnitGroups.size() - 1;
  const size_t elements = static_cast<size_t>(cpu->paddedElementCount(output));
  parallelForWithHelpers(groups, helpersFor(elements), [&](size_t k) {
    const size_t first = mUnitGroups.empty() ? 0 : mUnitGroups[k];
    const size_t end = mUnitGroups.empty() ? mUnitItems.size() : mUnitGroups[k + 1];
    for (size_t index = first; index < end; ++index) {
      const UnitItem& item = mUnitItems[index];
      if (item.source == nullptr) continue;
      const Region& r = item.region;
      const int32_t* s = r.src.stride;
      const int32_t* d = r.dst.stride;
      const int32_t* n = r.size;
      // Offsets are scaled by the element width, the strides further down by the whole unit,
      // matching what rewriteInPackUnits produced.
      const uint8_t* src = item.source + int64_t{mBytes} * r.src.offset;
      uint8_t* dst = base + int64_t{mBytes} * r.dst.offset;
      const int64_t u = unit;
      if (s[1] == n[2] && d[1] == n[2] && s[2] == 1 && d[2] == 1) {
        for (int a = 0; a < n[0]; ++a) {
          std::memcpy(dst + u * a * d[0], src + u * a * s[0], static_cast<size_t>(u * n[1] * n[2]));
        }
        continue;
      }
      for (int a = 0; a < n[0]; ++a) {
        for (int b = 0; b < n[1]; ++b) {
          uint8_t* to = dst + u * (int64_t{a} * d[0] + int64_t{b} * d[1]);
          const uint8_t* from = src + u * (int64_t{a} * s[0] + int64_t{b} * s[1]);
          if (s[2] == 1 && d[2] == 1) {
            std::memcpy(to, from, static_cast<size_t>(u * n[2]));
          } else if (blit != nullptr) {
            blit(to, from, n[2], s[2], d[2]);
          } else {
            selected(to, from, static_cast<size_t>(n[2]), static_cast<size_t>(s[2]),
                     static_cast<size_t>(d[2]));
          }
        }
      }
    }
  });
}

void CPURegionCopy::executeHandles(Tensor* output) {
  // Each element owns its string: copies get their own, and the old ones are freed first.
  TensorUtils::clearHandleData(output);
  auto** out = reinterpret_cast<char**>(output->buffer.host);
  for (const Item& item : mItems) {
    const Region& r = *item.region;
    auto* const* in = reinterpret_cast<char* const*>(item.source);
    for (int a = 0; a < r.size[0]; ++a) {
      for (int b = 0; b < r.size[1]; ++b) {
        for (int c = 0; c < r.size[2]; ++c) {
          const int64_t s = r.src.offset + int64_t{a} * r.src.stride[0] +
                            int64_t{b} * r.src.stride[1] + int64_t{c} * r.src.stride[2];
          const int64_t d = r.dst.offset + int64_t{a} * r.dst.stride[0] +
                            int64_t{b} * r.dst.stride[1] + int64_t{c} * r.dst.stride[2];
          // Two regions may write the same slot in one run. Freeing it first drops the string of
          // the earlier region, and free does nothing on a null slot. A null source string stays
          // null.
          std::free(out[d]);
          out[d] = in[s] != nullptr ? strdup(in[s]) : nullptr;
        }
      }
    }
  }
}

ErrorCode CPURegionCopy::onExecute(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  Tensor* output = outputs[0];
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  // The copies and conversions in pieces that the threads claim as they finish the last, each
  // element written by one piece alone.
  const int parts = pieces();
  if (output->buffer.host == nullptr) return kNoError;
  if (mHandles) {
    executeHandles(output);
    return kNoError;
  }
  if (mUnitShortcut) {
    executeUnits(output);
    return kNoError;
  }
  // The plan guarantees exactly one region with an origin here, and its mapping was verified
  // element by element, so no fill or scratch tensor is involved.
  if (mSingleConvert > 0) {
    const Region& region = TensorUtils::getDescription(inputs[0])->regions[0];
    const Tensor* origin = region.origin;
    if (origin->buffer.host == nullptr) return kNoError;
    int srcFormat = TensorUtils::getDescription(origin)->format;
    int dstFormat = TensorUtils::getDescription(output)->format;
    if (srcFormat == DataFormat_NC4HW4 && mSingleConvert == 2) {
      dstFormat = DataFormat_NHWC;
    } else if (dstFormat == DataFormat_NC4HW4 && mSingleConvert == 2) {
      srcFormat = DataFormat_NHWC;
    }
    const auto [batch, channel, area] = shapeOf(origin);
    const size_t elements = static_cast<size_t>(cpu->paddedElementCount(output));
    parallelForWithHelpers(static_cast<size_t>(parts), helpersFor(elements), [&](size_t k) {
      CPUTensorConverter::convertLayout(origin->buffer.host, output->buffer.host, srcFormat,
                                        dstFormat, batch, area, channel, mBytes, core,
                                        static_cast<int>(k), parts);
    });
    return kNoError;
  }
  if (mNeedsFill) {
    // The size of the scratch tensor is divided by its type's width to get elements, then scaled
    // by mBytes, the width the copies work with. A direct output uses its padded count.
    const size_t count =
        mOutputCopy ? static_cast<size_t>(mOutputCopy->size() / mOutputCopy->getType().bytes())
                    : static_cast<size_t>(cpu->paddedElementCount(output));
    fillOutput(mOutputPointer, count * mBytes);
  }
  for (auto& [origin, copy] : mConvertedOrigins) {
    if (origin->buffer.host == nullptr || copy->buffer.host == nullptr) continue;
    if (origin->dimensions() < 2) {
      std::memcpy(copy->buffer.host, origin->buffer.host, static_cast<size_t>(copy->size()));
      continue;
    }
    // Copies made from plain scratch tensors can start only when the unpacking is complete, so it
    // comes ahead of the items. The init-captures name the pair's two halves as ordinary
    // variables, since C++17 does not let a lambda capture structured bindings.
    parallelForWithHelpers(static_cast<size_t>(parts),
                           helpersFor(static_cast<size_t>(cpu->paddedElementCount(copy.get()))),
                           [&, o = origin, c = copy.get()](size_t k) {
                             CPUTensorConverter::convert(o, c, core, static_cast<int>(k), parts);
                           });
  }
  const BlitFunction blit = elementBlit(mBytes);
  auto copy = [&](const Item& item) {
    const Region& r = *item.region;
    blitRegion(r, mBytes, item.source + int64_t{mBytes} * r.src.offset,
               mOutputPointer + int64_t{mBytes} * r.dst.offset, blit);
  };
  const size_t elements = static_cast<size_t>(cpu->paddedElementCount(output));
  if (!mItemGroups.empty()) {
    parallelForWithHelpers(mItemGroups.size() - 1, helpersFor(elements), [&](size_t k) {
      for (size_t index = mItemGroups[k]; index < mItemGroups[k + 1]; ++index) copy(mItems[index]);
    });
  } else {
    const auto count = static_cast<size_t>(parts);
    parallelForWithHelpers(count, helpersFor(elements), [&](size_t k) {
      // Without groups, the items are dealt out by stride: with 10 items and 4 parts, part 0 takes
      // items 0, 4 and 8. A part beyond the item count does nothing.
      for (size_t index = k; index < mItems.size(); index += count) copy(mItems[index]);
    });
  }
  // The copies went to the plain scratch tensor, so the packed output is written last, from the
  // finished result.
  if (mOutputCopy) {
    parallelForWithHelpers(static_cast<size_t>(parts), helpersFor(elements), [&](size_t k) {
      CPUTensorConverter::convert(mOutputCopy.get(), output, core, static_cast<int>(k), parts);
    });
  }
  return kNoError;
}

namespace {

// Builds a CPUCommandLoop for a While operation and a CPURegionCopy for anything else, a null op
// included. A While operation without loop parameters yields null. It holds no state, so one
// object can serve both operation types.
class RasterAndLoopCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    (void)inputs;
    (void)outputs;
    if (op != nullptr && op->type() == OpType_While) {
      const LoopParam* loop = op->main_as_LoopParam();
      if (loop == nullptr) return nullptr;
      return std::make_unique<CPUCommandLoop>(backend, loop);
    }
    return std::make_unique<CPURegionCopy>(backend);
  }
};

}  // namespace

void registerRasterCreator() {
  // The backend is handed the object's address, so it has to outlive this call; a function-local
  // static does.
  static const RasterAndLoopCreator creator;
  CPUBackend::addCreator(OpType_Raster, &creator);
  CPUBackend::addCreator(OpType_While, &creator);
}

}  // namespace Tavro
