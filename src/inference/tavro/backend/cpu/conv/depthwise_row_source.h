#pragma once

#include <cstddef>

namespace Tavro {

// A depthwise convolution whose output the 1x1 product that alone reads it can compute band by
// band within its own run (PointwiseConvolutionExecution::onFuseProducer), after a resize: whether
// it can (a single image), and output rows [firstRow, endRow) of channel block `block` from the
// whole input `source` into `dst`, row firstRow first, rows of the output's width one after the
// other, with `scratch` of rowScratchFloats() floats (on a cache line of its own) that the caller
// keeps for one thread. The values are those onExecute gives.
//
// runHeldRows does the same from `held`, the block's input rows from row `heldFrom` on (rows of
// the input's width one after the other), which holds at least the input rows [from, end) that
// rowsSeen gives for the output rows: so the product can run the whole block of an inverted
// residual (a 1x1 expansion, this convolution, the product) band by band, the expanded rows
// computed into scratch of its own (PointwiseConvolutionExecution::onFuseBlock).
class DepthwiseRowSource {
 public:
  virtual ~DepthwiseRowSource() = default;
  virtual bool runsRows() const = 0;
  virtual size_t rowScratchFloats() const = 0;
  virtual void runRows(const float* source, float* dst, int block, int firstRow, int endRow,
                       float* scratch) const = 0;
  virtual void rowsSeen(int firstRow, int endRow, int* from, int* end) const = 0;
  virtual void runHeldRows(const float* held, int heldFrom, float* dst, int block, int firstRow,
                           int endRow, float* scratch) const = 0;
};

}  // namespace Tavro
