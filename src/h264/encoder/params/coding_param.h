// The encoder's own parameter record: the caller's values plus what is derived from them, and the
// translations that produce it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "h264/common/codec_trace.h"
#include "h264/encoder/frame/results.h"
#include "h264/encoder/params/encode_params.h"

namespace h264 {

inline constexpr int kMaxGopSize = 1 << (kMaxTemporalLayers - 1);
inline constexpr int kMaxReferences = 16;
inline constexpr int kMinPictureSide = 16;
inline constexpr int kMaxPictureSide = 16384;  // Positions are held in 16 bits.
inline constexpr int kMaxPictureArea = 4096 * 2304;
inline constexpr int kMaxLoopFilterOffset = 6;
// From this many macroblocks across, rate control and its slices group rows by fours, not twos.
inline constexpr int kWideLayerMbCols = 31;
inline constexpr float kRateEpsilon = 0.000001f;  // Frame rates this close count as equal.
// Entry of `uiTidByCodingIndex` for a position that a layer of reduced rate leaves out.
inline constexpr uint8_t kPositionNotCoded = 255;

// Derived settings and running counters of one spatial layer.
struct SLayerInternalParam {
  int32_t iActualWidth = 0;  // Before rounding up to whole macroblocks.
  int32_t iActualHeight = 0;
  int32_t iSkipExponent = 0;          // The layer codes every 2^n-th input picture.
  int32_t iHighestTemporalLevel = 0;  // Pictures of this level are disposable.
  std::array<uint8_t, kMaxGopSize + 1> uiTidByCodingIndex{};
  uint8_t uiMaxTemporalId = 0;
  float fInputFrameRate = 0;
  float fOutputFrameRate = 0;

  uint16_t uiIdrPicId = 0;
  uint32_t iCodingIndex = 0;  // Input pictures since the temporal pattern last began anew.
  uint32_t iPFramesSinceIdr = 0;
  bool bEncCurFrmAsIdrFlag = false;
  int32_t iLayerFrameNum = 0;
  int32_t iLayerPoc = 0;
  std::array<char, 256> szReconDumpFile{};  // Empty for "rec<layer>.yuv".
};

struct SPictureRect {
  int32_t iLeft = 0;
  int32_t iTop = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
};

struct SZuziSvcCodingParam : SvcEncodeParamExt {
  bool IsScreenContent() const { return iUsageType == USAGE_SCREEN_CONTENT; }
  // Whether every reference is a long-term picture, chosen by comparing source pictures.
  bool UsesLosslessLtr() const {
    return IsScreenContent() && bEnableLongTermReference && bIsLosslessLink && !bEncInitiativeLTR;
  }
  // Whether the layer is a plain stream rather than a scalable enhancement.
  bool IsAvcLayer(int layer) const { return bSimulcastAVC || layer == 0; }
  int TopLayer() const { return iSpatialLayerNum - 1; }

  std::array<SLayerInternalParam, kMaxSpatialLayers> sDependencyLayers;
  uint32_t uiGopSize = 1;  // Length of the temporal pattern, not the distance between IDRs.
  SPictureRect sPicRect;   // The part of the input that is used.
  int32_t iBitsVaryPercentage = 10;
  uint8_t iDecompositionStages = 0;               // log2(uiGopSize).
  int32_t iMaxNumRefFrame = kAutoReferenceCount;  // References that memory is held for.
};

constexpr int MacroblocksAcross(int samples) { return (samples + 15) >> 4; }

constexpr bool IsListingStrategy(ParameterSetIdStrategy strategy) {
  return (strategy & SPS_LISTING) != 0;
}
constexpr bool IsKnownStrategy(int value) {
  return (value >= CONSTANT_ID && value <= SPS_LISTING_PPS_INCREASING) ||
         value == SPS_AND_PPS_LISTING;
}

// The dyadic temporal pattern: 0 2 1 2 for two stages, 0 3 2 3 1 3 2 3 for three.
constexpr uint8_t TemporalIdOfPosition(uint32_t position, int stages) {
  return static_cast<uint8_t>(stages - std::countr_zero(position | 1u << stages));
}

// The temporal id of the picture at `coding_index`, or kPositionNotCoded.
inline uint8_t TidOfCodingIndex(const SLayerInternalParam& layer, uint32_t coding_index,
                                uint32_t gop_size) {
  return layer.uiTidByCodingIndex[coding_index & (gop_size - 1)];
}

float ClampFrameRate(float rate);
// log2(ratio), or -1 unless that is a whole number from 0 up.
int RateRatioExponent(double ratio);

// Stores a layer's true size, and its coded size in whole macroblocks.
void SetLayerSize(SZuziSvcCodingParam& param, int layer, int width, int height);

void SetExtParamDefaults(SvcEncodeParamExt& param);
void TranslateBaseParam(SZuziSvcCodingParam& param, const SvcEncodeParamBase& base);
void ParamTranscode(SZuziSvcCodingParam& param, const SvcEncodeParamExt& ext);

// Lays out each layer's temporal pattern. Fails unless all rates are in power-of-two ratios that
// the temporal layers can give.
EncResult DetermineTemporalSettings(SZuziSvcCodingParam& param);

void TraceEncodeParamExt(const ZuziTraceHandle* trace, const SvcEncodeParamExt& param);

}  // namespace h264
