#include <gtest/gtest.h>

#include "engine/plugin_statistics.h"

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

}  // namespace
}  // namespace engine
