// The body algorithms of the algorithm engine: body shaping (BizType 16).

#pragma once

namespace bellis::algorithm {

// Puts their factories into the engine's default table; engines made afterwards create them on
// demand. Call once before making engines; calling again changes nothing.
void RegisterBodyAlgorithms();

}  // namespace bellis::algorithm
