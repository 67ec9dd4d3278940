/*
 * Checks waiting, locking, a restartable thread and a queue that runs tasks on a thread of its
 * own. The queue tests with delays use a manual clock, so a delay passes when the test advances
 * the time. They wait on an event or a deadline before going on, because the queue's thread runs
 * alongside the test.
 */
#include "base/task_queue.h"

#include <gtest/gtest.h>

#include "base/critical_section.h"
#include "base/event.h"
#include "base/platform_thread.h"
#include "support/manual_clock.h"

namespace rtc {
namespace {

using nexo::test::ManualClock;

TEST(Event, OnlyAManualResetEventStaysSignalled) {
  Event automatic(false, true), manual(true, true);
  EXPECT_TRUE(automatic.Wait(0));
  // The successful wait above consumed the signal.
  EXPECT_FALSE(automatic.Wait(1));
  EXPECT_TRUE(manual.Wait(0) && manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(CriticalSection, IsFreeOnlyAfterAsManyUnlocksAsLocks) {
  CriticalSection section;
  const auto free_for_others = [&] {
    bool taken = false;
    // Asked from another thread, because the owner itself could lock again at any depth.
    os::Thread("other", [&] {
      taken = std::unique_lock(section, std::try_to_lock).owns_lock();
    }).Join();
    return taken;
  };
  section.Lock();
  ASSERT_TRUE(section.TryLock());
  section.Unlock();
  EXPECT_FALSE(free_for_others());
  section.Unlock();
  EXPECT_TRUE(free_for_others());
}

TEST(PlatformThread, RepeatsUntilStoppedOrRefusedAndCanStartAgain) {
  std::atomic<int> calls = 0;
  std::atomic<bool> again = true;
  PlatformThread thread([&] {
    EXPECT_EQ(os::CurrentThreadName(), "rtmedia");
    ++calls;
    return again.load();
  });
  thread.Stop();
  thread.Start();
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return calls >= 3; }));
  thread.Stop();

  calls = 0;
  again = false;
  thread.Start();
  thread.Stop();
  // Stop follows Start at once, yet the body runs one full time; its false result then ends the
  // loop.
  EXPECT_EQ(calls, 1);
}

TEST(TaskQueue, RunsTasksAsTheyFallDueAndDropsTheRestAtItsEnd) {
  ManualClock clock;
  std::string order;
  {
    TaskQueue queue("queue");
    Event woke;
    // c and d fall due together and keep their posting order. The clock stops at 20, so the task
    // due at 21 is dropped with the queue, whereas 'e', posted last without a delay, still runs.
    queue.PostDelayedTask([&] { order += 'c'; }, 20);
    queue.PostDelayedTask([&] { order += 'd'; }, 20);
    queue.PostDelayedTask([&] { order += "never"; }, 21);
    queue.PostDelayedTask([&] { order += 'b', woke.Set(); }, 10);
    queue.PostTask([&, owned = std::make_unique<char>('a')] { order += *owned; });
    clock.AdvanceMs(10);
    woke.Wait();
    clock.AdvanceMs(10);
    queue.PostTask([&] { order += queue.IsCurrent() ? 'e' : '?'; });
    EXPECT_EQ(TaskQueue::Current(), nullptr);
  }
  EXPECT_EQ(order, "abcde");
}

// A withdrawn task neither runs nor leaves the queue waiting for its time; one that has fallen due
// runs all the same, and the others keep their times.
TEST(TaskQueue, AWithdrawnDelayedTaskNeverRuns) {
  ManualClock clock;
  std::string order;
  TaskQueue queue("queue");
  Event woke;
  const auto withdrawn = queue.PostDelayedTask([&] { order += "never"; }, 10);
  const auto kept = queue.PostDelayedTask([&] { order += 'a', woke.Set(); }, 20);
  EXPECT_NE(withdrawn, kept);
  // Waits until the queue's thread sleeps towards the first deadline, so that the withdrawal has
  // to move a wait already begun from 10 to 20.
  ASSERT_TRUE(nexo::test::WaitUntil([&] {
    return os::manual_time::NextDeadline() == os::Now() + std::chrono::milliseconds(10);
  }));
  queue.CancelDelayedTask(withdrawn);
  ASSERT_TRUE(nexo::test::WaitUntil([&] {
    return os::manual_time::NextDeadline() == os::Now() + std::chrono::milliseconds(20);
  }));
  clock.AdvanceMs(20);
  woke.Wait();
  queue.CancelDelayedTask(kept);  // Ran already: nothing to withdraw.
  queue.Flush();
  EXPECT_EQ(order, "a");
}

TEST(TaskQueue, EndsUnderATaskThatKeepsPostingItself) {
  class Repeating : public QueuedTask {
   public:
    explicit Repeating(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
    bool Run() override {
      ++*runs_;
      // The task hands itself to a new owner. Returning false keeps the queue from deleting it
      // after this run, which would leave the posted pointer dangling.
      TaskQueue::Current()->PostTask(std::unique_ptr<QueuedTask>(this));
      return false;
    }

   private:
    std::shared_ptr<std::atomic<int>> runs_;
  };
  const auto runs = std::make_shared<std::atomic<int>>(0);
  {
    TaskQueue queue("queue");
    queue.PostTask(std::make_unique<Repeating>(runs));
    ASSERT_TRUE(nexo::test::WaitUntil([&] { return *runs > 100; }));
  }
  // The task held the second reference, so a count of 1 proves that the queue destroyed it rather
  // than leaking it.
  EXPECT_EQ(runs.use_count(), 1);
}

}  // namespace
}  // namespace rtc
