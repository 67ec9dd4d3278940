/*
 * Checks the order, limits, waiting and shutdown of the task queue, which keeps commands and data
 * in separate FIFOs. In the fixture each task appends a letter to one string, so the final string
 * shows what ran and in which order. Most tests close a gate, fill the queue, open the gate and
 * flush. The later tests make their own queues to cover other thread modes, a queue released by
 * its own task, and the load figures of a thread.
 */
#include "core/serial_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/queue_fixtures.h"
#include "os/thread.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace avcore {
namespace {

using nexo::test::PostData;
using nexo::test::QueueGate;
using nexo::test::WaitUntil;

class SerialTaskQueueTest : public testing::Test {
 protected:
  // Tasks capture `this`, so the queue has to stop while `order_` still exists.
  ~SerialTaskQueueTest() override { queue_->Stop(); }

  // Tasks write their letter into `order_`: capitals for commands.
  int Command(char letter) {
    return queue_->Post(NEXO_FROM_HERE, "command", [=, this] { order_ += letter; });
  }
  int Data(char letter) {
    return PostData(*queue_, [=, this] { order_ += letter; });
  }
  std::string OrderAfterFlush() {
    queue_->Flush(true, true);
    return order_;
  }

  // Needs no lock: tasks write it on the queue's thread, and tests read it after a flush or a
  // stop.
  std::string order_;
  std::shared_ptr<SerialTaskQueue> queue_ = SerialTaskQueue::Create("test_tid");
};

TEST_F(SerialTaskQueueTest, CommandsOvertakeDataBeforeEveryTask) {
  QueueGate gate(*queue_);
  // With the gate closed the FIFOs hold A, B and a, b. Both commands run first; then 'a' posts
  // 'C', which overtakes the waiting 'b'.
  PostData(*queue_, [this] {
    order_ += 'a';
    Command('C');
  });
  Data('b');
  Command('A');
  Command('B');
  gate.Open();
  // Lets the queue work through its data by itself first, as a flush could run the tasks in its
  // place and hide the order under test.
  ASSERT_TRUE(WaitUntil([&] { return queue_->DataTaskCount() == 0; }));
  EXPECT_EQ(OrderAfterFlush(), "ABaCb");
}

TEST_F(SerialTaskQueueTest, FullFifosRefuseTheNewestTaskAndWarnEveryTwoSeconds) {
  nexo::test::ManualClock clock;
  nexo::test::LogCapture log;
  QueueGate gate(*queue_);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Data('a'), kOk);
  EXPECT_EQ(Data('x'), kErrFailed);
  // A new warning needs more than 2000 ms since the last one. At exactly 2000 the refusal is
  // silent; one millisecond later the third refusal is logged with the total.
  clock.AdvanceMs(2000);
  EXPECT_EQ(Data('x'), kErrFailed);
  EXPECT_EQ(log.Count("data task queue is too long than 256"), 1);
  clock.AdvanceMs(1);
  EXPECT_EQ(Data('x'), kErrFailed);
  EXPECT_TRUE(log.Contains("total drop 3"));
  // A poster that asks first is refused alike, and adds nothing to the queue.
  clock.AdvanceMs(2001);
  EXPECT_EQ(queue_->RefuseDataIfFull(NEXO_FROM_HERE), kErrFailed);
  EXPECT_TRUE(log.Contains("total drop 4"));

  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(Command('A'), kOk);
  EXPECT_EQ(Command('X'), kErrFailed);
  // The command FIFO is full, so the call must fail at once: waiting for a task that was never
  // queued would not end.
  EXPECT_EQ(queue_->Invoke(NEXO_FROM_HERE, [] { return kOk; }), kErrWrongState);
  EXPECT_EQ(log.Count("command task queue is too long than 100000"), 1);

  gate.Open();
  // Commands come first although the data was posted earlier. Comparing inside EXPECT_TRUE keeps a
  // failure from printing two strings of 100,256 letters.
  EXPECT_TRUE(OrderAfterFlush() == std::string(100'000, 'A') + std::string(256, 'a'));
}

TEST_F(SerialTaskQueueTest, InvokeRunsOnTheNamedThreadAndNests) {
  EXPECT_FALSE(queue_->IsCurrent());
  const std::string name = queue_->InvokeOr(NEXO_FROM_HERE, "not run", [&] {
    // Already on the queue's thread, so this must run on the spot; waiting for a queued task would
    // block the thread that has to run it.
    return queue_->InvokeOr(NEXO_FROM_HERE, "not nested", os::CurrentThreadName);
  });
  EXPECT_EQ(name, "test_tid");
  EXPECT_EQ(queue_->monitor().PendingCount(TrafficClass::kCommand), 0);
}

TEST_F(SerialTaskQueueTest, ClearingDataLeavesCommands) {
  QueueGate gate(*queue_);
  Data('a');
  Command('A');
  // Clears what is queued at this moment; 'b', posted afterwards, still runs.
  queue_->ClearDataTasks();
  Data('b');
  gate.Open();
  EXPECT_EQ(OrderAfterFlush(), "Ab");
}

TEST_F(SerialTaskQueueTest, FlushFromATaskRunsTheChosenFifoAndHoldsBackTheRest) {
  queue_->Invoke(NEXO_FROM_HERE, [&] {
    Data('a');
    queue_->Post(NEXO_FROM_HERE, "command", [&] {
      order_ += 'A';
      Data('b');
      Command('B');
      queue_->Flush(true, true);  // Nested.
    });
    // Runs the command that was queued when it began. 'B', posted meanwhile, has to wait, and the
    // nested flush runs nothing, so '|' follows 'A' directly. The rest then runs in its usual
    // order: B, a, b.
    queue_->Flush(/*commands=*/true, /*data=*/false);
    order_ += '|';
  });
  EXPECT_EQ(OrderAfterFlush(), "A|Bab");
}

TEST_F(SerialTaskQueueTest, FlushDoesNotUpsetTheMonitor) {
  // Stands for a video item still waiting, which the flush below must leave in the count.
  queue_->monitor().CountPosted(TrafficClass::kVideo);
  queue_->Invoke(NEXO_FROM_HERE, [&] {
    Command('A');
    queue_->Flush(true, true);
  });
  EXPECT_EQ(queue_->monitor().PendingCount(TrafficClass::kCommand), 0);
  EXPECT_EQ(queue_->monitor().PendingCount(TrafficClass::kVideo), 1);
}

// The task gate's state, for its plain functions.
std::atomic<bool> gate_open = true;
std::atomic<int> gate_ends = 0;

TEST_F(SerialTaskQueueTest, ATaskGateBracketsTasksOrDiscardsThem) {
  gate_open = true;  // As a repetition of the test finds them too.
  gate_ends = 0;
  // The first function decides whether a task may run, the second follows each task that did. 'A'
  // and 'a' make two ends; the flush adds none.
  queue_->SetTaskGate({[] { return gate_open.load(); }, [] { ++gate_ends; }});
  Command('A');
  Data('a');
  EXPECT_EQ(OrderAfterFlush(), "Aa");
  EXPECT_EQ(gate_ends, 2);

  gate_open = false;
  Command('B');
  Data('b');
  // A waiting caller is released, and a flush still returns.
  EXPECT_EQ(queue_->Invoke(NEXO_FROM_HERE, [&] { return order_ += '!', kOk; }), kErrWrongState);
  EXPECT_EQ(OrderAfterFlush(), "Aa");
  EXPECT_EQ(gate_ends, 2);
}

TEST_F(SerialTaskQueueTest, StopReleasesWaitersBeforeTheRunningTaskEnds) {
  QueueGate gate(*queue_);
  // Never runs, because the queue stops first; `order_` is still empty at the end.
  Data('a');
  const auto invoke = [&] { return queue_->InvokeOr(NEXO_FROM_HERE, false, [] { return true; }); };
  auto queued = std::async(std::launch::async, invoke);
  ASSERT_TRUE(WaitUntil([&] { return queue_->CommandTaskCount() == 1; }));
  auto flush = std::async(std::launch::async, [&] { queue_->Flush(true, true); });
  ASSERT_TRUE(WaitUntil([&] { return queue_->CommandTaskCount() == 2; }));
  // Comes after the waiting flush, so the stop has to release a caller on either side of it.
  auto held_back = std::async(std::launch::async, invoke);
  ASSERT_TRUE(
      WaitUntil([&] { return queue_->monitor().PendingCount(TrafficClass::kCommand) == 2; }));

  // Has its own thread because the stop may wait for the running gate task. The three results are
  // collected before the gate opens, so a stop that released waiters only after that task would
  // hang the test.
  std::jthread stopper([&] { queue_->Stop(); });
  EXPECT_FALSE(queued.get());
  EXPECT_FALSE(held_back.get());
  flush.get();
  gate.Open();
  stopper.join();

  EXPECT_EQ(Command('A'), kErrWrongState);
  EXPECT_FALSE(invoke());
  EXPECT_EQ(order_, "");
}

TEST(SerialTaskQueue, ATaskMayStopAndReleaseItsOwnQueue) {
  auto queue = SerialTaskQueue::Create("short_lived");
  const std::weak_ptr<SerialTaskQueue> watched = queue;
  std::atomic<bool> alive_after_release = false;
  std::atomic<bool> later_task_ran = false;
  {
    // Both tasks must be queued before the first one stops the queue; the gate opens at the end of
    // this block.
    QueueGate gate(*queue);
    queue->Post(NEXO_FROM_HERE, "stop", [&] {
      queue->Stop();
      queue.reset();
      // The test's only owning pointer is gone, yet the queue has to live until the task running
      // on it returns.
      alive_after_release = !watched.expired();
    });
    queue->Post(NEXO_FROM_HERE, "later", [&] { later_task_ran = true; });
  }
  ASSERT_TRUE(WaitUntil([&] { return watched.expired(); }));
  EXPECT_TRUE(alive_after_release);
  EXPECT_FALSE(later_task_ran);
}

TEST(SerialTaskQueue, WithoutAThreadTasksRunInOrderOnThePoster) {
  const auto queue = SerialTaskQueue::Create("inline", ThreadMode::kNoThread);
  std::string order;
  queue->Post(NEXO_FROM_HERE, "outer", [&] {
    // Posted from a running task, so it is queued rather than run in place: 'A' comes before 'B'.
    // Both have run when the outer `Post` returns.
    queue->Post(NEXO_FROM_HERE, "inner", [&] { order += 'B'; });
    order += 'A';
  });
  EXPECT_EQ(order, "AB");
  queue->Stop();
}

TEST(SerialTaskQueue, QueuesShareAThreadThatOutlivesThem) {
  const auto thread = std::make_shared<avbase::TaskBaseFixedThread>("shared");
  const auto first = SerialTaskQueue::Create("first", ThreadMode::kShared, thread);
  const auto second = SerialTaskQueue::Create("second", ThreadMode::kExternal, thread);
  // The thread keeps its own name, whatever the queue is called.
  EXPECT_EQ(first->InvokeOr(NEXO_FROM_HERE, "", os::CurrentThreadName), "shared");
  first->Stop();
  EXPECT_EQ(second->InvokeOr(NEXO_FROM_HERE, "", os::CurrentThreadName), "shared");

  thread->Stop();
  // With the thread stopped nothing can run the task, so the fallback comes back instead of an
  // endless wait.
  EXPECT_EQ(second->InvokeOr(NEXO_FROM_HERE, "refused", os::CurrentThreadName), "refused");
  second->Stop();
}

TEST(TaskBaseFixedThread, ReportsItsBusyShare) {
  nexo::test::ManualClock clock;
  const auto thread = std::make_shared<avbase::TaskBaseFixedThread>("measured");
  const auto queue = SerialTaskQueue::Create("measured", ThreadMode::kExternal, thread);
  EXPECT_EQ(thread->TakeLoadPercent(), -1);

  thread->SetLoadStatistics(true);
  clock.AdvanceMs(30);
  // Busy for 10 ms after 30 idle ones, so 10 of 40 ms gives 25 percent. Taking the figure uses it
  // up, and the next call returns -1 again.
  queue->Invoke(NEXO_FROM_HERE, [&] { clock.AdvanceMs(10); });
  thread->Stop();
  EXPECT_EQ(thread->TakeLoadPercent(), 25);
  EXPECT_EQ(thread->TakeLoadPercent(), -1);
}

}  // namespace
}  // namespace avcore
