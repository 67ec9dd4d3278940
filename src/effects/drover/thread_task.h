// The handler thread of the downloader: a thread that prepares a looper for itself and runs the
// tasks that handlers post to it, one at a time in the order they arrive. A sender may wait until
// its task has run. Any thread may post; a waiting send must not come from the looper's thread.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace drover {

class ThreadTaskHandler;

// One posted piece of work; a sync task lets its sender wait until it has run.
class ThreadTask {
 public:
  enum State : int8_t { kNew = 0, kWaiting = 1, kDone = 2 };

  ThreadTask(std::function<void()> runnable, bool sync)
      : runnable_(std::move(runnable)), sync_(sync) {}

 private:
  friend class ThreadTaskHandler;
  friend class ThreadTaskLooper;

  ThreadTaskHandler* target_ = nullptr;
  std::function<void()> runnable_;
  const bool sync_;
  State state_ = kNew;
  std::mutex mutex_;
  std::condition_variable done_;
};

// A FIFO of tasks between senders and one looper thread.
class ThreadTaskQueue {
 public:
  // Dropped once the queue has quit.
  void Push(std::shared_ptr<ThreadTask> task);
  // Waits for a task; none once the queue has quit.
  std::shared_ptr<ThreadTask> Next();
  // Drops every queued task and wakes all waiters.
  void Quit();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::list<std::shared_ptr<ThreadTask>> tasks_;
  bool quit_ = false;
};

// The per-thread loop that takes tasks off its queue and dispatches them to their handlers.
class ThreadTaskLooper {
 public:
  ThreadTaskLooper() : queue_(std::make_shared<ThreadTaskQueue>()) {}

  // Creates the calling thread's looper; a second call keeps the first and logs.
  static void Prepare();
  // The calling thread's looper, or null (and a log line) when it has none.
  static std::shared_ptr<ThreadTaskLooper> MyLooper();
  // Runs the calling thread's looper until it quits.
  static void Loop();
  // Forgets the calling thread's looper.
  static void Remove();

  void Quit();
  const std::shared_ptr<ThreadTaskQueue>& queue() const { return queue_; }

 private:
  bool quit_requested();

  const std::shared_ptr<ThreadTaskQueue> queue_;
  std::mutex mutex_;
  bool quit_ = false;
};

// Maps each thread's tag to its looper. One per process, never destroyed.
class ThreadTaskLooperManager {
 public:
  static ThreadTaskLooperManager& Get();

 private:
  friend class ThreadTaskLooper;
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<ThreadTaskLooper>> loopers_;
};

// Posts tasks to one looper and runs them there.
class ThreadTaskHandler {
 public:
  using Callback = std::function<void(const std::shared_ptr<ThreadTask>&)>;

  ThreadTaskHandler(std::shared_ptr<ThreadTaskLooper> looper, Callback fallback = {})
      : looper_(std::move(looper)), fallback_(std::move(fallback)) {}

  // Posts the task to the looper; a sync task blocks until it has run. Dropped without a looper.
  void SendTask(const std::shared_ptr<ThreadTask>& task);
  // On the looper's thread: runs the task, or hands it to the fallback.
  void DispatchTask(const std::shared_ptr<ThreadTask>& task);

 private:
  const std::shared_ptr<ThreadTaskLooper> looper_;
  const Callback fallback_;
};

// A thread that loops over its own looper until that quits.
class HandlerThread {
 public:
  explicit HandlerThread(bool detach);
  // Quits the looper, which drops queued tasks, and joins the thread unless it was detached.
  ~HandlerThread();
  HandlerThread(const HandlerThread&) = delete;
  HandlerThread& operator=(const HandlerThread&) = delete;

  // Null until the thread has published its looper.
  std::shared_ptr<ThreadTaskLooper> GetLooper() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::shared_ptr<ThreadTaskLooper> looper;
    bool quit = false;  // The owner left before the looper was published.
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace drover
