// The records with which a caller describes the stream it wants. A default-constructed record
// holds the documented defaults. The encoder only reads them and keeps no pointer to them.
#pragma once

#include <array>
#include <cstdint>

namespace h264 {

inline constexpr int kMaxSpatialLayers = 4;
inline constexpr int kMaxTemporalLayers = 4;
inline constexpr int kMaxSlicesPerLayer = 35;
// `iNumRefFrame` value that lets the encoder work out how many references it needs.
inline constexpr int kAutoReferenceCount = -1;

enum UsageType : int32_t { USAGE_CAMERA = 0, USAGE_SCREEN_CONTENT = 1 };

enum RateControlMode : int32_t {
  RC_DISABLED_MODE = -1,  // Fixed QP, from `iDLayerQp`.
  RC_QUALITY_MODE = 0,
  RC_BITRATE_MODE = 1,
  RC_DELIVERY_FEEDBACK_MODE = 2,  // The QP follows ENCODER_OPTION_DELIVERY_STATUS.
  RC_TIMESTAMP_MODE = 3,          // The buffer drains by time stamps, not by the frame rate.
  RC_BITRATE_MODE_ALIAS = 4,      // As RC_BITRATE_MODE; only ENCODER_OPTION_RC_MODE takes it.
};

enum CodingEffort : int32_t { LOW_COMPLEXITY = 0, MID_COMPLEXITY = 1, FULL_COMPLEXITY = 2 };

// How parameter sets are numbered, so that a decoder never mistakes a stale one for a new one.
enum ParameterSetIdStrategy : int32_t {
  CONSTANT_ID = 0,
  INCREASING_ID = 1,
  SPS_LISTING = 2,  // Every SPS ever used keeps its id and is sent again with each IDR picture.
  SPS_LISTING_PPS_INCREASING = 3,
  SPS_AND_PPS_LISTING = 6,
};

enum SliceMode : int32_t {
  SM_SINGLE_SLICE = 0,
  SM_FIXEDSLCNUM_SLICE = 1,  // `iSliceNum` slices of about equal size.
  SM_RASTER_SLICE = 2,       // Sizes from `uiSliceMbNum`, or one slice a row when that is empty.
  SM_SIZELIMITED_SLICE = 3,  // A new slice whenever one would pass `uiSliceSizeConstraint`.
};

// Values of profile_idc.
enum Profile : int32_t {
  kProfileUnset = 0,
  kProfileBaseline = 66,
  kProfileMain = 77,
  kProfileScalableBaseline = 83,
  kProfileScalableHigh = 86,
  kProfileExtended = 88,
  kProfileHigh = 100,
};

// Values of `iMotionSearchMode`.
inline constexpr int kDiamondSearch = 1;
inline constexpr int kHexagonSearch = 8;

// Values of disable_deblocking_filter_idc.
inline constexpr int kDeblockEverywhere = 0;
inline constexpr int kDeblockNowhere = 1;
inline constexpr int kDeblockInsideSlices = 2;

struct SvcSliceArgument {
  SliceMode uiSliceMode = SM_SINGLE_SLICE;
  int32_t iSliceNum = 0;  // With SM_FIXEDSLCNUM_SLICE, 0 means one for each processor.
  std::array<int32_t, kMaxSlicesPerLayer> uiSliceMbNum{};  // Macroblocks in each slice.
  int32_t uiSliceSizeConstraint = 1500;                    // Bytes.
};

// Video usability information, as the syntax elements of Annex E.
struct SvcVuiSettings {
  bool bSignalTypePresent = false;
  uint8_t uiVideoFormatCode = 5;
  bool bFullRangeFlag = false;
  bool bColourDescPresent = false;
  uint8_t uiColourPrimaries = 2;
  uint8_t uiTransferChars = 2;
  uint8_t uiMatrixCoeffs = 2;
  bool bAspectInfoPresent = false;
  int32_t iAspectRatioIdc = 0;
  uint16_t uiSarWidth = 0;
  uint16_t uiSarHeight = 0;
};

// One spatial layer. A lone layer takes any size or bitrate left at 0 from the whole stream's.
struct SvcSpatialLayerParam {
  int32_t iVideoWidth = 0;
  int32_t iVideoHeight = 0;
  float fFrameRate = 60.0f;        // The input rate divided by a power of two.
  int32_t iSpatialBitrate = 0;     // Bits a second.
  int32_t iMaxSpatialBitrate = 0;  // Bits a second; 0 takes the level's limit.
  Profile uiProfileIdc = kProfileUnset;
  int32_t uiLevelIdc = 0;  // 0 takes the lowest level that fits.
  int32_t iDLayerQp = 26;  // For RC_DISABLED_MODE.
  SvcSliceArgument sSliceArgument;
  SvcVuiSettings sVui;
};

struct SvcEncodeParamBase {
  UsageType iUsageType = USAGE_CAMERA;
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int32_t iTargetBitrate = 0;  // Bits a second, all layers together.
  RateControlMode iRCMode = RC_QUALITY_MODE;
  float fMaxFrameRate = 60.0f;  // Input pictures a second, 1 to 60.
};

struct SvcEncodeParamExt : SvcEncodeParamBase {
  // Structure of the stream.
  int32_t iTemporalLayerNum = 1;
  int32_t iSpatialLayerNum = 1;
  std::array<SvcSpatialLayerParam, kMaxSpatialLayers> sSpatialLayers;  // Smallest first.
  CodingEffort iComplexityMode = LOW_COMPLEXITY;
  uint32_t uiIntraPeriod = 0;  // Pictures from one IDR to the next; 0 for no period.
  int32_t iNumRefFrame = kAutoReferenceCount;
  ParameterSetIdStrategy eSpsPpsIdStrategy = INCREASING_ID;
  bool bPrefixNalAddingCtrl = false;
  bool bEnableSsei = false;            // Accepted, without effect.
  bool bSimulcastAVC = false;          // Each spatial layer is a plain stream of its own.
  int32_t iPaddingFlag = 0;            // Fill up to the bitrate with filler data.
  int32_t iEntropyCodingModeFlag = 0;  // 0 CAVLC, 1 CABAC.
  bool bInsertParaSet = false;         // Set through ENCODER_OPTION_INSERT_PARASET only.

  // Rate control.
  bool bEnableFrameSkip = true;
  int32_t iMaxBitrate = 0;
  int32_t iMaxQp = 51;
  int32_t iMinQp = 0;  // 0 takes the usage type's default range for both bounds.
  uint32_t uiMaxNalSize = 0;
  bool bRCFastConverge = false;
  int32_t iQpFrameDiff = 0;     // Largest QP step between pictures with `bRCFastConverge`.
  bool bSceneChangeT0 = false;  // Move an unexpectedly large picture to temporal layer 0.
  bool bEnableSccOpt = false;   // Mode decision tuned for screen content.
  int32_t iTLWIdx = 0;          // Which table shares bits among temporal layers, 0 or 1.
  bool bCalcPSNR = false;
  bool bEnableIBC = false;  // Intra block copy. No standard decoder plays such a stream.
  int32_t iEncSpeedupIdx = 0;
  bool bEnableRCC = false;         // Picture size in the PPS. Not standard either.
  bool bPlainPathEligible = true;  // Worked out by the encoder: no analysis is needed.

  // Long-term references.
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;
  int32_t iLtrMarkPeriod = 30;
  bool bEncInitiativeLTR = false;  // Trust long-term pictures without the decoder's feedback.

  uint16_t iMultipleThreadIdc = 1;  // Slice threads; 0 for one a processor. At most 4 are used.
  bool bBalanceSliceLoad = true;    // Follows measured times, so the stream is not repeatable.

  int32_t iLoopFilterDisableIdc = kDeblockEverywhere;
  int32_t iLoopFilterAlphaC0Offset = 0;  // -6 to 6.
  int32_t iLoopFilterBetaOffset = 0;     // -6 to 6.

  // Pre-processing.
  bool bEnableDenoise = false;
  bool bEnableBackgroundDetection = true;
  bool bEnableAdaptiveQuant = true;
  bool bEnableFrameCropping = true;
  bool bEnableSceneChangeDetect = true;
  bool bIsLosslessLink = false;

  // Coding tools. ENCODER_OPTION_PRESET sets them as a group.
  int32_t iPresetIndex = -1;
  bool bTransform8x8 = false;
  int32_t iMotionSearchMode = kDiamondSearch;
  int32_t bPresetRefine = 0;    // 1 tries intra before inter modes.
  int32_t iSubPelRefine = 1;    // 1 to 7.
  int32_t iChromaQpOffset = 0;  // -12 to 12.
  float fMbTreeStrength = 2.3f;
  int32_t iMbTreeParam = 16;    // Block size of the analysis: 16, or 8 for any other value.
  int32_t bMbTreeQpAdjust = 0;  // 1 lowers the QP of blocks that later pictures will reuse.
  bool bMdSwitchA = false;
  bool bMdSwitchB = false;
  bool bAltTemporalWeights = false;
  bool bWeightShiftOddFrames = false;
  bool bWeightShiftEvenFrames = false;
  bool bPresetSwitchC = false;
  bool bLargeGomSingleSlice = false;
  bool bReconDumpOn = false;  // Write each reconstructed picture to a file.
  bool bTrellis = false;      // CABAC only.
  bool bEnableMemRed = true;  // Keep one source picture fewer.

  // Limits the instruction sets in use, for comparing them: see common/cpu_features.h.
  uint32_t uiCpuFeatureMask = 0xffffffff;
};

}  // namespace h264
