/*
 * Checks the task queue that a looper runs on its own thread, and the handlers that post to it. An
 * async send returns at once, while a sync send returns after its task has run, which the tests
 * also use as a barrier. Promises hold the looper inside a task wherever a test needs the queue to
 * stay full.
 */
#include "effects/drover/thread_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace drover {
namespace {

using nexo::test::WaitUntil;

// The looper appears only once the new thread has set it up, so it is polled for. After a timeout
// the handler would have a null looper and drop its tasks.
std::shared_ptr<ThreadTaskHandler> HandlerOn(const HandlerThread& thread) {
  std::shared_ptr<ThreadTaskLooper> looper;
  EXPECT_TRUE(WaitUntil([&] { return (looper = thread.GetLooper()) != nullptr; }));
  return std::make_shared<ThreadTaskHandler>(looper);
}

TEST(ThreadTask, RunsEachSendersTasksInOrderOnOneThread) {
  HandlerThread thread(false);
  const auto handler = HandlerOn(thread);
  constexpr int kSenders = 4;
  constexpr int kTasks = 200;
  std::vector<std::vector<int>> seen(kSenders);  // Touched on the looper thread only.
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::thread::id looper_thread;
  std::atomic<int> done = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) {
        handler->SendTask(std::make_shared<ThreadTask>(
            [&, s, i] {
              // A nonzero count means another task is still running; the thread id check catches
              // tasks that take turns on different threads.
              if (running++ != 0) overlapped = true;
              if (looper_thread == std::thread::id()) looper_thread = std::this_thread::get_id();
              if (looper_thread != std::this_thread::get_id()) overlapped = true;
              seen[s].push_back(i);
              --running;
              ++done;
            },
            false));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // A sync task runs after every task queued before it.
  handler->SendTask(std::make_shared<ThreadTask>([] {}, true));
  // Exact because all senders were joined before the sync task was queued, so 4 * 200 = 800 tasks
  // precede it.
  EXPECT_EQ(done, kSenders * kTasks);
  EXPECT_FALSE(overlapped);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), size_t{kTasks});
    // Only the order within one sender is fixed; tasks of different senders may interleave freely.
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(ThreadTask, SyncSendBlocksUntilRun) {
  HandlerThread thread(false);
  const auto handler = HandlerOn(thread);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  // An async task returns at once although it cannot run yet.
  handler->SendTask(std::make_shared<ThreadTask>([released] { released.wait(); }, false));
  std::thread sender([&] {
    handler->SendTask(std::make_shared<ThreadTask>([&] { finished = true; }, true));
    // Read directly after the send returns, so a sync send that did not wait could be caught here.
    EXPECT_TRUE(finished);
  });
  // Reached only if the async send above did not block; otherwise nobody would release the looper.
  release.set_value();
  sender.join();
  EXPECT_TRUE(finished);
}

TEST(ThreadTask, QuitDropsQueuedTasksAndPrepareTwiceKeepsTheFirst) {
  std::atomic<int> ran = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    HandlerThread thread(false);
    const auto handler = HandlerOn(thread);
    handler->SendTask(std::make_shared<ThreadTask>(
        [&, released] {
          ++ran;
          released.wait();
        },
        false));
    // The first task must be running before the others are queued, or Quit could drop it too and
    // `ran` would stay 0.
    ASSERT_TRUE(WaitUntil([&] { return ran == 1; }));
    for (int i = 0; i < 5; ++i)
      handler->SendTask(std::make_shared<ThreadTask>([&] { ++ran; }, false));
    std::thread quitter([&] { thread.GetLooper()->Quit(); });
    // Joined before the release, so Quit takes effect while the five tasks are still queued and
    // must return without waiting for the running one.
    quitter.join();
    release.set_value();
  }  // Joins the thread: the loop has returned.
  EXPECT_EQ(ran, 1);

  std::thread([] {
    ThreadTaskLooper::Prepare();
    const auto first = ThreadTaskLooper::MyLooper();
    ThreadTaskLooper::Prepare();
    EXPECT_EQ(ThreadTaskLooper::MyLooper(), first);
    ThreadTaskLooper::Remove();
  }).join();
}

TEST(ThreadTask, HandlerWithoutLooperDropsTasks) {
  ThreadTaskHandler handler(nullptr);
  bool ran = false;
  // Sent as sync because that is the risky case: a dropped task never runs, so a sender waiting
  // for it would hang.
  handler.SendTask(std::make_shared<ThreadTask>([&] { ran = true; }, true));  // Does not block.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace drover
