#pragma once

// The registration functions of the geometry computers, one per group, run in this order by
// registerGeometryOps. Each is called once, from the engine registration, before any session
// exists.

namespace Tavro {

void registerConstantValueGeometry();
void registerReductionGeometry();
void registerEluGeometry();
void registerThresholdGeometry();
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
void registerTanhSigmoidGeometry();
void registerReluGeometry();
void registerUnaryGeometry();
void registerSelectGeometry();
void registerSpatialProductGeometry();
void registerGatherGeometry();
void registerDepthToSpaceGeometry();
void registerSpaceToBatchGeometry();
void registerConvertTensorGeometry();
void registerTileGeometry();
void registerDilation2DGeometry();
void registerConv2DBackPropFilterGeometry();
void registerPoolGradGeometry();
void registerPooling3DGeometry();
void registerConvolution3DGeometry();
void registerLRNGeometry();
void registerCosineSimilarityGeometry();
void registerTensorArrayGeometry();
void registerLSTMGeometry();

}  // namespace Tavro
