// Runs the slices of a layer picture on the process-wide worker pool. Caller's thread only; the
// workers touch nothing here but their own task and the count of those pending.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "h264/common/thread_pool.h"
#include "h264/encoder/slice/slice_task.h"

namespace h264 {

class CZuziTaskManageBase final : private IZuziTaskSink {
 public:
  // Takes a reference to the pool and makes the tasks of every layer, which must exist by now.
  // `buffer_size` is the room that each running task needs for its raw slice.
  bool Init(SZuziEncoderContext& ctx, size_t buffer_size);

  // Returns when every task of the layer has ended, with their failures merged.
  EncResult ExecuteTasks(int layer);

 private:
  void CreateTasks(SZuziEncoderContext& ctx, int layer_index);
  void OnTaskDone() override { ZuziCountDownAndSignal(pending_); }
  void OnTaskCancelled() override { ZuziCountDownAndSignal(pending_); }

  ThreadSlots slots_;
  std::array<std::vector<std::unique_ptr<CZuziSliceEncodingTask>>, kMaxSpatialLayers> tasks_;
  CountingEvent pending_;
  ThreadPoolReference pool_;
};

}  // namespace h264
