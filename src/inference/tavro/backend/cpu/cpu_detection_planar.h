#pragma once

// Planar scratch copies of the packed inputs of the detection executions, which read one image.
// Planned in their resize and filled at the start of each run; no state of their own.

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

// Gives `scratch` the extents of `source` in planar order and float elements, and reserves its
// memory in the backend's plan for this resize: acquired, then released for later commands.
inline bool planPlanarScratch(Backend* backend, const Tensor* source, Tensor* scratch) {
  TensorUtils::copyShape(source, scratch);
  TensorUtils::getDescription(scratch)->format = DataFormat_NCHW;
  scratch->buffer.type = ElementType::of<float>();
  TensorUtils::setLinearLayout(scratch);
  if (scratch->size() <= 0) return false;
  return backend->onAcquireBuffer(scratch, MemoryKind::Dynamic);
}

// Channels and plane of a packed tensor of one image.
struct PackedPlane {
  int channels = 0;
  int area = 0;
};

inline PackedPlane packedPlaneOf(const Tensor* tensor) {
  PackedPlane plane;
  plane.channels = tensor->dimensions() > 1 ? tensor->channel() : 1;
  plane.area = extentProduct(tensor, 2);
  return plane;
}

// Packed image 0 of `source` into the planar `scratch`.
inline void unpackToPlanar(const Tensor* source, Tensor* scratch) {
  const PackedPlane plane = packedPlaneOf(source);
  unpackC4(scratch->host<float>(), source->host<float>(), static_cast<size_t>(plane.area),
           static_cast<size_t>(plane.channels), plane.area);
}

// True when a tensor is float and stored in the packed layout these executions address.
inline bool packedFloat(const Tensor* tensor) {
  return tensor->getType() == ElementType::of<float>() &&
         TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4 &&
         tensor->dimensions() >= 2;
}

}  // namespace Tavro
