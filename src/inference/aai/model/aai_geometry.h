// The two numerical routines that the vision features call outside any graph: the radial-basis
// deformation of a regular mesh that the face and body shaping filters warp images with, and the
// three-point pose from pixels with which the hand model places its template in front of the
// camera (the pose solver itself, compute_poses, is exported through nexo/effects/aai_pose.h).
// No state; any thread; work memory is allocated per call.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"
#include "nexo/effects/aai_pose.h"

#ifdef __cplusplus
extern "C" {
#endif

// Moves the vertices of `input` into `output` (meshes of float32 (x, y) pairs normalised to
// [0, 1]; the output's rows and columns drive the walk) so that the n source points move to
// their targets: Gaussian radial-basis interpolation of width `sigma` with `lambda` added to the
// kernel diagonal. Border vertices slide along their border; results are clamped to [0, 1]. 0;
// 1 for null or mismatched meshes or a negative count; 2 when the work memory cannot be had
// (also for a count of 0), the output then untouched.
int32_t aai_rbf_deform_mesh(aai_matrix* output, const aai_matrix* input, const float* targets,
                            const float* sources, int32_t n, float lambda, float sigma);

// The Gaussian kernel e^-(d^2 / sigma^2) as the deformation evaluates it (a polynomial
// exponential, exactly 1 at distance 0, floored at e^-40).
float aai_rbf_kernel(float dx, float dy, float sigma);

// Poses of three world points (x, y, z) seen at three pixels (u, v) through a camera matrix (3 x 3
// row-major; fx, cx, fy, cy are read). `unused` is ignored. 0 with the pose count in *count;
// 1 when any other pointer is null.
int32_t aai_p3p_from_pixels(double* rotations, double* translations, const float* world_points,
                            const float* image_points, const float* camera_matrix,
                            const void* unused, int32_t* count);

#ifdef __cplusplus
}  // extern "C"
#endif
