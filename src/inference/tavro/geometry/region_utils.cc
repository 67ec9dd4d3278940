/*
 * Describes layout changes and broadcasts as strided regions over a source, so no element is
 * copied here. Each builder marks its destination virtual and fills its region list, starting
 * where possible from the regions the source already has, so that the new view reads the same
 * origin instead of stacking on another view. Packed NC4HW4 tensors are addressed as if planar,
 * which lets packedSource recognise the views that convertFormat leaves over packed results. An
 * element-wise operator can then run packed through appendPackedElementwise without a round trip
 * through the planar layout.
 */
#include "inference/tavro/geometry/region_utils.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

int planarFormat(const Tensor* tensor) {
  const int format = TensorUtils::getDescription(tensor)->format;
  return format == DataFormat_NC4HW4 ? DataFormat_NCHW : format;
}

// Turns a region of sizes {batch, q, p} that writes [batch][q][p] into one that reads the same
// elements and writes [batch][p][q] contiguously.
void transposeInnerAxes(Region& region) {
  // The region already reads every element, so only the order of the two inner axes changes. Sizes
  // {1, 3, 4} with source strides 4 and 1 become sizes {1, 4, 3} with source strides 1 and 4,
  // written with strides 3 and 1. The sizes must be swapped before the destination stride is taken
  // from size[2]. The batch stride stays, because a batch holds as many elements either way.
  std::swap(region.src.stride[1], region.src.stride[2]);
  std::swap(region.size[1], region.size[2]);
  region.dst.stride[2] = 1;
  region.dst.stride[1] = region.size[2];
}

// Returns a copy that callers may reshape without disturbing the tensor. A tensor without regions
// is read whole, through one region over itself.
std::vector<Region> regionsOf(Tensor* tensor) {
  std::vector<Region> regions = TensorUtils::getDescription(tensor)->regions;
  if (regions.empty()) {
    regions.emplace_back();
    TensorUtils::makeFullRegion(&regions.back(), tensor);
  }
  return regions;
}

}  // namespace

// Extents that a low rank lacks count as 1. For example, NHWC {2, 5, 7, 3} gives batch 2, area 35
// and channel 3, and a scalar gives 1, 1, 1.
std::tuple<int, int, int> RegionUtils::splitShape(const Tensor* tensor, int format) {
  const int d = tensor->dimensions();
  const int batch = d > 0 ? tensor->length(0) : 1;
  int channel = 1;
  int area = 1;
  if (format == DataFormat_NHWC) {
    if (d > 1) channel = tensor->length(d - 1);
    for (int i = 1; i < d - 1; ++i) area *= tensor->length(i);
  } else {
    if (d > 1) channel = tensor->length(1);
    for (int i = 2; i < d; ++i) area *= tensor->length(i);
  }
  return {batch, area, channel};
}

bool RegionUtils::convertFormat(Tensor* src, Tensor* dst) {
  const int srcFormat = planarFormat(src);
  const int dstFormat = planarFormat(dst);
  TensorDescription* dstDescribe = TensorUtils::getDescription(dst);
  std::vector<Region> regions = regionsOf(src);
  dstDescribe->memoryType = MemoryVirtual;
  // With two dimensions the channel is dimension 1 in either layout and the area is 1, so the
  // element order is already the same.
  if (srcFormat == dstFormat || src->dimensions() == 2) {
    dstDescribe->regions = std::move(regions);
    return true;
  }
  const auto [batch, area, channel] = splitShape(src, srcFormat);
  // p is the axis that runs fastest in the source: the area for NCHW, the channel for NHWC.
  const int p = srcFormat == DataFormat_NCHW ? area : channel;
  const int q = srcFormat == DataFormat_NCHW ? channel : area;
  // Several regions, or one that does not split into these three axes, cannot be transposed in
  // place. The view then reads src itself as one full block, which always has the batch, p, q
  // structure.
  if (regions.size() != 1 || !TensorUtils::reshapeRegion(regions[0], batch, p, q)) {
    regions.assign(1, Region{});
    TensorUtils::makeFullRegion(&regions[0], src);
    TensorUtils::reshapeRegion(regions[0], batch, p, q);
  }
  transposeInnerAxes(regions[0]);
  dstDescribe->regions = std::move(regions);
  return true;
}

Tensor* RegionUtils::packedSource(const Tensor* tensor) {
  const TensorDescription* describe = TensorUtils::getDescription(tensor);
  if (describe->memoryType != MemoryVirtual || describe->regions.size() != 1) return nullptr;
  if (describe->format == DataFormat_NC4HW4 || describe->format == DataFormat_NHWC) return nullptr;
  const Region& region = describe->regions[0];
  Tensor* origin = region.origin;
  // The shapes must match as well as the counts, because the caller reads the origin in place of
  // this tensor with the origin's own extents.
  if (origin == nullptr || TensorUtils::getDescription(origin)->format != DataFormat_NC4HW4 ||
      origin->dimensions() != tensor->dimensions() || origin->dimensions() < 2 ||
      !(origin->getType() == tensor->getType())) {
    return nullptr;
  }
  for (int i = 0; i < tensor->dimensions(); ++i) {
    if (origin->length(i) != tensor->length(i)) return nullptr;
  }
  if (region.src.offset != 0 || region.dst.offset != 0) return nullptr;
  // Element k of the region must be element k of both tensors.
  int64_t run = 1;
  // An axis of size 1 is never stepped along, so its strides do not matter. Sizes {2, 3, 4} pass
  // only with strides {12, 4, 1} on both sides and leave run at 24.
  for (int i = 2; i >= 0; --i) {
    if (region.size[i] == 1) continue;
    if (region.src.stride[i] != run || region.dst.stride[i] != run) return nullptr;
    run *= region.size[i];
  }
  // A contiguous region may still cover just the head of the tensor, so the run must reach the
  // full element count.
  return run == TensorUtils::elementCount(tensor) ? origin : nullptr;
}

void RegionUtils::appendPackedElementwise(const Op* op, std::vector<Tensor*> packedInputs,
                                          Tensor* output, CommandBuffer& buffer) {
  auto packedOutput = std::make_shared<Tensor>(output, Tensor::kChannelPacked4, false);
  Command command;
  command.op = op;
  command.inputs = std::move(packedInputs);
  command.outputs = {packedOutput.get()};
  buffer.command.push_back(std::move(command));
  convertFormat(packedOutput.get(), output);
  // The command and the view hold plain pointers to the temporary, so the buffer has to own it.
  // The move comes last because packedOutput.get() is null after it.
  buffer.extras.push_back(std::move(packedOutput));
}

bool RegionUtils::broadcastTo(Tensor* src, Tensor* dst) {
  TensorDescription* dstDescribe = TensorUtils::getDescription(dst);
  dstDescribe->memoryType = MemoryVirtual;
  dstDescribe->regions.clear();
  // Equal counts mean nothing repeats, so the source's regions serve unchanged.
  if (TensorUtils::elementCount(src) == TensorUtils::elementCount(dst)) {
    dstDescribe->regions = regionsOf(src);
    return true;
  }
  const int rank = dst->dimensions();
  const int srcRank = src->dimensions();
  if (srcRank > rank) return false;
  std::vector<int> aligned(rank, 1);
  for (int i = 0; i < srcRank; ++i) aligned[rank - srcRank + i] = src->length(i);

  // s and d hold source and destination extents after neighbouring kept axes are merged into one,
  // which leaves fewer axes to spread over regions. Source {1, 3, 4} against {2, 3, 4} gives s =
  // {1, 12} and d = {2, 12}.
  std::vector<int> s;
  std::vector<int> d;
  int64_t sourceRun = 1;
  int64_t destinationRun = 1;
  for (int i = 0; i < rank; ++i) {
    const int from = aligned[i];
    const int to = dst->length(i);
    if (from == to) {
      sourceRun *= from;
      destinationRun *= to;
      continue;
    }
    if (from != 1) return false;
    // A run of 1 holds no axis worth keeping, so it is not recorded.
    if (destinationRun >= 2) {
      s.push_back(static_cast<int>(sourceRun));
      d.push_back(static_cast<int>(destinationRun));
    }
    s.push_back(from);
    d.push_back(to);
    sourceRun = 1;
    destinationRun = 1;
  }
  if (sourceRun != 1 || destinationRun != 1) {
    s.push_back(static_cast<int>(sourceRun));
    d.push_back(static_cast<int>(destinationRun));
  }
  const int merged = static_cast<int>(d.size());
  std::vector<int> sourceStride(merged);
  std::vector<int> destinationStride(merged);
  int sourceStep = 1;
  int destinationStep = 1;
  for (int i = merged - 1; i >= 0; --i) {
    // Stride 0 reads the same source element again for each step along a repeated axis. In the
    // example above the source strides are {0, 1} and the destination strides {12, 1}.
    sourceStride[i] = s[i] == 1 ? 0 : sourceStep;
    destinationStride[i] = destinationStep;
    sourceStep *= s[i];
    destinationStep *= d[i];
  }
  // A region has three axes, so the innermost three merged axes go into it and each combination of
  // the others gets its own region. With d = {2, 7, 3, 4, 5} that makes 14 regions.
  const int outerAxes = std::max(merged - 3, 0);
  int outerCount = 1;
  for (int i = 0; i < outerAxes; ++i) outerCount *= d[i];
  Region inner;
  inner.origin = src;
  for (int slot = 2, axis = merged - 1; slot >= 0 && axis >= outerAxes; --slot, --axis) {
    inner.size[slot] = d[axis];
    inner.src.stride[slot] = sourceStride[axis];
    inner.dst.stride[slot] = destinationStride[axis];
  }
  dstDescribe->regions.reserve(outerCount);
  for (int j = 0; j < outerCount; ++j) {
    Region region = inner;
    int rest = j;
    // Splits j into outer coordinates, last axis first: with outer extents {2, 7}, j = 9 gives
    // coordinates 1 and 2.
    for (int axis = outerAxes - 1; axis >= 0; --axis) {
      const int coordinate = rest % d[axis];
      rest /= d[axis];
      region.src.offset += coordinate * sourceStride[axis];
      region.dst.offset += coordinate * destinationStride[axis];
    }
    dstDescribe->regions.push_back(region);
  }
  return true;
}

}  // namespace Tavro
