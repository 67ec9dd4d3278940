// The one pool of worker threads that all encoders of the process share.
#pragma once

#include <memory>
#include <vector>

#include "h264/common/task.h"
#include "h264/common/threads.h"

namespace h264 {

using CZuziWorkerList = PointerList<CZuziTaskThread>;

// The first reference starts the workers and the last one stops them. A task goes straight to an
// idle worker; the pool's own thread hands out those that had to wait, in order. Every operation
// may be called from any thread except the pool's own workers.
class CZuziThreadPool final : private CZuziThread, private IZuziTaskThreadSink {
 public:
  // The size of the next pool, at least 1; 4 until set. Returns -1 while a pool is referenced.
  static int SetPoolSize(int count);
  static int PoolSize();

  // Takes a reference. Null when the threads cannot be started.
  static CZuziThreadPool* AcquireShared();
  // Drops a reference. The last one cancels the waiting tasks and waits for the running ones.
  void ReleaseShared();

  // Returns 0, after which the task's sink is told exactly once, or -1 for a null task, a task
  // that is already waiting, and when the waiting list cannot grow.
  int DispatchTask(IZuziTask* task);

  ~CZuziThreadPool() override { StopWorkers(); }

 private:
  CZuziThreadPool() : CZuziThread("CZuziThreadPool") {}

  bool StartWorkers(int count);
  bool AddWorker();
  void StopWorkers();
  void CancelWaitingTasks();
  bool AllWorkersIdle();

  void DoWork() override;
  void OnTaskBegin(CZuziTaskThread* worker, IZuziTask* task) override;
  void OnTaskEnd(CZuziTaskThread* worker, IZuziTask* task) override;

  std::vector<std::unique_ptr<CZuziTaskThread>> workers_;

  // Never held while a worker or a sink is called.
  CZuziLock list_lock_;
  CZuziTaskList waiting_tasks_;
  CZuziWorkerList idle_workers_;
};

// A reference to the pool that is dropped with its owner.
struct ThreadPoolReleaser {
  void operator()(CZuziThreadPool* pool) const { pool->ReleaseShared(); }
};
using ThreadPoolReference = std::unique_ptr<CZuziThreadPool, ThreadPoolReleaser>;

}  // namespace h264
