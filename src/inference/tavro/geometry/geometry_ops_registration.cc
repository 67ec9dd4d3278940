#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {

void registerGeometryOps() {
  registerTransposeGeometry();
  registerReshapeGeometry();
  registerFillGeometry();
  registerBinaryGeometry();
}

}  // namespace Tavro
