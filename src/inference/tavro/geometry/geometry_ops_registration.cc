#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {

void registerGeometryOps() {
  registerTransposeGeometry();
  registerReshapeGeometry();
  registerFillGeometry();
  registerCropPaddingGeometry();
  registerBroadcastToGeometry();
  registerStridedSliceGeometry();
  registerReverseGeometry();
  registerSliceGeometry();
  registerConcatGeometry();
  registerBinaryGeometry();
}

}  // namespace Tavro
