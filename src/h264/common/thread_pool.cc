#include "h264/common/thread_pool.h"

#include <algorithm>

namespace h264 {
namespace {

constexpr int kDefaultPoolSize = 4;
constexpr int kShutdownPollMs = 10;

// Trivially destructible, so that an encoder may still be released while the process exits.
struct SharedPool {
  CZuziLock lock;
  int size = kDefaultPoolSize;
  int references = 0;
  CZuziThreadPool* pool = nullptr;
};
constinit SharedPool shared;

}  // namespace

int CZuziThreadPool::SetPoolSize(int count) {
  std::lock_guard lock(shared.lock);
  if (shared.references != 0) return -1;
  shared.size = std::max(count, 1);
  return 0;
}

int CZuziThreadPool::PoolSize() {
  std::lock_guard lock(shared.lock);
  return shared.size;
}

CZuziThreadPool* CZuziThreadPool::AcquireShared() {
  std::lock_guard lock(shared.lock);
  if (shared.references == 0) {
    std::unique_ptr<CZuziThreadPool> pool(new CZuziThreadPool);
    if (!pool->StartWorkers(shared.size)) return nullptr;
    shared.pool = pool.release();
  }
  ++shared.references;
  return shared.pool;
}

void CZuziThreadPool::ReleaseShared() {
  std::lock_guard lock(shared.lock);
  if (--shared.references != 0) return;
  shared.pool = nullptr;
  delete this;
}

int CZuziThreadPool::DispatchTask(IZuziTask* task) {
  if (!task) return -1;
  CZuziTaskThread* worker;
  {
    std::lock_guard lock(list_lock_);
    // A new task never overtakes those that wait.
    worker = waiting_tasks_.empty() ? idle_workers_.PopFront() : nullptr;
    if (!worker && !waiting_tasks_.PushBackIfAbsent(task)) return -1;
  }
  // A waiting task needs no signal: the next worker to finish wakes the dispatcher.
  if (worker) worker->AssignTask(task);
  return 0;
}

bool CZuziThreadPool::StartWorkers(int count) {
  for (int i = 0; i < count; ++i) {
    if (!AddWorker()) return false;
  }
  return StartThread() == 0;
}

bool CZuziThreadPool::AddWorker() {
  auto worker = std::make_unique<CZuziTaskThread>(static_cast<IZuziTaskThreadSink*>(this));
  if (worker->StartThread() != 0) return false;
  std::lock_guard lock(list_lock_);
  if (!idle_workers_.PushBack(worker.get())) return false;
  workers_.push_back(std::move(worker));
  return true;
}

void CZuziThreadPool::StopWorkers() {
  CancelWaitingTasks();
  StopThread();
  // A worker that has been given a task but has not begun it is not idle either.
  while (!AllWorkersIdle()) ZuziSleepMs(kShutdownPollMs);
  workers_.clear();
}

void CZuziThreadPool::CancelWaitingTasks() {
  CZuziTaskList cancelled;
  {
    std::lock_guard lock(list_lock_);
    std::swap(cancelled, waiting_tasks_);
  }
  for (IZuziTask* task : cancelled) {
    if (task->sink()) task->sink()->OnTaskCancelled();
  }
}

bool CZuziThreadPool::AllWorkersIdle() {
  std::lock_guard lock(list_lock_);
  return idle_workers_.size() == std::ssize(workers_);
}

void CZuziThreadPool::DoWork() {
  std::unique_lock lock(list_lock_);
  while (!waiting_tasks_.empty() && !idle_workers_.empty()) {
    CZuziTaskThread* worker = idle_workers_.PopFront();
    IZuziTask* task = waiting_tasks_.PopFront();
    lock.unlock();
    worker->AssignTask(task);
    lock.lock();
  }
}

// The worker left the idle list when it was given the task.
void CZuziThreadPool::OnTaskBegin(CZuziTaskThread*, IZuziTask*) {}

void CZuziThreadPool::OnTaskEnd(CZuziTaskThread* worker, IZuziTask* task) {
  bool tasks_are_waiting;
  {
    std::lock_guard lock(list_lock_);
    idle_workers_.PushBackIfAbsent(worker);
    tasks_are_waiting = !waiting_tasks_.empty();
  }
  if (task && task->sink()) task->sink()->OnTaskDone();
  if (tasks_are_waiting) Wake();
}

}  // namespace h264
