/*
 * Fills a slice header from the encoder context, writes it to the slice's own bit writer, and can
 * later add one bit to the finished slice. The fields are filled first, then rate control is set
 * up, and only then are bits written. `pSps` and `pPps` must be set beforehand, since they steer
 * both values and syntax. Writing also records two bit positions in the slice, on which
 * InsertMarkingBit depends.
 */
#include "h264/encoder/syntax/slice_header.h"

#include <algorithm>
#include <cstring>

#include "h264/common/standard_tables.h"
#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/rate_control/rate_control.h"

namespace h264 {
namespace {

void FillSliceHeader(const SZuziEncoderContext& ctx, SSliceHeaderFields& header) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  header.iSliceType = ctx.iCurSliceType;
  header.iFrameNum = ctx.LayerParam().iLayerFrameNum;
  header.uiIdrPicId = ctx.LayerParam().uiIdrPicId;
  header.iPocLsb = ctx.LayerParam().iLayerPoc;

  if (header.iSliceType == kSliceP || ctx.pSvcParam->bEnableIBC) {
    const uint8_t requested = header.uiRequestedRefCount;
    // A request counts only if it is nonzero and below the SPS's reference count: 2 out of 4 is
    // sent as an override. Otherwise the count is 1, the default that WritePpsRbsp announces.
    header.bRefCountOverride = requested != 0 && requested < header.pSps->iRefFrameCount;
    header.uiRefCount = header.bRefCountOverride ? requested : 1;
  }

  // A decoder adds this to the PPS's initial QP, so a QP of 30 over 26 is sent as 4. The check
  // below only logs; keeping the QP in range is up to the caller.
  header.iSliceQpDelta = static_cast<int8_t>(ctx.iGlobalQp - header.pPps->iInitQp);
  if (ctx.iGlobalQp < 0 || ctx.iGlobalQp > kMaxQp) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "pEncCtx->iGlobalQp = %d, pCurSliceHeader->iSliceQpDelta = %d, slice_qp_delta "
                   "must be in range [-26, 25]\n",
                   ctx.iGlobalQp, header.iSliceQpDelta);
  }

  header.uiDisableDeblockingFilterIdc = static_cast<uint8_t>(layer.iLoopFilterDisableIdc);
  header.iAlphaC0Offset = layer.iLoopFilterAlphaC0Offset;
  header.iBetaOffset = layer.iLoopFilterBetaOffset;
}

void EmitRefListModification(const SSliceHeaderFields& header, SBitWriter& writer) {
  using Command = SRefListModification;
  AppendBit(writer, true);  // ref_pic_list_modification_flag_l0
  for (const Command& command : header.sListModification) {
    AppendUe(writer, command.uiIdc);
    if (command.uiIdc == Command::kEnd) return;
    AppendUe(writer, command.iOperand);
  }
}

void EmitRefPicMarking(const SRefPicMarking& marking, bool idr, SBitWriter& writer) {
  if (idr) {
    AppendBit(writer, marking.bNoOutputOfPriorPics);
    AppendBit(writer, marking.bLongTermReference);
    return;
  }
  // Zero selects sliding-window marking, and that single bit is then the whole syntax. It is the
  // bit that InsertMarkingBit adds later.
  AppendBit(writer, marking.bAdaptive);
  if (!marking.bAdaptive) return;
  for (const SMarkingOperation& operation : marking.sOperations) {
    AppendUe(writer, operation.iCode);
    switch (operation.iCode) {
      case SMarkingOperation::kEnd:
        return;
      case SMarkingOperation::kDropShortTerm:
        AppendUe(writer, operation.iOperand - 1);
        break;
      case SMarkingOperation::kSetMaxLongTermIdx:
        // Sent plus one, because 0 means that no long-term index may be used: a highest index of 0
        // goes out as 1.
        AppendUe(writer, operation.iOperand + 1);
        break;
      case SMarkingOperation::kCurrentToLongTerm:
        AppendUe(writer, operation.iOperand);
        break;
    }
  }
}

void EmitDeblockingControl(const SSliceHeaderFields& header, SBitWriter& writer) {
  AppendUe(writer, header.uiDisableDeblockingFilterIdc);
  if (header.uiDisableDeblockingFilterIdc == kDeblockNowhere) return;
  AppendSe(writer, header.iAlphaC0Offset >> 1);
  AppendSe(writer, header.iBetaOffset >> 1);
}

// Without inter-layer prediction, a scalable slice's header is the plain one with two additions,
// and those only when the subset SPS does not restrict it.
void EmitSliceHeader(const SNalHeader& nal, SSliceRecord& slice) {
  SBitWriter& writer = *slice.pActiveBsWriter;
  const SSliceHeaderFields& header = slice.sHeader;
  const SpsRecord& sps = *header.pSps;
  const PpsRecord& pps = *header.pPps;
  const bool predicted = header.iSliceType == kSliceP;
  const bool unrestricted_scalable = slice.bSvcExtHeader && !sps.sSvc.bHeaderRestriction;

  slice.iHeaderStartBit = BitPosition(writer);
  AppendUe(writer, header.iFirstMbInSlice);
  AppendUe(writer, header.iSliceType);
  AppendUe(writer, header.uiPpsId);
  AppendBits(writer, sps.iFrameNumBits, header.iFrameNum);
  if (nal.bIdrFlag) AppendUe(writer, header.uiIdrPicId);
  AppendBits(writer, sps.iPocLsbBits, header.iPocLsb);
  if (predicted) {
    AppendBit(writer, header.bRefCountOverride);
    if (header.bRefCountOverride) AppendUe(writer, header.uiRefCount - 1);
    EmitRefListModification(header, writer);
  }
  // Where dec_ref_pic_marking starts, or would start in a disposable slice. It counts from the
  // header's first bit, as the writer may already hold other bits.
  slice.iHeaderListEndBit = BitPosition(writer) - slice.iHeaderStartBit;

  if (nal.uiNalRefIdc != kNalRefDisposable) {
    EmitRefPicMarking(header.sMarking, nal.bIdrFlag, writer);
    if (unrestricted_scalable) AppendBit(writer, header.bStoreRefBasePic);
  }
  if (pps.bCabac && predicted) AppendUe(writer, slice.uiCabacInitIdc);
  AppendSe(writer, header.iSliceQpDelta);
  if (pps.bDeblockControl) EmitDeblockingControl(header, writer);
  if (unrestricted_scalable) {
    AppendBits(writer, 4, 0);   // scan_idx_start
    AppendBits(writer, 4, 15);  // scan_idx_end
  }
  slice.iSliceBits = BitPosition(writer) - slice.iHeaderStartBit;
}

}  // namespace

void WriteSliceHeader(const SZuziEncoderContext& ctx, SSliceRecord& slice) {
  FillSliceHeader(ctx, slice.sHeader);
  RcStartSliceBudget(ctx, slice);
  EmitSliceHeader(ctx.pCodingLayer->sNalHeader, slice);
}

// Opens a gap of one zero bit at `iHeaderListEndBit` by shifting what follows, up to `iSliceBits`,
// right by one. `rbsp` must begin with the header's first bit, since both positions count from
// there.
int32_t InsertMarkingBit(const SSliceRecord& slice, uint8_t* rbsp, int32_t size) {
  // The bits that move end with the header under CABAC, where alignment bits take up the shift,
  // and with the stop bit under CAVLC. When they end on a byte boundary they need one byte more.
  const int last = slice.iSliceBits / 8;
  if (slice.iSliceBits % 8 == 0) {
    std::memmove(rbsp + last + 1, rbsp + last, size - last);
    rbsp[last] = slice.sHeader.pPps->bCabac ? 0xFF : 0x00;
    ++size;
  }
  const int first = slice.iHeaderListEndBit / 8;
  // Runs backwards, so that each byte takes the lowest bit of its predecessor before that one
  // changes.
  for (int i = last; i > first; --i)
    rbsp[i] = static_cast<uint8_t>(rbsp[i - 1] << 7 | rbsp[i] >> 1);
  // With the gap at bit 19, byte 2 keeps its top 3 bits and the mask 0x1F moves the other 5:
  // 10110110 becomes 10101011. The fourth bit is the new zero.
  const int moved = 0xFF >> (slice.iHeaderListEndBit % 8);
  rbsp[first] = static_cast<uint8_t>((rbsp[first] & ~moved) | (rbsp[first] & moved) >> 1);
  return size;
}

}  // namespace h264
