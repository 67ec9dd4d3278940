// Holds every vector kernel to its portable twin, at every level that this processor has. A case
// takes all its buffers from a Trial, which sizes them exactly to the kernel's contract (so that
// the address sanitizer sees any excess) and afterwards compares all of their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "h264/common/cpu_features.h"
#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/preprocess/vp_kernels.h"

namespace h264 {
namespace {

// `p` is the block's first sample, not the start of its buffer: margins lie before it at negative
// offsets.
struct Block {
  uint8_t* p;
  int stride;
};

// Two trials with one seed make the same draws and hand out the same buffers only while a case
// asks for them in the same order. So a case must not let a kernel's presence or result decide
// what it draws or allocates.
class Trial {
 public:
  // This generator treats a seed of 0 like 1, hence `seed + 1`. Its first output is just 48271
  // times the small seed, so three are dropped to let neighbouring seeds drift apart.
  explicit Trial(int seed) : seed_(seed), random_(seed + 1) { random_.discard(3); }

  // Both ends are included, and `high` must not be below `low`.
  int Between(int low, int high) { return low + static_cast<int>(random_() % (high - low + 1)); }
  // A value listed twice is twice as likely.
  int OneOf(std::initializer_list<int> values) { return values.begin()[random_() % values.size()]; }

  // `before` rows and columns precede the block and `after` follow it; then come `slack` bytes.
  Block Samples(int width, int height, int before = 0, int after = 0, int slack = 0,
                int stride = 0) {
    // A width of 8 with margins of 1 gets a stride of 10 to 19.
    if (stride == 0) stride = before + width + after + Between(0, 9);
    const int start = seed_ % 64 + before * stride + before;
    // The buffer stops at the last margin sample of the last row, plus the slack. For an 8x8 block
    // without margins at seed 0 and stride 10, that is 7 * 10 + 8 = 78 bytes.
    const int size = start + (height + after - 1) * stride + width + after + slack;
    uint8_t* bytes = Array<uint8_t>(size);
    // Lead-in, margins and gaps are filled as well, so the pattern is laid out from the buffer's
    // start and shifts against the block with the seed.
    for (int i = 0; i < size; ++i) bytes[i] = Sample(i % stride, i / stride);
    return {bytes + start, stride};
  }

  template <typename T>
  T* Array(int count) {
    // Pointers handed out earlier survive the growth of `buffers_`, since the inner vectors are
    // moved and keep their storage. The fixed filling makes bytes that neither twin writes compare
    // equal.
    return reinterpret_cast<T*>(buffers_.emplace_back(count * sizeof(T), 0xa5).data());
  }

  // From all zero through sparse and small to dense and as large as can be.
  int16_t* Levels(int count) {
    const int percent = OneOf({0, 3, 10, 30, 100});
    const int limit = OneOf({1, 1, 2, 300, 9000, 32768});
    int16_t* levels = Array<int16_t>(count);
    for (int i = 0; i < count; ++i) {
      // About a quarter of the draws take -limit outright. With a limit of 32768 the draw can also
      // be +32768, which the cast turns into -32768.
      const int level = Between(0, 3) == 0 ? -limit : Between(-limit, limit);
      levels[i] = static_cast<int16_t>(Between(0, 99) < percent ? level : 0);
    }
    return levels;
  }

  void Keep(int64_t result) { results_.push_back(result); }
  // Inputs and gaps between rows are compared too, so a stray write inside a buffer counts as a
  // difference.
  bool operator==(const Trial& other) const {
    return results_ == other.results_ && buffers_ == other.buffers_;
  }

 private:
  uint8_t Sample(int x, int y) {
    switch (seed_ % 7) {
      case 0:
        return static_cast<uint8_t>(random_() >> 8);
      case 1:
        return Between(0, 1) ? 255 : 0;
      case 2:  // Drives the second pass of the six-tap filter to its extremes.
        // With an odd seed, position (1, 1) is 255 and (0, 1) is 0; an even seed swaps the two.
        return (x % 3 == 1) == (y % 3 == 1) ? 255 * (seed_ & 1) : 255 * (~seed_ & 1);
      case 3:  // Opposite extremes in successive buffers, with upright lines.
        // The buffer being filled is already counted, so the first is 255, the second 0 and so on.
        // With an even seed, successive blocks thus differ by 255 in every sample, which drives
        // sums to their maximum.
        return (buffers_.size() + (x % 8 == 7 && seed_ & 1)) & 1 ? 255 : 0;
      default:  // Smooth enough for the deblocking filters to act.
        // Seed 4 gives 60 plus 0 to 16. The base runs from -8 to 247, so the clamp flattens some
        // buffers against either end.
        return std::clamp(seed_ * 17 % 272 - 8 + Between(0, 1 << seed_ % 5), 0, 255);
    }
  }

  const int seed_;
  std::minstd_rand random_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<int64_t> results_;
};

// One processor level: the encoder's table as the base, the preprocessing kernels in `vp`, and the
// feature word that chose both.
struct Kernels : SZuziFuncPtrList {
  explicit Kernels(uint32_t cpu_features)
      : vp(MakeVpKernels(cpu_features)), features(cpu_features) {
    // ScreenContent calls members that the table test at the end finds null when this last
    // argument is false.
    InitKernelTable(*this, cpu_features, true);
  }

  SVpKernels vp;
  uint32_t features;
};

void Costs(const Kernels& k, Trial& t) {
  for (int size = 0; size < kBlockSizeCount; ++size) {
    const int w = kBlockWidth[size], h = kBlockHeight[size];
    const Block a = t.Samples(w, h), b = t.Samples(w, h), wide = t.Samples(w, h, 1, 1);
    // The kernels for three and four references take no source stride, so their source must lie at
    // the packed one.
    const uint8_t* packed = t.Samples(w, h, 0, 0, 0, kPackedSourceStride).p;
    t.Keep(k.pfBlockSad[size](a.p, a.stride, b.p, b.stride));
    t.Keep(k.pfBlockSatd[size](a.p, a.stride, b.p, b.stride));
    k.pfBlockSadCross[size](a.p, a.stride, wide.p, wide.stride, t.Array<int32_t>(4));
    // The references start one sample left, one right and one row down, and below also one row up;
    // hence the margins of one around `wide`.
    k.pfBlockSadFour[size](packed, wide.p - 1, wide.p, wide.p + 1, wide.p + wide.stride,
                           wide.stride, t.Array<int32_t>(4));
    int32_t* three = t.Array<int32_t>(4);
    k.pfBlockSadThree[size](packed, wide.p + 1, wide.p - wide.stride, wide.p, wide.stride, three);
    // A kernel may store a fourth lane that is no part of the result. The array has room for it,
    // and zeroing it keeps it out of the comparison.
    three[3] = 0;
  }
  const Block a = t.Samples(16, 16), b = t.Samples(16, 16);
  t.Keep(k.pfBlockSa8d16x16(a.p, a.stride, b.p, b.stride));
  t.Keep(k.pfSsd4x4(a.p, a.stride, b.p, b.stride));
  t.Keep(k.pfIntraVariance16x16(a.p, a.stride));
  k.pfSad16x16By8x8(a.p, a.stride, b.p, b.stride, t.Array<int32_t>(4));
  k.pfSsd16x16By4x4(a.p, a.stride, b.p, b.stride, t.Array<int32_t>(16));
  k.pfSsd8x8By4x4(a.p, a.stride, b.p, b.stride, t.Array<int32_t>(4));
  k.pfSsd8x4By4x4(a.p, a.stride, b.p, b.stride, t.Array<int32_t>(2));
}

void IntraPrediction(const Kernels& k, Trial& t) {
  // The margin supplies the row above, the left column and the corner. The 4x4 predictors find
  // their above-right samples within the 16 columns of that same row.
  const Block recon = t.Samples(16, 16, 1);
  for (const auto predict : k.pfPredI16) predict(t.Array<uint8_t>(256), recon.p, recon.stride);
  for (const auto predict : k.pfPredChroma) predict(t.Array<uint8_t>(64), recon.p, recon.stride);
  for (const auto predict : k.pfPredI4) predict(t.Array<uint8_t>(16), recon.p, recon.stride);
}

struct Candidate {
  int32_t mode, cost;
};

// The trios have no portable member: their twin predicts and costs each mode in the order of ties.
int32_t Cheapest(std::initializer_list<Candidate> candidates, int32_t* mode,
                 const std::function<int32_t(int)>& cost_of) {
  int32_t best = std::numeric_limits<int32_t>::max();
  for (const Candidate& candidate : candidates) {
    const int32_t cost = candidate.cost + cost_of(candidate.mode);
    // The strict comparison lets the earlier candidate keep a tie, so the order of the list is
    // part of the expected result.
    if (cost < best) best = cost, *mode = candidate.mode;
  }
  // Each call overwrote the prediction, so the winner is predicted once more to leave its samples
  // in the buffer.
  cost_of(*mode);
  return best;
}

// Where the table has no trio, Cheapest fills the same mode and prediction buffers, so the
// comparison needs no special case.
void IntraTrios(const Kernels& k, Trial& t) {
  const Block recon = t.Samples(16, 16, 1), src = t.Samples(16, 16);
  const int lambda = t.OneOf({0, 4, 91});
  // Makes a function that predicts a mode into `pred` and returns its cost against the source. `x`
  // shifts both blocks: 8 reaches the second chroma block, which lies beside the first.
  const auto cost_with = [&](const IntraPredFunc* predictors, BlockCostFunc cost, int size,
                             uint8_t* pred, int x = 0) {
    return [=](int mode) {
      predictors[mode](pred, recon.p + x, recon.stride);
      return cost(src.p + x, src.stride, pred, size);
    };
  };
  for (const bool satd : {false, true}) {
    const auto trio = satd ? k.pfIntraSatdTrio16x16 : k.pfIntraSadTrio16x16;
    uint8_t* pred = t.Array<uint8_t>(256);
    int32_t* mode = t.Array<int32_t>(1);
    t.Keep(trio ? trio(recon.p, recon.stride, src.p, src.stride, mode, lambda, pred)
                : Cheapest(
                      {{kI16Vertical, 0}, {kI16Horizontal, 2 * lambda}, {kI16Dc, 2 * lambda}}, mode,
                      cost_with(k.pfPredI16, (satd ? k.pfBlockSatd : k.pfBlockSad)[0], 16, pred)));
  }
  uint8_t* pred = t.Array<uint8_t>(16);
  // Slot 0 takes the 4x4 mode and slot 1 the chroma mode.
  int32_t* mode = t.Array<int32_t>(2);
  // Two of the penalties are each lambda or four times it, drawn separately: a lambda of 4 gives 4
  // or 16.
  const int dc = lambda * t.OneOf({1, 4}), across = lambda * t.OneOf({1, 4}), down = lambda;
  t.Keep(k.pfIntraSatdTrio4x4
             ? k.pfIntraSatdTrio4x4(recon.p, recon.stride, src.p, src.stride, pred, mode, dc,
                                    across, down)
             : Cheapest({{kI4Dc, dc}, {kI4Horizontal, across}, {kI4Vertical, down}}, mode,
                        cost_with(k.pfPredI4, k.pfBlockSatd[kBlock4x4], 4, pred)));
  // The chroma trio hands back no prediction, so this buffer stays outside the Trial and is not
  // compared.
  uint8_t scratch[64];
  const auto cb = cost_with(k.pfPredChroma, k.pfBlockSatd[kBlock8x8], 8, scratch);
  const auto cr = cost_with(k.pfPredChroma, k.pfBlockSatd[kBlock8x8], 8, scratch, 8);
  t.Keep(k.pfIntraSatdTrioChroma
             ? k.pfIntraSatdTrioChroma(recon.p, recon.stride, src.p, src.stride, mode + 1, lambda,
                                       recon.p + 8, src.p + 8)
             : Cheapest(
                   {{kChromaVertical, 2 * lambda}, {kChromaHorizontal, 2 * lambda}, {kChromaDc, 0}},
                   mode + 1, [&](int m) { return cb(m) + cr(m); }));
}

void Interpolation(const Kernels& k, Trial& t) {
  for (const auto filter : {k.pfHalfPelHorizontal, k.pfHalfPelVertical, k.pfHalfPelCentre}) {
    const int w = t.OneOf({4, 5, 8, 9, 16, 17}), h = t.OneOf({4, 5, 8, 9, 16, 17});
    // The six-tap filter reads two samples before and three after each position. The source may be
    // over-read by the slack; the destination has none.
    const Block src = t.Samples(w, h, 2, 3, kKernelReadSlack), dst = t.Samples(w, h);
    filter(src.p, src.stride, dst.p, dst.stride, w, h);
  }
  const int w = t.OneOf({4, 8, 16}), h = t.OneOf({4, 8, 16});
  // Chroma blends each sample with its right and lower neighbours, so one extra column and row are
  // enough.
  const Block luma = t.Samples(w, h, 2, 3, kKernelReadSlack),
              chroma = t.Samples(w / 2, h / 2, 0, 1);
  for (int fraction = 0; fraction < 16; ++fraction) {
    const Block dst = t.Samples(w, h), small = t.Samples(w / 2, h / 2);
    // Over the 16 rounds the low two bits of x and y form each pair once: fraction 6 passes -2 and
    // 1, whose low bits are 2 and 1.
    k.pfLumaCompensate(luma.p, luma.stride, dst.p, dst.stride, fraction - 8, fraction / 4, w, h);
    k.pfChromaCompensate(chroma.p, chroma.stride, small.p, small.stride, fraction, t.Between(-8, 7),
                         w / 2, h / 2);
  }
  const Block dst = t.Samples(w, h), other = t.Samples(w, h);
  k.pfAverageBlocks(dst.p, dst.stride, luma.p, luma.stride, other.p, other.stride, w, h);
}

void HalfSamplePlanes(const Kernels& k, Trial& t) {
  // The widest plane needs 2 + 70 + 3 = 75 columns with its margins, which fits the stride of 80
  // that all four planes share.
  const int width = t.Between(24, 70), height = 21, stride = 80;
  uint8_t* planes[4];
  for (uint8_t*& plane : planes) plane = t.Samples(width, height, 2, 3, kKernelReadSlack, stride).p;
  // Plane 0 is the source of the other three. The row of width + 5 belongs to the Trial too, so
  // what a kernel leaves in it has to match.
  k.pfBuildHalfPelPlanes(planes[1], planes[2], planes[3], planes[0], stride, width, height,
                         t.Array<int16_t>(width + 5));
  // The origin moves to sample (1, 1), so that a vector of -4 quarter samples still lands inside.
  // At the far end 1 + 1 + 20 + 1 = 23 columns and 1 + 1 + 17 + 1 = 20 rows are needed, of at
  // least 24 and 21.
  for (uint8_t*& plane : planes) plane += stride + 1;
  for (int i = 0; i < 6; ++i) {
    const int w = 4 * t.Between(1, 5), h = t.OneOf({4, 5, 8, 9, 16, 17});
    const int x = t.Between(-4, 7), y = t.Between(-4, 7);
    Block dst = t.Samples(w, h);
    k.pfLumaPredFromPlanes(dst.p, dst.stride, planes, stride, x, y, w, h);
    dst = t.Samples(w, h);
    // The kernel may point into a plane rather than fill `dst`; the stride goes in by address so
    // that it can follow the returned pointer.
    const uint8_t* ref = k.pfLumaRefFromPlanes(dst.p, &dst.stride, planes, stride, x, y, w, h);
    // Addresses differ between trials, so the record is whether `dst` was used, and then one
    // sample per row along a diagonal, which ties down both position and stride.
    t.Keep(ref == dst.p);
    for (int row = 0; row < h; ++row) t.Keep(ref[row * dst.stride + row % w]);
  }
}

void Transforms(const Kernels& k, Trial& t) {
  // Size 4 runs the single-block kernels, size 8 those that handle four 4x4 blocks at once.
  for (const int size : {4, 8}) {
    const Block src = t.Samples(size, size), pred = t.Samples(size, size),
                recon = t.Samples(size, size);
    (size == 4 ? k.pfForwardDct4x4 : k.pfForwardDct4x4Quad)(t.Array<int16_t>(size * size), src.p,
                                                            src.stride, pred.p, pred.stride);
    const auto inverse = size == 4 ? k.pfIdctResAddPred : k.pfIdctFourResAddPred;
    inverse(recon.p, recon.stride, pred.p, pred.stride, t.Levels(size * size));
    // Prediction and output are the same samples here: the inverse has to work in place as well.
    inverse(src.p, src.stride, src.p, src.stride, t.Levels(size * size));
  }
  const Block src = t.Samples(16, 16, 0, 0, 0, kPackedSourceStride);
  const Block area = t.Samples(16, 16, 0, 0, 0, kTransform8x8Stride), recon = t.Samples(16, 16);
  k.pfForwardDct8x8Quad(t.Array<int16_t>(256), src.p, area.p);
  k.pfReconDcOnly16x16(recon.p, recon.stride, src.p, src.stride, t.Levels(16));
  // `area` is overwritten here, after the forward transform has read it as its prediction.
  k.pfIdct8x8QuadResAddPred(area.p, t.Levels(256));
  k.pfIdct8x8ResAddPred(t.Samples(8, 8, 0, 0, 0, kTransform8x8Stride).p, t.Levels(64));
}

void Quantisation(const Kernels& k, Trial& t) {
  const int qp = t.Between(0, kMaxQp);
  const int16_t* ff = kQuantRounding4x4[qp + t.OneOf({0, kIntraRoundingOffset})].data();
  const int16_t* mf = kQuantMultiplier4x4[qp].data();
  k.pfQuant4x4(t.Levels(16), kTrellisRounding4x4[qp].data(), mf);
  k.pfQuant4x4Quad(t.Levels(64), ff, mf);
  // DC levels are scaled down by one bit more than the others. Halving the multiplier does that,
  // and doubling the rounding keeps the product of the two about the same.
  k.pfQuantDc4x4(t.Levels(16), 2 * ff[0], mf[0] >> 1);
  int16_t* max = t.Array<int16_t>(4);
  k.pfQuant4x4QuadMax(t.Levels(64), ff, mf, max);
  // The multiplier comes before the rounding here, the reverse of the 4x4 calls.
  t.Keep(k.pfQuant8x8(t.Levels(64), kQuantMultiplier8x8[qp].data(), kQuantRounding8x8[qp].data()));
  int16_t *quad = t.Levels(64), *dc = t.Array<int16_t>(4);
  // This call and the next share one buffer, so the second works on whatever the first left there.
  t.Keep(k.pfChromaDcSkipTest(quad, 2 * ff[0], mf[0] >> 1));
  t.Keep(k.pfChromaDcTransformQuant(quad, 2 * ff[0], mf[0] >> 1, dc, t.Array<int16_t>(4)));
  k.pfDequant4x4(t.Levels(16), kDequantScale4x4[qp].data());
  k.pfDequant4x4Quad(t.Levels(64), kDequantScale4x4[qp].data());
  k.pfDequant8x8(t.Levels(64), qp);
}

void Scans(const Kernels& k, Trial& t) {
  int16_t *dc = t.Levels(4), *small = t.Levels(16), *large = t.Levels(64);
  int16_t* ac = t.Array<int16_t>(16);
  k.pfScanZigzag4x4(t.Array<int16_t>(16), small);
  // `ac` is an input of the last loop below, so it has to be filled first.
  k.pfScanZigzag4x4Ac(ac, small);
  k.pfScanZigzag8x8(t.Array<int16_t>(64), large);
  t.Keep(k.pfLastIndex4(dc));
  for (const auto measure : {k.pfLastIndex16Fast, k.pfCountNonZero16, k.pfCoefficientCost4x4}) {
    t.Keep(measure(small));
  }
  for (const auto measure : {k.pfLastIndex64, k.pfCoefficientCost8x8}) t.Keep(measure(large));
  // `last` is the highest index in play. The AC list has 15 levels and passes 14, so the sixteenth
  // slot of `ac` must not count.
  for (const auto& [levels, last] : {std::pair{dc, 3}, {ac, 14}, {small, 15}}) {
    uint8_t* runs = t.Array<uint8_t>(last + 1);
    int16_t* found = t.Array<int16_t>(last + 1);
    t.Keep(k.pfCavlcParamCal(levels, runs, found, t.Array<int32_t>(1), last));
  }
}

void Deblocking(const Kernels& k, Trial& t) {
  // 255 and 18 are the largest thresholds in H.264, as 25 is the largest clipping value below. An
  // alpha of 0 lets no edge qualify, so nothing may change.
  const int alpha = t.OneOf({0, 4, 15, 63, 255}), beta = t.OneOf({0, 2, 6, 18, 18});
  int8_t* tc = t.Array<int8_t>(4);
  for (int i = 0; i < 4; ++i) tc[i] = static_cast<int8_t>(t.OneOf({-1, 0, 1, 3, 25}));
  for (const bool vertical : {false, true}) {
    // Returns the first sample beyond the edge, with `depth` samples on each side. A luma area is
    // 8 columns by 16 rows with the edge at column 4, or 16 by 8 with the edge at row 4, 96 bytes
    // in.
    const auto edge = [&](int length, int depth) {
      // The stride is fixed because both chroma blocks share one stride argument.
      const Block area = vertical ? t.Samples(2 * depth, length, 0, 0, 0, 24)
                                  : t.Samples(length, 2 * depth, 0, 0, 0, 24);
      return area.p + depth * (vertical ? 1 : 24);
    };
    (vertical ? k.pfDeblockLumaNormalVerEdge : k.pfDeblockLumaNormalHorEdge)(edge(16, 4), 24, alpha,
                                                                             beta, tc);
    (vertical ? k.pfDeblockLumaStrongVerEdge : k.pfDeblockLumaStrongHorEdge)(edge(16, 4), 24, alpha,
                                                                             beta);
    uint8_t *cb = edge(8, 2), *cr = edge(8, 2);
    (vertical ? k.pfDeblockChromaNormalVerEdge : k.pfDeblockChromaNormalHorEdge)(cb, cr, 24, alpha,
                                                                                 beta, tc);
    // Fresh blocks, so that the strong filter does not start from samples the normal one has
    // already changed.
    cb = edge(8, 2), cr = edge(8, 2);
    (vertical ? k.pfDeblockChromaStrongVerEdge : k.pfDeblockChromaStrongHorEdge)(cb, cr, 24, alpha,
                                                                                 beta);
  }
}

void ScreenContent(const Kernels& k, Trial& t) {
  for (const int size : {8, 16}) {
    const bool small = size == 8;
    const int w = t.Between(1, 40), h = t.Between(1, 3);
    // The margin makes all w * h windows fit exactly: the last one starts at (w - 1, h - 1) and
    // ends on the final column and row.
    const Block plane = t.Samples(w, h, 0, size - 1), src = t.Samples(size, size);
    t.Keep((small ? k.pfFeatureSum8x8Block : k.pfFeatureSum16x16Block)(src.p, src.stride));
    // Sixteen bits are enough for a sum, at most 16 * 16 * 255 = 65280. The other buffer has an
    // entry for each possible sum, 0 included.
    uint16_t* features = t.Array<uint16_t>(w * h);
    (small ? k.pfFeatureSum8x8Frame : k.pfFeatureSum16x16Frame)(
        plane.p, w, h, plane.stride, features, t.Array<uint32_t>(size * size * 255 + 1));

    // Eight offsets reach as far as column size + 6, so one column is spare.
    const Block ref = t.Samples(size + 8, size);
    uint16_t* costs = t.Array<uint16_t>(8);
    // The repeated zero makes ties likelier, and 65535 plus a nonzero SAD no longer fits 16 bits.
    for (int i = 0; i < 8; ++i) costs[i] = static_cast<uint16_t>(t.OneOf({0, 0, 7, 65535}));
    int32_t* index = t.Array<int32_t>(1);
    const auto line_sad = small ? k.pfLineSad8Wide : k.pfLineSad16Wide;
    // The portable side tries offsets 0 to 7 in order, so a tie goes to the lowest.
    t.Keep(line_sad ? line_sad(src.p, src.stride, ref.p, ref.stride, costs, index)
                    : Cheapest({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, index, [&](int i) {
                        return costs[i] + k.pfBlockSad[small ? kBlock8x8 : kBlock16x16](
                                              src.p, src.stride, ref.p + i, ref.stride);
                      }));

    const Block strip = t.Samples(size, h * size), turned = t.Samples(h * size, size);
    if (const auto transpose = small ? k.pfTransposeStrip8 : k.pfTransposeStrip16) {
      transpose(turned.p, turned.stride, strip.p, strip.stride, h);
      continue;
    }
    for (int i = 0; i < h * size * size; ++i) {
      // Rows become columns: for size 8, i = 10 takes row 1, column 2 of the strip to row 2,
      // column 1.
      turned.p[i % size * turned.stride + i / size] = strip.p[i / size * strip.stride + i % size];
    }
  }
}

void Statistics(const Kernels& k, Trial& t) {
  const int columns = t.Between(1, 3), rows = t.Between(1, 2), n = columns * rows;
  const Block cur = t.Samples(16 * columns, 16 * rows), ref = t.Samples(16 * columns, 16 * rows);
  // The count is 2 * columns, less one when there are two rows: three columns give 6 or 5, so odd
  // counts occur too.
  k.vp.sad8x8_row(cur.p, cur.stride, ref.p, ref.stride, 2 * columns - rows + 1,
                  t.Array<int32_t>(2 * columns - rows + 1));
  for (const auto& variants : k.vp.statistics) {
    for (const VaaFunc measure : variants) {
      // Each variant is offered all six outputs; one that it leaves alone keeps the same filling
      // on both sides.
      t.Keep(measure(cur.p, cur.stride, ref.p, ref.stride, columns, rows,
                     {t.Array<int32_t>(4 * n), t.Array<int32_t>(n), t.Array<int32_t>(n),
                      t.Array<int32_t>(n), t.Array<int32_t>(4 * n), t.Array<uint8_t>(4 * n)}));
    }
  }
}

void Filters(const Kernels& k, Trial& t) {
  // Both filters work in place; the margins give them one sample around each luma position and two
  // around each chroma one.
  const Block luma = t.Samples(8, 1, 1, 1), chroma = t.Samples(8, 1, 2, 2);
  k.vp.bilateral_luma8(luma.p, luma.stride);
  k.vp.weighted_chroma8(chroma.p, chroma.stride);

  // Widths that are no multiple of a vector make the kernels handle leftover columns.
  const int w = t.Between(1, 40);
  for (const auto& [shrink, factor] :
       {std::pair{k.vp.half, 2}, {k.vp.third, 3}, {k.vp.quarter, 4}}) {
    const Block src = t.Samples(factor * w, factor * 2), dst = t.Samples(w, 2);
    // Halving averages the columns first from SSSE3 on. With the square's two off-diagonal samples
    // swapped, that must give what the other members give.
    const auto swap_off_diagonals = [&] {
      // The order matters because of rounding. With halves rounded up, the rows 0 1 and 2 1
      // average to 1 and 2, then 2; by columns they give 1 and 1, then 1.
      for (int i = 0; factor == 2 && (k.features & kCpuSsse3) && i < 2 * w; ++i) {
        uint8_t* square = src.p + 2 * (i / w * src.stride + i % w);
        std::swap(square[1], square[src.stride]);
      }
    };
    swap_off_diagonals();
    shrink(dst.p, dst.stride, w, 2, src.p, src.stride);
    // The source is compared as well and the portable trial never swapped it, so it must be put
    // back.
    swap_off_diagonals();
  }
  for (const auto& [row, bits] :
       {std::pair{k.vp.bilinear_luma, kBilinearLumaXBits}, {k.vp.bilinear_chroma, kBilinearBits}}) {
    const int step = t.Between(1 << bits, 9 << bits), y_fraction = t.Between(0, 32767);
    // The last position counts from a start of half a unit, and its right neighbour is read too.
    // With w = 3 and a step of 1.5 that is floor(3.5) + 2 = 5 columns.
    const Block src = t.Samples((((w - 1) * step + (1 << bits) / 2) >> bits) + 2, 2);
    row(t.Array<uint8_t>(w), w, src.p, src.p + src.stride, step, y_fraction);
  }
}

// `name` becomes the suffix of the generated test, so it has to be unique and made of letters,
// digits or underscores.
struct Family {
  const char* name;
  void (*run)(const Kernels&, Trial&);
};

constexpr Family kFamilies[] = {
    {"Costs", Costs},
    {"IntraPrediction", IntraPrediction},
    {"IntraTrios", IntraTrios},
    {"Interpolation", Interpolation},
    {"HalfSamplePlanes", HalfSamplePlanes},
    {"Transforms", Transforms},
    {"Quantisation", Quantisation},
    {"Scans", Scans},
    {"Deblocking", Deblocking},
    {"ScreenContent", ScreenContent},
    {"Statistics", Statistics},
    {"Filters", Filters},
};

class VectorKernels : public testing::TestWithParam<Family> {};

TEST_P(VectorKernels, EqualTheirPortableTwins) {
  constexpr int kTrials = 7 * 64;  // Every pattern at every offset into a cache line.
  // 7 and 64 have no common factor, so the 448 seeds pair each pattern with each offset once: seed
  // 9 is pattern 2 at offset 9.
  const Kernels portable(0);
  for (int seed = 0; seed < kTrials; ++seed) {
    // The portable result is worked out once per seed and serves all the levels.
    Trial expected(seed);
    GetParam().run(portable, expected);
    for (const char* level : {"sse2", "ssse3", "sse41", "sse42", "avx", "avx2", "avx512"}) {
      // The seed, not the processor, sets the cache line flag, so both settings are tried on any
      // machine.
      const uint32_t line_size = seed & 8 ? kCpuCacheLine64 : uint32_t{0};
      Trial actual(seed);
      static const uint32_t detected = ZuziDetectCpuFeatures() & ~kCpuCacheLine64;
      // Masking with the detected features keeps unsupported instructions from running. A level
      // beyond this processor shrinks to the part it has and repeats that. The names must be ones
      // that CpuMaskByName knows.
      GetParam().run(Kernels((detected & *CpuMaskByName(level)) | line_size), actual);
      ASSERT_TRUE(actual == expected) << level << ", seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(H264, VectorKernels, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return info.param.name; });

#if defined(__x86_64__)
TEST(H264KernelTable, TheFeatureWordDecidesWhatIsInstalled) {
  SZuziFuncPtrList portable, vector;
  InitKernelTable(portable, 0, false);
  InitKernelTable(vector, ZuziDetectCpuFeatures(), false);
  // SSE2 is part of x86-64, so the detected word cannot be empty there and the tables must differ.
  EXPECT_NE(vector.pfBlockSatd[kBlock16x16], portable.pfBlockSatd[kBlock16x16]);
  EXPECT_TRUE(vector.pfIntraSatdTrio4x4 && !portable.pfIntraSatdTrio4x4);
  EXPECT_TRUE(portable.pfTrellis4x4);
  // Both tables were built with a last argument of false, so even with every detected feature
  // these members stay null.
  EXPECT_FALSE(vector.pfFeatureSum8x8Frame || vector.pfLineSad8Wide);
}
#endif

}  // namespace
}  // namespace h264
