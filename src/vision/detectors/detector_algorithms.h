// The detector algorithms of the algorithm engine: the face detector (BizType 0), person
// segmentation (10), body pose detection (13) and the face expressions (20).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterDetectorAlgorithms();

}  // namespace bellis::algorithm
