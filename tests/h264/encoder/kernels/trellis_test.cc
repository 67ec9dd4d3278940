/*
 * Checks the trellis quantisers against a plain model of CABAC rate and distortion. Problem draws
 * a block and context states from a seed, Solve runs a kernel on it, and Cost prices any choice of
 * levels for a 4x4 block. LowestCost searches the choices exhaustively, which gives the optimum
 * that the kernel must meet for sparse blocks and approach for dense ones. The remaining tests
 * check how far levels may move and how the quantising entry point behaves around its decision
 * threshold.
 */
#include "h264/encoder/kernels/trellis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/kernels.h"

namespace h264 {
namespace {

constexpr int kQp = 28;
constexpr uint32_t kLambda = 29828;

// A random block with random context states, and what any choice of levels for it costs when it is
// coded bin by bin.
struct Problem {
  Problem(int seed, int size, int level_count) : size(size) {
    std::mt19937 random(seed);
    for (uint8_t& state : states) state = static_cast<uint8_t>(2 + random() % 126);
    // An index drawn twice is overwritten, so level_count is an upper limit. Index 0 is never
    // drawn. One level in eight or so lies between 13 and 18, on both sides of 14, where the unary
    // code gives way to the escape code.
    for (int i = 0; i < level_count; ++i) {
      const int index = 1 + random() % (size - 1);
      const int level = random() % 8 == 0 ? 13 + random() % 6 : 1 + random() % 3 / 2;
      const int sign = random() % 2 ? 1 : -1;
      const int step = dequant()[scan()[index]];
      levels[index] = static_cast<int16_t>(sign * level);
      // The original lies up to half a step below its level, so the level is the rounded-up choice
      // and one less is a real alternative. The shift acts on the magnitude, before the sign.
      orig[scan()[index]] =
          static_cast<int16_t>(sign * ((level * 256 - int(random() % 128)) * step >> 16));
      last = std::max(last, index);
    }
  }

  const uint8_t* scan() const { return size == 16 ? kZigzagScan4x4 : kZigzagScan8x8; }
  const int32_t* dequant() const {
    return size == 16 ? kTrellisScale4x4[kQp].data() : kTrellisScale8x8[kQp].data();
  }

  // The chosen levels in scan order.
  std::array<int16_t, 64> Solve(TrellisFunc kernel, uint32_t psy_strength = 0,
                                int extra = 0) const {
    std::array<int16_t, 64> coef = {}, chosen = {};
    for (int i = 0; i < size; ++i) coef[scan()[i]] = levels[i];
    // The kernel replaces coef in place, in block order. The states are split into 16 for
    // significance, 16 for the last level and 10 for magnitudes. If it reports nothing coded, the
    // result stays zero whatever coef holds.
    const bool coded =
        kernel({dequant(), scan(), kLambda, last, orig.data(), levels.data(), coef.data(),
                &states[0], &states[16], &states[32], extra, orig.data(), psy_strength});
    for (int i = 0; coded && i < size; ++i) chosen[i] = coef[scan()[i]];
    return chosen;
  }

  // For 4x4 blocks.
  int64_t Cost(const std::array<int16_t, 64>& choice) const {
    auto contexts = states;
    int64_t cost = 0;
    int ones = 0, larger = 0;
    // Magnitudes are coded from the highest frequency down, and their contexts adapt on the way.
    // The flags are coded in the same loop although a stream sends them first, which changes
    // nothing because each flag context is used at most once.
    for (int i = 15; i >= 0; --i) {
      int64_t bits = 0;
      const auto code = [&](int context, bool bin) {
        bits += kCabacBitCostTable[contexts[context] ^ bin];
        contexts[context] = kCabacNextStateTable[contexts[context]][bin];
      };
      const int level = std::abs(choice[i]), position = scan()[i];
      // Zeros above the highest level cost nothing, since the last flag ends the map there. Index
      // 15 has no flags: it is implied when no lower index was marked as last.
      if (i < 15 && (level || ones + larger)) code(i, level);
      if (i < 15 && level) code(16 + i, ones + larger == 0);
      if (level) {
        code(32 + (larger ? 0 : std::min(1 + ones, 4)), level > 1);
        // Level 3 codes bin 2 as true and bin 3 as false. From 15 on all bins are true and an
        // escape follows: 18 leaves 4, of width 3, hence 5 bits. Costs are in 1/256 bit, and the
        // extra 256 is the sign.
        for (int bin = 2; bin <= std::min(level, 14); ++bin)
          code(37 + std::min(larger, 4), bin < level);
        bits += 256 + (level >= 15 ? 256 * (2 * std::bit_width(level - 14u) - 1) : 0);
        ++(level == 1 ? ones : larger);
      }
      const int64_t error = ((level * dequant()[position] + 128) >> 8) - std::abs(orig[position]);
      // The weights are in the ratio 1/16 to 1/40 to 1/100, the inverse squared norms of the 4x4
      // transform's basis functions, selected by how many of the two coordinates are odd.
      constexpr int kWeights[] = {800, 320, 128};
      cost += error * error * kWeights[position % 2 + position / 4 % 2] + (bits * kLambda >> 4);
    }
    return cost;
  }

  // Each nonzero level is either kept or moved one towards zero, so n levels need 2^n evaluations.
  // Twelve draws stay within 4096; much denser blocks would take too long.
  int64_t LowestCost(std::array<int16_t, 64> choice, int from = 0) const {
    while (from < size && choice[from] == 0) ++from;
    if (from == size) return Cost(choice);
    const int64_t kept = LowestCost(choice, from + 1);
    choice[from] += choice[from] > 0 ? -1 : 1;
    return std::min(kept, LowestCost(choice, from + 1));
  }

  const int size;
  int last = 0;
  std::array<uint8_t, 42> states;
  std::array<int16_t, 64> levels = {}, orig = {};
};

class H264Trellis : public testing::Test {
 protected:
  H264Trellis() { InitKernelTable(k, 0, false); }
  SZuziFuncPtrList k;
};

TEST_F(H264Trellis, FindsTheOptimumOfSparseBlocks) {
  int changed = 0;
  for (int seed = 0; seed < 2000; ++seed) {
    const Problem problem(seed, 16, 2);
    const auto chosen = problem.Solve(k.pfTrellis4x4);
    ASSERT_EQ(problem.Cost(chosen), problem.LowestCost(problem.levels)) << seed;
    changed += chosen != problem.levels;
  }
  // Guards against a kernel that returns its input, which would pass wherever the input is already
  // optimal.
  EXPECT_GT(changed, 200);
}

TEST_F(H264Trellis, ComesCloseToTheOptimumOfDenseBlocks) {
  int64_t given = 0, found = 0, lowest = 0;
  for (int seed = 0; seed < 100; ++seed) {
    const Problem problem(seed, 16, 12);
    given += problem.Cost(problem.levels);
    found += problem.Cost(problem.Solve(k.pfTrellis4x4));
    lowest += problem.LowestCost(problem.levels);
  }
  // Of all that could be saved over the given levels, the kernel may miss less than a twentieth,
  // summed over the blocks.
  EXPECT_LT(found - lowest, (given - lowest) / 20);
}

TEST_F(H264Trellis, EveryKernelLowersLevelsByAtMostOne) {
  const struct {
    TrellisFunc kernel;
    int size, extra;
  } cases[] = {{k.pfTrellis8x8, 64, 0},
               {k.pfTrellis8x8Alt, 64, 1},
               {k.pfTrellis4x4Alt, 16, 1},
               {k.pfTrellisDc, 16, 15},
               {k.pfTrellisDcAlt, 8, 0}};
  for (int seed = 0; seed < 500; ++seed) {
    const auto& c = cases[seed % std::size(cases)];
    const Problem problem(seed, c.size, 200);
    const auto chosen = problem.Solve(c.kernel, 16, c.extra);
    for (int i = 0; i < c.size; ++i) {
      const int level = problem.levels[i];
      ASSERT_TRUE(chosen[i] == level || chosen[i] == level - (level > 0) + (level < 0)) << seed;
    }
  }
}

TEST_F(H264Trellis, DropsAMarginalLevelAndKeepsAClearOne) {
  const uint8_t contexts[460] = {};
  for (const bool transform8x8 : {false, true}) {
    for (const int position : {0, 5}) {
      const int step =
          (transform8x8 ? kTrellisScale8x8[kQp][position] : kTrellisScale4x4[kQp][position]) >> 8;
      std::array<int16_t, 64> coef = {}, expected = {};
      // Slightly more than half a step would round to -1, but the bits of that level cost more
      // than the error it removes. The block becomes zero and the call returns false.
      coef[position] = static_cast<int16_t>(-step * 52 / 100 - 1);
      EXPECT_FALSE(TrellisQuantize(k, contexts, kQp, transform8x8, coef.data()));
      EXPECT_EQ(coef, expected);
      coef[position] = static_cast<int16_t>(-3 * step);
      expected[position] = -3;
      EXPECT_TRUE(TrellisQuantize(k, contexts, kQp, transform8x8, coef.data()));
      EXPECT_EQ(coef, expected);
    }
  }
}

}  // namespace
}  // namespace h264
