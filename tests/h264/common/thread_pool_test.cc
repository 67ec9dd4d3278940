/*
 * Checks the worker thread and the shared task pool. The first three tests hold workers at
 * semaphores, a latch or an event to force the order they need, and the last leaves timing to
 * chance. Tasks report to a Batch as done or cancelled, and either report counts down its event.
 * Where workers write results, tests wait on that event or release the pool before reading them.
 * The pool size is set before a reference is acquired.
 */
#include "h264/common/thread_pool.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <latch>
#include <semaphore>

namespace h264 {
namespace {

struct Batch : IZuziTaskSink {
  void OnTaskDone() override {
    ++done;
    ZuziCountDownAndSignal(reported);
  }
  void OnTaskCancelled() override {
    ++cancelled;
    ZuziCountDownAndSignal(reported);
  }

  CountingEvent reported;
  std::atomic<int> done = 0, cancelled = 0;
};

struct Task : IZuziTask {
  Task(Batch* batch, std::function<void()> body) : IZuziTask(batch), body(std::move(body)) {}
  int32_t RunTask() override {
    body();
    return 0;
  }

  std::function<void()> body;
};

TEST(H264Thread, SignalsDuringAPassCauseExactlyOneMore) {
  struct Stepper : CZuziThread {
    Stepper() : CZuziThread("stepper") {}
    void DoWork() override {
      ++passes;
      entered.release();
      proceed.acquire();
    }
    int passes = 0;
    std::counting_semaphore<> entered{0}, proceed{0};
  } thread;
  for (const int expected : {2, 4}) {
    ASSERT_EQ(thread.StartThread(), 0);
    thread.Wake();
    thread.entered.acquire();
    for (int i = 0; i < 3; ++i) thread.Wake();
    // One permit frees the pass now held and one the single pass that the three wakes merge into.
    // The next acquire proves that second pass has begun before the thread is stopped. The
    // restarted thread adds two more, hence 4.
    thread.proceed.release(2);
    thread.entered.acquire();
    thread.StopThread();
    EXPECT_EQ(thread.passes, expected);
  }
  EXPECT_EQ(CZuziTaskThread(nullptr).AssignTask(nullptr), -1);
}

TEST(H264ThreadPool, RunsWaitingTasksInOrderAndRefusesDuplicates) {
  ASSERT_EQ(CZuziThreadPool::SetPoolSize(0), 0);
  const ThreadPoolReference pool(CZuziThreadPool::AcquireShared());
  EXPECT_EQ(CZuziThreadPool::SetPoolSize(8), -1);
  EXPECT_EQ(CZuziThreadPool::PoolSize(), 1);

  constexpr int kTasks = 120;  // More than the list's first capacity.
  Batch batch;
  batch.reported.Reset(kTasks);
  std::latch gate(1);
  std::vector<int> order;
  // The pool keeps pointers to the tasks, and a deque does not move its elements as it grows at
  // the end.
  std::deque<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back(&batch, [&, i] {
      gate.wait();
      order.push_back(i);
    });
    EXPECT_EQ(pool->DispatchTask(&tasks.back()), 0);
  }
  EXPECT_EQ(pool->DispatchTask(&tasks.back()), -1);
  EXPECT_EQ(pool->DispatchTask(nullptr), -1);
  gate.count_down();
  ZuziWaitCountZero(batch.reported);
  EXPECT_EQ(std::ssize(order), kTasks);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST(H264ThreadPool, TheLastReleaseCancelsWaitingTasksAndWaitsForRunningOnes) {
  CZuziThreadPool::SetPoolSize(1);
  Batch running, waiting;
  // With one worker, the second task cannot start while this one runs. This one ends only once the
  // second has reported, so the release has to cancel waiting tasks before it waits for running
  // ones.
  Task first(&running, [&] { ZuziWaitCountZero(waiting.reported); });
  Task second(&waiting, [] { FAIL(); });
  CZuziThreadPool* pool = CZuziThreadPool::AcquireShared();
  pool->DispatchTask(&first);
  pool->DispatchTask(&second);
  pool->ReleaseShared();
  EXPECT_EQ(running.done, 1);
  EXPECT_EQ(waiting.cancelled, 1);
}

TEST(H264ThreadPool, EveryTaskRunsOrIsCancelledOnceWhilePoolsComeAndGo) {
  CZuziThreadPool::SetPoolSize(2);
  std::vector<std::jthread> encoders;
  for (int i = 0; i < 3; ++i) {
    encoders.emplace_back([] {
      for (int round = 0; round < 300; ++round) {
        constexpr int kTasks = 5;
        Batch batch;
        batch.reported.Reset(kTasks);
        std::atomic<int> runs = 0;
        std::deque<Task> tasks;
        ThreadPoolReference pool(CZuziThreadPool::AcquireShared());
        for (int k = 0; k < kTasks; ++k)
          pool->DispatchTask(&tasks.emplace_back(&batch, [&] { ++runs; }));
        // Every fourth round lets go with tasks possibly still waiting, so some may be cancelled,
        // unless another thread keeps the pool alive.
        if (round % 4 == 0) pool.reset();
        ZuziWaitCountZero(batch.reported);
        ASSERT_EQ(batch.done, runs);
        ASSERT_EQ(batch.done + batch.cancelled, kTasks);
      }
    });
  }
}

}  // namespace
}  // namespace h264
