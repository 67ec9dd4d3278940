#pragma once

// Region arithmetic that turns convolution-like operators into matrix products: the unfolding of
// an image into a column matrix (im2col) as region copies, read backwards for deconvolution; the
// clamp operator of fused ReLU and ReLU6; and the path that keeps a convolution with its weights
// in the model as one command between layout conversions. Static; decomposition's thread.

#include <utility>
#include <vector>

#include "inference/tavro/geometry/geometry_computer.h"

namespace Tavro {

class ConvolutionGeometryUtils {
 public:
  // Makes `column` the virtual matrix [channels*kernelY*kernelX, batch*outY*outX] of the image
  // [batch][channels][inY][inX]. kernelStep moves each kernel position's image-side offsets by
  // that many elements per position. With a pad value (element 0 of padValue), positions outside
  // the image read it; without, they read zero. False, with column untouched, for a stride or
  // dilation below 1.
  static bool makeIm2Col(Tensor* column, Tensor* image, int channels, int kernelY, int kernelX,
                         int batch, int outY, int outX, int inY, int inX, int strideY, int strideX,
                         int dilationY, int dilationX, std::pair<int, int> pads, int kernelStep,
                         Tensor* padValue);
  // The three-dimensional unfolding: [channels*kernelD*kernelY*kernelX, batch*outD*outY*outX].
  static bool makeIm2Col3D(Tensor* column, Tensor* image, int channels, int kernelD, int kernelY,
                           int kernelX, int batch, int outD, int outY, int outX, int inD, int inY,
                           int inX, int strideD, int strideY, int strideX, int dilationD,
                           int dilationY, int dilationX, int padD, int padY, int padX,
                           int kernelStep);
  // An Op of type ReLU6 clamping to [minimum, maximum]; the caller finishes the builder.
  static flatbuffers::Offset<Op> buildClampOp(flatbuffers::FlatBufferBuilder& builder,
                                              float minimum, float maximum);
  // One command of the operator itself, its input and output converted to and from NC4HW4 by
  // regions when the input is not in that format.
  static bool computeWithPackedLayout(const Op* op, const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs,
                                      GeometryComputer::Context& context, CommandBuffer& buffer);
};

}  // namespace Tavro
