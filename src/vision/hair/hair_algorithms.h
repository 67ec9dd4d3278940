// The hair algorithms of the algorithm engine: hair recolouring (BizType 22).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterHairAlgorithms();

}  // namespace bellis::algorithm
