// The packed float matrix product under the tiled, 1x1, Strassen, matrix-multiply and
// deconvolution executions. A (e pixels by l reduction rows) is cut into panels of eP = 16
// pixels, B (l by h) into blocks of hP = 4 output channels, and C is written in the C4 layout.
// The products themselves are vector kernels, reached through CoreFunctions; this header holds the
// packing steps around them. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tavro {

constexpr int kMatMulEPack = 16;
constexpr int kMatMulLPack = 1;
constexpr int kMatMulHPack = 4;

void getMatMulPackMode(int* eP, int* lP, int* hP);

// Gathers A columns from C4 tensors into one panel. info = {segment count, source plane stride,
// destination row length, source pixel stride} (pixels); segments hold {e, l, eOffset, lOffset}
// per source. A segment never crosses a panel.
void packMatMulA(float* dest, float* const* sources, const int32_t info[4],
                 const int32_t* segments);

// Packs weights into ceil(h / 4) blocks of l groups of 4. `transpose` false: source is l rows of
// h values; true: h rows of l values. Spare channels of the last block are zero.
void packMatMulB(float* dest, const float* source, size_t h, size_t l, bool transpose);

}  // namespace Tavro
