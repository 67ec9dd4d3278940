/*
 * Drives the loop dispatcher with a hand-moved clock and counts the runs that reach a serial
 * queue. A test registers a loop, moves the clock, waits until the dispatcher sleeps again, then
 * flushes the queue before it reads the count. The fixture's clock and core must be in place
 * before a loop is registered. The last test runs on real time instead.
 */
#include "core/tasks/task_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/micro_core.h"
#include "core/queue_fixtures.h"
#include "support/manual_clock.h"

namespace avcore {
namespace {

class LooperTest : public testing::Test {
 protected:
  // The queued runs write to `runs_`, which is destroyed before the queue, so the queue has to
  // stop first.
  ~LooperTest() override { queue_->Stop(); }

  LooperHandle Start(int interval_ms, bool compensate = false) {
    return TaskBaseDispatcher::Instance().RegisterLoop(
        queue_, interval_ms, [this] { ++runs_; }, NEXO_FROM_HERE, compensate);
  }

  // Returns after the dispatcher's pass at the new time. `ms` must be at least its longest sleep.
  void Advance(int ms) {
    clock_.AdvanceMs(ms);
    ASSERT_TRUE(clock_.WaitForSleepers());
  }

  int Runs() {
    queue_->Flush(true, true);
    return runs_;
  }

  int RunsAfter(int ms) {
    Advance(ms);
    return Runs();
  }

  // Declared ahead of the core, so that it outlives the dispatcher that sleeps on it.
  nexo::test::ManualClock clock_;
  MicroCoreHandler core_;
  std::shared_ptr<SerialTaskQueue> queue_ = SerialTaskQueue::Create("looper");
  std::atomic<int> runs_ = 0;
};

TEST_F(LooperTest, KeepsItsGridAndSkipsMissedPeriods) {
  Start(100);
  EXPECT_EQ(RunsAfter(100), 0);  // Due only once its time has passed.
  EXPECT_EQ(RunsAfter(60), 1);
  EXPECT_EQ(RunsAfter(41), 2);  // At 201: the late first run has not moved the grid.
  // At 1250 the periods from 300 to 1200 have passed, but they yield one run; the next is due at
  // 1300.
  EXPECT_EQ(RunsAfter(1049), 3);
  EXPECT_EQ(RunsAfter(40), 3);
  EXPECT_EQ(RunsAfter(40), 4);  // At 1330.
}

TEST_F(LooperTest, ABusyQueueGetsNoBurst) {
  Start(100);
  nexo::test::QueueGate gate(*queue_);
  for (int i = 0; i < 5; ++i) Advance(110);
  EXPECT_EQ(queue_->CommandTaskCount(), 1);
  gate.Open();
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(RunsAfter(60), 1);  // The skip at 550 has moved the next run to 650.
  EXPECT_EQ(RunsAfter(41), 2);
}

TEST_F(LooperTest, CompensationCatchesUpThreeSecondsAtMost) {
  Start(100, /*compensate=*/true);
  EXPECT_EQ(RunsAfter(550), 5);
  nexo::test::QueueGate gate(*queue_);
  Advance(10'000);
  gate.Open();
  // The clock stands at 10550, with a hundred periods passed since 500; 3000 / 100 + 1 of them
  // run.
  EXPECT_EQ(Runs(), 5 + 31);
}

TEST_F(LooperTest, StoppingCancelsARunThatIsAlreadyQueued) {
  const LooperHandle looper = Start(100);
  nexo::test::QueueGate gate(*queue_);
  Advance(150);
  ASSERT_EQ(queue_->CommandTaskCount(), 1);

  EXPECT_EQ(SerialTaskQueue::Create("other")->StopLooperTask(looper), kErrNotFound);
  EXPECT_EQ(queue_->StopLooperTask(nullptr), kErrBadArgument);
  EXPECT_EQ(queue_->StopLooperTask(looper), kOk);
  EXPECT_EQ(queue_->StopLooperTask(looper), kErrNotFound);
  gate.Open();
  EXPECT_EQ(RunsAfter(500), 0);
}

TEST_F(LooperTest, AStoppedQueueIsNotKeptAlive) {
  EXPECT_EQ(Start(0), nullptr);
  EXPECT_NE(Start(100), nullptr);
  queue_->Stop();
  EXPECT_EQ(Start(100), nullptr);
  // The stopped queue has dropped out of the dispatcher, leaving the fixture's as the only
  // reference.
  EXPECT_EQ(queue_.use_count(), 1);
}

TEST(TaskBaseDispatcher, RunsWhileAnyMicroCoreExists) {
  const auto queue = SerialTaskQueue::Create("looper");
  EXPECT_EQ(queue->StartLooperTask(10, [] {}), nullptr);

  std::atomic<int> runs = 0;
  LooperHandle looper;
  {
    const MicroCoreHandler first;
    { const MicroCoreHandler second; }
    // The end of `second` must not stop the dispatcher while `first` lives.
    looper = queue->StartLooperTask(10, [&] { ++runs; });
    EXPECT_TRUE(nexo::test::WaitUntil([&] { return runs >= 2; }));
  }
  EXPECT_EQ(queue->StopLooperTask(looper), kErrWrongState);
  queue->Stop();
}

}  // namespace
}  // namespace avcore
