// Sequence and picture parameter sets: their records, how they follow from the coding parameters,
// and their syntax. Which ids they are written under is up to the parameter-set strategy.
#pragma once

#include <cstdint>

#include "h264/encoder/params/coding_param.h"
#include "h264/encoder/syntax/bit_writer.h"

namespace h264 {

inline constexpr int kMaxSpsCount = 32;
inline constexpr int MAX_PPS_COUNT = 57;
inline constexpr int kFrameNumBits = 15;
inline constexpr int kPocLsbBits = 16;
inline constexpr int kMaxFrameNum = 1 << kFrameNumBits;

// How many frame numbers `later` is past `earlier`, across the wrap.
constexpr int FrameNumDistance(int later, int earlier) {
  return static_cast<int>((static_cast<unsigned>(later) - earlier) % kMaxFrameNum);
}

// The coded size and the part of it that is shown. Offsets count pairs of luma samples.
struct SCodedSize {
  bool operator==(const SCodedSize&) const = default;

  int16_t iWidthInMbs = 0;
  int16_t iHeightInMbs = 0;
  bool bCropped = false;
  int16_t iCropOffsetLeft = 0;
  int16_t iCropOffsetRight = 0;
  int16_t iCropOffsetTop = 0;
  int16_t iCropOffsetBottom = 0;
};

// What a subset SPS adds for a scalable layer.
struct SSpsSvcExtension {
  bool operator==(const SSpsSvcExtension&) const = default;

  uint8_t uiSpatialScalabilityIdc = 0;
  bool bTcoeffPrediction = false;
  bool bAdaptiveTcoeffPrediction = false;
  bool bHeaderRestriction = true;
};

// An SPS or a subset SPS.
struct SpsRecord {
  uint32_t uiRecordId = 0;
  SCodedSize sSize;
  int32_t iFrameNumBits = kFrameNumBits;
  int32_t iPocLsbBits = kPocLsbBits;
  int16_t iRefFrameCount = 0;
  uint8_t uiProfile = 0;
  uint8_t uiLevel = 0;
  bool bFrameNumGapsAllowed = false;
  bool bConstraint0 = false;
  bool bConstraint1 = false;
  bool bConstraint2 = false;
  bool bConstraint3 = false;
  SvcVuiSettings sVui;
  SSpsSvcExtension sSvc;
};

struct PpsRecord {
  uint32_t uiSpsRef = 0;
  uint32_t uiRecordId = 0;
  bool bSizeFields = false;  // Carry `sSize`, an extension of ours.
  SCodedSize sSize;
  int8_t iInitQp = 26;
  int8_t iInitQs = 26;
  int8_t iChromaOffset = 0;
  bool bCabac = false;
  bool bDeblockControl = true;
  bool bTransform8x8 = false;
};

SCodedSize CodedSizeOfLayer(const SZuziSvcCodingParam& param, int layer);

// The SPS or subset SPS of spatial layer `layer`, with id 0. Raises the layer's `uiLevelIdc` to
// the lowest level that its size and rates fit.
SpsRecord FillSpsRecord(SZuziSvcCodingParam& param, int layer);
PpsRecord FillPpsRecord(const SZuziSvcCodingParam& param, const SpsRecord& sps);

void WriteSpsRbsp(const SpsRecord& sps, uint32_t sps_id, SBitWriter& writer);
void WriteSubsetSpsRbsp(const SpsRecord& sps, uint32_t sps_id, SBitWriter& writer);
void WritePpsRbsp(const PpsRecord& pps, uint32_t pps_id, uint32_t sps_id, SBitWriter& writer);

}  // namespace h264
