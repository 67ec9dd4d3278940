// The face-shape algorithms of the algorithm engine: the face-shape warper (BizType 2), which
// owns the automatic face-shape estimation.

#pragma once

namespace bellis::algorithm {

// Puts the warper's factory into the engine's default table; engines made afterwards create it
// on demand. Call once before making engines; calling again changes nothing.
void RegisterFaceShapeAlgorithms();

}  // namespace bellis::algorithm
