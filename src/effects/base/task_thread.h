// A named thread that runs posted work items one at a time, in order. The owner joins it: the
// destructor drops the items that have not started and waits for the running one. Posting is
// allowed from any thread.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bellis {

class QueueTaskThread {
 public:
  explicit QueueTaskThread(std::string name);
  ~QueueTaskThread();
  QueueTaskThread(const QueueTaskThread&) = delete;
  QueueTaskThread& operator=(const QueueTaskThread&) = delete;

  void Post(std::function<void()> task);
  // Runs `task` on the thread and waits for it; at once when called from the thread itself. Returns
  // without running it when the thread is being destroyed.
  void RunAndWait(const std::function<void()>& task);
  // Items posted and not yet started.
  size_t GetPendingCount() const;
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Loop();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bellis
