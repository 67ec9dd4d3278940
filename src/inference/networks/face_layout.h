#pragma once

// The face detector's point layouts drawn from the 468-point mesh: 106 landmarks, the 134-point
// extension (eyes, brows and lips outlined closely) and the 40-point one (the irises, which the
// mesh does not hold). Each point is a mesh point or a point at a share of the arc length along
// one outline of mesh points; the table in face_layout.cc says which.

#include <array>

#include "inference/networks/face_finder.h"

namespace nexo::networks {

inline constexpr int kLandmarks106 = 106;
inline constexpr int kLandmarks134 = 134;
inline constexpr int kLandmarks40 = 40;

// Frame pixels, (x, y) pairs.
std::array<float, 2 * kLandmarks106> landmarks106(const std::array<MeshPoint, kMeshPoints>& mesh);
std::array<float, 2 * kLandmarks134> landmarks134(const std::array<MeshPoint, kMeshPoints>& mesh);

}  // namespace nexo::networks
