// Stops and destroys queues, loopers and whole plugin graphs while other threads keep using them.
// Most of the verdict is that nothing hangs and that the sanitizers stay silent.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "core/biz_event.h"
#include "core/micro_core.h"
#include "core/queue_fixtures.h"
#include "media/packet.h"
#include "support/wait.h"

namespace avcore {
namespace {

using nexo::test::WaitUntil;

constexpr int kThreads = 8;
constexpr int kRounds = 12;

// What one poster's tasks have seen. Deliberately not atomic: only the queue touches it.
struct Sequence {
  // Numbers must rise but may leave gaps, since refused or cleared tasks never run.
  void Check(int number) {
    EXPECT_GT(number, last);
    last = number;
  }
  int last = -1;
};

// Loops until somebody stops the queue, so some calls reach it during or after the stop and must
// still return.
void UseUntilStopped(SerialTaskQueue& queue, Sequence& commands, Sequence& data,
                     std::atomic<int>& progress) {
  for (int i = 0; queue.is_valid(); ++i, ++progress) {
    // Commands get even numbers and the `Invoke` below the odd one that follows, so at i = 7 the
    // order has to be 14, then 15. Data is numbered separately, because commands may overtake it.
    queue.Post(NEXO_FROM_HERE, "command", [&commands, i] { commands.Check(2 * i); });
    nexo::test::PostData(queue, [&data, i] { data.Check(i); });
    // Refers to the loop's `i`, which relies on the task not running once `Invoke` has returned.
    if (i % 7 == 0) queue.Invoke(NEXO_FROM_HERE, [&] { commands.Check(2 * i + 1); });
    // Goes through all four combinations: both at 0, neither at 11, commands only at 22, data only
    // at 33.
    if (i % 11 == 0) queue.Flush(i % 2 == 0, i % 3 == 0);
    if (i % 13 == 0) queue.Post(NEXO_FROM_HERE, "flush", [&queue] { queue.Flush(true, false); });
    if (i % 17 == 0) queue.ClearDataTasks();
    if (i % 19 == 0) queue.StartLooperTask(1, [] {});
  }
}

TEST(StopUnderLoad, QueueKeepsEachPostersOrderUntilItStops) {
  const MicroCoreHandler core;
  for (int round = 0; round < kRounds; ++round) {
    // Declared before the queue because its tasks hold references to them.
    std::array<Sequence, kThreads> commands, data;
    std::atomic<int> progress = 0;
    auto queue = SerialTaskQueue::Create("loaded");
    {
      // Leaving this block joins the posters, and they end only when the queue has stopped.
      std::vector<std::jthread> users;
      for (int i = 0; i < kThreads; ++i) {
        users.emplace_back([&, i] { UseUntilStopped(*queue, commands[i], data[i], progress); });
      }
      // Waits for real load, so the stop hits a queue in full use.
      EXPECT_TRUE(WaitUntil([&] { return progress > 400; }));
      if (round % 2 == 0) {
        queue->Stop();
      } else {
        // Odd rounds stop the queue from one of its own tasks, which takes a plain pointer and so
        // does not own the queue.
        queue->Post(NEXO_FROM_HERE, "stop", [own = queue.get()] { own->Stop(); });
      }
    }
    // When the stop came from a task, that task may still be finishing.
    queue->WaitCurrentTaskExit();
    const std::weak_ptr<SerialTaskQueue> watched = std::exchange(queue, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return watched.expired(); }));
  }
}

// Passes on what it receives, and makes packets of its own on a looper.
class Relay : public PluginInterface {
 public:
  Relay(MicroCoreHandler* handler, int id) : PluginInterface(handler, id, "Relay", "r") {}

  void StartProducing() {
    StartLooper(NEXO_FROM_HERE, 1, [this] {
      for (int i = 0; i < 50; ++i) SendDownstream(std::make_shared<AudioPacket>());
      // The last relay of the chain addresses an id that nobody has, which must do no harm.
      handler()->SendMsg(id() + 1, std::make_shared<ExEventMsg>(kMsgForceKeyFrame));
      Post(NEXO_FROM_HERE, "event", [this] { SendEvent(1); });
    });
  }

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    ++received;
    return SendDownstream(data);
  }

  // Atomic because the test's thread reads it while the relay is still counting.
  std::atomic<int> received = 0;
};

void RunOneEngine(bool unlink_first) {
  // Declared before the chain, so it outlives the relays that hold its address.
  MicroCoreHandler core;
  SetCurrentMicroCore(core);
  core.RegisterExternMsgHandler([](const auto&) { return kOk; });
  std::vector<std::shared_ptr<Relay>> chain;
  for (int id = 1; id <= 3; ++id) {
    const auto relay = std::make_shared<Relay>(&core, id);
    relay->CommonInit();
    if (!chain.empty()) core.LinkSourceDest(chain.back(), relay);
    relay->StartProducing();
    chain.push_back(relay);
  }
  // Packets reach the last relay only over the links, so the chain is known to be flowing before
  // it is torn down.
  EXPECT_TRUE(WaitUntil([&] { return chain.back()->received > 100; }));
  ReportBizEvent(BizGroup::kUsage, "load");

  ClearCurrentMicroCore(core);
  // Otherwise each relay has to take down its own links while its neighbours are still sending.
  if (unlink_first) core.UnlinkAll();
  for (const auto& relay : chain) relay->CommonUninit();
}

TEST(StopUnderLoad, EnginesComeAndGoSideBySide) {
  // Destroying the vector joins the threads, so the test ends when all four have finished their
  // rounds.
  std::vector<std::jthread> engines;
  for (int i = 0; i < 4; ++i) {
    engines.emplace_back([] {
      for (int round = 0; round < kRounds; ++round) RunOneEngine(round % 2 == 0);
    });
  }
}

TEST(StopUnderLoad, DispatcherRestartsWhileAnotherThreadStopsIt) {
  std::vector<std::jthread> engines;
  for (int i = 0; i < 3; ++i) {
    engines.emplace_back([] {
      const auto queue = SerialTaskQueue::Create("looper", ThreadMode::kNoThread);
      for (int round = 0; round < 200; ++round) {
        // Lives for one round only, so one thread's core can be going away just as another thread
        // starts its looper task; each stop must still find its task.
        const MicroCoreHandler core;
        EXPECT_EQ(queue->StopLooperTask(queue->StartLooperTask(1, [] {})), kOk);
      }
    });
  }
}

}  // namespace
}  // namespace avcore
