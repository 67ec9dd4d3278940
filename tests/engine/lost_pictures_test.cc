#include <gtest/gtest.h>

#include <memory>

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
// and those still on their way are among the lost.
TEST(LostPictures, AtTheEndThePicturesGivenAreThoseSentAndThoseLost) {
  enum class Move { kNone, kGiven, kPassedOn, kSent };
  const struct {
    const char* what;
    Move after_sent_read;
    int64_t given, lost;
  } cases[] = {
      {"nothing moves", Move::kNone, 126, 4},
      {"the camera gives one more", Move::kGiven, 127, 5},
      {"one moves on to the pusher", Move::kPassedOn, 126, 4},
      // Counted neither sent nor waiting: lost to this reading.
      {"the pusher sends one more", Move::kSent, 126, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    LostPictures lost;
    lost.Restart(road.all);
    // 122 pictures sent, one given up on the way, two at the renderer and one at the pusher.
    for (int i = 0; i < 126; ++i) road.Give();
    road.Discard();
    for (int i = 0; i < 123; ++i) road.PassOn();
    for (int i = 0; i < 122; ++i) road.Send();
    const LostPictures::Ended ended = lost.End(road.all, road.from_source, [&] {
      const LostPictures::Sent read = {.sent = road.sent, .dropped = 0};
      switch (c.after_sent_read) {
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
      }
      return read;
    });
    EXPECT_EQ(ended.sent, 122);
    EXPECT_EQ(ended.given, c.given);
    EXPECT_EQ(ended.lost, c.lost);
    EXPECT_EQ(ended.given, ended.sent + ended.lost);
    EXPECT_LE(ended.waiting, ended.lost);
  }
}

}  // namespace
}  // namespace engine
