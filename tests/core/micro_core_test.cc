/*
 * Drives small plugin graphs through the core: linking and unlinking, sending items and messages,
 * tearing down, and reporting events. The fixture gives its tests one core and three nodes with
 * ids 1 to 3. Work for a node lands on that node's own task queue, so a test either flushes the
 * queue through `Settled` before it reads what the node recorded, or holds the queue with a gate
 * to make a backlog exact. The last test needs no nodes and reads the events a core sends out.
 */
#include "core/micro_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/biz_event.h"
#include "core/event_codes.h"
#include "core/queue_fixtures.h"
#include "media/packet.h"
#include "support/probe_plugin.h"
#include "support/wait.h"

namespace avcore {
namespace {

using nexo::test::EventRecorder;
using nexo::test::ProbePlugin;
using nexo::test::QueueGate;
using testing::ElementsAre;

class Node : public ProbePlugin {
 public:
  using ProbePlugin::HasDownstreamLink;
  using ProbePlugin::Post;
  using ProbePlugin::ProbePlugin;
  using ProbePlugin::StartLooper;
  using ProbePlugin::TrackConsumption;

  // Takes any link without looking for duplicates, so the size of `upstream_` shows how many links
  // the core really added.
  int AddUpstreamLink(std::shared_ptr<PluginLinkInfo> link) override {
    upstream_.push_back(link);
    return kOk;
  }
  int RemoveUpstreamLink(std::shared_ptr<PluginLinkInfo> link) override {
    // Compares pointers, so it removes that very link object; one that is not held is no error.
    std::erase(upstream_, link);
    return kOk;
  }

  // Flushes commands and data alike, so whatever was posted before the call has run and the node's
  // fields can be read from the test's thread.
  Node& Settled() {
    GetTaskQueue()->Flush(true, true);
    return *this;
  }
  // The result is a reference into the node, not a copy: after a later link or unlink, call this
  // again, so that the queue is flushed first.
  const auto& upstream() { return Settled().upstream_; }

 private:
  std::vector<std::shared_ptr<PluginLinkInfo>> upstream_;
};

class NamedLink : public PluginLinkConfig {
 public:
  explicit NamedLink(std::string name) : name_(std::move(name)) {}
  // Compares only the text, so two separately made links named "x" are equal. The test of
  // duplicate links relies on that.
  bool Equals(const PluginLinkConfig& other) const override { return name_ == other.ToString(); }
  std::string ToString() const override { return name_; }

 private:
  std::string name_;
};

class MicroCoreTest : public testing::Test {
 protected:
  // Adds an initialised node. Tests that need one without `CommonInit` construct `Node` directly.
  std::shared_ptr<Node> Add(int id, ThreadMode mode = ThreadMode::kOwnThread) {
    auto node = std::make_shared<Node>(&core_, id, mode);
    node->CommonInit();
    return node;
  }

  // Declared before the nodes so that it is destroyed after them: they are given its address.
  MicroCoreHandler core_;
  const std::shared_ptr<Node> a_ = Add(1);
  const std::shared_ptr<Node> b_ = Add(2);
  const std::shared_ptr<Node> c_ = Add(3);
  const std::shared_ptr<PluginData> video_ = std::make_shared<VideoPacket>();
  const std::shared_ptr<PluginMsg> msg_ = std::make_shared<ExEventMsg>(kMsgForceKeyFrame);
};

TEST_F(MicroCoreTest, LinksAreDirectedAndToldApartByIdsAndConfig) {
  const auto named = [](const char* name) { return std::make_shared<NamedLink>(name); };
  EXPECT_EQ(b_->GetTaskQueue()->name(), "Probe2_tid");
  EXPECT_EQ(core_.LinkSourceDest(a_, nullptr), kErrBadArgument);
  EXPECT_EQ(core_.LinkSourceDest(a_, b_), kOk);
  EXPECT_EQ(core_.LinkSourceDest(a_, b_), kErrFailed);
  // Another object with id 1 counts as the same source, so this repeats the link from `a_` to `b_`
  // and is refused.
  EXPECT_EQ(core_.LinkSourceDest(std::make_shared<Node>(&core_, 1), b_), kErrFailed);
  EXPECT_EQ(core_.LinkSourceDest(b_, a_), kOk);
  EXPECT_EQ(core_.LinkSourceDest(a_, b_, named("x")), kOk);
  EXPECT_EQ(core_.LinkSourceDest(a_, b_, named("x")), kErrFailed);
  // The plain link and the one named "x" make two. Refused calls added nothing, and the link from
  // `b_` to `a_` belongs to `a_`.
  EXPECT_EQ(b_->upstream().size(), 2u);

  EXPECT_EQ(core_.UnLinkSourceDest(a_, b_, named("y")), kErrNotFound);
  EXPECT_EQ(core_.UnLinkSourceDest(a_, b_, named("x")), kOk);
  EXPECT_EQ(core_.UnLinkSourceDest(a_, b_), kOk);
  EXPECT_EQ(core_.UnLinkSourceDest(a_, b_), kErrNotFound);
  EXPECT_EQ(b_->upstream().size(), 0u);
  // Both links out of `a_` are gone, so there is nobody to send to; the opposite link from `b_`
  // still works.
  EXPECT_EQ(a_->Send(video_), kErrNotFound);
  EXPECT_EQ(b_->Send(video_), kOk);
}

TEST_F(MicroCoreTest, ASlowDestinationLosesOnlyItsOwnNewestItems) {
  // Without a thread the node handles each item inside `Send`, so its 300 items can be counted
  // below without a flush.
  const auto at_once = Add(4, ThreadMode::kNoThread);
  core_.LinkSourceDest(a_, at_once);
  core_.LinkSourceDest(a_, b_);
  // Nothing leaves the queue of `b_` while the gate is closed, so of the 300 items the first 256
  // fill it and 44 are refused.
  QueueGate gate(*b_->GetTaskQueue());
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a_->Send(video_), kOk);
  EXPECT_EQ(at_once->Received().size(), 300u);
  // Addressed to one node, the refusal is reported, whereas `Send` above returned kOk throughout.
  EXPECT_EQ(core_.SendData(b_, video_), kErrFailed);
  // Asked before the item is made, the full queue refuses it as it refused the item sent, and
  // counts it alike; a queue with room, or none, takes it.
  EXPECT_EQ(core_.RefuseDataIfFull(NEXO_FROM_HERE, b_, PluginDataType::kVideoPacket), kErrFailed);
  EXPECT_EQ(core_.RefuseDataIfFull(NEXO_FROM_HERE, a_, PluginDataType::kVideoPacket), kOk);
  EXPECT_EQ(core_.RefuseDataIfFull(NEXO_FROM_HERE, at_once, PluginDataType::kVideoPacket), kOk);
  // Id 2 is `b_`: its full data queue does not keep a message out.
  EXPECT_EQ(core_.SendMsg(2, msg_), kOk);

  // Output counts once per destination, taken or refused: 300 items to two nodes make 600. The
  // item given to the core for `b_` directly is not among them.
  EXPECT_EQ(a_->monitor().TakeOutputDelta(TrafficClass::kVideo), 600);
  // Only what the queue holds waits: the items it refused do not, now or later.
  EXPECT_EQ(b_->monitor().PendingCount(TrafficClass::kVideo), 256);
  EXPECT_EQ(b_->monitor().PendingCount(TrafficClass::kAudio), 0);
  gate.Open();
  EXPECT_EQ(b_->Settled().Received().size(), 256u);
  EXPECT_EQ(b_->monitor().TakeConsumedDelta(TrafficClass::kVideo, ConsumeState::kConsumed), 256);
  EXPECT_EQ(b_->monitor().PendingCount(TrafficClass::kVideo), 0);

  // Each item that never reaches its destination counts there as discarded, once: those the full
  // queue refused, and those cleared away; a reset of the counts keeps them.
  EXPECT_EQ(b_->monitor().DiscardedCount(TrafficClass::kVideo), 300 + 2 - 256);
  EXPECT_EQ(at_once->monitor().DiscardedCount(TrafficClass::kVideo), 0);
  EXPECT_EQ(a_->monitor().DiscardedCount(TrafficClass::kVideo), 0);
  {
    // The five items wait behind this gate when they are cleared, which raises the count from 46
    // to 51. The gate must go out of scope before `Settled`, whose flush would otherwise wait for
    // ever.
    QueueGate closed(*b_->GetTaskQueue());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(a_->Send(video_), kOk);
    b_->GetTaskQueue()->ClearDataTasks();
    EXPECT_EQ(b_->monitor().PendingCount(TrafficClass::kVideo), 0);
  }
  b_->monitor().Reset();
  EXPECT_EQ(b_->Settled().Received().size(), 256u);
  EXPECT_EQ(b_->monitor().DiscardedCount(TrafficClass::kVideo), 300 + 2 - 256 + 5);
  EXPECT_EQ(core_.RefuseDataIfFull(NEXO_FROM_HERE, b_, PluginDataType::kVideoPacket), kOk);
  // A stopped queue answers with a different error than a full one, but the refusal still counts:
  // 51 becomes 52.
  b_->GetTaskQueue()->Stop();
  EXPECT_EQ(core_.RefuseDataIfFull(NEXO_FROM_HERE, b_, PluginDataType::kVideoPacket),
            kErrWrongState);
  EXPECT_EQ(b_->monitor().DiscardedCount(TrafficClass::kVideo), 300 + 2 - 256 + 5 + 1);
  EXPECT_EQ(b_->monitor().DiscardedCount(TrafficClass::kAudio), 0);
}

TEST_F(MicroCoreTest, UninitRemovesOnlyThatPluginsLinksAndLeavesThemHarmless) {
  auto middle = Add(4);
  core_.LinkSourceDest(a_, middle);
  core_.LinkSourceDest(middle, b_);
  core_.LinkSourceDest(c_, b_);
  // Holding both links keeps the objects alive after the core has dropped them, so they can be
  // tried once `middle` has gone.
  const auto into_middle = middle->upstream().at(0);
  const auto out_of_middle = b_->upstream().at(0);
  EXPECT_EQ(into_middle->SendData(nullptr), kErrBadArgument);

  middle->CommonUninit();
  EXPECT_FALSE(a_->Settled().HasDownstreamLink());
  ASSERT_EQ(b_->upstream().size(), 1u);
  EXPECT_EQ(b_->upstream()[0]->source(), c_);
  EXPECT_EQ(into_middle->SendData(video_), kErrWrongState);

  middle.reset();
  EXPECT_EQ(into_middle->dest(), nullptr);
  EXPECT_EQ(out_of_middle->SendData(video_), kErrWrongState);
  EXPECT_EQ(b_->monitor().PendingCount(TrafficClass::kVideo), 0);
}

TEST_F(MicroCoreTest, MessagesFindTheLatestPluginOfAnIdUntilTheCoreCloses) {
  const EventRecorder events(core_);
  // Takes id 2 while `b_` still lives; from here on messages for 2 reach this node and not `b_`.
  const auto successor = Add(2);
  EXPECT_EQ(core_.SendMsg(2, msg_), kOk);
  // An id nobody has is accepted without error, unlike id 0 or a null message.
  EXPECT_EQ(core_.SendMsg(99, msg_), kOk);
  EXPECT_EQ(core_.SendMsg(0, msg_), kErrBadArgument);
  EXPECT_EQ(core_.SendMsg(2, nullptr), kErrBadArgument);
  EXPECT_THAT(successor->Settled().Messages(), ElementsAre(msg_));
  EXPECT_THAT(b_->Settled().Messages(), ElementsAre());
  core_.SendExternMsg(std::make_shared<EventNotifyReq>(kEventPushStarted));

  core_.LinkSourceDest(a_, c_);
  // Closes the core as well: a message to a plugin is now refused, while an external one returns
  // kOk but no longer reaches the recorder.
  core_.UnlinkAll();
  EXPECT_EQ(c_->upstream().size(), 0u);
  // Only the fixture's own pointer is left, so neither a link nor a queued task still holds the
  // node.
  EXPECT_EQ(c_.use_count(), 1);
  EXPECT_EQ(core_.SendMsg(2, msg_), kErrWrongState);
  EXPECT_EQ(core_.SendExternMsg(msg_), kOk);
  EXPECT_THAT(events.Codes(), ElementsAre(0xf0030901));
}

TEST_F(MicroCoreTest, APluginDroppedWithoutUninitRunsNothingMoreAndFreesItsQueue) {
  auto node = std::make_shared<Node>(&core_, 9);
  const std::weak_ptr<SerialTaskQueue> queue = node->GetTaskQueue();
  std::atomic<bool> ran = false;
  // Keeps the task and the looper's work from running before the node is dropped.
  QueueGate gate(*node->GetTaskQueue());
  node->Post(NEXO_FROM_HERE, "late", [&] { ran = true; });
  node->StartLooper(NEXO_FROM_HERE, 1, [&] { ran = true; });

  const std::weak_ptr<Node> watched = node;
  // The last reference goes on another thread, so this one can still open the gate if the
  // destructor waits for the running task. `watched` expires when the count reaches zero, which is
  // before the destructor ends.
  std::jthread owner([node = std::move(node)]() mutable { node.reset(); });
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return watched.expired(); }));
  gate.Open();
  owner.join();
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return queue.expired(); }));
  EXPECT_FALSE(ran);
}

TEST_F(MicroCoreTest, EachTrackedItemIsReportedOnceUnlessHandedOver) {
  const auto track = [&] { return a_->TrackConsumption(PluginDataType::kAudioFrame); };
  { const auto dropped = track(); }
  track().HandOver();
  {
    auto early = track();
    early.MarkConsumed();
    early.Report();
  }
  // Of the three trackers two report: the one simply destroyed counts as dropped, the one reported
  // early as consumed and not again on destruction. The one handed over adds nothing.
  for (const auto state : {ConsumeState::kConsumed, ConsumeState::kDropped}) {
    EXPECT_EQ(a_->monitor().TakeConsumedDelta(TrafficClass::kAudio, state), 1);
  }
}

TEST(BizEvent, CarriesItsRecordAsJsonThroughTheCurrentMicroCore) {
  MicroCoreHandler earlier, current;
  const EventRecorder events(current);
  ReportBizEvent(BizGroup::kUsage, "before any engine");
  SetCurrentMicroCore(earlier);
  SetCurrentMicroCore(current);
  // Clearing a core that is no longer the current one changes nothing, so the next report still
  // reaches `current`.
  ClearCurrentMicroCore(earlier);
  ReportBizEvent(BizGroup::kPushFailure, kBizDownToRtmp, {{"z", "a\"b\n"}, {"errCode", "7"}});
  ClearCurrentMicroCore(current);
  ReportBizEvent(BizGroup::kUsage, "after the last engine");
  // Names its core, so it arrives although no core is current any more.
  ReportBizUsed(current, BizFeature::kSharpening);

  const auto sent = events.Messages<ExEventMsg>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->code, 0xf003090d);
  EXPECT_EQ(sent[0]->params.param6, 2);
  EXPECT_EQ(sent[0]->params.text1, "wendDownToRtmp");
  // Keys come out sorted although "z" was given first, and the quote and the newline are escaped.
  EXPECT_EQ(sent[0]->params.text2, R"({"errCode":"7","z":"a\"b\n"})");
  EXPECT_EQ(sent[1]->params.text2, R"({"bizId":"1000","bizInfo":""})");
}

}  // namespace
}  // namespace avcore
