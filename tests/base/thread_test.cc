/*
 * Covers message order, cancelling, warnings, sleeping, calls between threads and stopping. The
 * MessageQueue tests leave their Thread unstarted and dispatch on the test's own thread, which
 * makes the order repeatable. The MessageThread tests start real threads and use CountingServer to
 * learn when a message has been queued or how often a thread went to sleep. Recorder has no lock,
 * so its ids are read once the dispatching is known to be over.
 */
#include "base/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/physical_socket_server.h"
#include "base/net/socket.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtc {
namespace {

using nexo::test::LogCapture;
using nexo::test::ManualClock;
using testing::ElementsAre;

struct Recorder : MessageHandler {
  void OnMessage(Message* message) override { ids.push_back(message->id); }
  std::vector<uint32_t> ids;
};

void DispatchAll(MessageQueue& queue) {
  // A wait of 0 ends the loop as soon as nothing is due; messages with a later time stay queued.
  for (Message message; queue.Get(&message, 0);) queue.Dispatch(&message);
}

// Counts how often its thread is woken and goes to sleep.
class CountingServer : public SocketServer {
 public:
  std::unique_ptr<Socket> CreateSocket(int, int) override { return nullptr; }
  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int, int) override { return nullptr; }
  bool WaitUntil(os::TimePoint deadline, bool process_io) override {
    ++waits;
    return server_.WaitUntil(deadline, process_io);
  }
  void WakeUp() override {
    ++wake_ups;
    server_.WakeUp();
  }

  // Atomic, because tests read the counters while other threads raise them.
  std::atomic<int> waits = 0;
  std::atomic<int> wake_ups = 0;

 private:
  PhysicalSocketServer server_;
};

TEST(MessageQueue, DeliversByTriggerTimeThenPostingOrderUnlessCancelled) {
  ManualClock clock;
  Thread queue;
  Recorder recorder;
  const auto data = std::make_shared<TypedMessageData<int>>(7);
  queue.PostDelayed(NEXO_FROM_HERE, 20, &recorder, 3);
  const int64_t delivered = queue.PostDelayedTracked(NEXO_FROM_HERE, 20, &recorder, 4);
  // Due at 15, before messages 3 and 4, so it would show up among the ids if cancelling failed.
  const int64_t cancelled = queue.PostDelayedTracked(NEXO_FROM_HERE, 15, &recorder, 9, data);
  queue.PostAtTime(NEXO_FROM_HERE, clock.NowMs() + 10, &recorder, 2);
  EXPECT_EQ(queue.DelayToNextMessage(), 10);
  // A message with this id is discarded together with its data and does not reach the recorder, so
  // its id is missing below.
  queue.Post(NEXO_FROM_HERE, &recorder, kDisposeMessageId, data);
  queue.Post(NEXO_FROM_HERE, &recorder, 1);

  std::shared_ptr<MessageData> returned;
  EXPECT_EQ(queue.CancelTracked(cancelled, &returned), Thread::CancelResult::kCancelled);
  EXPECT_EQ(returned, data);
  EXPECT_EQ(queue.CancelTracked(cancelled), Thread::CancelResult::kNotFound);
  clock.AdvanceMs(19);
  DispatchAll(queue);
  EXPECT_THAT(recorder.ids, ElementsAre(1, 2));
  // The two references are `data` and `returned`; the cancelled and the disposed message have let
  // go of theirs.
  EXPECT_EQ(data.use_count(), 2);
  clock.AdvanceMs(1);
  DispatchAll(queue);
  EXPECT_THAT(recorder.ids, ElementsAre(1, 2, 3, 4));
  // A delivered message can no longer be cancelled, and the answer is the same as for one
  // cancelled before.
  EXPECT_EQ(queue.CancelTracked(delivered), Thread::CancelResult::kNotFound);

  queue.Quit();
  EXPECT_EQ(queue.PostDelayedTracked(NEXO_FROM_HERE, 0, &recorder), -1);
}

TEST(MessageQueue, ADestroyedHandlerTakesItsMessagesWithIt) {
  Thread queue;
  Recorder survivor;
  {
    Recorder doomed;
    // Data that owns a handler clears the queues again from inside the clearing.
    queue.Post(NEXO_FROM_HERE, &doomed, 1,
               std::make_shared<TypedMessageData<Recorder>>(Recorder()));
    queue.Post(NEXO_FROM_HERE, &survivor, 2);
    queue.Post(NEXO_FROM_HERE, &doomed, 3);
    queue.Post(NEXO_FROM_HERE, &survivor, 4);
    queue.PostDelayed(NEXO_FROM_HERE, 0, &doomed, 5);
    // Declared after `doomed` and so destroyed before it, which releases the peeked copy's hold on
    // the data. The handler's destructor then clears a queue whose first message has already been
    // peeked.
    Message peeked;
    ASSERT_TRUE(queue.Peek(&peeked) && queue.Peek(&peeked));
    EXPECT_EQ(peeked.id, 1u);
  }
  // A null handler matches messages of whichever handler, here the survivor's message 4.
  EXPECT_EQ(queue.Clear(nullptr, 4).size(), 1u);
  DispatchAll(queue);
  EXPECT_THAT(survivor.ids, ElementsAre(2));
  EXPECT_EQ(queue.DelayToNextMessage(), kWaitForever);
}

TEST(MessageQueue, WarnsOfLateMessagesSlowHandlersAndLongQueues) {
  ManualClock clock;
  const LogCapture log;
  Thread queue;
  Recorder recorder;
  // A handler is reported from 50 ms on, so 49 stays silent. Together they take 150 ms: message 5
  // is fetched after exactly that delay without a warning, and one more millisecond makes message
  // 6 late at 151.
  for (const int ms : {49, 50, 51}) {
    queue.PostFunctor(NEXO_FROM_HERE, [&, ms] { clock.AdvanceMs(ms); });
  }
  queue.Post(NEXO_FROM_HERE, &recorder, 5, nullptr, true);
  queue.PostFunctor(NEXO_FROM_HERE, [&] { clock.AdvanceMs(1); });
  queue.Post(NEXO_FROM_HERE, &recorder, 6, nullptr, true);
  while (log.lines().empty()) queue.Post(NEXO_FROM_HERE, &recorder);
  // The loop above kept posting until the first warning, so the long-queue line comes before those
  // logged while dispatching.
  DispatchAll(queue);
  using testing::HasSubstr;
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("seems too large 1100, posted_from: TestBody@"),
                          HasSubstr("Message took 50ms"), HasSubstr("Message took 51ms"),
                          HasSubstr("Get: id: 6  delay: 151ms")));
}

TEST(MessageThread, SleepsUntilItsDelayedMessageIsDue) {
  ManualClock clock;
  auto server = std::make_unique<CountingServer>();
  // Taken before the server is moved into the thread; the object stays where it is, so the
  // reference holds as long as the thread lives.
  const std::atomic<int>& waits = server->waits;
  Event delivered;
  FunctorMessageHandler handler([&] { delivered.Set(); });
  Thread thread(std::move(server));
  thread.PostDelayed(NEXO_FROM_HERE, 60'000, &handler);
  ASSERT_TRUE(thread.Start());
  for (int second = 0; second < 59; ++second) {
    // The clock may move only once the thread sleeps, or the test could race ahead of it.
    ASSERT_TRUE(clock.WaitForSleepers());
    clock.AdvanceMs(1000);
  }
  EXPECT_FALSE(delivered.Wait(0));
  // 59 separate advances without extra waits show that the thread sleeps towards the deadline
  // itself and does not poll.
  EXPECT_LE(waits, 2);
  clock.AdvanceMs(1000);
  delivered.Wait();
}

TEST(MessageThread, StartsOnceKeepsItsNameAndCanStartAgain) {
  Thread thread;
  EXPECT_TRUE(thread.SetName("worker"));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(thread.Start());
    // Both are refused while the thread runs, and the name given before the first start also
    // serves the second.
    EXPECT_FALSE(thread.Start() || thread.SetName("other"));
    EXPECT_EQ(thread.Invoke(NEXO_FROM_HERE, os::CurrentThreadName), "worker");
    EXPECT_EQ(thread.Invoke(NEXO_FROM_HERE, ThreadRegistry::CurrentThread), &thread);
    EXPECT_EQ(ThreadRegistry::Instance()->RunningThreads().size(), 1u);
    thread.Stop();
    // On a stopped thread the call returns a default value, 0, and not the functor's 5.
    EXPECT_EQ(thread.Invoke(NEXO_FROM_HERE, [] { return 5; }), 0);
  }
  os::Thread("stranger", [] { EXPECT_EQ(ThreadRegistry::CurrentThread(), nullptr); }).Join();
  EXPECT_TRUE(ThreadRegistry::CurrentThread()->IsCurrent());
}

TEST(MessageThread, PostsAndCallsRunInTheOrderTheyArrived) {
  auto server = std::make_unique<CountingServer>();
  const std::atomic<int>& wake_ups = server->wake_ups;
  Recorder recorder;
  Thread thread(std::move(server));
  thread.Post(NEXO_FROM_HERE, &recorder, 1);
  const os::Thread caller("caller", [&] { thread.Send(NEXO_FROM_HERE, &recorder, 2); });
  // The first post and the caller's Send each wake the server once. At two wake-ups message 2 is
  // queued, so 3 is bound to come after it.
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return wake_ups == 2; }));
  thread.Post(NEXO_FROM_HERE, &recorder, 3);
  thread.Start();
  // Send returns after the message has been handled, so everything before it is done and the ids
  // can be read.
  thread.Send(NEXO_FROM_HERE, &recorder, 4);
  EXPECT_THAT(recorder.ids, ElementsAre(1, 2, 3, 4));
}

TEST(MessageThread, TwoThreadsThatCallEachOtherFinishEvenWithMessagesWaiting) {
  constexpr int kCalls = 300;
  std::atomic<int> answered = 0;
  Thread a, b;
  for (int i = 0; i < kCalls; ++i) {
    // Both threads block in calls to each other while more such messages wait. This ends only if a
    // blocked caller still answers incoming calls; 300 from either side make 600 answers.
    a.PostFunctor(NEXO_FROM_HERE, [&] { b.Invoke(NEXO_FROM_HERE, [&] { ++answered; }); });
    b.PostFunctor(NEXO_FROM_HERE, [&] { a.Invoke(NEXO_FROM_HERE, [&] { ++answered; }); });
  }
  a.Start();
  b.Start();
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return answered == 2 * kCalls; }));
  a.Stop();
  b.Stop();
}

TEST(MessageThread, ReleasesAWaitingCallerWhenItsLoopEnds) {
  struct NeverDispatches : Thread {
    using Thread::Thread;
    // The loop ends at once without dispatching, so the queued call can end only by being
    // released. Its functor fails the test if it runs.
    void Run() override {}
  };
  auto server = std::make_unique<CountingServer>();
  const std::atomic<int>& wake_ups = server->wake_ups;
  NeverDispatches thread(std::move(server));
  os::Thread caller("caller", [&] { thread.Invoke(NEXO_FROM_HERE, [] { FAIL(); }); });
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return wake_ups == 1; }));
  thread.Start();
  // Returns only if the waiting caller has been let go.
  caller.Join();
  thread.Stop();
}

TEST(MessageThread, StopsUnderLoadFromEightThreads) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> calls = 0;
    std::array<int, 8> last_posted = {};
    Thread thread;
    thread.Start();
    std::vector<os::Thread> clients;
    // The reference is to an array element, so the client may use it after this loop has moved on.
    for (int& last : last_posted) {
      clients.emplace_back("client", [&] {
        Recorder recorder;
        for (int i = 1; !thread.IsQuitting(); ++i) {
          // Due in an hour, so these are still queued when the client's recorder is destroyed and
          // have to be removed with it.
          thread.PostDelayed(NEXO_FROM_HERE, 3'600'000, &recorder);
          thread.PostFunctor(NEXO_FROM_HERE, [&last, i] { last = i; });
          // The functor posted just before must have run by now. When the thread is quitting, the
          // call may return without running this check.
          thread.Invoke(NEXO_FROM_HERE, [&] { EXPECT_EQ(last, i); });
          ++calls;
        }
      });
    }
    EXPECT_TRUE(nexo::test::WaitUntil([&] { return calls > 100; }));
    thread.Stop();
  }
}

}  // namespace
}  // namespace rtc
