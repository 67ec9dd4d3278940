/* The three-point camera pose of the effects engine: from three unit bearing vectors and the
 * three world points they observe, up to four poses (R, t) with X_camera = R X_world + t, so that
 * R P_k + t points along bearing k. Solved in closed form through a quartic in the cosine of one
 * rotation angle; only real roots that give true rotations are returned. Stateless; any thread. */
#pragma once

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `bearings` and `world` are 3 x 3 row-major matrices holding the three vectors as columns
 * (element (r, c) at index 3 r + c is component r of vector c). Writes up to four rotations
 * (9 values each, row-major) to `rotations` and their translations (3 values each) to
 * `translations`, and returns how many it wrote, 0 to 4. A solution with a non-finite value is
 * dropped, so degenerate input (coincident bearings, collinear world points, a third bearing in
 * the plane of the first two) gives no pose. */
NEXO_EXPORT int compute_poses(const double* bearings, const double* world, double* rotations,
                              double* translations);

#ifdef __cplusplus
} /* extern "C" */
#endif
