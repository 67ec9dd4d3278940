/*
 * Runs posted tasks on a dedicated thread. The thread registers a looper under its own tag,
 * publishes it to its owner, loops, and unregisters it on the way out. A handler marks a task with
 * itself and pushes it on the looper's queue; the loop takes it off and calls back that handler's
 * dispatch, which wakes a waiting sender. Quitting the looper also quits its queue, which is what
 * gets an idle thread out of its wait.
 */
#include "effects/drover/thread_task.h"

#include "effects/drover/drover_log.h"
#include "effects/drover/drover_utils.h"

namespace drover {
namespace {
constexpr char kSource[] = "thread_task_looper";
}  // namespace

void ThreadTaskQueue::Push(std::shared_ptr<ThreadTask> task) {
  const std::lock_guard lock(mutex_);
  if (quit_) return;
  const bool was_empty = tasks_.empty();
  tasks_.push_back(std::move(task));
  // One looper thread takes from the queue and it sleeps only while the list is empty, so later
  // pushes need no wake-up.
  if (was_empty) ready_.notify_one();
}

std::shared_ptr<ThreadTask> ThreadTaskQueue::Next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
  // Quit wins over queued work, and null tells the loop to check its own flag again.
  if (quit_) return nullptr;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void ThreadTaskQueue::Quit() {
  const std::lock_guard lock(mutex_);
  quit_ = true;
  tasks_.clear();
  ready_.notify_all();
}

ThreadTaskLooperManager& ThreadTaskLooperManager::Get() {
  static auto* const manager = new ThreadTaskLooperManager;
  return *manager;
}

void ThreadTaskLooper::Prepare() {
  auto& manager = ThreadTaskLooperManager::Get();
  const std::lock_guard lock(manager.mutex_);
  // The entry starts out null and is filled below under the same lock, so no lookup sees it empty.
  const auto [entry, added] = manager.loopers_.try_emplace(ThreadTag());
  if (!added) {
    DROVER_LOGW(kSource, "Assert failed: %s", "MyLooper is Prepare twice!");
    return;
  }
  entry->second = std::make_shared<ThreadTaskLooper>();
}

std::shared_ptr<ThreadTaskLooper> ThreadTaskLooper::MyLooper() {
  auto& manager = ThreadTaskLooperManager::Get();
  const std::lock_guard lock(manager.mutex_);
  const auto found = manager.loopers_.find(ThreadTag());
  if (found == manager.loopers_.end()) {
    DROVER_LOGW(kSource, "Assert failed: %s", "MyLooper is not Prepare");
    return nullptr;
  }
  return found->second;
}

void ThreadTaskLooper::Loop() {
  // This reference keeps the looper alive for the whole loop.
  const auto looper = MyLooper();
  if (!looper) return;
  while (!looper->quit_requested()) {
    const auto task = looper->queue_->Next();
    if (task && task->target_ != nullptr) task->target_->DispatchTask(task);
  }
}

void ThreadTaskLooper::Remove() {
  auto& manager = ThreadTaskLooperManager::Get();
  const std::lock_guard lock(manager.mutex_);
  manager.loopers_.erase(ThreadTag());
}

void ThreadTaskLooper::Quit() {
  // Held across both steps: a loop woken by the queue blocks in `quit_requested` until the flag is
  // set. A task already running is not interrupted.
  const std::lock_guard lock(mutex_);
  quit_ = true;
  queue_->Quit();
}

bool ThreadTaskLooper::quit_requested() {
  const std::lock_guard lock(mutex_);
  return quit_;
}

void ThreadTaskHandler::SendTask(const std::shared_ptr<ThreadTask>& task) {
  if (!looper_ || !task) return;
  // Set before the push, as the looper may run the task at once. It is a plain pointer, so the
  // handler must outlive its posted tasks.
  task->target_ = this;
  looper_->queue()->Push(task);
  if (!task->sync_) return;
  std::unique_lock lock(task->mutex_);
  // The task may have finished before this lock was taken; its state is then kDone, is left alone,
  // and the wait returns immediately.
  if (task->state_ == ThreadTask::kNew) task->state_ = ThreadTask::kWaiting;
  task->done_.wait(lock, [&] { return task->state_ == ThreadTask::kDone; });
}

void ThreadTaskHandler::DispatchTask(const std::shared_ptr<ThreadTask>& task) {
  if (task->runnable_) {
    task->runnable_();
  } else if (fallback_) {
    fallback_(task);
  }
  if (!task->sync_) return;
  const std::lock_guard lock(task->mutex_);
  // Notifying before the state changes is fine: the sender cannot recheck until this lock is
  // released, by when it reads kDone.
  if (task->state_ == ThreadTask::kWaiting) task->done_.notify_all();
  task->state_ = ThreadTask::kDone;
}

HandlerThread::HandlerThread(bool detach) {
  // The thread holds its own reference to the shared block, so a detached one can outlive this
  // object.
  thread_ = std::thread([shared = shared_] {
    ThreadTaskLooper::Prepare();
    {
      const std::lock_guard lock(shared->mutex);
      shared->looper = ThreadTaskLooper::MyLooper();
      // Publishing and quitting use the same mutex: either the destructor finds the looper, or
      // this thread finds `quit` set.
      if (shared->quit && shared->looper) shared->looper->Quit();
    }
    ThreadTaskLooper::Loop();
    ThreadTaskLooper::Remove();
  });
  if (detach) thread_.detach();
}

HandlerThread::~HandlerThread() {
  std::shared_ptr<ThreadTaskLooper> looper;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    looper = shared_->looper;
  }
  if (looper) looper->Quit();
  // Joined without the lock, which the thread may still need to publish its looper; holding it
  // here would deadlock.
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(shared_->mutex);
  shared_->looper.reset();
}

std::shared_ptr<ThreadTaskLooper> HandlerThread::GetLooper() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->looper;
}

}  // namespace drover
