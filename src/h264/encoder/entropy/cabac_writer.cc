/*
 * Writes one macroblock's syntax elements as CABAC bins: skip flag, type and prediction, coded
 * pattern, transform size, QP change and finally the residual. Most contexts depend on the
 * macroblocks to the left and above, so the writer also leaves vector differences and the QP
 * change in the macroblock for later ones to read. Macroblocks must therefore be written in coding
 * order, each with its decisions complete. CabacPutMacroblock is the way in; it also separates
 * macroblocks and reports when the buffer runs low.
 */
#include "h264/encoder/entropy/cabac_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/encoder/entropy/cabac_residual.h"
#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/macroblock/intra_modes.h"
#include "h264/encoder/macroblock/partitions.h"

namespace h264 {
namespace {

// The first context of each syntax element (Table 9-34).
constexpr int kCtxMbTypeI = 3;
constexpr int kCtxSkipFlag = 11;
constexpr int kCtxMbTypeP = 14;
constexpr int kCtxIntraSuffixP = 17;
constexpr int kCtxSubMbType = 21;
constexpr int kCtxMvdX = 40;
constexpr int kCtxMvdY = 47;
constexpr int kCtxRefIndex = 54;
constexpr int kCtxQpDelta = 60;
constexpr int kCtxChromaMode = 64;
constexpr int kCtxPrevIntraMode = 68;
constexpr int kCtxRemIntraMode = 69;
constexpr int kCtxLumaPattern = 73;
constexpr int kCtxChromaPattern = 77;
constexpr int kCtxTransformSize = 399;

// The contexts of the bins of an intra 16x16 mb_type (Table 9-39).
struct Intra16x16Contexts {
  int luma_coded, chroma_coded, chroma_ac, mode_high, mode_low;
};
constexpr Intra16x16Contexts kIntra16x16InI = {6, 7, 8, 9, 10};
// P slices have fewer contexts for this type, so both chroma bins share 19 and both mode bins
// share 20.
constexpr Intra16x16Contexts kIntra16x16InP = {18, 19, 19, 20, 20};

// Lives for one macroblock. Neighbours are found by pointer arithmetic, so `mb` must be an element
// of the picture's macroblock array; a neighbour that may not be used is null. With intra block
// copy, even an intra slice uses the P syntax.
class MbWriter {
 public:
  MbWriter(SSliceCoding& coding, SMacroblock& mb)
      : coding_(coding),
        engine_(coding.slice.sCabac),
        mb_(mb),
        left_(mb.uiNeighbours & kNeighbourLeft ? &mb - 1 : nullptr),
        top_(mb.uiNeighbours & kNeighbourTop ? &mb - coding.iMbCols : nullptr),
        p_syntax_(!coding.bIntraSlice || mb.bIbcOn) {}

  bool Write() {
    // Cleared before anything is written, so a skipped or intra macroblock leaves zeros for its
    // neighbours' contexts and not the values of an earlier picture.
    mb_.iQpDelta = 0;
    mb_.uiCodedDcFlags = 0;
    std::memset(mb_.sMvd, 0, sizeof mb_.sMvd);
    if (p_syntax_) CabacPutSkipFlag();
    if (mb_.uiKind != kMbSkip) {
      IsIntra(mb_.uiKind) ? PutIntraPrediction() : PutInterPrediction();
      // An intra 16x16 type already contains the pattern.
      if (mb_.uiKind != kMbIntra16x16) CabacPutCodedPattern();
      if (coding_.bMayUse8x8 && mb_.HasInterTransformFlag()) PutTransformSize();
    }
    // Without a residual no QP change is sent, and `iQpDelta` stays 0 for the next macroblock's
    // context.
    if (!mb_.HasResidual()) {
      coding_.TakeRunningQp(mb_);
      return true;
    }
    CabacPutQpDelta();
    return CabacPutMbResidual(coding_, mb_);
  }

 private:
  void Put(int context, bool bin) { CabacPutDecision(engine_, context, bin); }

  // How many of the left and top neighbours exist and pass the test; the top one counts
  // `top_weight` times.
  template <typename Test>
  int CountNeighbours(Test test, int top_weight = 1) const {
    return (left_ != nullptr && test(*left_)) + top_weight * (top_ != nullptr && test(*top_));
  }

  // `value` ones and a zero. The third context serves all further bins.
  void PutUnary(int value, int first, int second, int further) {
    // A value of 3 puts a one in `first`, a one in `second`, and a one and the closing zero in
    // `further`. A value of 0 is a single zero in `first`.
    Put(first, value > 0);
    for (int bin = 1; bin <= value; ++bin) Put(bin == 1 ? second : further, bin < value);
  }

  void CabacPutSkipFlag() {
    const int inc = CountNeighbours([](const SMacroblock& n) { return n.uiKind != kMbSkip; });
    Put(kCtxSkipFlag + inc, mb_.uiKind == kMbSkip);
  }

  void PutTransformSize() {
    Put(kCtxTransformSize + CountNeighbours([](const SMacroblock& n) { return n.bUse8x8; }),
        mb_.bUse8x8);
  }

  void PutIntraPrediction() {
    const bool whole = mb_.uiKind == kMbIntra16x16;
    if (p_syntax_) {
      Put(kCtxMbTypeP, true);
      Put(kCtxIntraSuffixP, whole);
    } else {
      const int inc = CountNeighbours([](const SMacroblock& n) { return n.uiKind != kMbIntra4x4; });
      Put(kCtxMbTypeI + inc, whole);
    }
    if (whole) {
      PutIntra16x16Type(p_syntax_ ? kIntra16x16InP : kIntra16x16InI);
    } else {
      // Intra macroblocks send this flag ahead of their modes; Write sends it for inter ones after
      // the coded pattern.
      if (coding_.bMayUse8x8) PutTransformSize();
      CabacPutIntraModes4x4();
    }
    CabacPutChromaIntraMode();
  }

  void PutIntra16x16Type(const Intra16x16Contexts& contexts) {
    CabacPutTerminate(engine_, false);  // not I_PCM
    // One bin speaks for all four quadrants, so the pattern must have either all luma bits or
    // none.
    Put(contexts.luma_coded, (mb_.uiCodedPattern & kPatternLuma) != 0);
    const int chroma = mb_.uiCodedPattern >> 4;
    Put(contexts.chroma_coded, chroma != 0);
    if (chroma != 0) Put(contexts.chroma_ac, chroma == 2);
    const int mode = I16ModeCode(coding_.cache.uiBestI16Mode);
    Put(contexts.mode_high, mode >> 1);
    Put(contexts.mode_low, mode & 1);
  }

  void CabacPutIntraModes4x4() {
    const SMacroblockCache& cache = coding_.cache;
    for (int block = 0; block < 16; ++block) {
      Put(kCtxPrevIntraMode, cache.pPrevIntra4x4PredModeFlag[block]);
      if (cache.pPrevIntra4x4PredModeFlag[block]) continue;
      const int remaining = cache.pRemIntra4x4PredModeFlag[block];
      // The lowest bit goes first: 6 is sent as 0, 1, 1.
      for (int bit = 0; bit < 3; ++bit) Put(kCtxRemIntraMode, remaining >> bit & 1);
    }
  }

  void CabacPutChromaIntraMode() {
    const int mode = mb_.uiChromaMode;
    const int inc = CountNeighbours([](const SMacroblock& n) { return n.uiChromaMode != 0; });
    Put(kCtxChromaMode + inc, mode > 0);
    // Mode 3 is the largest and needs no closing zero: 1 gives 1, 0, then 2 gives 1, 1, 0, and 3
    // gives 1, 1, 1.
    for (int bin = 1; bin <= std::min(mode, 2); ++bin) Put(kCtxChromaMode + 3, bin < mode);
  }

  // The three type bins are 000 for 16x16, 001 for 8x8, 010 for 8x16 and 011 for 16x8. All
  // reference indices come before the first vector difference, hence the two separate passes.
  void PutInterPrediction() {
    const bool halves = mb_.uiKind == kMbInter16x8 || mb_.uiKind == kMbInter8x16;
    Put(kCtxMbTypeP, false);
    Put(kCtxMbTypeP + 1, halves);
    Put(kCtxMbTypeP + 2 + halves, mb_.uiKind == (halves ? kMbInter16x8 : kMbInter8x8));
    if (mb_.uiKind == kMbInter8x8) {
      for (const uint8_t sub_kind : mb_.uiSubKind) PutSubMbType(sub_kind);
    }
    // Intra block copy adds the current picture as one more reference behind the others. With no
    // other reference its index is 0, and nothing needs to be sent.
    const int last_reference = coding_.iRefCount - (mb_.bIbcOn ? 0 : 1);
    if (last_reference > 0) {
      ForEachTile(kWholeMb, ShapeOfKind(mb_.uiKind), [&](Partition p) { CabacPutRefIndex(p); });
    }
    ForEachPartition(mb_, [&](Partition part) {
      CabacPutMvdPair(part, mb_.bIbcOn && mb_.pRefOf8x8[part.Quadrant()] == last_reference);
    });
  }

  // The bins are 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4.
  void PutSubMbType(int sub_kind) {
    Put(kCtxSubMbType, sub_kind == kSub8x8);
    if (sub_kind == kSub8x8) return;
    Put(kCtxSubMbType + 1, sub_kind != kSub8x4);
    if (sub_kind != kSub8x4) Put(kCtxSubMbType + 2, sub_kind == kSub4x8);
  }

  void CabacPutRefIndex(Partition part) {
    const int8_t* ref = coding_.cache.iRefGrid + MotionGridIndex(part.x4, part.y4);
    const int inc = (ref[-1] > 0) + 2 * (ref[-kMotionGridWidth] > 0);
    PutUnary(mb_.pRefOf8x8[part.Quadrant()], kCtxRefIndex + inc, kCtxRefIndex + 4,
             kCtxRefIndex + 5);
  }

  void CabacPutMvdPair(Partition part, bool towards_current) {
    const int raster = part.Raster();
    MvdMagnitude left{}, top{};
    if (part.x4 > 0) {
      left = mb_.sMvd[raster - 1];
    } else if (left_ != nullptr) {
      // Three blocks further is the right-hand column of the same row in the left macroblock.
      // Likewise, 12 further is the bottom row of the one above.
      left = left_->sMvd[raster + 3];
    }
    if (part.y4 > 0) {
      top = mb_.sMvd[raster - 4];
    } else if (top_ != nullptr) {
      top = top_->sMvd[raster + 12];
    }

    // Vectors into the current picture are sent without their two lowest bits, which must be zero.
    // A difference of 12 is coded as 3 but stored as 12, so that all stored magnitudes share one
    // unit.
    const int shift = towards_current ? 2 : 0;
    const int x = (mb_.pMotion[raster].x - coding_.cache.iMvPred[raster].x) >> shift;
    const int y = (mb_.pMotion[raster].y - coding_.cache.iMvPred[raster].y) >> shift;
    CabacPutMvdComponent(x, kCtxMvdX, left.x + top.x);
    CabacPutMvdComponent(y, kCtxMvdY, left.y + top.y);

    const auto magnitude = [shift](int d) {
      // The cap makes the magnitude fit a byte. It changes no context, since sums are compared
      // with nothing above 32.
      return static_cast<uint8_t>(std::min(std::abs(d) << shift, 255));
    };
    const MvdMagnitude stored = {magnitude(x), magnitude(y)};
    // Must happen before the next partition, which may have this one as its left or top neighbour.
    FillPartition(mb_.sMvd + raster, 4, part, stored);
  }

  void CabacPutMvdComponent(int difference, int base, int neighbour_sum) {
    constexpr int kPrefixLimit = 9;
    const int magnitude = std::abs(difference);
    // Neighbour sums up to 2, up to 32 and above select the three contexts of the first bin.
    Put(base + (neighbour_sum > 2) + (neighbour_sum > 32), magnitude > 0);
    if (magnitude == 0) return;
    // A magnitude of 4 gives four ones and a zero. One of 12 gives nine ones, no zero, and a
    // suffix of 3. The sign comes last, and a zero difference has none.
    for (int bin = 1; bin <= std::min(magnitude, kPrefixLimit - 1); ++bin) {
      Put(base + std::min(bin + 2, 6), bin < magnitude);
    }
    if (magnitude >= kPrefixLimit) CabacPutExpGolombBypass(engine_, 3, magnitude - kPrefixLimit);
    CabacPutBypass(engine_, difference < 0);
  }

  void CabacPutCodedPattern() {
    // The contexts count neighbouring quadrants without coefficients; a missing one has some.
    const int own = mb_.uiCodedPattern;
    const int left = left_ != nullptr ? left_->uiCodedPattern : kPatternLuma;
    const int top = top_ != nullptr ? top_->uiCodedPattern : kPatternLuma;
    const auto put_quadrant = [&](int quadrant, int left_bit, int top_bit) {
      Put(kCtxLumaPattern + (left_bit == 0) + 2 * (top_bit == 0), own >> quadrant & 1);
    };
    // Quadrants are numbered 0, 1 over 2, 3, with bits 1, 2, 4 and 8. Quadrant 0 thus looks at
    // quadrant 1 of the left macroblock and quadrant 2 of the one above; quadrant 3 looks only at
    // its own macroblock.
    put_quadrant(0, left & 2, top & 4);
    put_quadrant(1, own & 1, top & 8);
    put_quadrant(2, left & 8, own & 1);
    put_quadrant(3, own & 4, own & 2);

    const auto put_chroma = [&](int context, int level) {
      Put(context + (left >= level) + 2 * (top >= level), own >= level);
    };
    put_chroma(kCtxChromaPattern, kPatternChromaDc);
    if (own >= kPatternChromaDc) put_chroma(kCtxChromaPattern + 4, kPatternChromaAc);
  }

  void CabacPutQpDelta() {
    // The previous macroblock in coding order counts, not a neighbour, and the slice's first
    // macroblock has none.
    const bool previous_changed = mb_.iIndex > coding_.iFirstMb && (&mb_ - 1)->iQpDelta != 0;
    mb_.iQpDelta = static_cast<int8_t>(coding_.AdvanceRunningQp(mb_));
    // Signed values are first mapped to 0, 1, 2 and so on: a change of -1 becomes 2 and is sent as
    // 1, 1, 0.
    PutUnary(SeCodeNumber(mb_.iQpDelta), kCtxQpDelta + previous_changed, kCtxQpDelta + 2,
             kCtxQpDelta + 3);
  }

  SSliceCoding& coding_;
  SCabacEngine& engine_;
  SMacroblock& mb_;
  const SMacroblock* const left_;
  const SMacroblock* const top_;
  const bool p_syntax_;
};

}  // namespace

bool CabacPutMacroblock(SSliceCoding& coding, SMacroblock& mb) {
  SCabacEngine& engine = coding.slice.sCabac;
  // This zero says that the slice goes on after the previous macroblock, so the first one has none
  // before it. The closing one comes from CabacCloseSlice.
  if (mb.iIndex > coding.iFirstMb) CabacPutTerminate(engine, false);
  // False means that the residual stopped early or too few bytes are left after it. Nothing is
  // taken back here: the engine keeps the bins already written.
  return MbWriter(coding, mb).Write() && engine.pOutEnd - engine.pOutCur >= kMinBytesAfterMb;
}

}  // namespace h264
