#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/plugin_statistics.h"
#include "support/probe_plugin.h"

namespace engine {
namespace {

using Waiting = LostPictures::Waiting;

// The counters are read one after another while pictures move on: a picture that moves between
// two readings is counted twice, and the next reading of the same pictures falls short of the
// one before. What is lost never goes down within a push, nor at its end; a new push counts anew.
TEST(LostPictures, NeverGoesDownWithinAPush) {
  LostPictures lost;
  const LostPictures::Plugins none;
  lost.Restart(none);
  const struct {
    int64_t given, dropped, sent, waiting;
    Waiting waiting_is;
    int64_t lost;
  } readings[] = {
      {10, 0, 5, 5, Waiting::kOnTheirWay, 0},
      {10, 0, 4, 4, Waiting::kOnTheirWay, 2},
      // One picture left the encoder for the pusher between the readings of the two.
      {10, 0, 5, 5, Waiting::kOnTheirWay, 2},
      {12, 1, 6, 3, Waiting::kOnTheirWay, 3},
      {12, 1, 7, 3, Waiting::kOnTheirWay, 3},
      // At the end what still waits is lost too.
      {12, 1, 7, 3, Waiting::kLost, 5},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(testing::Message()
                 << r.given << " given, " << r.sent << " sent, " << r.waiting << " waiting");
    EXPECT_EQ(lost.Lost(none, r.given, r.dropped, r.sent, r.waiting, r.waiting_is), r.lost);
  }
  lost.Restart(none);
  EXPECT_EQ(lost.Lost(none, 1, 0, 1, 0, Waiting::kOnTheirWay), 0);
}

// The pictures' road at the end of a push: a source, a queue on the way and the pusher, whose
// counters a test moves between the readings as pictures would move.
struct Road {
  using TrafficClass = avcore::TrafficClass;

  // A picture the camera gives, which waits at the renderer.
  void Give() {
    source->monitor().CountGiven(TrafficClass::kVideo);
    on_the_way->monitor().CountPosted(TrafficClass::kVideo);
  }
  // The renderer passes a picture on to the pusher.
  void PassOn() {
    on_the_way->monitor().CountConsumed(TrafficClass::kVideo, avcore::ConsumeState::kConsumed);
    pusher->monitor().CountPosted(TrafficClass::kVideo);
  }
  // The pusher sends a picture.
  void Send() {
    pusher->monitor().CountConsumed(TrafficClass::kVideo, avcore::ConsumeState::kConsumed);
    ++sent;
  }
  // The renderer gives a picture up.
  void Discard() {
    on_the_way->monitor().CountConsumed(TrafficClass::kVideo, avcore::ConsumeState::kDropped);
    on_the_way->monitor().CountDiscarded(TrafficClass::kVideo);
  }

  avcore::MicroCoreHandler core;
  const std::shared_ptr<nexo::test::ProbePlugin> source =
      std::make_shared<nexo::test::ProbePlugin>(&core, avcore::kCaptureVideoPluginId);
  const std::shared_ptr<nexo::test::ProbePlugin> on_the_way =
      std::make_shared<nexo::test::ProbePlugin>(&core, avcore::kVideoRenderPluginId);
  const std::shared_ptr<nexo::test::ProbePlugin> pusher =
      std::make_shared<nexo::test::ProbePlugin>(&core, avcore::kRtmpPusherPluginId);
  const LostPictures::Plugins all = {source, on_the_way, pusher};
  const LostPictures::Plugins from_source = {on_the_way, pusher};
  int64_t sent = 0;
};

// Whatever moves as the end of a push is read, the pictures given are those sent and those lost,
// each once, and those still on their way are among the lost. The pictures move just after the
// pusher's count is read, in each of the first readings up to `until` (counted from 1).
TEST(LostPictures, AtTheEndThePicturesGivenAreThoseSentAndThoseLost) {
  enum class Move { kNone, kGiven, kPassedOn, kSent, kDiscarded, kHandingOn };
  constexpr int kMax = LostPictures::kMaxReadings;
  const struct {
    const char* what;
    Move move;
    int until;
    int64_t given, sent, lost, waiting, discarded_on_the_way;
  } cases[] = {
      {"nothing moves", Move::kNone, 0, 126, 122, 4, 3, 1},
      {"the camera gives one more", Move::kGiven, 1, 127, 122, 5, 4, 1},
      {"one moves on to the pusher", Move::kPassedOn, 1, 126, 122, 4, 3, 1},
      // Sent, and so not lost: the peer has it.
      {"the pusher sends one more", Move::kSent, 1, 126, 123, 3, 2, 1},
      {"the renderer gives one up", Move::kDiscarded, 1, 126, 122, 4, 2, 2},
      // Posted to the pusher before the renderer has finished with it: it waits at both, once.
      {"the renderer is handing one on", Move::kHandingOn, 1, 126, 122, 4, 3, 1},
      {"the pusher sends one at each of two readings", Move::kSent, 2, 127, 124, 3, 2, 1},
      // Still at the last two readings.
      {"the pusher sends until two readings are left", Move::kSent, kMax - 2, 126 + kMax - 3,
       122 + kMax - 2, 3, 2, 1},
      // Never still: what the last reading misses counts lost, and nothing twice.
      {"the camera gives one at every reading", Move::kGiven, kMax, 126 + kMax, 122, 4 + kMax,
       3 + kMax, 1},
      {"the pusher sends one at every reading", Move::kSent, kMax, 126 + kMax - 1, 122 + kMax - 1,
       4, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    LostPictures lost;
    lost.Restart(road.all);
    // 122 pictures sent, one given up on the way, two at the renderer and one at the pusher, and
    // enough more at the pusher for it to send one at each reading that it does.
    const int ahead = c.move == Move::kSent ? c.until - 1 : 0;
    for (int i = 0; i < 126 + ahead; ++i) road.Give();
    road.Discard();
    for (int i = 0; i < 123 + ahead; ++i) road.PassOn();
    for (int i = 0; i < 122; ++i) road.Send();
    int readings = 0;
    const LostPictures::Ended ended = lost.End(road.all, road.from_source, [&] {
      const LostPictures::Sent read = {.sent = road.sent, .dropped = 0};
      if (++readings > c.until) return read;
      switch (c.move) {
        case Move::kNone:
          break;
        case Move::kGiven:
          road.Give();
          break;
        case Move::kPassedOn:
          road.PassOn();
          break;
        case Move::kSent:
          road.Send();
          break;
        case Move::kDiscarded:
          road.Discard();
          break;
        case Move::kHandingOn:
          road.pusher->monitor().CountPosted(avcore::TrafficClass::kVideo);
          break;
      }
      return read;
    });
    EXPECT_LE(readings, kMax);
    EXPECT_EQ(ended.given, c.given);
    EXPECT_EQ(ended.sent, c.sent);
    EXPECT_EQ(ended.lost, c.lost);
    EXPECT_EQ(ended.waiting, c.waiting);
    EXPECT_EQ(ended.given, ended.sent + ended.lost);
    EXPECT_LE(ended.waiting, ended.lost);
    EXPECT_EQ(ended.unsettled, c.lost - c.discarded_on_the_way);
    // Each plugin's share of the discarded, in the order given.
    EXPECT_EQ(ended.discarded, (std::vector<int64_t>{0, c.discarded_on_the_way, 0}));
  }
}

// Once the transport has stopped, its count of the pictures sent is final: it may have sent some
// of those on their way to it as the end was read, or thrown out some that it had counted sent.
TEST(LostPictures, TheTransportsFinalCountSettlesTheEndedPush) {
  const LostPictures::Settled ended = {.sent = 20, .lost = 5, .unsettled = 3};
  const struct {
    const char* what;
    int64_t final_sent;
    LostPictures::Settled settled;
  } cases[] = {
      {"it sent nothing more", 20, {20, 5, 3}},
      {"it sent two of those on their way", 22, {22, 3, 1}},
      // The rest were given after the end was read: sent, and lost to none.
      {"it sent more than were on their way", 25, {25, 2, 0}},
      {"it threw out two that it had counted sent", 18, {18, 7, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LostPictures::Settled settled = LostPictures::Settle(ended, c.final_sent);
    EXPECT_EQ(settled.sent, c.settled.sent);
    EXPECT_EQ(settled.lost, c.settled.lost);
    EXPECT_EQ(settled.unsettled, c.settled.unsettled);
    // Each picture counted once: what was given by the end's reading is still all there.
    EXPECT_GE(settled.sent + settled.lost, ended.sent + ended.lost);
  }
}

}  // namespace
}  // namespace engine
