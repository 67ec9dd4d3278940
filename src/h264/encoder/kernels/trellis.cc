/*
 * Chooses, for each quantised level, between keeping it and lowering it by one, by weighing the
 * squared error against the cost of its CABAC bits. TrellisQuantize rounds the coefficients to
 * nearest, converts the coder's context states and passes a TrellisBlock to the single-level
 * shortcut or to a search from the table. The search runs from the last level to the first, keeps
 * the cheapest path into each of eight nodes, then walks the recorded decisions back to correct
 * the coefficients in place. Bit costs and state changes come from tables built at compile time.
 */
#include "h264/encoder/kernels/trellis.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "h264/common/quant_tables.h"
#include "h264/common/standard_tables.h"

namespace h264 {

// The cost of `bin` in `state` is at [state ^ bin], in units of 1/256 bit; the closing pair of
// 256s stands for two equally likely bins. The lowest bit of a state is its likelier bin: in state
// 1, a 1 costs entry 0, which is 7, and a 0 costs entry 1, which is 1469.
constexpr std::array<uint16_t, kTrellisStateCount> kCabacBitCostTable = {
    7,   1469, 7,   1449, 8,   1430, 8,   1411, 9,   1392, 9,   1372, 10,  1353, 10,  1334,
    11,  1315, 11,  1295, 12,  1276, 12,  1257, 13,  1238, 14,  1218, 15,  1199, 15,  1180,
    16,  1161, 17,  1141, 18,  1122, 19,  1103, 20,  1084, 21,  1064, 22,  1045, 24,  1026,
    25,  1007, 26,  987,  28,  968,  29,  949,  31,  930,  33,  910,  35,  891,  37,  872,
    39,  853,  41,  833,  43,  814,  46,  795,  48,  776,  51,  756,  54,  737,  57,  718,
    60,  699,  64,  679,  68,  660,  72,  641,  76,  622,  80,  602,  85,  583,  90,  564,
    96,  545,  102, 525,  108, 506,  115, 487,  122, 468,  130, 448,  139, 429,  148, 410,
    157, 391,  168, 371,  180, 352,  192, 333,  206, 314,  221, 295,  238, 275,  256, 256};

// Both the index and the stored value use the trellis numbering, so a lookup can feed the next one
// without a conversion.
constexpr std::array<std::array<uint8_t, 2>, kTrellisStateCount> kCabacNextStateTable = [] {
  std::array<std::array<uint8_t, 2>, kTrellisStateCount> table{};
  for (int state = 0; state < kTrellisStateCount; ++state) {
    for (const int bin : {0, 1}) {
      table[ToTrellisState(state)][bin] = ToTrellisState(CabacNextState(state, bin));
    }
  }
  return table;
}();

namespace {

// The cost of a run of bins and the context state that they leave behind.
struct CodedBins {
  uint16_t cost;
  uint8_t state;
};

// Covers the sign, at the price of one bypass bin, and the prefix bins from the second on;
// LevelBits adds the first bin, which has a context of its own. Level 1 has no further bins and
// leaves the state alone. Level 3 codes a 1 and then a closing 0. From kEscapeLevel on, every bin
// is a 1 and none closes the prefix.
constexpr CodedBins CodePrefixTail(int level, uint8_t state) {
  int cost = kBypassBinCost;
  for (int bins = 2; bins <= std::min(level, kEscapeLevel - 1); ++bins) {
    const int bin = bins < level;
    // The cost has to be read before the state moves on.
    cost += kCabacBitCostTable[state ^ bin];
    state = kCabacNextStateTable[state][bin];
  }
  return {static_cast<uint16_t>(cost), state};
}

// The member pointer selects which half of the result to tabulate. Row 0 stays zero, as a level of
// 0 has no prefix.
template <typename T>
constexpr auto TabulateLevels(T CodedBins::*field) {
  std::array<std::array<T, kTrellisStateCount>, kEscapeLevel + 1> table{};
  for (int level = 1; level <= kEscapeLevel; ++level) {
    for (int state = 0; state < kTrellisStateCount; ++state) {
      table[level][state] = CodePrefixTail(level, state).*field;
    }
  }
  return table;
}

}  // namespace

constexpr std::array<std::array<uint16_t, kTrellisStateCount>, kEscapeLevel + 1>
    kRdoqLevelCostTable = TabulateLevels(&CodedBins::cost);
constexpr std::array<std::array<uint8_t, kTrellisStateCount>, kEscapeLevel + 1>
    kRdoqLevelStateTable = TabulateLevels(&CodedBins::state);

namespace {

// The price of rate against error for each QP. It doubles every three steps (46, 92, 185) and so
// grows fourfold over six, like the square of a quantiser step that doubles over six.
constexpr uint32_t kTrellisLambda[kQpCount] = {
    46,      58,      73,      92,      117,     147,     185,     233,    294,    370,    466,
    587,     740,     932,     1174,    1480,    1864,    2349,    2959,   3728,   4697,   5918,
    7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,  47349,  59656,  75163,
    94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255, 601304, 757596, 954511,
    1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769};

// What a squared error weighs at each position, which undoes the transform's uneven gains. A 4x4
// position is classed by how many of its coordinates are odd; an 8x8 coordinate is a multiple of 4,
// odd, or neither.
constexpr uint32_t kRdoqWeight4x4[3] = {800, 320, 128};
// These weigh a plain magnitude, not a square, and so are about 16 times the square root of the
// weights for squared errors: 16 * sqrt(800) is roughly 453. The 8x8 tables are related in the
// same way.
constexpr uint32_t kRdoqPsyWeight4x4[3] = {453, 286, 181};
constexpr uint32_t kRdoqWeight8x8[3][3] = {{256, 227, 410}, {227, 201, 363}, {410, 363, 656}};
constexpr uint32_t kRdoqPsyWeight8x8[3][3] = {{256, 241, 324}, {241, 227, 305}, {324, 305, 410}};
constexpr uint32_t kRdoqDcWeight = 256;
// Context offsets for the significance and last flags of an eight-value DC block. Seven entries
// are enough, since index 7 codes neither flag.
constexpr uint8_t kRdoqDc8CtxMap[7] = {0, 0, 1, 1, 2, 2, 2};

constexpr int kLevelContextCount = 10;

enum class BlockKind { k4x4, k8x8, kDc, kDc8 };

constexpr uint32_t WeightAt(BlockKind kind, int position, bool psy) {
  if (kind == BlockKind::k4x4) {
    // In raster order, bit 0 is the parity of x and bit 2 that of y. Position 5 has both odd and
    // gets weight 128.
    const int odd_coordinates = (position & 1) + (position >> 2 & 1);
    return psy ? kRdoqPsyWeight4x4[odd_coordinates] : kRdoqWeight4x4[odd_coordinates];
  }
  if (kind != BlockKind::k8x8) return kRdoqDcWeight;
  // Gives 0 for a multiple of 4, 1 for an odd coordinate and 2 for the rest. Only the two low bits
  // matter, so the column needs no mask. Position 14 is row 1, column 6, which makes classes 1 and
  // 2 and a weight of 363.
  const auto class_of = [](int coordinate) { return coordinate & 1 ? 1 : coordinate & 2; };
  const int row = class_of(position >> 3), column = class_of(position);
  return psy ? kRdoqPsyWeight8x8[row][column] : kRdoqWeight8x8[row][column];
}

// The step has eight fraction bits: level 3 at a step of 1000 gives 3128 >> 8 = 12.
uint32_t Reconstruct(uint32_t level, uint32_t step) { return (level * step + 128) >> 8; }

// A block whose only level is its DC is reconstructed in whole samples, sixteen units each.
uint32_t RoundToSamples(uint32_t reconstruction, int orig) {
  // Rounds to the nearest multiple of 16. A tie goes up for the signed value: a magnitude of 24
  // becomes 32 for a positive coefficient but 16 for a negative one.
  return (reconstruction + 8 - (orig < 0)) & ~15u;
}

int64_t WeightedError(uint32_t reconstruction, int orig, uint32_t weight) {
  // May wrap below zero, which does no harm: 5 - 8 still squares to 9 in 32-bit arithmetic.
  const uint32_t error = reconstruction - std::abs(orig);
  return int64_t{error * error} * weight;
}

// Multiplies in 64 bits, then shifts the product to the scale of WeightedError so that the two can
// be added.
int64_t RateCost(uint32_t bits, uint32_t lambda) {
  return static_cast<int64_t>(uint64_t{bits} * lambda >> 4);
}

// Everything of a level above 0 but its significance.
uint32_t LevelBits(int level, uint8_t first_bin_state, uint8_t prefix_state) {
  // The first prefix bin says whether the level exceeds 1. The table supplies the sign and the
  // other bins, and its last row serves all levels from kEscapeLevel up.
  uint32_t bits = kCabacBitCostTable[first_bin_state ^ (level > 1)] +
                  kRdoqLevelCostTable[std::min(level, kEscapeLevel)][prefix_state];
  // Adds the Exp-Golomb suffix in bypass bins. A level two above the escape level codes 3, which
  // is two bits wide and so takes 2 * 2 - 1 = 3 bins.
  if (level >= kEscapeLevel) {
    bits +=
        (2 * std::bit_width(static_cast<uint32_t>(level - kEscapeLevel + 1)) - 1) * kBypassBinCost;
  }
  return bits;
}

// What the flags cost at one scan index: for a zero, for a level with others after it, and for the
// last level. The default of all zeros is for the final index, where the flags are implied and not
// coded.
struct SignificanceBits {
  SignificanceBits() = default;
  SignificanceBits(uint8_t sig_state, uint8_t last_state)
      : zero(kCabacBitCostTable[sig_state]),
        not_last(kCabacBitCostTable[sig_state ^ 1] + kCabacBitCostTable[last_state]),
        last(kCabacBitCostTable[sig_state ^ 1] + kCabacBitCostTable[last_state ^ 1]) {}

  uint32_t zero = 0, not_last = 0, last = 0;
};

// Walks a block from its last level to its first and keeps the cheapest path into each situation of
// the level contexts. Node 0: nothing coded yet. Nodes 1 to 3: one, two, or more levels, all of
// them 1. Nodes 4 to 7: one, two, three, or more levels above 1.
template <BlockKind kKind, bool kPsy>
class Trellis {
 public:
  static int32_t Run(const TrellisBlock& block) { return Trellis(block).Search(); }

 private:
  static constexpr int kNodeCount = 8;
  static constexpr int kNodesOfOnes = 4;
  // Far above any real score, and low enough to take costs and to become a key.
  static constexpr int64_t kUnreachable = int64_t{1} << 57;
  static constexpr bool kIsDc = kKind == BlockKind::kDc || kKind == BlockKind::kDc8;
  // Indices into `level_states`. The first bin uses contexts 1 to 4 while all levels so far are 1,
  // and context 0 once one is larger.
  static constexpr uint8_t kFirstBinContext[kNodeCount] = {1, 2, 3, 4, 0, 0, 0, 0};
  // The prefix context moves up with the number of levels above 1. Blocks of kind kDc8 stop at
  // context 8, so there nodes 6 and 7 share one.
  static constexpr uint8_t kPrefixContext[kNodeCount] = {5, 5, 5, 5,
                                                         6, 7, 8, kKind == BlockKind::kDc8 ? 8 : 9};
  // Where a path goes after a level of 1, and below after a larger one. Nodes 3 and 7 lead back to
  // themselves, since they stand for "or more".
  static constexpr uint8_t kNodeAfterOne[kNodeCount] = {1, 2, 3, 3, 4, 5, 6, 7};
  static constexpr uint8_t kNodeAfterMore[kNodeCount] = {4, 4, 4, 4, 5, 6, 7, 7};

  // A way into a node: its score, above whether it keeps the level, above the node it comes from.
  // The smallest key wins without a branch, and ties go to the lower level, then the lower node.
  using Keys = std::array<int64_t, kNodeCount>;
  // The low four bits hold the node in three and the keep flag in one. A score of 100 that keeps
  // the level from node 2 gives the key 1600 + 8 + 2 = 1610; shifting back by 4 returns 100.
  static constexpr int kKeyShift = 4;
  static constexpr int kKeepsLevel = kNodeCount;

  // The states that a node's next level would be coded in.
  struct States {
    std::array<uint8_t, kNodeCount> first_bin, prefix;
  };

  // How each node was reached at a scan index whose level is not zero: the low bits of its key.
  struct Decision {
    int index;
    std::array<uint8_t, kNodeCount> ways;
  };

  // Every path starts in node 0, with nothing coded. The block is held by reference and must
  // outlive the search.
  explicit Trellis(const TrellisBlock& block) : block_(block) {
    for (int node = 0; node < kNodeCount; ++node) {
      scores_[node] = node == 0 ? 0 : kUnreachable;
      states_.first_bin[node] = block.level_states[kFirstBinContext[node]];
      states_.prefix[node] = block.level_states[kPrefixContext[node]];
    }
  }

  int32_t Search() {
    // `extra` depends on the kind: the first scan index for 4x4 blocks, the choice of significance
    // map for 8x8, and the last scan index for kDc.
    const int first = kKind == BlockKind::k4x4 ? block_.extra : 0;
    int i = block_.last;
    // Until a level above 1 turns up, no path can leave nodes 0 to 3, so half the work is enough.
    // The second loop takes over at that level and stays with all eight nodes.
    for (; i >= first && std::abs(block_.levels[i]) <= 1; --i) Step<kNodesOfOnes>(i);
    for (; i >= first; --i) Step<kNodeCount>(i);
    int node = static_cast<int>(std::ranges::min_element(scores_) - scores_.begin());
    // The cheapest path codes nothing. Only 4x4 blocks are cleared here; for the other kinds
    // `coef` stays as it was and the caller has to act on the 0.
    if (node == 0) {
      if (kKind == BlockKind::k4x4) std::fill_n(block_.coef, 16, 0);
      return 0;
    }
    // Decisions were recorded from the last level to the first, so taking them off the end runs
    // forward through the scan, each one naming the node to look up in the next.
    while (decision_count_ > 0) {
      const Decision& decision = decisions_[--decision_count_];
      const int way = decision.ways[node];
      int16_t& level = block_.coef[block_.scan[decision.index]];
      // A level that was not kept moves one towards zero, whatever its sign.
      level -= way & kKeepsLevel ? 0 : level > 0 ? 1 : -1;
      node = way % kNodeCount;
    }
    return 1;
  }

  // Each level is kept or lowered by one. Only differences between scores matter, so what all paths
  // pay alike is left out: a zero is charged as a credit to node 0, which does not have to code it.
  template <int kNodes>
  void Step(int index) {
    const int level = std::abs(block_.levels[index]);
    const SignificanceBits significance = SignificanceAt(index);
    const int64_t zero_rate = RateCost(significance.zero, block_.lambda);
    // All paths carry the same error here and none has a choice, so no decision is recorded.
    if (level == 0) {
      scores_[0] -= zero_rate;
      return;
    }
    Keys keys;
    keys.fill(kUnreachable << kKeyShift);
    if (level == 1) {
      for (int node = 0; node < kNodes; ++node) {
        // Lowers the 1 to 0: the path stays in its node, and the missing keep flag marks the
        // change.
        keys[node] = (scores_[node] - (node == 0 ? zero_rate : 0)) << kKeyShift | node;
      }
      // The ways that drop the level leave out its error and the cost of a zero flag, so the same
      // amount is taken off the ways that keep it.
      Try<kNodes, false>(index, 1, kKeepsLevel, significance, zero_rate + Distortion(index, 0),
                         keys);
    } else {
      // Lowering 2 gives 1, which leads to other nodes than a larger level does.
      level == 2 ? Try<kNodes, false>(index, 1, 0, significance, 0, keys)
                 : Try<kNodes, true>(index, level - 1, 0, significance, 0, keys);
      Try<kNodes, true>(index, level, kKeepsLevel, significance, 0, keys);
    }
    Advance<kNodes>(index, level, keys);
  }

  template <int kNodes, bool kAboveOne>
  [[gnu::always_inline]] void Try(int index, int level, int keeps, SignificanceBits significance,
                                  int64_t common_cost, Keys& keys) const {
    const int64_t distortion = Distortion(index, level);
    // From node 0 at index 0 nothing else in the block is coded, so this DC stands alone and is
    // measured after rounding to samples. DC blocks are exempt.
    const int64_t first_distortion = !kIsDc && index == 0 ? LoneDcDistortion(level) : distortion;
#pragma GCC unroll 8
    for (int from = 0; from < kNodes; ++from) {
      // The walk goes backwards, so the level coded from node 0 is the block's last and pays for
      // that flag.
      const uint32_t bits = (from == 0 ? significance.last : significance.not_last) +
                            LevelBits(level, states_.first_bin[from], states_.prefix[from]);
      const int64_t score = scores_[from] - common_cost + RateCost(bits, block_.lambda) +
                            (from == 0 ? first_distortion : distortion);
      int64_t& key = keys[kAboveOne ? kNodeAfterMore[from] : kNodeAfterOne[from]];
      key = std::min(key, score << kKeyShift | keeps | from);
    }
  }

  // Takes the winning ways. A context that a node shares with the node before it has adapted to the
  // level in between; any other is still as the slice left it. Below node 3 nothing is shared.
  template <int kNodes>
  [[gnu::always_inline]] void Advance(int index, int level, const Keys& keys) {
    Decision& decision = decisions_[decision_count_++];
    decision.index = index;
    // A copy is needed, because a node may be reached from one whose states this loop has already
    // replaced.
    const States before = states_;
#pragma GCC unroll 8
    for (int node = 0; node < kNodes; ++node) {
      scores_[node] = keys[node] >> kKeyShift;
      const int way = decision.ways[node] = keys[node] & ((1 << kKeyShift) - 1);
      if (node < kNodesOfOnes - 1) continue;
      const int from = way % kNodeCount;
      const int chosen = level - !(way & kKeepsLevel);
      const uint8_t first_bin = before.first_bin[from];
      // A level lowered to 0 codes no bin and leaves the state as it was.
      const uint8_t adapted = chosen == 0 ? first_bin : kCabacNextStateTable[first_bin][chosen > 1];
      states_.first_bin[node] = kFirstBinContext[from] == kFirstBinContext[node]
                                    ? adapted
                                    : block_.level_states[kFirstBinContext[node]];
      if (node < kNodeCount - 1) continue;
      // Only node 7 gets here. A chosen level of 0 is clamped to 1, whose table row returns the
      // state unchanged, which is right for both as neither codes a prefix bin in this context.
      states_.prefix[node] =
          kPrefixContext[from] == kPrefixContext[node]
              ? kRdoqLevelStateTable[std::clamp(chosen, 1, kEscapeLevel)][before.prefix[from]]
              : block_.level_states[kPrefixContext[node]];
    }
  }

  SignificanceBits SignificanceAt(int index) const {
    const auto at = [this](int sig, int last) {
      return SignificanceBits(block_.sig_states[sig], block_.last_states[last]);
    };
    if constexpr (kKind == BlockKind::k8x8) {
      if (index == 63) return {};
      return at(kCabacSignificantMap8x8[block_.extra != 0][index], kCabacLastMap8x8[index]);
    } else if constexpr (kKind == BlockKind::kDc8) {
      return index == 7 ? SignificanceBits() : at(kRdoqDc8CtxMap[index], kRdoqDc8CtxMap[index]);
    } else {
      // The final index is implied: `extra` for a DC block, 15 for a 4x4 block.
      return index == (kIsDc ? block_.extra : 15) ? SignificanceBits() : at(index, index);
    }
  }

  int64_t Distortion(int index, int level) const {
    const int position = block_.scan[index];
    const int orig = block_.orig[position];
    const uint32_t reconstruction =
        Reconstruct(level, kIsDc ? 2 * block_.dequant[0] : block_.dequant[position]);
    int64_t distortion = WeightedError(reconstruction, orig, WeightAt(kKind, position, false));
    if (kPsy && index > 0) {
      const int64_t value = orig < 0 ? -int64_t{reconstruction} : int64_t{reconstruction};
      const uint32_t weight = WeightAt(kKind, position, true) * block_.psy_strength;
      // Subtracts a reward that grows with the magnitude of `src_coef` shifted by the quantisation
      // error. Index 0 gets none.
      distortion -= weight * std::abs(value + block_.src_coef[position] - orig);
    }
    return distortion;
  }

  int64_t LoneDcDistortion(int level) const {
    const int position = block_.scan[0];
    const int orig = block_.orig[position];
    return WeightedError(RoundToSamples(Reconstruct(level, block_.dequant[position]), orig), orig,
                         WeightAt(kKind, position, false));
  }

  const TrellisBlock& block_;
  std::array<int64_t, kNodeCount> scores_;
  States states_;
  // Each scan index adds at most one entry, so 64 cover the largest block.
  std::array<Decision, 64> decisions_;
  int decision_count_ = 0;
};

// For a block whose only level is its first: chooses between that level and the one below.
int32_t TrellisSingleLevel(const TrellisBlock& block, BlockKind kind) {
  const int orig = block.orig[0];
  const auto cost = [&](int level) {
    const uint32_t reconstruction = RoundToSamples(Reconstruct(level, block.dequant[0]), orig);
    const int64_t distortion = WeightedError(reconstruction, orig, WeightAt(kind, 0, false));
    // With level 0 nothing is coded, so the error is the whole cost.
    if (level == 0) return distortion;
    // Contexts 1 and 5 are the ones that node 0 uses in the full search.
    const uint32_t bits = SignificanceBits(block.sig_states[0], block.last_states[0]).last +
                          LevelBits(level, block.level_states[1], block.level_states[5]);
    return distortion + RateCost(bits, block.lambda);
  };
  int level = std::abs(block.levels[0]);
  // A tie goes to the lower level. The level is at least 1 on entry, since the caller found index
  // 0 to be nonzero.
  if (cost(level) >= cost(level - 1)) --level;
  block.coef[0] = static_cast<int16_t>(orig < 0 ? -level : level);
  return level != 0;
}

template <int kCount>
std::array<uint8_t, kCount> ToTrellisStates(const uint8_t* coder_states) {
  std::array<uint8_t, kCount> states;
  std::transform(coder_states, coder_states + kCount, states.begin(), ToTrellisState);
  return states;
}

// Quantises with rounding to nearest, scans into `levels` and returns the last index.
int QuantiseToNearest(const SZuziFuncPtrList& kernels, int qp, bool transform8x8, int16_t* coef,
                      int16_t* levels) {
  if (transform8x8) {
    // This slot takes the multiplier before the rounding, the 4x4 slot below the other way round.
    // An all-zero block returns -1 without a scan, as the last-index search would.
    if (!kernels.pfQuant8x8(coef, kQuantMultiplier8x8[qp].data(), kTrellisRounding8x8[qp].data())) {
      return -1;
    }
    kernels.pfScanZigzag8x8(levels, coef);
    return kernels.pfLastIndex64(levels);
  }
  kernels.pfQuant4x4(coef, kTrellisRounding4x4[qp].data(), kQuantMultiplier4x4[qp].data());
  kernels.pfScanZigzag4x4Plain(levels, coef);
  return kernels.pfLastIndex16Fast(levels);
}

}  // namespace

// Quantises `coef` in place and returns whether any level is left. `contexts` is only read, so the
// coder's own states do not change.
bool TrellisQuantize(const SZuziFuncPtrList& kernels, const uint8_t* contexts, int qp,
                     bool transform8x8, int16_t* coef) {
  constexpr int kCategoryLuma4x4 = 2;
  constexpr int kCategoryLuma8x8 = 5;
  int16_t orig[64];
  int16_t levels[64];
  // Has to precede the quantisation, which overwrites `coef`, since the errors are measured
  // against the original values. A 4x4 block fills just the first 16 entries.
  std::copy_n(coef, 16, orig);
  if (transform8x8) std::copy(coef + 16, coef + 64, orig + 16);
  const int last = QuantiseToNearest(kernels, qp, transform8x8, coef, levels);
  if (last < 0) return false;

  const int category = transform8x8 ? kCategoryLuma8x8 : kCategoryLuma4x4;
  const auto sig_states = ToTrellisStates<16>(contexts + kCabacSignificantBase[category]);
  const auto last_states = ToTrellisStates<16>(contexts + kCabacLastBase[category]);
  const auto level_states =
      ToTrellisStates<kLevelContextCount>(contexts + kCabacLevelBase[category]);
  // The pointers lead to locals, which live until the search returns. The psy fields are not set:
  // the two slots called below are filled with searches that do not read them.
  const TrellisBlock block = {
      .dequant = transform8x8 ? kTrellisScale8x8[qp].data() : kTrellisScale4x4[qp].data(),
      .scan = transform8x8 ? kZigzagScan8x8 : kZigzagScan4x4,
      .lambda = kTrellisLambda[qp],
      .last = last,
      .orig = orig,
      .levels = levels,
      .coef = coef,
      .sig_states = sig_states.data(),
      .last_states = last_states.data(),
      .level_states = level_states.data()};
  if (last == 0) return TrellisSingleLevel(block, transform8x8 ? BlockKind::k8x8 : BlockKind::k4x4);
  if (!transform8x8) return kernels.pfTrellis4x4(block);
  if (kernels.pfTrellis8x8(block)) return true;
  // The 8x8 search reports an empty block but leaves the old levels in `coef`.
  std::fill_n(coef, 64, 0);
  return false;
}

void InitTrellisKernels(SZuziFuncPtrList& table) {
  table.pfTrellis4x4 = Trellis<BlockKind::k4x4, false>::Run;
  table.pfTrellis8x8 = Trellis<BlockKind::k8x8, false>::Run;
  // For 4x4 and 8x8 blocks the Alt slot is the psy-weighted search. For DC it is instead the
  // search for eight-value blocks, without psy.
  table.pfTrellis4x4Alt = Trellis<BlockKind::k4x4, true>::Run;
  table.pfTrellis8x8Alt = Trellis<BlockKind::k8x8, true>::Run;
  table.pfTrellisDc = Trellis<BlockKind::kDc, false>::Run;
  table.pfTrellisDcAlt = Trellis<BlockKind::kDc8, false>::Run;
}

}  // namespace h264
