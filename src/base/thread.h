#pragma once

#include <atomic>
#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/message_queue.h"
#include "base/trace.h"
#include "os/thread.h"

namespace rtc {

// A thread that runs a message queue and takes synchronous calls. Posts and calls run in the order
// in which they arrive. Started and stopped by one thread at a time; a subclass that overrides
// Run() calls Stop() in its own destructor.
class Thread : public MessageQueue {
 public:
  Thread();
  explicit Thread(std::unique_ptr<SocketServer> server);
  ~Thread() override;

  // Appends the address of `object`, if given. Returns false once the thread runs.
  bool SetName(std::string_view name, const void* object = nullptr);
  const std::string& name() const { return name_; }

  // Returns false if the thread already runs or the system refuses. A stopped thread may be started
  // again.
  bool Start();
  // Quit() and Join(). From the thread itself it only quits.
  void Stop();
  void Join();
  bool IsRunning() const { return running_; }
  bool IsCurrent() const;

  // The thread's body: dispatches messages until the queue quits.
  virtual void Run();

  // Has `handler` called on this thread and waits for that, meanwhile serving the calls that this
  // thread makes back to the caller's. Returns without the call if the thread quits first or the
  // call is cleared.
  void Send(const Location& posted_from, MessageHandler* handler, uint32_t id = 0,
            std::shared_ptr<MessageData> data = nullptr);

  // Send() for a function. Returns its result, or a value-initialised one if it was not run.
  template <std::invocable Functor>
  std::invoke_result_t<Functor> Invoke(const Location& posted_from, Functor functor) {
    const TraceScope trace("rtmedia", "Thread::Invoke",
                           {{"src_file_and_line", posted_from.file_and_line()},
                            {"src_func", posted_from.function_name()}});
    FunctorMessageHandler handler(std::move(functor));
    Send(posted_from, &handler);
    return handler.TakeResult();
  }

 private:
  friend class ThreadRegistry;

  void RunBody();

  std::string name_;
  std::atomic<bool> running_{false};
  os::Thread thread_;
};

// Stands for the calling thread while it lives, unless that already has a Thread. It dispatches
// only when its owner calls Run() or Get().
class AutoThread final : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

// Ties system threads to their Thread objects. Any thread.
class ThreadRegistry {
 public:
  // Never destroyed.
  static ThreadRegistry* Instance();

  // Null on a thread that has none, except on the main thread, which is given one for good.
  static Thread* CurrentThread();

  void AddRunningThread(int id, const std::string& name);
  void RemoveRunningThread(int id);
  // Names by system thread id.
  std::map<int, std::string> RunningThreads() const;

 private:
  static Thread* AdoptCurrentThread();

  mutable std::mutex mutex_;
  std::map<int, std::string> running_threads_;
};

}  // namespace rtc
