#pragma once

// Region builders shared by geometry computers: a layout conversion and a broadcast, each
// making the destination a virtual tensor over the source. Static; no state. Called by geometry
// computers and the layout wrapper during decomposition, on the thread that resizes the pipeline.

#include <tuple>
#include <vector>

#include "inference/tavro/core/command.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class RegionUtils {
 public:
  // Batch, area (product of the spatial extents) and channel of a tensor read in `format`:
  // channel is dimension 1 for NCHW and NC4HW4, the last one for NHWC. Any rank.
  static std::tuple<int, int, int> splitShape(const Tensor* tensor, int format);
  // dst becomes virtual, holding src's data in dst's format (NC4HW4 counts as NCHW). Always
  // succeeds.
  static bool convertFormat(Tensor* src, Tensor* dst);
  // dst becomes virtual, repeating src over dst's extents, src's extents aligned to the right.
  // False, with dst left without regions, when src does not broadcast to dst: a higher rank, or
  // an extent that is neither 1 nor dst's.
  static bool broadcastTo(Tensor* src, Tensor* dst);
  // The NC4HW4 tensor of which `tensor` is a whole view, element for element in the same shape
  // (what convertFormat leaves between a packed result and its planar tensor), or null. An op that
  // runs in NC4HW4 reads that tensor in place of packing `tensor` again.
  static Tensor* packedSource(const Tensor* tensor);
  // Runs the element-wise `op` on packed operands into a packed temporary of `output`'s shape,
  // kept in the buffer, and leaves `output` a view of it. For operations that map zeros to zero,
  // so that the spare channels of the last block stay zero.
  static void appendPackedElementwise(const Op* op, std::vector<Tensor*> packedInputs,
                                      Tensor* output, CommandBuffer& buffer);
};

}  // namespace Tavro
