/*
 * Runs on a pool thread to turn one slice, or one partition's run of size-limited slices, into
 * packed NAL units. RunTask borrows a raw buffer from the shared ThreadSlots, ExecuteTask codes
 * through CodeSlice, and the slot is released before RunTask returns. CodeSlice writes the raw
 * payload into the borrowed buffer and packs it into the slice's own pBs before that buffer is
 * used again. The result waits in the task until TakeResult collects it.
 */
#include "h264/encoder/slice/slice_task.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "h264/encoder/frame/temporal_promotion.h"
#include "h264/encoder/macroblock/deblocking.h"
#include "h264/encoder/slice/slice_layout.h"
#include "h264/encoder/slice/slice_nal.h"

namespace h264 {
namespace {

// The writer ends at the smaller of the two sizes, so BytesLeft counts towards the slice's own pBs
// as well: a 100000-byte thread buffer with a 60000-byte pBs gives 60000.
void AttachThreadBuffer(std::span<uint8_t> buffer, SSliceBitstream& bitstream) {
  bitstream.sBsWriter = SBitWriter(buffer.first(std::min(buffer.size(), bitstream.pBs.size())));
  bitstream.uiWrittenBytes = 0;
}

// The thread's buffer goes to another slice next, so the payload moves to the slice's own.
void KeepRawSlice(SSliceBitstream& bitstream) {
  // The slice is the last record whether or not there is a prefix unit. Its bytes are still
  // unescaped here.
  SNalRecord& nal = bitstream.sNals.back();
  std::copy_n(nal.pRbsp, nal.iRbspSize, bitstream.pBsRawNal.data());
  nal.pRbsp = bitstream.pBsRawNal.data();
}

}  // namespace

// Slots from `count` on stay empty, which is how Take knows to pass over them. Stops at the first
// allocation that fails.
bool ThreadSlots::Allocate(CMemoryAlign& memory, int count, size_t buffer_size) {
  return std::ranges::all_of(std::span(buffers_).first(count), [&](AlignedArray<uint8_t>& buffer) {
    return buffer.Allocate(memory, buffer_size);
  });
}

int ThreadSlots::Take() {
  const std::lock_guard lock(mutex_);
  for (int slot = 0; slot < kMaxSliceThreads; ++slot) {
    // The exchange claims a free slot and leaves a busy one as it was. With slot 0 busy and slot 1
    // free, this returns 1.
    if (!buffers_[slot].empty() && !std::exchange(busy_[slot], true)) return slot;
  }
  return -1;
}

void ThreadSlots::Release(int slot) {
  const std::lock_guard lock(mutex_);
  busy_[slot] = false;
}

int32_t CZuziSliceEncodingTask::RunTask() {
  slot_ = slots_.Take();
  ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                 "[MT] CZuziSliceEncodingTask()InitTask for m_iSliceIdx %d, lock thread %d", index_,
                 slot_);
  if (slot_ < 0) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceWarning,
                   "[MT] CZuziSliceEncodingTask InitTask(), Cannot find available thread for "
                   "m_iSliceIdx = %d",
                   index_);
    // No slot was taken, so there is none to release.
    return result_ = EncResultInconsistent;
  }
  result_ = ExecuteTask();
  slots_.Release(slot_);
  ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                 "[MT] CZuziSliceEncodingTask()FinishTask for m_iSliceIdx %d, unlock thread %d",
                 index_, slot_);
  return result_;
}

// Resets the stored result, so a task that is cancelled in the next picture reports a failure and
// not its previous success.
EncResult CZuziSliceEncodingTask::TakeResult() {
  return std::exchange(result_, EncResultInconsistent);
}

EncResult CZuziSliceEncodingTask::ExecuteTask() {
  using std::chrono::steady_clock;
  SSliceRecord& slice = *ctx_.pCodingLayer->ppSliceInLayer[index_];
  const steady_clock::time_point start = steady_clock::now();
  const EncResult result = CodeSlice(slice);
  // CodeSlice has already packed the units, so moving the raw payload does not affect them. The
  // copy counts towards the measured time.
  if (result == EncResultOk && MayPromoteToT0(ctx_)) KeepRawSlice(slice.sSliceBs);
  // The division drops fractions: 1999 ns counts as 1 microsecond.
  slice.uiSliceConsumeTime = (steady_clock::now() - start) / std::chrono::microseconds(1);
  ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                 "[MT] CZuziLoadBalancingSlicingEncodingTask()FinishTask, coding_idx %d, "
                 "um_iSliceIdx %d, uiSliceConsumeTime %d, m_iSliceSize %d, iFirstMbInSlice %d, "
                 "count_num_mb_in_slice %d",
                 ctx_.LayerParam().iCodingIndex, index_, slice.uiSliceConsumeTime,
                 slice.sSliceBs.uiWrittenBytes, slice.sHeader.iFirstMbInSlice, slice.iSliceMbCount);
  return result;
}

EncResult CZuziSliceEncodingTask::CodeSlice(SSliceRecord& slice) {
  const SCodingLayer& layer = *ctx_.pCodingLayer;
  SSliceBitstream& bitstream = slice.sSliceBs;
  // Attached anew for each slice, since a partition's slices all go through the one buffer.
  AttachThreadBuffer(slots_.pThreadBsBuffer(slot_), bitstream);
  if (const EncResult result = CodeSliceNals(ctx_, slice)) return result;
  if (const EncResult result = WriteSliceBs(layer.sNalHeader, bitstream)) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceWarning,
                   "[MT] CZuziSliceEncodingTask ExecuteTask(), WriteSliceBs not successful: "
                   "coding_idx %d, um_iSliceIdx %d",
                   ctx_.LayerParam().iCodingIndex, slice.iSliceIdx);
    return result;
  }
  if (layer.bDeblockInSlices) DeblockSlice(layer, *ctx_.pFuncList, slice);
  ZuziCodecTrace(ctx_.sTraceCtx, kTraceDetail, "@pSlice=%-6d sliceType:%c idc:%d size:%-6d",
                 slice.iSliceIdx, ctx_.iCurSliceType == kSliceI ? 'I' : 'P',
                 layer.sNalHeader.uiNalRefIdc, bitstream.uiWrittenBytes);
  return EncResultOk;
}

// Here `index_` is a partition, not a slice. The first slice that fails ends the partition.
EncResult CZuziConstrainedSizeSlicingEncodingTask::ExecuteTask() {
  return ZuziCodeOnePicPartition(ctx_, index_,
                                 [this](SSliceRecord& slice) { return CodeSlice(slice); });
}

EncResult WriteSliceBs(const SNalHeader& header, SSliceBitstream& bitstream) {
  bitstream.uiWrittenBytes = 0;
  int index = 0;
  for (const SNalRecord& nal : bitstream.Nals()) {
    // Lengths are filled from entry 0, so without a prefix unit the slice's length is in entry 0.
    // With a 9-byte prefix unit and a 100-byte slice they are 9 and 100, the slice starts at byte
    // 9 of pBs, and uiWrittenBytes ends as 109.
    int32_t& length = bitstream.iNalLen[index++];
    const std::span<uint8_t> room = bitstream.pBs.span().subspan(bitstream.uiWrittenBytes);
    if (const EncResult result = PackNalAnnexB(nal, header, room, length)) return result;
    bitstream.uiWrittenBytes += length;
  }
  return EncResultOk;
}

}  // namespace h264
