/*
 * Finds the vectors of an inter macroblock, settles how it is divided, and predicts it.
 * SearchInter16x16 has to come first: it fills the packed source copy for hexagon search and
 * leaves the whole-block result from which smaller shapes start with screen content. SearchTiles
 * then searches one shape, each tile predicting from the grid motion of those before it. The
 * results stay in the searches that `md` keeps for each partition, where RefineAndCompensate picks
 * up those of the winning kind, refines them, and writes the final vectors and samples.
 */
#include "h264/encoder/macroblock/partition_search.h"

#include <algorithm>

#include "h264/encoder/motion/mv_prediction.h"
#include "h264/encoder/motion/subpel_refine.h"

namespace h264 {
namespace {

// How much cheaper 8x8 blocks must be in the fast decision, and 4x4 blocks always.
constexpr double kFast8x8Margin = 1.01;
// With a best divided cost of 200, a block that costs 220 whole stays whole, and one that costs
// 221 is divided.
constexpr double kSub8x8Margin = 1.1;

// Fills in all but the predicted vector.
SMotionSearch& PrepareSearch(SMbDecision& md, const SMacroblock& mb, Partition part) {
  const SMacroblockCache& cache = md.cache;
  const bool is_current = cache.ReferenceIsCurrent();
  const bool has_planes = cache.pReferenceSub[0] != nullptr;
  const int ref_offset = part.LumaOffset(md.iRecStride);

  SMotionSearch& search = md.SearchOf(part);
  search.uiBlockType = part.type;
  search.iBlockX = kMbSize * mb.iColumn + 4 * part.x4;
  search.iBlockY = kMbSize * mb.iRow + 4 * part.y4;
  search.pSrc = cache.pSource[0] + part.LumaOffset(md.iSrcStride);
  search.pSrcCopy = cache.uiSrcCopy + part.LumaOffset(kPackedSourceStride);
  search.pRefAtZero = cache.pReference[0] + ref_offset;
  for (int plane = 0; plane < 4; ++plane) {
    search.pRefPlanes[plane] = has_planes ? cache.pReferenceSub[plane] + ref_offset : nullptr;
  }
  search.iSrcStride = md.iSrcStride;
  search.iRefStride = md.iRecStride;
  // The current picture is not finished while it serves as reference, so its window is the slice's
  // limits and not the usual motion range.
  search.sWindow = is_current ? cache.iSliceLimits : cache.sMotionLimits;
  search.bRefIsCurrent = is_current;
  search.bRefineAroundBest = mb.bSccOn;
  // Refinement by planes needs them present; without them this stays false and RefineAndCompensate
  // takes the two-stage path.
  search.bSubPelWanted = md.bSubPelWanted && has_planes;
  search.pFeatureStore = (is_current ? md.current : md.reference).pScreenBlockFeatureStorage.get();
  search.iMvLambda = kMotionLambda[mb.uiQpY];
  // The macroblock's expected cost is shared out by area. From 1000, an 8x8 block gets 1000 * 2 *
  // 2 / 16 = 250; dividing last loses the least to truncation.
  search.iStopCost = md.iMotionCostPred * part.Width4() * part.Height4() / 16;
  search.sScrollMv = md.sScrollMv;
  return search;
}

void CollectMbCandidates(SMbDecision& md, const SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  cache.uiCandidateCount = 0;
  const auto add = [&](MotionVector mv) {
    // Neighbours often moved alike, and a repeated start would only repeat work.
    for (int i = 0; i < cache.uiCandidateCount; ++i) {
      if (cache.iCandidates[i] == mv) return;
    }
    cache.AddCandidate(mv);
  };
  const auto add_neighbour = [&](MbNeighbour side, int distance) {
    if (mb.uiNeighbours & side) add((&mb - distance)->uiMotion16x16);
  };
  // The neighbours still to be coded lend the vectors they had in the reference picture.
  const auto add_earlier = [&](int distance) {
    const MotionVector mv = md.reference.sMvList[mb.iIndex + distance];
    add(MakeMv(mv.x >> md.uiMvScaleShift, mv.y >> md.uiMvScaleShift));
  };

  // The setting exchanges one start for another: the base vector without it, the upper left
  // neighbour with it.
  if (!md.param.bMdSwitchA) add(md.sBaseMv);
  add_neighbour(kNeighbourLeft, 1);
  add_neighbour(kNeighbourTop, md.iMbCols);
  // Only a P picture lends its vectors. The column and row tests keep the index inside its list at
  // the right and bottom edges.
  if (md.reference.iPictureType == kSliceP) {
    if (mb.iColumn + 1 < md.iMbCols) add_earlier(1);
    if (mb.iRow + 1 < md.layer.iLayerMbRows) add_earlier(md.iMbCols);
  }
  if (md.param.bMdSwitchA) add_neighbour(kNeighbourTopLeft, md.iMbCols + 1);
}

// Unlike the candidates of the whole macroblock, these are not checked for duplicates.
void CollectPartitionCandidates(SMbDecision& md, const SMacroblock& mb, Partition part) {
  SMacroblockCache& cache = md.cache;
  cache.uiCandidateCount = 0;
  if (!md.param.bMdSwitchA || mb.bSccOn) cache.AddCandidate(md.sBaseMv);
  if (!mb.bSccOn) return;

  // Screen content also starts from what the shapes searched before this one have found.
  const auto add_result = [&](Partition done) { cache.AddCandidate(md.SearchOf(done).sBestMv); };
  add_result(kWholeMb);
  if (part.type <= kBlock8x8) return;
  // Reads the results of the shapes that precede this one in BlockSize, within the same quadrant.
  // They must have been searched for this macroblock already, so the order of searches in
  // DecideSubKind has to agree with that of the enumeration.
  for (int earlier = kBlock8x8; earlier < part.type; ++earlier) {
    ForEachTile(QuadrantOf(part.Quadrant()), static_cast<BlockSize>(earlier), add_result);
  }
}

// A tie goes to the shape tried later only where `wins_tie` says so.
void TryHalves(SMbDecision& md, SMacroblock& mb, MbKind kind, bool wins_tie) {
  const int32_t cost = SearchTiles(md, mb, kWholeMb, ShapeOfKind(kind));
  // At equal costs of 500, `wins_tie` makes the test 500 >= 501, which fails, and the new shape is
  // taken.
  if (cost >= md.iCostLuma + wins_tie) return;
  mb.uiKind = kind;
  md.iCostLuma = cost;
}

int32_t DecideSubKind(SMbDecision& md, SMacroblock& mb, int quadrant) {
  const Partition area = QuadrantOf(quadrant);
  // Left by the 8x8 search in TryInter8x8, which also set the sub-kind to kSub8x8. That value
  // stands if the block is not divided.
  const int32_t undivided = md.SearchOf(area).uiBlockCost;
  int32_t best = SearchTiles(md, mb, area, kBlock4x4);
  if (undivided > kSub8x8Margin * best) {
    mb.uiSubKind[quadrant] = kSub4x4;
    for (const SubMbKind kind : {kSub8x4, kSub4x8}) {
      const int32_t cost = SearchTiles(md, mb, area, ShapeOfSubKind(kind));
      // On a tie the shape tried later replaces the 4x4 blocks, as it needs fewer vectors.
      if (cost > best) continue;
      mb.uiSubKind[quadrant] = kind;
      best = cost;
    }
  } else {
    best = undivided;
  }
  // The grid holds the vectors of the last shape searched, not of the best. They are put right
  // here, before the next quadrant predicts from them.
  ForEachTile(area, ShapeOfSubKind(mb.uiSubKind[quadrant]), [&](Partition part) {
    GridMotion(md.cache, part, md.iRefIdx, md.SearchOf(part).sBestMv);
  });
  return best;
}

// The kernel reads the row below its block even with no weight on it. In the current picture that
// row may be another slice thread's, so the block is taken out first.
void CompensateAlongOwnRows(const SMbDecision& md, Partition part, MotionVector mv,
                            const uint8_t* reference, uint8_t* out) {
  // One row more than a chroma block is high. For a height of 8, rows 0 to 7 are copied and row 8
  // stays zero, which does no harm because a vertical fraction of 0 gives it no weight. The extra
  // column is copied because a horizontal fraction does use it.
  uint8_t rows[kChromaMbSize + 1][kMbSize] = {};
  for (int y = 0; y < part.Height() / 2; ++y) {
    std::copy_n(reference + y * md.iRecChromaStride, part.Width() / 2 + 1, rows[y]);
  }
  md.kernels.pfChromaCompensate(rows[0], kMbSize, out, kChromaMbSize, mv.x, mv.y, part.Width() / 2,
                                part.Height() / 2);
}

void CompensateChroma(const SMbDecision& md, Partition part, MotionVector mv, uint8_t* chroma) {
  const int stride = md.iRecChromaStride;
  // A quarter-sample luma vector counts eighths of a chroma sample. An x of 13 is 1 whole sample
  // and 5/8; -3 is -1 and 5/8, since the shift rounds down. The kernel receives the vector itself
  // for the fraction.
  const int offset = part.ChromaOffset(stride) + (mv.y >> 3) * stride + (mv.x >> 3);
  uint8_t* out = chroma + part.ChromaOffset(kChromaMbSize);
  for (int plane = 1; plane <= 2; ++plane, out += kChromaMbSamples) {
    const uint8_t* reference = md.cache.pReference[plane] + offset;
    if (md.cache.ReferenceIsCurrent() && mv.y == 0) [[unlikely]] {
      CompensateAlongOwnRows(md, part, mv, reference, out);
    } else {
      md.kernels.pfChromaCompensate(reference, stride, out, kChromaMbSize, mv.x, mv.y,
                                    part.Width() / 2, part.Height() / 2);
    }
  }
}

}  // namespace

int32_t SearchInter16x16(SMbDecision& md, SMacroblock& mb) {
  // Made once for the macroblock; the searches of its partitions point into the same copy through
  // `pSrcCopy`.
  if (md.param.iMotionSearchMode == kHexagonSearch) {
    md.kernels.pfCopyBlock16x16(md.cache.uiSrcCopy, kPackedSourceStride, md.cache.pSource[0],
                                md.iSrcStride);
  }
  SMotionSearch& search = PrepareSearch(md, mb, kWholeMb);
  CollectMbCandidates(md, mb);
  search.sPredMv = PredictMv(md.cache, kWholeMb, md.iRefIdx, md.bSliceIbc);
  SearchBlockMotion(md, search);
  // `uiMotion16x16` is what CollectMbCandidates reads from the left and upper neighbours, and
  // `sMvList` what it reads from a reference picture. Both get the vector as searched, before any
  // refinement.
  mb.uiMotion16x16 = md.current.sMvList[mb.iIndex] = search.sBestMv;
  return search.uiBlockCost;
}

int32_t SearchTiles(SMbDecision& md, const SMacroblock& mb, Partition area, BlockSize shape) {
  int32_t cost = 0;
  ForEachTile(area, shape, [&](Partition part) {
    SMotionSearch& search = PrepareSearch(md, mb, part);
    CollectPartitionCandidates(md, mb, part);
    // Depends on the GridMotion call below having run for the tiles before this one; otherwise the
    // prediction would use vectors of another shape.
    search.sPredMv = PredictMv(md.cache, part, md.iRefIdx, md.bSliceIbc);
    // Only 8x8 blocks have an analysis result of their own, so the other shapes take the first
    // search function.
    md.functions.pfMotionSearch[shape == kBlock8x8 ? md.iStaticIdc[part.Quadrant()] : 0](md,
                                                                                         search);
    GridMotion(md.cache, part, md.iRefIdx, search.sBestMv);
    cost += search.uiBlockCost;
  });
  return cost;
}

bool TryInter8x8(SMbDecision& md, SMacroblock& mb, double margin) {
  const int32_t cost = SearchTiles(md, mb, kWholeMb, kBlock8x8);
  // With a margin of 1.01 a cost of 1000 counts as 1010, so the current cost has to be at least
  // 1011 for the 8x8 blocks to win. A tie keeps the present kind.
  if (margin * cost >= md.iCostLuma) return false;
  mb.uiKind = kMbInter8x8;
  std::ranges::fill(mb.uiSubKind, kSub8x8);
  md.iCostLuma = cost;
  return true;
}

void DecideSubPartitions(SMbDecision& md, SMacroblock& mb) {
  if (!md.param.bMdSwitchB || mb.uiKind != kMbInter8x8) return;
  // Rebuilt from the four quadrants, each of which contributes its undivided or its divided cost.
  md.iCostLuma = 0;
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    md.iCostLuma += DecideSubKind(md, mb, quadrant);
    // H.264 does not allow the 8x8 transform over blocks smaller than 8x8.
    if (mb.uiSubKind[quadrant] != kSub8x8) mb.bAllow8x8 = false;
  }
}

void DecidePartitions(SMbDecision& md, SMacroblock& mb) {
  // Halves are tried only once 8x8 blocks have beaten the whole macroblock, and then have to match
  // the 8x8 cost. If a half shape wins, DecideSubPartitions returns at once.
  if (!TryInter8x8(md, mb, md.param.bMdSwitchA ? kFast8x8Margin : 1)) return;
  TryHalves(md, mb, kMbInter16x8, true);
  TryHalves(md, mb, kMbInter8x16, true);
  DecideSubPartitions(md, mb);
}

void DecidePartitionsByHint(SMbDecision& md, SMacroblock& mb) {
  if (md.param.bPlainPathEligible) return;  // No analysis has run.
  // One bit for each quadrant that changed more than the others, top left first.
  switch (md.kernels.pfSadPatternOf4(&md.analysis.sad8x8[4 * mb.iIndex])) {
    // Nothing suggests a division, so the 16x16 result stands.
    case kEvenSadPattern:
      return;
    // One row of quadrants changed more than the other, so the split runs between the rows.
    case 0b0011:
    case 0b1100:
      return TryHalves(md, mb, kMbInter16x8, false);
    // The same for columns.
    case 0b0101:
    case 0b1010:
      return TryHalves(md, mb, kMbInter8x16, false);
    // A diagonal pair changed more, and no half shape keeps such quadrants apart.
    case 0b0110:
    case 0b1001:
      TryInter8x8(md, mb);
      return DecideSubPartitions(md, mb);
    // Other patterns, such as a single quadrant in 0b0001, point to no one shape, so the full
    // decision runs.
    default:
      return DecidePartitions(md, mb);
  }
}

int32_t RefineAndCompensate(SMbDecision& md, SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  int32_t search_cost = 0;
  int32_t final_cost = 0;
  int32_t distortion = 0;
  ForEachPartition(mb, [&](Partition part) {
    // The first partition keeps the prediction from its search, because that depends only on
    // neighbours outside the macroblock.
    SMotionSearch& search = md.SearchOf(part);
    // The partitions before this one may have moved since it was searched.
    if (part.Raster() != 0) search.sPredMv = PredictMv(cache, part, md.iRefIdx, md.bSliceIbc);
    uint8_t* prediction = cache.pPredLuma + part.LumaOffset(kMbSize);
    if (search.bSubPelWanted) {
      RefineIterative(md, search, kSubPelLevels[md.param.iSubPelRefine].when_chosen);
      md.kernels.pfLumaPredFromPlanes(prediction, kMbSize, search.pRefPlanes, md.iRecStride,
                                      search.sBestMv.x, search.sBestMv.y, part.Width(),
                                      part.Height());
    } else {
      RefineTwoStage(md, search, prediction);
    }
    CompensateChroma(md, part, search.sBestMv, cache.pPredChroma);
    // Has to precede the next partition, whose PredictMv call relies on the final vector.
    StoreMotion(cache, mb, part, md.iRefIdx, search.sBestMv);
    cache.iMvPred[part.Raster()] = search.sPredMv;
    search_cost += search.uiSearchCost;
    final_cost += search.uiBlockCost;
    // Takes the price of the vector out of the cost: a block cost of 900 with 60 for the vector
    // adds 840.
    distortion += search.uiBlockCost - search.QpelMvCost(search.sBestMv);
  });
  // LoadMbNeighbourInfo later reads this as a neighbour's motion cost, so it is the search cost
  // whatever `bSadCost` says.
  mb.iCost = search_cost;
  md.iCostLuma = md.bSadCost ? search_cost : final_cost;
  return distortion;
}

void CompensateMb(const SMbDecision& md, MotionVector mv, uint8_t* luma, uint8_t* chroma) {
  const SMacroblockCache& cache = md.cache;
  if (cache.pReferenceSub[0] != nullptr) {
    md.kernels.pfLumaPredFromPlanes(luma, kMbSize, cache.pReferenceSub, md.iRecStride, mv.x, mv.y,
                                    kMbSize, kMbSize);
  } else {
    // Without planes the block is interpolated from whole samples. The shift rounds down, so an x
    // of -5 starts at -2 and leaves a fraction of 3/4.
    md.kernels.pfLumaCompensate(cache.pReference[0] + (mv.y >> 2) * md.iRecStride + (mv.x >> 2),
                                md.iRecStride, luma, kMbSize, mv.x, mv.y, kMbSize, kMbSize);
  }
  CompensateChroma(md, kWholeMb, mv, chroma);
}

int32_t LumaSad(const SMbDecision& md, const uint8_t* luma) {
  return md.kernels.pfBlockSad[kBlock16x16](md.cache.pSource[0], md.iSrcStride, luma, kMbSize);
}

int32_t LumaSatd(const SMbDecision& md, const uint8_t* luma) {
  return md.kernels.pfBlockSatd[kBlock16x16](md.cache.pSource[0], md.iSrcStride, luma, kMbSize);
}

int32_t ChromaSad(const SMbDecision& md, const uint8_t* chroma) {
  const BlockCostFunc sad = md.kernels.pfBlockSad[kBlock8x8];
  return sad(md.cache.pSource[1], md.iSrcChromaStride, chroma, kChromaMbSize) +
         sad(md.cache.pSource[2], md.iSrcChromaStride, chroma + kChromaMbSamples, kChromaMbSize);
}

}  // namespace h264
