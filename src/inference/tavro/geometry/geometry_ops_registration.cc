/*
 * Gathers the registration of all geometry computers in one function, which makes a single call
 * per group declared in the header.
 */
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {

// A new group needs its declaration in the header and a call here; without the call its computer
// is not registered by this function.
void registerGeometryOps() {
  registerConstantValueGeometry();
  registerReductionGeometry();
  registerEluGeometry();
  registerThresholdGeometry();
  registerTransposeGeometry();
  registerInnerProductGeometry();
  registerReshapeGeometry();
  registerLayoutWrapGeometry();
  registerFillGeometry();
  registerConvolutionGeometry();
  registerDeconvolutionGeometry();
  registerCropPaddingGeometry();
  registerBroadcastToGeometry();
  registerStridedSliceGeometry();
  registerReverseGeometry();
  registerSliceGeometry();
  registerConcatGeometry();
  registerMatMulGeometry();
  registerBinaryGeometry();
  registerTanhSigmoidGeometry();
  registerReluGeometry();
  registerUnaryGeometry();
  registerSelectGeometry();
  registerSpatialProductGeometry();
  registerGatherGeometry();
  registerDepthToSpaceGeometry();
  registerSpaceToBatchGeometry();
  registerConvertTensorGeometry();
  registerTileGeometry();
  registerDilation2DGeometry();
  registerConv2DBackPropFilterGeometry();
  registerPoolGradGeometry();
  registerPooling3DGeometry();
  registerConvolution3DGeometry();
  // Covers Normalize as well as LRN, since one computer is registered for both op types.
  registerLRNGeometry();
  registerCosineSimilarityGeometry();
  registerTensorArrayGeometry();
  registerLSTMGeometry();
}

}  // namespace Tavro
