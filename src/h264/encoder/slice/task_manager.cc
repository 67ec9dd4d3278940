/*
 * Creates the tasks of every spatial layer once, then runs one layer's tasks per call on the
 * shared pool. ExecuteTasks dispatches them, sleeps on the pending count that the sink callbacks
 * lower, and merges the results.
 */
#include "h264/encoder/slice/task_manager.h"

#include <algorithm>

#include "h264/encoder/slice/slice_layout.h"

namespace h264 {

bool CZuziTaskManageBase::Init(SZuziEncoderContext& ctx, size_t buffer_size) {
  CZuziThreadPool::SetPoolSize(ctx.iActivePartitions);
  pool_.reset(CZuziThreadPool::AcquireShared());
  if (!pool_) return false;
  const int threads = CZuziThreadPool::PoolSize();
  // The pool is shared by the process and may have another size. That is only reported, and the
  // slots follow the real thread count.
  if (threads != ctx.iActivePartitions) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "Set Thread Num to %d did not succeed, current thread num in use: %d",
                   ctx.iActivePartitions, threads);
  }
  for (int layer = 0; layer < ctx.pSvcParam->iSpatialLayerNum; ++layer) CreateTasks(ctx, layer);
  return slots_.Allocate(ctx.pMemAlign, std::min(threads, kMaxSliceThreads), buffer_size);
}

void CZuziTaskManageBase::CreateTasks(SZuziEncoderContext& ctx, int layer_index) {
  const SCodingLayer& layer = *ctx.ppDqLayerList[layer_index];
  // The sink is a private base, so the conversion has to happen here: make_unique could not do it
  // from `this`.
  IZuziTaskSink* const sink = this;
  auto& tasks = tasks_[layer_index];
  if (layer.sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE) {
    for (int i = 0; i < layer.iPartitionCount; ++i) {
      tasks.push_back(
          std::make_unique<CZuziConstrainedSizeSlicingEncodingTask>(sink, ctx, slots_, i));
    }
    return;
  }
  for (int i = 0; i < GetCurrentSliceNum(layer); ++i) {
    tasks.push_back(std::make_unique<CZuziSliceEncodingTask>(sink, ctx, slots_, i));
  }
}

EncResult CZuziTaskManageBase::ExecuteTasks(int layer) {
  const auto& tasks = tasks_[layer];
  // Set before the first dispatch, because a worker may finish at once. A task the pool refuses is
  // counted down here, or the wait would never end.
  pending_.Reset(static_cast<int>(tasks.size()));
  for (const auto& task : tasks) {
    if (pool_->DispatchTask(task.get()) != 0) OnTaskCancelled();
  }
  ZuziWaitCountZero(pending_);

  int32_t failures = EncResultOk;
  // Every task is asked, even after a failure, so that none keeps its result for the next picture.
  for (const auto& task : tasks) failures |= task->TakeResult();
  return static_cast<EncResult>(failures);
}

}  // namespace h264
