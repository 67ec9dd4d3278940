/*
 * Keeps the SPS and PPS records that the spatial layers use and decides which record and id a
 * picture gets. SetupLayers registers a pair for each layer, and PpsForPicture later looks the PPS
 * up by index. The strategies differ in whether equal sets are reused, whether ids advance on each
 * emission, and whether the PPS list is filled with copies. Saving and restoring a
 * ParameterSetStore carries the listed sets or id counters over to another strategy object.
 */
#include "h264/encoder/syntax/parameter_set_strategy.h"

#include <algorithm>
#include <tuple>

namespace h264 {
namespace {

// Whether slices coded for one set decode with the other.
bool Equivalent(const SpsRecord& a, const SpsRecord& b) {
  // uiRecordId is left out: it tells a set's place in the list, not its content.
  const auto key = [](const SpsRecord& s) {
    return std::tie(s.sSize, s.iFrameNumBits, s.iPocLsbBits, s.iRefFrameCount, s.uiProfile,
                    s.bConstraint0, s.bConstraint1, s.bConstraint2, s.bConstraint3, s.uiLevel,
                    s.sSvc);
  };
  return key(a) == key(b);
}

bool Equivalent(const PpsRecord& a, const PpsRecord& b) {
  // The SPS reference is part of the key, so PPSs that are otherwise alike stay apart when they
  // refer to different SPS indices.
  const auto key = [](const PpsRecord& p) {
    return std::tie(p.uiSpsRef, p.bCabac, p.iInitQp, p.iInitQs, p.iChromaOffset, p.bDeblockControl,
                    p.bTransform8x8);
  };
  return key(a) == key(b);
}

// Returns the index of the first match, or -1.
template <typename Record>
int FindEquivalent(const std::vector<Record>& records, const Record& wanted) {
  const auto found = std::ranges::find_if(records, [&](auto& r) { return Equivalent(r, wanted); });
  return found == records.end() ? -1 : static_cast<int>(found - records.begin());
}

// A record's id is its index, so single records must not be erased or reordered. `record` is taken
// by value, which lets callers pass an element of the same vector although push_back may
// reallocate it.
template <typename Record>
int Append(std::vector<Record>& records, Record record) {
  record.uiRecordId = static_cast<uint32_t>(records.size());
  records.push_back(record);
  return static_cast<int>(record.uiRecordId);
}

// Overrides nothing, so each layer's sets are appended without a search for equal ones.
class CZuziParametersetIdConstant final : public IZuziParametersetStrategy {};

class CZuziParametersetIdIncreasing final : public IZuziParametersetStrategy {
 public:
  void OnParameterSetEmitted(uint32_t record_id, ParameterSetKind kind) override {
    AdvanceId(record_id, kind);
  }
  // Only the id counters are taken over; SetupLayers has to register the records again.
  void RestoreFromStore(const ParameterSetStore& store) override { kind_state_ = store.sKindState; }
};

// An SPS keeps its id for as long as the encoder lives, or until 32 others have come after it.
class CZuziParametersetSpsListing : public IZuziParametersetStrategy {
 public:
  ParameterSetStore SaveToStore() const override { return {kind_state_, sets_}; }

  // The PPSs in the store are not taken over, only the two SPS lists, so a known SPS is found at
  // its old index.
  void RestoreFromStore(const ParameterSetStore& store) override {
    if (!store.sListed) return;
    sets_.pSpsArray = store.sListed->pSpsArray;
    sets_.pSubsetArray = store.sListed->pSubsetArray;
  }

 protected:
  int SetupSps(SpsRecord sps, ParameterSetKind kind) override {
    std::vector<SpsRecord>& listed = sets_.SequenceSets(kind);
    // The search comes first, so a known set is still found when the list is full or closed to
    // additions.
    if (const int index = FindEquivalent(listed, sps); index >= 0) return index;
    if (!CanAddParameterSet()) return -1;
    if (listed.size() >= kMaxSpsCount && !WrapListing(listed)) return -1;
    return Append(listed, sps);
  }

  virtual bool CanAddParameterSet() const { return true; }
  virtual bool WrapListing(std::vector<SpsRecord>& listed) {
    // Indices start again at 0 for the set that is about to be added.
    listed.clear();
    return true;
  }
};

class CZuziParametersetSpsListingPpsIncreasing final : public CZuziParametersetSpsListing {
 public:
  void OnParameterSetEmitted(uint32_t record_id, ParameterSetKind kind) override {
    // SPS emissions are ignored, so only PPS ids move on.
    if (kind == kPpsKind) AdvanceId(record_id, kind);
  }
  void RestoreFromStore(const ParameterSetStore& store) override {
    CZuziParametersetSpsListing::RestoreFromStore(store);
    kind_state_[kPpsKind] = store.sKindState[kPpsKind];
  }
};

// Every PPS id is given out with the first IDR picture, in copies of the sets known by then, and
// successive IDR periods use successive copies. Nothing can be added afterwards.
class CZuziParametersetSpsPpsListing final : public CZuziParametersetSpsListing {
 public:
  void RestoreFromStore(const ParameterSetStore& store) override {
    if (store.sListed) sets_ = *store.sListed;
  }

  void PreparePpsRound() override {
    // A nonzero count means that the copies exist already, perhaps from a restored store.
    if (sets_.iDistinctPps != 0) return;
    std::vector<PpsRecord>& listed = sets_.pPPSArray;
    // Fixed before the list grows, since it is the period of the copies: with 3 sets, record 3
    // copies set 0, record 4 set 1 and record 6 set 0 again. At least one PPS must be listed,
    // because the loop divides by this count.
    sets_.iDistinctPps = static_cast<int32_t>(listed.size());
    while (listed.size() < MAX_PPS_COUNT)
      Append(listed, listed[listed.size() % sets_.iDistinctPps]);
  }

 protected:
  int SetupPps(PpsRecord pps) override {
    if (const int index = FindEquivalent(sets_.pPPSArray, pps); index >= 0) return index;
    return CanAddParameterSet() ? Append(sets_.pPPSArray, pps) : -1;
  }

  int PpsIndexForPicture(int index, int round) const override {
    // Only whole rounds count: wrapping in the middle of one would land on another set's copy.
    const int distinct = std::max(sets_.iDistinctPps, 1);
    // If there were 8 ids and 3 distinct sets, 2 whole rounds would fit. Round 5 would then use
    // copy 5 % 2 = 1, and set 2 would be found at 1 * 3 + 2 = 5.
    return round % (MAX_PPS_COUNT / distinct) * distinct + index;
  }

  // Also governs SPSs: once PreparePpsRound has filled the PPS list, no id is left for a PPS that
  // would refer to a new SPS.
  bool CanAddParameterSet() const override { return sets_.pPPSArray.size() < MAX_PPS_COUNT; }
  // Listed PPSs refer to SPSs by index, and clearing the list would give those indices to other
  // sets.
  bool WrapListing(std::vector<SpsRecord>&) override { return false; }
};

}  // namespace

// With room for the full count, appending up to it does not move the records, so references from
// PpsForPicture stay valid.
IZuziParametersetStrategy::IZuziParametersetStrategy() { sets_.pPPSArray.reserve(MAX_PPS_COUNT); }

bool IZuziParametersetStrategy::SetupLayers(SZuziSvcCodingParam& param) {
  for (int layer = 0; layer < param.iSpatialLayerNum; ++layer) {
    SLayerParameterSets& used = layers_[layer];
    used.eSpsKind = param.IsAvcLayer(layer) ? kSpsKind : kSubsetSpsKind;
    // The SPS has to be registered before the PPS, which is filled in from SpsOfLayer. On failure
    // the earlier layers keep their new indices.
    used.iSpsIndex = SetupSps(FillSpsRecord(param, layer), used.eSpsKind);
    if (used.iSpsIndex < 0) return false;
    used.iPpsIndex = SetupPps(FillPpsRecord(param, SpsOfLayer(layer)));
    if (used.iPpsIndex < 0) return false;
    // Plain and subset SPSs are listed apart and both count from 0, so a PPS's SPS index alone
    // does not tell which kind it means.
    pps_uses_subset_[used.iPpsIndex] = used.eSpsKind == kSubsetSpsKind;
  }
  return true;
}

const PpsRecord& IZuziParametersetStrategy::PpsForPicture(int layer, uint16_t idr_pic_id) const {
  // Ids 1 and 2 give rounds 0 and 1. Id 0 is handled apart because (0 - 1) % MAX_PPS_COUNT would
  // be negative; it shares round 1.
  const int round = idr_pic_id == 0 ? 1 : (idr_pic_id - 1) % MAX_PPS_COUNT;
  return sets_.pPPSArray[PpsIndexForPicture(layers_[layer].iPpsIndex, round)];
}

uint32_t IZuziParametersetStrategy::WrittenSpsIdOf(const PpsRecord& pps) const {
  return WrittenId(pps_uses_subset_[pps.uiRecordId] ? kSubsetSpsKind : kSpsKind, pps.uiSpsRef);
}

int IZuziParametersetStrategy::SetupSps(SpsRecord sps, ParameterSetKind kind) {
  return Append(sets_.SequenceSets(kind), sps);
}

int IZuziParametersetStrategy::SetupPps(PpsRecord pps) { return Append(sets_.pPPSArray, pps); }

void IZuziParametersetStrategy::AdvanceId(uint32_t record_id, ParameterSetKind kind) {
  SParameterSetIds& ids = kind_state_[kind];
  // The shift turns the record's id into the next free one: record 2 with next id 5 gets 3. After
  // the counter wraps it can be negative, as with record 2 and next id 0, hence the signed
  // arithmetic.
  ids.iIdShift[record_id] = ids.iNextId - static_cast<int32_t>(record_id);
  ids.iNextId = (ids.iNextId + 1) % (kind == kPpsKind ? MAX_PPS_COUNT : kMaxSpsCount);
}

std::unique_ptr<IZuziParametersetStrategy> CreateParametersetStrategy(
    ParameterSetIdStrategy strategy) {
  switch (strategy) {
    case INCREASING_ID:
      return std::make_unique<CZuziParametersetIdIncreasing>();
    case SPS_LISTING:
      return std::make_unique<CZuziParametersetSpsListing>();
    case SPS_LISTING_PPS_INCREASING:
      return std::make_unique<CZuziParametersetSpsListingPpsIncreasing>();
    case SPS_AND_PPS_LISTING:
      return std::make_unique<CZuziParametersetSpsPpsListing>();
    case CONSTANT_ID:
      break;
  }
  // Values outside the enumeration end up here too, so the result is never null.
  return std::make_unique<CZuziParametersetIdConstant>();
}

}  // namespace h264
