// Crop, Padding and BroadcastTo: regions on a virtual output, no command. Offsets and pads come
// from the model, so every block is checked to lie inside both tensors.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {

// What buildOffsetRegions leaves for the padding: the merged dimensions of S and D.
struct OffsetRegionWork {
  // Extents of S, the larger tensor, after merging. The other vectors have one entry for each of
  // these.
  std::vector<int> sourceExtents;
  std::vector<int> copiedExtents;
  // Where the block starts in S along each merged dimension; 0 for a merged run of full
  // dimensions.
  std::vector<int> offsets;
  // Row-major element strides, computed from the merged extents of S; the next field does the same
  // for D.
  std::vector<int> sourceStrides;
  std::vector<int> copiedStrides;
  int outer = 0;  // merged dimensions enumerated one region per combination
};

namespace {

// Builds strides from the last dimension backwards: extents {2, 3, 4} give {12, 4, 1}. The loop
// does not run for zero or one dimension.
std::vector<int> rowMajor(const std::vector<int>& extents) {
  std::vector<int> strides(extents.size(), 1);
  for (int i = static_cast<int>(extents.size()) - 2; i >= 0; --i) {
    strides[i] = strides[i + 1] * extents[i + 1];
  }
  return strides;
}

}  // namespace

// Fills `describe` with regions copying a block of D's extents between S, at the offsets, and
// D. False, with nothing changed, for ranks that differ or a block outside S.
bool buildOffsetRegions(TensorDescription* describe, const Tensor* s, const Tensor* d,
                        Tensor* origin, const std::vector<int>& offsets, OffsetRegionWork& work) {
  const int rank = s->dimensions();
  // Offsets past the rank are ignored, but each dimension must have one.
  if (d->dimensions() != rank || static_cast<int>(offsets.size()) < rank) return false;
  work = OffsetRegionWork{};
  int64_t run = 1;
  for (int i = 0; i < rank; ++i) {
    const int from = s->length(i);
    const int block = d->length(i);
    // The sum is taken in 64 bits so that a huge offset cannot wrap and pass. When the extents are
    // equal this also forces the offset to 0, which is why the merging below can drop it.
    if (offsets[i] < 0 || int64_t{offsets[i]} + block > from) return false;
    // Neighbouring dimensions copied in full collapse into one run; a partly copied dimension ends
    // the run and stands alone. S {2, 3, 8, 8} and D {2, 3, 4, 8} at offsets {0, 0, 2, 0} become
    // {6, 8, 8} and {6, 4, 8} at {0, 2, 0}.
    if (from == block) {
      run *= from;
      continue;
    }
    if (run > 1) {
      work.sourceExtents.push_back(static_cast<int>(run));
      work.copiedExtents.push_back(static_cast<int>(run));
      work.offsets.push_back(0);
    }
    work.sourceExtents.push_back(from);
    work.copiedExtents.push_back(block);
    work.offsets.push_back(offsets[i]);
    run = 1;
  }
  // Adds the run left at the end, and makes sure there is at least one dimension when all extents
  // are 1 or the rank is 0.
  if (run != 1 || work.sourceExtents.empty()) {
    work.sourceExtents.push_back(static_cast<int>(run));
    work.copiedExtents.push_back(static_cast<int>(run));
    work.offsets.push_back(0);
  }
  work.sourceStrides = rowMajor(work.sourceExtents);
  work.copiedStrides = rowMajor(work.copiedExtents);
  const int k = static_cast<int>(work.sourceExtents.size());
  // A region has three sizes, so the last three merged dimensions fit inside one and the others
  // are enumerated: five merged dimensions leave two outer ones.
  work.outer = k > 3 ? k - 3 : 0;
  // The block's first element in S. In the example above the strides are {64, 8, 1}, so the base
  // is 2 * 8 = 16.
  int base = 0;
  for (int j = 0; j < k; ++j) base += work.offsets[j] * work.sourceStrides[j];
  describe->regions = GeometryViews::blockRegions(origin, work.copiedExtents, work.sourceStrides,
                                                  base, work.copiedStrides, 0);
  describe->memoryType = MemoryVirtual;
  return true;
}

// Turns the model's offsets into one per dimension and leaves the bounds check to
// buildOffsetRegions. Dimensions before the axis keep offset 0, so their extents must still fit.
class CropGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    (void)buffer;
    const CropParam* param = op->main_as_CropParam();
    if (param == nullptr || param->offsets() == nullptr || inputs.empty() || outputs.size() != 1) {
      return false;
    }
    Tensor* input = inputs[0];
    const int rank = input->dimensions();
    int axis = param->axis();
    // A negative axis counts from the end: -2 at rank 4 becomes 2. An axis equal to the rank is
    // accepted and leaves all offsets at 0.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis > rank) return false;
    const auto* list = param->offsets();
    const int given = static_cast<int>(list->size());
    // A single offset applies to each dimension from the axis on, and a longer list must cover
    // them all. At rank 4 and axis 2, {5} gives {0, 0, 5, 5}; an empty list gives zeros.
    if (given > 1 && given < rank - axis) return false;
    std::vector<int> offsets(rank, 0);
    for (int i = axis; i < rank; ++i) {
      if (given == 1) {
        offsets[i] = list->Get(0);
      } else if (given > 1) {
        offsets[i] = list->Get(i - axis);
      }
    }
    OffsetRegionWork work;
    return buildOffsetRegions(TensorUtils::getDescription(outputs[0]), input, outputs[0], input,
                              offsets, work);
  }
};

// Copies the input into the middle of the output first, then adds regions for the border, which
// read either a constant or the input mirrored. Zero padding needs no border regions, because
// output elements that no region covers read as zeros.
class PaddingGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* x = inputs[0];
    Tensor* output = outputs[0];
    TensorDescription* describe = TensorUtils::getDescription(output);
    describe->regions.clear();
    describe->memoryType = MemoryVirtual;
    const int rank = x->dimensions();
    for (int i = 0; i < rank; ++i) {
      if (x->length(i) == 0) return true;
    }
    const Tensor* pads = inputs[1];
    // The pads shape the regions, so their values must be readable on the host now, as two 32-bit
    // integers per dimension.
    if (pads->host<int32_t>() == nullptr || pads->getType() != ElementType::of<int32_t>() ||
        TensorUtils::elementCount(pads) < 2 * rank) {
      return false;
    }
    std::vector<int> before(rank);
    // Pads come in before/after pairs and only the first of each is read; the trailing pad follows
    // later from the output's extent. {0, 0, 0, 0, 1, 2, 1, 2} gives {0, 0, 1, 1}.
    for (int i = 0; i < rank; ++i) before[i] = pads->host<int32_t>()[2 * i];
    const PaddingParam* param = op->main_as_PaddingParam();
    const int mode = param != nullptr ? param->mode() : 0;
    // A constant that cannot be shown to be zero here takes the general path, which reads it
    // through regions.
    const bool zeroPadding = mode == 0 && (inputs.size() < 3 || isZero(inputs[2]));
    OffsetRegionWork work;
    if (zeroPadding) {
      if (Tensor* packed = RegionUtils::packedSource(x); packed != nullptr && rank == 4) {
        return padPacked(packed, x, output, before, buffer);
      }
    }
    // The helper copies a block out of its larger tensor, so the output is passed as S and the
    // input as D. Swapping source and destination then turns each region into a copy from the
    // input to its place in the output.
    if (!buildOffsetRegions(describe, output, x, x, before, work)) return false;
    for (Region& region : describe->regions) std::swap(region.src, region.dst);

    Tensor* value = nullptr;
    if (mode == 0) {
      if (zeroPadding) return true;
      value = inputs[2];
      if (TensorUtils::elementCount(value) < 1) return false;
    }
    const int q = mode == 1 ? 0 : 1;
    const int k = static_cast<int>(work.sourceExtents.size());
    // Because the output was passed as S, the "source" fields of `work` describe the output and
    // the "copied" ones the input.
    const std::vector<int>& outExtent = work.sourceExtents;
    const std::vector<int>& extent = work.copiedExtents;
    const std::vector<int>& outStride = work.sourceStrides;
    const std::vector<int>& xStride = work.copiedStrides;
    std::vector<int> after(k);
    for (int j = 0; j < k; ++j) {
      // Cannot be negative, since buildOffsetRegions has checked that the block fits. An output of
      // 10 with 6 copied at offset 1 leaves 3.
      after[j] = outExtent[j] - extent[j] - work.offsets[j];
      // A mirror reads at most the extent (symmetric) or one less (reflect) past each edge.
      const int reach = extent[j] - 1 + q;
      // A constant can fill a border of any width, so the limit applies only to mirrors. For an
      // extent of 4 it is 3 with reflect and 4 with symmetric.
      if (value == nullptr && (work.offsets[j] > reach || after[j] > reach)) return false;
    }
    const int outer = work.outer;
    // Maps a position relative to the input back inside it. For an extent of 4, reflect sends -1
    // to 1 and 4 to 2, while symmetric repeats the edge and sends -1 to 0 and 4 to 3.
    auto mirror = [q](int p, int e) {
      if (p >= e) return 2 * e - 2 + q - p;
      if (p < 0) return -p - q;
      return p;
    };
    // Inner parts per merged inner dimension: 0 interior, 1 leading pad, 2 trailing pad.
    std::vector<std::vector<int>> parts;
    for (int j = outer; j < k; ++j) {
      std::vector<int> list = {0};
      // A pad of zero width gets no entry, so no empty region is made for it.
      if (work.offsets[j] > 0) list.push_back(1);
      if (after[j] > 0) list.push_back(2);
      parts.push_back(list);
    }
    int outerCount = 1;
    // Counts outer positions over the output's extents, so padded positions are visited too.
    for (int j = 0; j < outer; ++j) outerCount *= outExtent[j];
    int combinations = 1;
    for (const auto& list : parts) combinations *= static_cast<int>(list.size());
    for (int o = 0; o < outerCount; ++o) {
      std::vector<int> coordinate(outer);
      bool outerInside = true;
      // Splits `o` into one coordinate per outer dimension, the last varying fastest.
      for (int j = outer - 1, rest = o; j >= 0; --j) {
        coordinate[j] = rest % outExtent[j];
        rest /= outExtent[j];
        const int p = coordinate[j] - work.offsets[j];
        outerInside = outerInside && p >= 0 && p < extent[j];
      }
      for (int combination = 0; combination < combinations; ++combination) {
        std::vector<int> chosen(parts.size());
        bool allInterior = true;
        // Reads `combination` as mixed-radix digits, one per inner dimension. With lists {0, 1}
        // and {0, 1, 2}, combination 4 picks part 1 in both.
        for (int i = static_cast<int>(parts.size()) - 1, rest = combination; i >= 0; --i) {
          const int count = static_cast<int>(parts[i].size());
          chosen[i] = parts[i][rest % count];
          rest /= count;
          allInterior = allInterior && chosen[i] == 0;
        }
        // This block was already copied by the regions built above. An interior part at a padded
        // outer position is not skipped, since nothing has filled it yet.
        if (allInterior && outerInside) continue;
        Region region;
        region.origin = value != nullptr ? value : x;
        int source = 0;
        int destination = 0;
        for (int j = 0; j < outer; ++j) {
          destination += coordinate[j] * outStride[j];
          // Outer dimensions are handled one position at a time, so each is mirrored by itself;
          // positions inside the input pass through unchanged.
          source += mirror(coordinate[j] - work.offsets[j], extent[j]) * xStride[j];
        }
        // Inner dimensions fill the last slots of the region. With fewer than three, the leading
        // slots keep the defaults of Region.
        const int first = 3 - static_cast<int>(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
          const int j = outer + static_cast<int>(i);
          const int slot = first + static_cast<int>(i);
          int start = work.offsets[j];
          int sourceStart = 0;
          int size = extent[j];
          int stride = xStride[j];
          // The leading pad walks the input backwards towards its edge. For a pad of 2, reflect
          // reads positions 2, 1 and symmetric reads 1, 0.
          if (chosen[i] == 1) {
            start = 0;
            sourceStart = work.offsets[j] - q;
            size = work.offsets[j];
            stride = -xStride[j];
          } else if (chosen[i] == 2) {
            start = work.offsets[j] + extent[j];
            sourceStart = extent[j] - 2 + q;
            size = after[j];
            stride = -xStride[j];
          }
          destination += start * outStride[j];
          source += sourceStart * xStride[j];
          region.size[slot] = size;
          region.src.stride[slot] = stride;
          region.dst.stride[slot] = outStride[j];
        }
        region.dst.offset = destination;
        if (value != nullptr) {
          // Zero strides make each element of the region read element 0 of the constant, so the
          // mirrored source position is dropped.
          region.src = {0, {0, 0, 0}};
        } else {
          region.src.offset = source;
        }
        describe->regions.push_back(region);
      }
    }
    return true;
  }

 private:
  // Zero padding of a view of a packed result: the output is a whole view of a packed tensor
  // whose regions copy the packed result, in whole channel blocks where the channel pads allow.
  // An operator that runs packed reads that tensor, written by one Raster command, so a residual
  // sum after a channel pad runs packed, instead of taking both of its operands and its result
  // through the planar layout and back.
  static bool padPacked(Tensor* packed, const Tensor* x, Tensor* output,
                        const std::vector<int>& before, CommandBuffer& buffer) {
    auto padded = std::make_shared<Tensor>(output, Tensor::kChannelPacked4, false);
    OffsetRegionWork work;
    TensorDescription* describe = TensorUtils::getDescription(padded.get());
    // `x` supplies only the extents of the block; the regions read from `packed`. The swap below
    // reverses them as in onCompute.
    if (!buildOffsetRegions(describe, padded.get(), x, packed, before, work)) return false;
    for (Region& region : describe->regions) std::swap(region.src, region.dst);
    TensorDescription* outputDescribe = TensorUtils::getDescription(output);
    outputDescribe->regions.assign(1, Region{});
    TensorUtils::makeFullRegion(&outputDescribe->regions[0], padded.get());
    outputDescribe->memoryType = MemoryVirtual;
    // Moved last, after the final use of `padded`. The output's region points at this tensor, so
    // `extras` has to own it.
    buffer.extras.push_back(std::move(padded));
    return true;
  }

  // True only if the first element is readable here and equals zero; false can also mean unknown.
  // Types not handled below, such as 16-bit ones, return false and are padded through the constant
  // path.
  static bool isZero(const Tensor* value) {
    if (value->host<uint8_t>() == nullptr || TensorUtils::elementCount(value) < 1) return false;
    const ElementType type = value->getType();
    if (type == ElementType::of<float>()) return value->host<float>()[0] == 0.0f;
    if (type.bits == 32 && type.code != TypeFloat) return value->host<int32_t>()[0] == 0;
    if (type.bits == 8) return value->host<int8_t>()[0] == 0;
    return false;
  }
};

// Needs neither the operator nor the command buffer: the shapes of the two tensors decide the
// result, and a failure in the helper is passed on.
class BroadcastToGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)context;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    return RegionUtils::broadcastTo(inputs[0], outputs[0]);
  }
};

// BroadcastTo is not covered here; it has a registration function of its own below, which must be
// called separately.
void registerCropPaddingGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<CropGeometryComputer>(),
                                             {OpType_Crop}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<PaddingGeometryComputer>(),
                                             {OpType_Padding}, 0);
}

void registerBroadcastToGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<BroadcastToGeometryComputer>(),
                                             {OpType_BroadcastTo}, 0);
}

}  // namespace Tavro
