/* Calls the exported pose solver the way a C host would, through the public header only. */
#include "pose_c_caller.h"

#include <math.h>

#include "nexo/effects/aai_pose.h"

int nexo_pose_c_caller_finds_the_pose(void) {
  /* The hand template 500 straight ahead of the camera, unrotated. */
  static const double world[9] = {-35.538895, 28.461111, 7.0777826, -29.188995, -25.033514,
                                  54.222511,  0.0,       0.0,       0.0};
  double bearings[9];
  double rotations[36];
  double translations[12];
  int k, s, count;
  for (k = 0; k < 3; ++k) {
    const double x = world[k], y = world[3 + k], z = 500.0;
    const double norm = sqrt(x * x + y * y + z * z);
    bearings[k] = x / norm;
    bearings[3 + k] = y / norm;
    bearings[6 + k] = z / norm;
  }
  count = compute_poses(bearings, world, rotations, translations);
  for (s = 0; s < count; ++s) {
    const double* r = rotations + 9 * s;
    const double* t = translations + 3 * s;
    if (fabs(r[0] - 1) < 1e-9 && fabs(r[4] - 1) < 1e-9 && fabs(r[8] - 1) < 1e-9 &&
        fabs(t[0]) < 1e-6 && fabs(t[1]) < 1e-6 && fabs(t[2] - 500.0) < 1e-6) {
      return 1;
    }
  }
  return 0;
}
