// Placement matrices that make stickers and rigs follow a face: each translates to an anchor on
// the face (above the brows, the nose bridge, the nose tip, the mouth, a cheek, the chin), scales
// to a size measured on the landmarks and turns with the head. Both routines take one face's 106
// landmarks in pixels relative to the output rectangle, and its angles (x, y, z) in radians as
// the face detector signs them. Pure functions, any thread.

#pragma once

#include <array>
#include <span>

#include "effects/base/types.h"

namespace bellis::algorithm {

inline constexpr int kFaceMatrixCount = 10;  // Entries a face; the rig fills 0 to 6.
inline constexpr int kFaceRigKindCount = 7;  // Kinds 0 to 6.

// Writes entries 0 to 6 of `matrices` (at least kFaceMatrixCount); 7 to 9 are left alone.
// `centred` takes the anchors of entries 1 and 2 from the midpoint of their two corner points.
void ComputeFaceRigMatrices(std::span<const Vec2> landmarks, std::span<Mat4> matrices, bool centred,
                            const Vec3& angles);

// Writes entry [face] of list k for every k whose flag is set; each requested list holds more
// than `face` matrices.
void ComputeFaceRigKinds(std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount>& kinds, int face,
                         std::span<const Vec2> landmarks, const Vec3& angles,
                         const std::array<bool, kFaceRigKindCount>& requested, bool centred);

}  // namespace bellis::algorithm
