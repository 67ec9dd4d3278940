#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {

void registerGeometryOps() {
  registerConstantValueGeometry();
  registerReductionGeometry();
  registerEluGeometry();
  registerThresholdGeometry();
  registerTanhSigmoidGeometry();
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
}

}  // namespace Tavro
