#pragma once

#include <cstddef>

namespace Tavro {

// A depthwise convolution whose output the 1x1 product that alone reads it can compute band by
// band within its own run (PointwiseConvolutionExecution::onFuseProducer), after a resize: whether
// it can (a single image), and output rows [firstRow, endRow) of channel block `block` from the
// whole input `source` into `dst`, row firstRow first, rows of the output's width one after the
// other, with `scratch` of rowScratchFloats() floats (on a cache line of its own) that the caller
// keeps for one thread. The values are those onExecute gives.
class DepthwiseRowSource {
 public:
  virtual ~DepthwiseRowSource() = default;
  virtual bool runsRows() const = 0;
  virtual size_t rowScratchFloats() const = 0;
  virtual void runRows(const float* source, float* dst, int block, int firstRow, int endRow,
                       float* scratch) const = 0;
};

}  // namespace Tavro
