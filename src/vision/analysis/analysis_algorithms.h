// The image-analysis algorithms of the algorithm engine: the image angle (BizType 24), the green
// screen (9), the colour-range cut-out (11) and the auto filter (12).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterAnalysisAlgorithms();

}  // namespace bellis::algorithm
