#pragma once

// The registration functions of the geometry computers, one per group, run in this order by
// registerGeometryOps.

namespace Tavro {

void registerBinaryGeometry();
void registerReshapeGeometry();

}  // namespace Tavro
