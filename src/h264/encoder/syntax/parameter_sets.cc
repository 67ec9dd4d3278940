/*
 * Derives SPS and PPS records from the coding parameters and writes them out as RBSP bits. A
 * layer's SPS record comes first and its PPS record is filled from it. The write functions take
 * the ids as arguments instead of using the records' own, so ids can be shifted without touching a
 * record. Apart from the optional PPS size fields, the order and conditions are those of the H.264
 * syntax, where one field out of step garbles all that follow.
 */
#include "h264/encoder/syntax/parameter_sets.h"

#include <algorithm>

#include "h264/encoder/params/level_limits.h"

namespace h264 {
namespace {

constexpr int kLevelWhenNoneFits = 51;
constexpr int kLevel11 = 11;
constexpr int kExtendedSar = 255;
constexpr int kNeutralQp = 26;

// Takes the first row of LevelLimitTable that meets every limit, which is the lowest level only
// while the rows ascend. 1280x720 at 30 frames per second is 80 * 45 = 3600 macroblocks and 108000
// a second, exactly what level 3.1 allows; its bitrate or reference frames can still push it
// higher.
int LowestFittingLevel(const SpsRecord& sps, float frame_rate, int32_t bitrate) {
  const int cols = sps.sSize.iWidthInMbs;
  const int rows = sps.sSize.iHeightInMbs;
  const int longer_side = std::max(cols, rows);
  const int frame_size = cols * rows;
  const auto mb_rate = static_cast<int32_t>(static_cast<float>(frame_size) * frame_rate);
  for (const SLevelLimits& limits : LevelLimitTable) {
    // The side test is the standard's bound Sqrt(MaxFS * 8), squared to stay in integers. With a
    // limit of 99 macroblocks, 792 admits a side of 28 (784) but not of 29 (841).
    if (limits.iMaxMbps >= mb_rate && limits.iMaxFs >= frame_size &&
        8 * limits.iMaxFs >= longer_side * longer_side &&
        limits.iMaxDpbMbs >= sps.iRefFrameCount * frame_size && limits.MaxBitrate() >= bitrate) {
      return limits.iLevelIdc;
    }
  }
  return kLevelWhenNoneFits;
}

bool IsScalable(int profile) {
  return profile == kProfileScalableBaseline || profile == kProfileScalableHigh;
}

bool HasChromaFormatSyntax(int profile) { return profile == kProfileHigh || IsScalable(profile); }

void WriteSizeInMbs(const SCodedSize& size, SBitWriter& writer) {
  AppendUe(writer, size.iWidthInMbs - 1);
  AppendUe(writer, size.iHeightInMbs - 1);
}

void WriteCropping(const SCodedSize& size, SBitWriter& writer) {
  AppendBit(writer, size.bCropped);
  if (!size.bCropped) return;
  AppendUe(writer, size.iCropOffsetLeft);
  AppendUe(writer, size.iCropOffsetRight);
  AppendUe(writer, size.iCropOffsetTop);
  AppendUe(writer, size.iCropOffsetBottom);
}

// seq_parameter_set_data, up to the flag that announces the VUI.
void WriteSpsData(const SpsRecord& sps, uint32_t sps_id, SBitWriter& writer) {
  AppendBits(writer, 8, sps.uiProfile);
  AppendBit(writer, sps.bConstraint0);
  AppendBit(writer, sps.bConstraint1);
  AppendBit(writer, sps.bConstraint2);
  AppendBit(writer, sps.bConstraint3);
  AppendBits(writer, 4, 0);  // constraint_set4_flag, constraint_set5_flag, reserved_zero_2bits
  AppendBits(writer, 8, sps.uiLevel);
  AppendUe(writer, sps_id);
  if (HasChromaFormatSyntax(sps.uiProfile)) {
    AppendUe(writer, 1);       // chroma_format_idc
    AppendUe(writer, 0);       // bit_depth_luma_minus8
    AppendUe(writer, 0);       // bit_depth_chroma_minus8
    AppendBit(writer, false);  // qpprime_y_zero_transform_bypass_flag
    AppendBit(writer, false);  // seq_scaling_matrix_present_flag
  }
  // Sent less 4, so the default of 15 bits becomes 11. EmitSliceHeader uses this count and the one
  // for the POC as field widths, so neither may change while the SPS is in use.
  AppendUe(writer, sps.iFrameNumBits - 4);
  AppendUe(writer, 0);  // pic_order_cnt_type
  AppendUe(writer, sps.iPocLsbBits - 4);
  AppendUe(writer, sps.iRefFrameCount);
  AppendBit(writer, sps.bFrameNumGapsAllowed);
  WriteSizeInMbs(sps.sSize, writer);
  AppendBit(writer, true);   // frame_mbs_only_flag
  AppendBit(writer, false);  // direct_8x8_inference_flag
  WriteCropping(sps.sSize, writer);
}

void WriteVui(const SpsRecord& sps, SBitWriter& writer) {
  const SvcVuiSettings& vui = sps.sVui;
  AppendBit(writer, vui.bAspectInfoPresent);
  if (vui.bAspectInfoPresent) {
    const auto aspect_ratio_idc = static_cast<uint8_t>(vui.iAspectRatioIdc);
    AppendBits(writer, 8, aspect_ratio_idc);
    if (aspect_ratio_idc == kExtendedSar) {
      AppendBits(writer, 16, vui.uiSarWidth);
      AppendBits(writer, 16, vui.uiSarHeight);
    }
  }
  AppendBit(writer, false);  // overscan_info_present_flag
  AppendBit(writer, vui.bSignalTypePresent);
  if (vui.bSignalTypePresent) {
    AppendBits(writer, 3, vui.uiVideoFormatCode & 7);
    AppendBit(writer, vui.bFullRangeFlag);
    AppendBit(writer, vui.bColourDescPresent);
    if (vui.bColourDescPresent) {
      AppendBits(writer, 8, vui.uiColourPrimaries);
      AppendBits(writer, 8, vui.uiTransferChars);
      AppendBits(writer, 8, vui.uiMatrixCoeffs);
    }
  }
  AppendBits(writer, 5, 0);  // No chroma location, timing, NAL HRD, VCL HRD or picture structure.
  AppendBit(writer, true);   // bitstream_restriction_flag
  AppendBit(writer, true);   // motion_vectors_over_pic_boundaries_flag
  AppendUe(writer, 0);       // max_bytes_per_pic_denom
  AppendUe(writer, 0);       // max_bits_per_mb_denom
  AppendUe(writer, 16);      // log2_max_mv_length_horizontal
  AppendUe(writer, 16);      // log2_max_mv_length_vertical
  AppendUe(writer, 0);       // max_num_reorder_frames: decoders may show each picture at once.
  AppendUe(writer, sps.iRefFrameCount);  // max_dec_frame_buffering
}

void WriteChromaPhase(SBitWriter& writer) {
  AppendBit(writer, false);  // chroma_phase_x_plus1_flag
  AppendBits(writer, 2, 1);  // chroma_phase_y_plus1
}

void WriteSvcExtension(const SSpsSvcExtension& svc, SBitWriter& writer) {
  AppendBit(writer, true);  // inter_layer_deblocking_filter_control_present_flag
  AppendBits(writer, 2, svc.uiSpatialScalabilityIdc);
  WriteChromaPhase(writer);
  // Only the value 1 puts the reference layer's phase and the four offsets into the SPS; for
  // others a decoder does not expect them.
  if (svc.uiSpatialScalabilityIdc == 1) {
    WriteChromaPhase(writer);                                  // Of the reference layer.
    for (int side = 0; side < 4; ++side) AppendSe(writer, 0);  // seq_scaled_ref_layer offsets
  }
  AppendBit(writer, svc.bTcoeffPrediction);
  if (svc.bTcoeffPrediction) AppendBit(writer, svc.bAdaptiveTcoeffPrediction);
  AppendBit(writer, svc.bHeaderRestriction);
  AppendBit(writer, false);  // svc_vui_parameters_present_flag
}

}  // namespace

// Cropping trims only the right and bottom. For a coded height of 1088 and a shown height of 1080,
// 544 - 540 gives an offset of 4, or 8 luma rows. Both sizes are halved before the subtraction, so
// a shown height of 1079 comes out as 1078. With cropping disabled the whole coded size is shown.
SCodedSize CodedSizeOfLayer(const SZuziSvcCodingParam& param, int layer) {
  const SvcSpatialLayerParam& coded = param.sSpatialLayers[layer];
  const SLayerInternalParam& shown = param.sDependencyLayers[layer];
  SCodedSize size{.iWidthInMbs = static_cast<int16_t>(MacroblocksAcross(coded.iVideoWidth)),
                  .iHeightInMbs = static_cast<int16_t>(MacroblocksAcross(coded.iVideoHeight))};
  if (param.bEnableFrameCropping) {
    size.iCropOffsetRight = static_cast<int16_t>(coded.iVideoWidth / 2 - shown.iActualWidth / 2);
    size.iCropOffsetBottom = static_cast<int16_t>(coded.iVideoHeight / 2 - shown.iActualHeight / 2);
    size.bCropped = size.iCropOffsetRight > 0 || size.iCropOffsetBottom > 0;
  }
  return size;
}

SpsRecord FillSpsRecord(SZuziSvcCodingParam& param, int layer) {
  SvcSpatialLayerParam& config = param.sSpatialLayers[layer];
  const Profile profile = config.uiProfileIdc;
  SpsRecord sps{
      .sSize = CodedSizeOfLayer(param, layer),
      .iRefFrameCount = static_cast<int16_t>(param.iMaxNumRefFrame),
      .uiProfile = static_cast<uint8_t>(profile == kProfileUnset ? kProfileBaseline : profile),
      .bFrameNumGapsAllowed = param.iSpatialLayerNum != 1 || param.iMaxNumRefFrame != 1,
      .bConstraint0 = profile == kProfileBaseline,
      .bConstraint1 = profile <= kProfileMain,
      .bConstraint2 = layer == 0 && param.iSpatialLayerNum > 1 && !param.bSimulcastAVC,
      .sVui = config.sVui};

  int level = LowestFittingLevel(sps, param.sDependencyLayers[layer].fOutputFrameRate,
                                 config.iSpatialBitrate);
  // Profiles without the chroma fields signal level 1b as level_idc 11 with constraint_set3_flag
  // set. The swap comes before the comparison below, which then works on 11.
  if (level == kLevel1b && !HasChromaFormatSyntax(sps.uiProfile)) {
    level = kLevel11;
    sps.bConstraint3 = true;
  }
  // The configured level is a floor: 40 stays 40 when 31 would do. The result goes back into
  // `param`, so a second call starts from the raised value and never lowers it.
  config.uiLevelIdc = std::max(config.uiLevelIdc, level);
  sps.uiLevel = static_cast<uint8_t>(config.uiLevelIdc);
  return sps;
}

// Points the PPS at the SPS's current `uiRecordId`, which FillSpsRecord leaves at 0. The caller
// must set that id first or update `uiSpsRef` afterwards.
PpsRecord FillPpsRecord(const SZuziSvcCodingParam& param, const SpsRecord& sps) {
  return {.uiSpsRef = sps.uiRecordId,
          .iChromaOffset = static_cast<int8_t>(param.iChromaQpOffset),
          .bCabac = param.iEntropyCodingModeFlag != 0,
          .bTransform8x8 = param.bTransform8x8};
}

void WriteSpsRbsp(const SpsRecord& sps, uint32_t sps_id, SBitWriter& writer) {
  WriteSpsData(sps, sps_id, writer);
  AppendBit(writer, true);  // vui_parameters_present_flag
  WriteVui(sps, writer);
  AppendTrailingBits(writer);
}

// Unlike the plain SPS, this one carries no VUI, which is why WriteSpsData stops just before that
// flag.
void WriteSubsetSpsRbsp(const SpsRecord& sps, uint32_t sps_id, SBitWriter& writer) {
  WriteSpsData(sps, sps_id, writer);
  AppendBit(writer, false);  // vui_parameters_present_flag
  if (IsScalable(sps.uiProfile)) WriteSvcExtension(sps.sSvc, writer);
  AppendBit(writer, false);  // additional_extension2_flag
  AppendTrailingBits(writer);
}

void WritePpsRbsp(const PpsRecord& pps, uint32_t pps_id, uint32_t sps_id, SBitWriter& writer) {
  AppendUe(writer, pps_id);
  AppendUe(writer, sps_id);
  AppendBit(writer, pps.bCabac);
  AppendBit(writer, false);  // bottom_field_pic_order_in_frame_present_flag
  // These fields are not in the standard's syntax. A decoder that does not know them would read
  // the width as num_slice_groups_minus1, so `bSizeFields` is only for receivers that expect them.
  if (pps.bSizeFields) {
    WriteSizeInMbs(pps.sSize, writer);
    WriteCropping(pps.sSize, writer);
  }
  AppendUe(writer, 0);       // num_slice_groups_minus1
  // One active reference by default. FillSliceHeader relies on this when it falls back to a count
  // of 1 without an override.
  AppendUe(writer, 0);       // num_ref_idx_l0_default_active_minus1
  AppendUe(writer, 0);       // num_ref_idx_l1_default_active_minus1
  AppendBits(writer, 3, 0);  // weighted_pred_flag, weighted_bipred_idc
  AppendSe(writer, pps.iInitQp - kNeutralQp);
  AppendSe(writer, pps.iInitQs - kNeutralQp);
  AppendSe(writer, pps.iChromaOffset);
  AppendBit(writer, pps.bDeblockControl);
  AppendBit(writer, false);  // constrained_intra_pred_flag
  AppendBit(writer, false);  // redundant_pic_cnt_present_flag
  // A decoder detects this group by finding data before the trailing bits, so it is written whole
  // or not at all. The second chroma offset repeats the first, as a decoder assumes when the group
  // is absent.
  if (pps.bTransform8x8) {
    AppendBit(writer, true);              // transform_8x8_mode_flag
    AppendBit(writer, false);             // pic_scaling_matrix_present_flag
    AppendSe(writer, pps.iChromaOffset);  // second_chroma_qp_index_offset
  }
  AppendTrailingBits(writer);
}

}  // namespace h264
