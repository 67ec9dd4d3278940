/*
 * Checks how plugins share a dispatcher thread: when they tick, which posts are refused, and what
 * a full or cleared queue gives up. A Counter registers itself, logs the ids it handles and can be
 * blocked inside its handler through `held`, so a test can fill the queue behind a message known
 * to be in progress. The ids are a plain vector written on the plugin's thread, so the tests read
 * them after UnregPlugin or WaitMsgsProcessed.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <vector>

#include "realtime/common/sdk/dispatcher.h"
#include "realtime/common/sdk/plugin_thread_watcher.h"
#include "support/manual_clock.h"

namespace zorvnet {
namespace {

using nexo::test::WaitUntil;
using testing::ElementsAre;

class Counter : public Plugin {
 public:
  explicit Counter(int tick_ms = 15) : Plugin("Counter") {
    Dispatcher::Instance().RegPlugin(*this, ThreadType::kTicking, "test/thread", tick_ms);
  }
  ~Counter() override { Dispatcher::Instance().UnregPlugin(*this); }

  int Post(MsgId id) { return PostMsgTo(std::make_unique<Msg>(id), GetAddr()); }
  void OnProcessMsg(Msg& msg) override {
    ids.push_back(msg.id);
    busy = true;
    EXPECT_TRUE(WaitUntil([&] { return !held; }));
  }
  void OnTime() override { ++ticks; }

  std::vector<MsgId> ids;
  std::atomic<bool> held = false;
  std::atomic<bool> busy = false;
  std::atomic<int> ticks = 0;
};

TEST(NetPlugin, SharedThreadTicksAtTheShortestIntervalAndCatchesUp) {
  nexo::test::ManualClock clock;
  Counter slow(50);
  Counter fast(15);
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.AdvanceMs(100);
  ASSERT_TRUE(WaitUntil([&] { return fast.ticks >= 6; }));
  // Both plugins share one thread, which runs at the shorter 15 ms: 100 / 15 gives six ticks, for
  // the 50 ms plugin too.
  EXPECT_EQ(slow.ticks, 6);
}

TEST(NetPlugin, SwitchesSpareTheReset) {
  Counter plugin;
  plugin.SetMediaMessagePostEnable(false);
  EXPECT_EQ(plugin.Post(MsgId::kRtp), -1);
  EXPECT_EQ(plugin.Post(MsgId::kQosConfig), 0);
  plugin.SetMessagePostEnable(false);
  EXPECT_EQ(plugin.Post(MsgId::kQosConfig), -1);
  EXPECT_EQ(plugin.Post(MsgId::kPluginReset), 0);
  Dispatcher::Instance().UnregPlugin(plugin);
  EXPECT_THAT(plugin.ids, ElementsAre(MsgId::kQosConfig, MsgId::kPluginReset));
  EXPECT_EQ(plugin.Post(MsgId::kPluginReset), -1);
}

TEST(NetPlugin, FullQueueShedsOnlyMedia) {
  PluginThread::SetMsgQueueSize(512);
  Counter plugin;
  plugin.held = true;
  plugin.Post(MsgId::kQosConfig);
  ASSERT_TRUE(WaitUntil([&] { return plugin.busy.load(); }));
  // The first message is already in the handler, so it is these posts that fill the queue: 520
  // less the seven counted below leaves 513 waiting.
  for (int i = 0; i < 520; ++i) plugin.Post(MsgId::kRtp);
  plugin.Post(MsgId::kQosNotify);

  PluginThreadWatcher& watcher = PluginThreadWatcher::Instance();
  EXPECT_TRUE(watcher.CollectDropCounts("other/").empty());
  EXPECT_EQ(watcher.CollectDropCounts("test/")["test/thread"][plugin.GetAddr().name], 7u);
  // Collecting under a matching prefix also clears the counts, so a second call finds none.
  EXPECT_TRUE(watcher.CollectDropCounts("test/").empty());

  // Must come before the release, or the waiting RTP would reach `ids`.
  plugin.ClearMsgAllowedDiscard();
  plugin.held = false;
  plugin.WaitMsgsProcessed();
  EXPECT_THAT(plugin.ids, ElementsAre(MsgId::kQosConfig, MsgId::kQosNotify));
}

// The engine stops the media by clearing what waits for each plugin: the video frames among what
// it cleared are frames that the host wrote and that never reached the network, and it counts them
// thrown out. Whatever is not media stays, and clearing again finds nothing.
TEST(NetPlugin, ClearingTheMediaCountsTheVideoFramesItDropped) {
  Counter plugin;
  plugin.held = true;
  plugin.Post(MsgId::kQosConfig);
  ASSERT_TRUE(WaitUntil([&] { return plugin.busy.load(); }));
  for (const MsgId id : {MsgId::kVideoPacket, MsgId::kAudioPacket, MsgId::kVideoPacket, MsgId::kRtp,
                         MsgId::kQosNotify, MsgId::kRtcp, MsgId::kVideoPacket}) {
    ASSERT_EQ(plugin.Post(id), 0);
  }
  // Audio, RTP and RTCP are cleared as well but left out of the count.
  EXPECT_EQ(plugin.ClearMsgAllowedDiscard(), 3u);
  EXPECT_EQ(plugin.ClearMsgAllowedDiscard(), 0u);
  plugin.held = false;
  plugin.WaitMsgsProcessed();
  EXPECT_THAT(plugin.ids, ElementsAre(MsgId::kQosConfig, MsgId::kQosNotify));
}

}  // namespace
}  // namespace zorvnet
