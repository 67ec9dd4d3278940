// Keeps an encoder's parameter sets and chooses the ids they are sent under. A receiver that joins
// late, or meets a new picture size, must not pair a slice with a stale set of the same id.
// Caller's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "h264/encoder/params/coding_param.h"
#include "h264/encoder/syntax/parameter_sets.h"

namespace h264 {

enum ParameterSetKind { kSpsKind = 0, kSubsetSpsKind = 1, kPpsKind = 2 };

// A record's `uiRecordId` is its index.
struct SParameterSets {
  std::vector<SpsRecord>& SequenceSets(ParameterSetKind kind) {
    return kind == kSubsetSpsKind ? pSubsetArray : pSpsArray;
  }

  std::vector<SpsRecord> pSpsArray;
  std::vector<SpsRecord> pSubsetArray;
  std::vector<PpsRecord> pPPSArray;
  int32_t iDistinctPps = 0;  // Once the PPS list is filled up with copies: how many are originals.
};

struct SParameterSetIds {
  std::array<int32_t, MAX_PPS_COUNT> iIdShift{};  // By record: the id written less its own.
  int32_t iNextId = 0;
};

// What a strategy hands to its successor when the context is rebuilt.
struct ParameterSetStore {
  std::array<SParameterSetIds, 3> sKindState;
  std::optional<SParameterSets> sListed;
};

// The records that one spatial layer uses.
struct SLayerParameterSets {
  ParameterSetKind eSpsKind = kSpsKind;
  int iSpsIndex = 0;
  int iPpsIndex = 0;
};

// Without an override, every record is sent under its own index, always.
class IZuziParametersetStrategy {
 public:
  IZuziParametersetStrategy();
  virtual ~IZuziParametersetStrategy() = default;

  // Finds or adds the records of every layer. Fails when a listing has no room left.
  bool SetupLayers(SZuziSvcCodingParam& param);

  SParameterSets& sets() { return sets_; }
  const SLayerParameterSets& IndicesOfLayer(int layer) const { return layers_[layer]; }
  SpsRecord& SpsOfLayer(int layer) {
    return sets_.SequenceSets(layers_[layer].eSpsKind)[layers_[layer].iSpsIndex];
  }
  const PpsRecord& PpsForPicture(int layer, uint16_t idr_pic_id) const;

  // The id under which the record was last sent.
  uint32_t WrittenId(ParameterSetKind kind, uint32_t record_id) const {
    return record_id + kind_state_[kind].iIdShift[record_id];
  }
  uint32_t WrittenSpsIdOf(const PpsRecord& pps) const;

  // Called just before a record is sent that may take a new id.
  virtual void OnParameterSetEmitted(uint32_t /*record_id*/, ParameterSetKind) {}
  // Called before all PPSs are sent.
  virtual void PreparePpsRound() {}

  virtual ParameterSetStore SaveToStore() const { return {kind_state_, std::nullopt}; }
  // Before SetupLayers.
  virtual void RestoreFromStore(const ParameterSetStore&) {}

 protected:
  // Both return the record's index; SetupSps may fail with -1.
  virtual int SetupSps(SpsRecord sps, ParameterSetKind kind);
  virtual int SetupPps(PpsRecord pps);
  virtual int PpsIndexForPicture(int index, int /*round*/) const { return index; }

  void AdvanceId(uint32_t record_id, ParameterSetKind kind);

  SParameterSets sets_;
  std::array<SParameterSetIds, 3> kind_state_;

 private:
  std::array<SLayerParameterSets, kMaxSpatialLayers> layers_;
  std::array<bool, MAX_PPS_COUNT> pps_uses_subset_{};
};

std::unique_ptr<IZuziParametersetStrategy> CreateParametersetStrategy(
    ParameterSetIdStrategy strategy);

}  // namespace h264
