#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/app_lifecycle.h"
#include "support/manual_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTimer, SkipsMissedTicksAndEndsWithItsObject) {
  nexo::test::ManualClock clock;
  std::atomic<int> ticks = 0;
  std::optional<MainQueueTimer> timer(std::in_place, 100ms, 1s, [&] { ++ticks; });
  const auto ticks_after = [&](std::chrono::milliseconds step) {
    clock.Advance(step);
    RunOnMainQueue([] {});
    RunOnMainQueue([] { EXPECT_TRUE(IsOnMainQueue()); });
    return ticks.load();
  };
  EXPECT_EQ(ticks_after(99ms), 0);
  EXPECT_EQ(ticks_after(1ms), 1);
  EXPECT_EQ(ticks_after(5500ms), 2);
  EXPECT_EQ(ticks_after(500ms), 3);
  timer.reset();
  EXPECT_EQ(ticks_after(10s), 3);
}

// An ended timer leaves no tick on the main queue: one left there would keep the queue's thread
// waiting for a time that belongs to whichever clock was in force when it was set.
TEST(MainQueueTimer, AnEndedTimerLeavesNothingQueued) {
  nexo::test::ManualClock clock;
  std::atomic<int> ticks = 0;
  std::optional<MainQueueTimer> timer(std::in_place, 0ms, 1s, [&] { ++ticks; });
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return ticks == 1; }));
  const os::TimePoint next_tick = os::Now() + 1s;
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return os::manual_time::NextDeadline() == next_tick; }));
  timer.reset();
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return os::manual_time::NextDeadline() != next_tick; }));
  clock.Advance(1s);
  RunOnMainQueue([] {});
  EXPECT_EQ(ticks, 1);
}

TEST(AppLifecycle, AnObserverMayRemoveAnotherDuringDelivery) {
  std::optional<AppEventObserver> second;
  const AppEventObserver first([&](AppEvent) { second.reset(); });
  second.emplace([](AppEvent) { ADD_FAILURE(); });
  PostAppEvent(AppEvent::kDidEnterBackground);
  EXPECT_EQ(CurrentAppState(), AppState::kBackground);
  PostAppEvent(AppEvent::kDidBecomeActive);
}

}  // namespace
}  // namespace platform
