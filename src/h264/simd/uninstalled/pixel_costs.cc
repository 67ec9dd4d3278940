/*
 * Computes distortions, variances, Hadamard energies, intra mode costs and structural similarity
 * of pixel blocks in plain scalar code. Block sums take a term per sample through a 64-bit helper
 * and are narrowed on return. The two intra searches differ only in where their neighbours come
 * from: both hand one line of samples, running from the bottom left over the corner to the upper
 * right, to a common search, which uses the reconstruction block as scratch space for its trials.
 */
#include "h264/simd/uninstalled/pixel_costs.h"

#include <algorithm>
#include <cstdlib>

#include "h264/common/intra_directions.h"

namespace h264::uninstalled {
namespace {

template <typename Term>
int64_t SumOver(Size size, Term term) {
  int64_t sum = 0;
  ForEachPosition(size, [&](int x, int y) { sum += term(x, y); });
  return sum;
}

int Square(int value) { return value * value; }

int64_t SumOfDifferences(Source a, Source b, Size size) {
  return SumOver(size, [=](int x, int y) { return a(x, y) - b(x, y); });
}

int64_t Sad(Source a, Source b, Size size) {
  return SumOver(size, [=](int x, int y) { return std::abs(a(x, y) - b(x, y)); });
}

// The two-dimensional transform of a square is the one-dimensional one of its rows laid end to end.
template <typename ValueAt>
int64_t HadamardMagnitudes(int side, bool with_dc, ValueAt value_at) {
  // Room for an 8x8 square, the largest in use; a 4x4 one fills only the first 16 entries.
  std::array<int, 64> values = {};
  ForEachPosition({side, side}, [&](int x, int y) { values[y * side + x] = value_at(x, y); });
  const int count = side * side;
  for (int bit = 1; bit < count; bit *= 2) {
    // Visits just the indices that have this bit set, the upper partner of each pair: for bit 2
    // these are 2, 3, 6, 7, 10 and so on, since (3 + 1) | 2 is 6.
    for (int i = bit; i < count; i = (i + 1) | bit) {
      // Taken before the sum overwrites the lower partner.
      const int difference = values[i - bit] - values[i];
      values[i - bit] += values[i];
      values[i] = difference;
    }
  }
  // After the last stage entry 0 holds the plain sum of the square, so clearing it removes the
  // mean's share.
  if (!with_dc) values[0] = 0;
  return SumOver({count, 1}, [&](int i, int) { return std::abs(values[i]); });
}

// `edge` is the line of common/intra_directions.h, indexed from its corner.
uint8_t PredictSample(Intra4x4Mode mode, const uint8_t* edge, int side, int x, int y) {
  if (mode == kI4Vertical) return edge[1 + x];
  if (mode == kI4Horizontal) return edge[-1 - y];
  if (mode == kI4Dc) {
    // Each step adds one sample from above and one from the left, 2 * side in all. Adding side
    // rounds to nearest: (sum + 4) / 8 for a 4x4 block.
    const int64_t sum = SumOver({side, 1}, [=](int i, int) { return edge[1 + i] + edge[-1 - i]; });
    return static_cast<uint8_t>((sum + side) / (2 * side));
  }
  const EdgeTap tap = DirectionalTap(mode, x, y, side);
  // Taps beyond either end repeat the end sample; the line runs from -side, the lowest left
  // neighbour, to 2 * side, the last one at the upper right.
  const auto at = [=](int i) { return edge[std::clamp(tap.first + i, -side, 2 * side)]; };
  return static_cast<uint8_t>(tap.three_taps ? (at(0) + 2 * at(1) + at(2) + 2) >> 2
                                             : (at(0) + at(1) + 1) >> 1);
}

// Each trial overwrites the block at `recon` and is measured there, so predict must come before
// distortion, and `edge` must not lie inside that block.
IntraChoice SearchIntra(Source src, Destination recon, const uint8_t* edge, int side, Metric metric,
                        const ModeCosts& bit_costs) {
  const auto predict = [=](int mode) {
    ForEachPosition({side, side}, [=](int x, int y) {
      recon(x, y) = PredictSample(static_cast<Intra4x4Mode>(mode), edge, side, x, y);
    });
  };
  const auto distortion = [=] {
    if (metric == Metric::kSad) return Sad(src, recon, {side, side});
    const auto difference = [=](int x, int y) { return src(x, y) - recon(x, y); };
    // Halves the magnitudes of a 4x4 block and quarters those of an 8x8 block, rounded: (sum + 1)
    // / 2 and (sum + 2) / 4.
    return (HadamardMagnitudes(side, true, difference) + side / 4) / (side / 2);
  };
  IntraChoice choice;
  for (int mode = 0; mode < std::ssize(bit_costs); ++mode) {
    predict(mode);
    // Saturated, because the costs are kept in 16 bits and a wrapped one could win the search.
    choice.costs[mode] = std::min<int64_t>(distortion() + bit_costs[mode], UINT16_MAX);
  }
  choice.mode = static_cast<int>(std::ranges::min_element(choice.costs) - choice.costs.begin());
  choice.cost = choice.costs[choice.mode];
  // The block still holds the last mode tried, so the winner has to be predicted again.
  predict(choice.mode);
  return choice;
}

}  // namespace

uint32_t BlockSsd(Source a, Source b, Size size) {
  return SumOver(size, [=](int x, int y) { return Square(a(x, y) - b(x, y)); });
}

std::array<uint64_t, 2> InterleavedSsd(Source a, Source b, Size size) {
  std::array<uint64_t, 2> ssds = {};
  // Here x counts single samples, hence the doubled width, and its lowest bit selects the plane.
  ForEachPosition({2 * size.width, size.height},
                  [&](int x, int y) { ssds[x & 1] += Square(a(x, y) - b(x, y)); });
  return ssds;
}

Moments BlockMoments(Source block, Size size) {
  Moments moments;
  ForEachPosition(size, [&](int x, int y) {
    moments.sum += block(x, y);
    moments.sum_of_squares += Square(block(x, y));
  });
  return moments;
}

MotionAndTexture SampleVariance16x16(Source a, Source b) {
  constexpr Size kMacroblock = {16, 16};
  // Dividing by the 256 samples is a shift by 8. Truncating the mean can only lower its square, so
  // the unsigned result does not wrap below zero. If |a - b| is 3 everywhere, (2304 >> 8) - (768
  // >> 8)^2 = 9 - 9 = 0.
  const auto variance = [](Moments m) { return (m.sum_of_squares >> 8) - Square(m.sum >> 8); };
  // The SAD is the sum of |a - b| and the SSD the sum of its squares, so together they are its
  // moments.
  const Moments motion = {static_cast<uint32_t>(Sad(a, b, kMacroblock)),
                          BlockSsd(a, b, kMacroblock)};
  return {variance(motion), variance(BlockMoments(b, kMacroblock))};
}

int32_t ChromaDifferenceVariance(const uint8_t* src, const uint8_t* recon, int height,
                                 std::array<int32_t, 2>& ssds) {
  int64_t variance = 0;
  for (int plane = 0; plane < 2; ++plane) {
    const Source a = {src + 8 * plane, 16}, b = {recon + 16 * plane, 32};
    const int64_t sum = SumOfDifferences(a, b, {8, height});
    ssds[plane] = static_cast<int32_t>(BlockSsd(a, b, {8, height}));
    // A constant offset cancels out: a difference of 2 throughout 8x8 samples has an SSD of 256
    // and a sum of 128, and 128 * 128 / 64 is 256 again.
    variance += ssds[plane] - sum * sum / (8 * height);
  }
  return static_cast<int32_t>(variance);
}

// The magnitude is taken only of the total, so opposite differences cancel, unlike in a SAD.
int32_t BlockSumDifference(Source a, Source b, int height) {
  return static_cast<int32_t>(std::abs(SumOfDifferences(a, b, {8, height})));
}

AcEnergy HadamardAcEnergy(Source block, Size size) {
  // Tiles the block with squares of this side, sixteen 4x4 or four 8x8 ones for 16x16 samples. Any
  // remainder of a size that is no multiple of the side is left out.
  const auto energy = [=](int side) {
    return static_cast<uint32_t>(
        SumOver({size.width / side, size.height / side}, [=](int x, int y) {
          return HadamardMagnitudes(side, false, block.At(x * side, y * side));
        }));
  };
  return {energy(4) / 2, energy(8) / 4};
}

IntraChoice SearchIntra4x4(Source src, Destination recon, Metric metric,
                           const ModeCosts& bit_costs) {
  constexpr int kCorner = 4;
  std::array<uint8_t, kCorner + 9> edge;
  // Positive i reads the row above, 0 the corner, and negative i the left column downwards, so
  // that -4 is its lowest sample, recon(-1, 3).
  for (int i = -kCorner; i <= 8; ++i)
    edge[kCorner + i] = i > 0 ? recon(i - 1, -1) : recon(-1, -i - 1);
  return SearchIntra(src, recon, &edge[kCorner], 4, metric, bit_costs);
}

IntraChoice SearchIntra8x8(Source src, Destination recon, std::span<const uint8_t, 25> edge,
                           Metric metric, const ModeCosts& bit_costs) {
  return SearchIntra(src, recon, &edge[8], 8, metric, bit_costs);
}

std::array<SimilaritySums, 2> SimilarityStatistics(Source a, Source b) {
  std::array<SimilaritySums, 2> blocks;
  ForEachPosition({8, 4}, [&](int x, int y) {
    SimilaritySums& sums = blocks[x / 4];
    sums.first += a(x, y);
    sums.second += b(x, y);
    // Both pictures share this field, since the index needs only the sum of their variances.
    sums.squares += Square(a(x, y)) + Square(b(x, y));
    sums.products += a(x, y) * b(x, y);
  });
  return blocks;
}

float SimilarityOfWindows(std::span<const SimilaritySums> upper,
                          std::span<const SimilaritySums> lower) {
  // The index's two stabilising constants, scaled for sums over 64 samples.
  constexpr int kLuminanceTerm = 416, kContrastTerm = 235963;
  float total = 0;
  // Windows overlap by half, so n blocks in a row give n - 1 of them. Adding to i instead of
  // subtracting from the size keeps an empty row from wrapping around.
  for (size_t i = 0; i + 1 < upper.size(); ++i) {
    const auto window = [&](int32_t SimilaritySums::*field) {
      return upper[i].*field + upper[i + 1].*field + lower[i].*field + lower[i + 1].*field;
    };
    const int s1 = window(&SimilaritySums::first), s2 = window(&SimilaritySums::second);
    // Staying in integers leaves both terms scaled by 64 * 64. For identical pictures s1 equals s2
    // and variances equals 2 * covariance, so the window adds 1.
    const int variances = 64 * window(&SimilaritySums::squares) - s1 * s1 - s2 * s2;
    const int covariance = 64 * window(&SimilaritySums::products) - s1 * s2;
    total += static_cast<float>(2 * s1 * s2 + kLuminanceTerm) *
             static_cast<float>(2 * covariance + kContrastTerm) /
             (static_cast<float>(s1 * s1 + s2 * s2 + kLuminanceTerm) *
              static_cast<float>(variances + kContrastTerm));
  }
  return total;
}

int FilterCandidates(std::span<const uint16_t> targets, const uint16_t* sums, int row_offset,
                     std::span<const uint16_t> costs, uint16_t threshold, uint16_t* indices) {
  // Four targets form two rows of two, with target 1 compared at sums[i + 8] and target 2 at
  // sums[i + row_offset]; two targets form one column.
  const int columns = targets.size() == 4 ? 2 : 1;
  const Size layout = {columns, static_cast<int>(targets.size()) / columns};
  int count = 0;
  for (int i = 0; i < std::ssize(costs); ++i) {
    const int64_t distance = SumOver(layout, [&](int x, int y) {
      return std::abs(sums[i + 8 * x + row_offset * y] - targets[y * columns + x]);
    });
    // The indices come out in ascending order, and `indices` needs room for all costs.size()
    // candidates in case each passes.
    if (distance + costs[i] < threshold) indices[count++] = static_cast<uint16_t>(i);
  }
  return count;
}

}  // namespace h264::uninstalled
