#pragma once

// The registration functions of the geometry computers, one per group, run in this order by
// registerGeometryOps.

namespace Tavro {

void registerConstantValueGeometry();
void registerReductionGeometry();
void registerEluGeometry();
void registerThresholdGeometry();
void registerTanhSigmoidGeometry();
void registerTransposeGeometry();
void registerInnerProductGeometry();
void registerReshapeGeometry();
void registerFillGeometry();
void registerConvolutionGeometry();
void registerDeconvolutionGeometry();
void registerLayoutWrapGeometry();
void registerCropPaddingGeometry();
void registerBroadcastToGeometry();
void registerStridedSliceGeometry();
void registerReverseGeometry();
void registerSliceGeometry();
void registerConcatGeometry();
void registerMatMulGeometry();
void registerBinaryGeometry();

}  // namespace Tavro
