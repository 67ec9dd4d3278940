// The work that a pool thread does for one layer picture: one slice, or one partition of
// size-limited slices, into the slices' own buffers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "h264/common/task.h"
#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// The buffers that raw slices are written into: one for each thread that can run at a time.
class ThreadSlots {
 public:
  bool Allocate(CMemoryAlign& memory, int count, size_t buffer_size);

  // -1 when all are taken.
  int Take();
  void Release(int slot);
  std::span<uint8_t> pThreadBsBuffer(int slot) const { return buffers_[slot].span(); }

 private:
  std::array<AlignedArray<uint8_t>, kMaxSliceThreads> buffers_;
  std::mutex mutex_;
  std::array<bool, kMaxSliceThreads> busy_{};  // Guarded by `mutex_`.
};

// Codes slice `index` of a fixed layout and notes the time it took.
class CZuziSliceEncodingTask : public IZuziTask {
 public:
  CZuziSliceEncodingTask(IZuziTaskSink* sink, SZuziEncoderContext& ctx, ThreadSlots& slots,
                         int index)
      : IZuziTask(sink), ctx_(ctx), index_(index), slots_(slots) {}

  int32_t RunTask() override;

  // What the last run returned, or a failure if there was none since the last call.
  EncResult TakeResult();

 protected:
  virtual EncResult ExecuteTask();
  EncResult CodeSlice(SSliceRecord& slice);

  SZuziEncoderContext& ctx_;
  const int index_;

 private:
  ThreadSlots& slots_;
  int slot_ = -1;
  EncResult result_ = EncResultInconsistent;
};

// Codes partition `index`.
class CZuziConstrainedSizeSlicingEncodingTask final : public CZuziSliceEncodingTask {
 public:
  using CZuziSliceEncodingTask::CZuziSliceEncodingTask;

 private:
  EncResult ExecuteTask() override;
};

// Packs the slice's units into its own buffer, from the start.
EncResult WriteSliceBs(const SNalHeader& header, SSliceBitstream& bitstream);

}  // namespace h264
