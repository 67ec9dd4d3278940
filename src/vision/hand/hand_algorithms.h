// The hand detectors of the algorithm engine: gestures (BizType 14) and AR writing (21).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterHandAlgorithms();

}  // namespace bellis::algorithm
