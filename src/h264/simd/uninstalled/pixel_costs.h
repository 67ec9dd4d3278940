// Measures of blocks and pictures that the encoder's own decisions do not use.
#pragma once

#include <array>
#include <span>

#include "h264/simd/uninstalled/plane_view.h"

namespace h264::uninstalled {

uint32_t BlockSsd(Source a, Source b, Size size);

// Of two planes whose samples alternate; the width counts pairs.
std::array<uint64_t, 2> InterleavedSsd(Source a, Source b, Size size);

struct Moments {
  uint32_t sum = 0, sum_of_squares = 0;
};
Moments BlockMoments(Source block, Size size);

// The variances of |a - b| and of b over a macroblock, from truncated means.
struct MotionAndTexture {
  uint32_t motion, texture;
};
MotionAndTexture SampleVariance16x16(Source a, Source b);

// The source has both 8-wide chroma blocks side by side in rows of 16 bytes, the reconstruction has
// them 16 bytes apart in rows of 32. Stores each plane's SSD and returns the sum of both without
// what their mean differences contribute. The height is 8 or 16.
int32_t ChromaDifferenceVariance(const uint8_t* src, const uint8_t* recon, int height,
                                 std::array<int32_t, 2>& ssds);

// The magnitude of the difference of the sums of two 8-wide blocks.
int32_t BlockSumDifference(Source a, Source b, int height);

// The Hadamard magnitudes of a block without the DC coefficients: half those of its 4x4 blocks, and
// a quarter of those of its 8x8 blocks.
struct AcEnergy {
  uint32_t of4x4, of8x8;
};
AcEnergy HadamardAcEnergy(Source block, Size size);

enum class Metric { kSad, kHadamard };
using ModeCosts = std::array<uint16_t, 9>;

struct IntraChoice {
  int mode;
  int cost;
  ModeCosts costs;  // Of all modes, with their bit costs.
};

// Both try the nine intra modes, write the cheapest prediction (the lowest mode among equals) over
// the block at `recon`, and need all neighbours. The 4x4 search finds them around `recon`. The 8x8
// search is given them filtered: the left column from the bottom up, the corner, sixteen from
// above.
IntraChoice SearchIntra4x4(Source src, Destination recon, Metric metric,
                           const ModeCosts& bit_costs);
IntraChoice SearchIntra8x8(Source src, Destination recon, std::span<const uint8_t, 25> edge,
                           Metric metric, const ModeCosts& bit_costs);

// What the structural similarity needs of a 4x4 block of two pictures.
struct SimilaritySums {
  int32_t first = 0, second = 0, squares = 0, products = 0;
};
// Of two blocks side by side.
std::array<SimilaritySums, 2> SimilarityStatistics(Source a, Source b);
// The sum of the indices of the 8x8 windows that two equally long rows of blocks cover.
float SimilarityOfWindows(std::span<const SimilaritySums> upper,
                          std::span<const SimilaritySums> lower);

// Successive elimination: lists the candidates i whose costs[i] plus the distances of their block
// sums from the `targets` stays below `threshold`, and returns how many there are. One target is
// compared with sums[i]; two with sums[i] and sums[i + row_offset]; four with those two and with
// the sums 8 after each.
int FilterCandidates(std::span<const uint16_t> targets, const uint16_t* sums, int row_offset,
                     std::span<const uint16_t> costs, uint16_t threshold, uint16_t* indices);

}  // namespace h264::uninstalled
