// The makeup algorithms of the algorithm engine: 3D makeup (BizType 3) and the eyebrow
// deformation (19).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterMakeupAlgorithms();

}  // namespace bellis::algorithm
