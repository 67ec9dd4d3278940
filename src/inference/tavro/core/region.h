#pragma once

// One strided copy of up to three nested loops, the unit of raster work. Geometry decomposition
// describes virtual tensors as lists of regions; the raster execution performs them. Offsets,
// strides and sizes count elements, never bytes; negative strides express reversals.
//
// Element (i, j, k), for i < size[0], j < size[1], k < size[2], copies
//   origin[src.offset + i*src.stride[0] + j*src.stride[1] + k*src.stride[2]]
// to
//   destination[dst.offset + i*dst.stride[0] + j*dst.stride[1] + k*dst.stride[2]],
// the destination being the tensor whose description holds the region.

#include <cstdint>

namespace Tavro {

class Tensor;

struct RegionView {
  int32_t offset = 0;
  int32_t stride[3] = {1, 1, 1};
};

struct Region {
  RegionView src;
  RegionView dst;
  int32_t size[3] = {1, 1, 1};  // axis 0 outermost, axis 2 innermost
  Tensor* origin = nullptr;     // the tensor read; not owned
  int32_t mark = 0;             // owned by the raster execution; 0 when made
};

}  // namespace Tavro
