/*
 * Checks the clock, waits, threads and poller of the os layer. Most timing tests hold a
 * ManualClock, which stops the process clock so that waits end only when the test advances it;
 * WaitForSleepers tells the test that the other threads have reached their waits. Thread
 * properties are changed on a thread made for the purpose, so the test's own thread keeps its
 * settings.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "os/condition_variable.h"
#include "os/poller.h"
#include "os/thread.h"
#include "support/manual_clock.h"

namespace os {
namespace {

using namespace std::chrono_literals;
using nexo::test::ManualClock;

// No ManualClock is held here, so both waits take real time, and together they must last at least
// 5 + 5 ms.
TEST(ProcessClock, RealWaitsLastAtLeastTheirTime) {
  const auto start = std::chrono::steady_clock::now();
  SleepFor(5ms);
  EXPECT_FALSE(Poller().Wait(Now() + 5ms).woken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(ProcessClock, TimeOfDayFollowsManualTimeAndCanJumpAlone) {
  ManualClock clock;
  clock.AdvanceMs(250);
  EXPECT_EQ(WallMillis(), ManualClock::kStartWallMs + 250);
  clock.SetWallMicros(7'000);
  EXPECT_EQ(WallMillis(), 7);
  EXPECT_EQ(MonotonicMillis(), ManualClock::kStartMs + 250);
}

TEST(ProcessClock, EveryKindOfWaitEndsExactlyAtItsManualDeadline) {
  ManualClock clock;
  const TimePoint deadline = Now() + 1h;
  std::atomic<int> finished = 0;
  const auto waiter = [&](std::function<void()> wait) {
    // The callable is copied into the thread's body because the parameter is gone once waiter
    // returns, while the thread still runs.
    return Thread("waiter", [&, wait] {
      wait();
      ++finished;
    });
  };
  const Thread threads[] = {waiter([&] { SleepUntil(deadline); }),
                            waiter([&] { Poller().Wait(deadline); }),
                            waiter([&] { Poller().WaitForWakeUp(deadline); })};
  ASSERT_TRUE(clock.WaitForSleepers(3));
  EXPECT_EQ(manual_time::NextDeadline(), deadline);
  clock.Advance(1h - 1ns);
  // Waiting again for three sleepers before reading the counter gives a thread woken too early by
  // the advance the chance to show itself.
  ASSERT_TRUE(clock.WaitForSleepers(3));
  EXPECT_EQ(finished, 0);
  clock.Advance(1ns);
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return finished == 3; }));
}

// A wait for sleepers ends as the wait that makes up the count begins, and while the process clock
// stands still it gives up at its limit in real time.
TEST(ProcessClock, AWaitForSleepersEndsWithTheLastOneOrAtItsRealLimit) {
  ManualClock clock;
  EXPECT_FALSE(manual_time::WaitForSleepers(1, 20ms));
  std::atomic<bool> go = false;
  const Thread first("first", [] { SleepUntil(Now() + 1h); });
  // The second thread spins until it is told to go, so that exactly one sleeper exists while the
  // wait for two runs into its limit.
  const Thread second("second", [&] {
    while (!go) std::this_thread::yield();
    SleepUntil(Now() + 2h);
  });
  EXPECT_TRUE(manual_time::WaitForSleepers(1, nexo::test::kPatience));
  EXPECT_FALSE(manual_time::WaitForSleepers(2, 20ms));
  go = true;
  EXPECT_TRUE(manual_time::WaitForSleepers(2, nexo::test::kPatience));
  // Reaches both deadlines, one and two hours after the start, so that the threads can end.
  clock.Advance(2h);
}

// A lost wake-up, from the notifier or from the clock, would hang this.
TEST(ConditionVariable, LosesNoWakeUpInARace) {
  ManualClock clock;
  constexpr int kRounds = 2000;
  const TimePoint start = Now();
  std::mutex mutex;
  ConditionVariable changed;
  int woken = 0;
  const Thread sleeper("sleeper", [&] {
    for (int round = 1; round <= kRounds; ++round) {
      // The deadline is counted from the common start, not from Now(). The test may already have
      // advanced the clock for this round, and a deadline of Now() + 1 ms would then lie one step
      // too late and leave both threads waiting.
      SleepUntil(start + round * 1ms);
      const std::lock_guard lock(mutex);
      woken = round;
      changed.NotifyOne();
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    clock.AdvanceMs(1);
    std::unique_lock lock(mutex);
    // Equality is enough: the sleeper cannot pass this round before the next advance, which comes
    // only after this wait.
    changed.Wait(lock, [&] { return woken == round; });
  }
}

// One copy per thread, so the body sees the hook's value only if the hook ran earlier on that same
// thread.
thread_local std::string name_in_hook;

// A thread started on a processor may still run on every processor it might before; one it may not
// run on is refused.
TEST(OsThread, StartsOnAProcessorWithoutBeingBoundToIt) {
  const std::vector<int> processors = AvailableProcessors();
  ASSERT_FALSE(processors.empty());
  EXPECT_EQ(static_cast<int>(processors.size()), AvailableProcessorCount().value_or(0));
  bool moved = false, refused = false;
  std::vector<int> after;
  std::thread thread([&] {
    moved = StartCurrentThreadOn(processors.back());
    // Relies on the last processor listed being the highest, so that the number after it is not
    // available. The list is read again after the refusals too, so they must not narrow it either.
    refused = !StartCurrentThreadOn(processors.back() + 1) && !StartCurrentThreadOn(-1);
    after = AvailableProcessors();
  });
  thread.join();
  EXPECT_TRUE(moved);
  EXPECT_TRUE(refused);
  EXPECT_EQ(after, processors);
}

// A thread's niceness is its own: one thread lowering its priority neither reads as nor moves the
// niceness of the thread that started it.
TEST(OsThread, NicenessIsEachThreadsOwn) {
  const std::optional<int> before = CurrentThreadNiceness();
  ASSERT_TRUE(before.has_value());
  // Nineteen is the highest niceness on Linux: 0 becomes 3, and 17 becomes 19. Raising the number
  // lowers the priority, which needs no privilege.
  const int lowered = std::min(*before + 3, 19);
  std::optional<int> seen, after;
  bool set = false;
  std::thread thread([&] {
    set = SetCurrentThreadNiceness(lowered);
    seen = CurrentThreadNiceness();
  });
  thread.join();
  after = CurrentThreadNiceness();
  EXPECT_TRUE(set);
  EXPECT_EQ(seen, lowered);
  EXPECT_EQ(after, before);
}

TEST(OsThread, IsNamedAndRunsTheHookBeforeItsBody) {
  SetThreadStartHook([] { name_in_hook = CurrentThreadName(); });
  std::string seen;
  bool current = false;
  Thread thread;
  ASSERT_EQ(0, thread.Start("task_base_dispatcher", [&] {
    seen = name_in_hook;
    current = thread.IsCurrent();
  }));
  EXPECT_FALSE(thread.IsCurrent());
  // The thread has not been joined, so it counts as busy even if its body has already returned.
  EXPECT_EQ(thread.Start("again", [] {}), EBUSY);
  thread.Join();
  SetThreadStartHook(nullptr);
  // Linux keeps 15 characters of a thread's name, so "task_base_dispatcher" loses its last five.
  EXPECT_EQ(seen, "task_base_dispa");
  EXPECT_TRUE(current);
}

TEST(Poller, ReportsWakeUpsOnceAndNothingOfAnIdleDescriptor) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const FileDescriptor near(ends[0]);
  FileDescriptor far(ends[1]);
  Poller poller;
  poller.WakeUp();
  // Two wake-ups before a wait merge into one: the first wait consumes both, and the second, whose
  // deadline has already come, finds none.
  poller.WakeUp();
  EXPECT_TRUE(poller.Wait(kNoDeadline).woken);
  EXPECT_FALSE(poller.Wait(Now()).woken);

  ASSERT_EQ(poller.Watch(near.get(), {.read = true}), 0);
  // Closing the far end makes the near one readable, at end of file. WaitForWakeUp must leave that
  // out, and the full Wait must then still report it.
  far.Reset();
  EXPECT_TRUE(poller.WaitForWakeUp(Now()).ready.empty());
  const Poller::Result result = poller.Wait(kNoDeadline);
  ASSERT_EQ(result.ready.size(), 1u);
  EXPECT_EQ(result.ready[0].descriptor, near.get());
  EXPECT_TRUE(result.ready[0].readable);

  // The hang-up persists, and polling calls report one even when no event is asked for, so an
  // empty interest has to silence the descriptor altogether.
  ASSERT_EQ(poller.Watch(near.get(), {}), 0);
  EXPECT_TRUE(poller.Wait(Now()).ready.empty());
}

}  // namespace
}  // namespace os
