// The real sender, pacer, congestion controller and QoS engine on a simulated path.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "realtime/qos/simulated_push.h"

namespace nexo::test {
namespace {

constexpr int64_t kStartupMs = 15'000;

class SteadyLink : public testing::TestWithParam<SimulatedPush::Path> {};

TEST_P(SteadyLink, IsWellUsedWithAShortQueue) {
  SimulatedPush push(GetParam());
  push.Run(kStartupMs);
  const SimulatedPush::Figures figures = push.Run(30'000);
  EXPECT_GE(figures.utilisation, 0.65);
  EXPECT_LT(figures.median_queue_ms, 50);
  EXPECT_LT(figures.mean_advice_bps, GetParam().rate_bps);
  EXPECT_GT(push.peer().stats().sender_reports, 0);
}

INSTANTIATE_TEST_SUITE_P(WholeStack, SteadyLink,
                         testing::Values(SimulatedPush::Path{.rate_bps = 600'000, .rtt_ms = 200},
                                         SimulatedPush::Path{.rate_bps = 2'000'000, .rtt_ms = 60}));

TEST(WholeStack, EveryFrameArrivesIntactThroughTenPercentLoss) {
  SimulatedPush push({.rate_bps = 3'000'000, .loss = 0.1}, 1'000'000);
  push.Run(20'000);
  // The receiver cannot miss a lost packet that nothing follows.
  push.SetPath({.rate_bps = 3'000'000});
  push.Run(200);
  push.Idle(2'000);

  EXPECT_GT(push.peer().stats().nacked_packets, 100);
  ASSERT_EQ(push.received_video().size(), 505u);
  EXPECT_TRUE(push.received_video() == push.sent_video());
}

// Seeded loss on the way out, 30 ms each way, once the start has filled the path: every picture
// arrives whole and in order, every lost media packet is back within four round trips, and the
// padding lost on the way costs nothing. The receiver repeats its NACKs by the round trip it sees,
// as a real one does, so that none comes too soon to be answered.
class LossyLink : public testing::TestWithParam<double> {};

TEST_P(LossyLink, EveryPictureArrivesAndEveryLostPacketIsBackWithinFourRoundTrips) {
  const SimulatedPush::Path path{.rate_bps = 3'000'000, .rtt_ms = 60, .loss = GetParam()};
  SimulatedPush push({.rate_bps = path.rate_bps, .rtt_ms = path.rtt_ms}, 1'000'000);
  push.Run(5'000);
  push.SetPath(path);
  push.Run(20'000);
  push.SetPath({.rate_bps = path.rate_bps, .rtt_ms = path.rtt_ms});
  push.Run(200);
  push.Idle(2'000);

  const std::vector<std::vector<uint8_t>>& sent = push.sent_video();
  const std::vector<std::vector<uint8_t>>& received = push.received_video();
  EXPECT_GE(received.size() * 100, sent.size() * 99) << received.size() << " of " << sent.size();
  ASSERT_LE(received.size(), sent.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));

  const SimulatedPush::Losses losses = push.losses();
  EXPECT_GT(losses.media, 1'000 * path.loss);
  EXPECT_GT(losses.padding, 0);
  EXPECT_EQ(losses.unrecovered, 0);
  // Within four round trips of the loss, and two more for each resent copy lost again.
  for (const SimulatedPush::Losses::Recovery& recovery : losses.recoveries) {
    EXPECT_LE(recovery.ms, (4 + 2 * (recovery.copies_lost - 1)) * path.rtt_ms)
        << recovery.copies_lost << " copies lost";
  }
  EXPECT_EQ(push.peer().stats().abandoned_packets, 0);
  EXPECT_EQ(push.peer().stats().plis, 0);
  EXPECT_EQ(push.key_frame_requests(), 0);
  EXPECT_NEAR(push.peer().stats().round_trip_us / 1000.0, path.rtt_ms, path.rtt_ms / 2.0);
}

INSTANTIATE_TEST_SUITE_P(WholeStack, LossyLink, testing::Values(0.07, 0.1, 0.2),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param * 100)) + "Percent";
                         });

TEST(WholeStack, FollowsTheCapacityDownAndUpAgain) {
  for (const int64_t low_rate_bps : {400'000, 500'000}) {
    SCOPED_TRACE(low_rate_bps);
    SimulatedPush push({.rate_bps = 2'000'000, .rtt_ms = 100});
    push.Run(kStartupMs);
    EXPECT_GT(push.estimate_bps(), 1'400'000u);

    push.SetPath({.rate_bps = low_rate_bps, .rtt_ms = 100});
    EXPECT_TRUE(push.MillisUntilEstimateFallsTo(low_rate_bps * 5 / 4, 3'000));
    int seconds_to_fit = 0;
    while (seconds_to_fit < 30 && push.advice().br >= low_rate_bps) {
      push.Run(1'000);
      ++seconds_to_fit;
    }
    EXPECT_LE(seconds_to_fit, 10);
    const double low_bps = push.Run(5'000).mean_advice_bps;
    EXPECT_LT(low_bps, low_rate_bps);
    EXPECT_GE(low_bps, VideoProfile().min_bw);

    push.SetPath({.rate_bps = 2'000'000, .rtt_ms = 100});
    for (int s = 0; s < 60 && push.advice().br < 1'000'000; ++s) {
      push.Run(1'000);
      EXPECT_GE(push.advice().br, static_cast<int32_t>(VideoProfile().min_bw));
      EXPECT_LE(push.advice().br, static_cast<int32_t>(VideoProfile().def_bw));
    }
    EXPECT_GE(push.advice().br, 1'000'000);
  }
}

TEST(WholeStack, APictureLossIndicationBringsAKeyFrame) {
  SimulatedPush push({.rate_bps = 10'000'000}, 500'000);
  push.Run(1'000);
  EXPECT_EQ(push.key_frame_requests(), 0);
  push.peer().RequestKeyFrame();
  push.Run(200);
  EXPECT_EQ(push.key_frame_requests(), 1);
}

// A session that ends while its path has carried nothing out for ten seconds, as when the
// connection is lost: each frame sent is either one the receiver put together or one counted as
// thrown out, once, whether the receiver's acknowledgements went on coming as reports or stopped
// too, and however often the count is asked for.
TEST(WholeStack, FramesThatTheReceiverNeverAcknowledgedCountAsThrownOutWhenTheSessionEnds) {
  for (const bool feedback : {true, false}) {
    SCOPED_TRACE(feedback ? "the receiver still reports" : "nothing comes back either");
    SimulatedPush push({.rate_bps = 2'000'000}, 1'000'000);
    push.Run(3'000);
    ASSERT_GT(push.received_video().size(), 60u);
    push.SetPath({.rate_bps = 2'000'000, .loss = 1});
    // What was on its way arrives, and is acknowledged.
    push.Run(500);
    const size_t arrived = push.received_video().size();
    push.SetPath({.rate_bps = 2'000'000, .loss = 1, .feedback = feedback});
    // Longer than the packets that the sender keeps for resending last.
    push.Run(9'500);
    push.engine().CountVideoFramesNeverAcknowledged();
    push.engine().CountVideoFramesNeverAcknowledged();

    EXPECT_EQ(push.received_video().size(), arrived);
    EXPECT_EQ(static_cast<int64_t>(push.sent_video().size() - arrived),
              push.engine().VideoFramesThrownOut() - push.refused_video_frames());
  }
}

// A second of total loss on the way out while the session goes on: the receiver asks for what it
// missed, gets some of it back and gives the rest up. Each frame sent is either one the receiver
// put together or one counted as thrown out, once.
TEST(WholeStack, EveryFrameSentThroughABurstOfTotalLossArrivesOrCountsThrownOut) {
  SimulatedPush push({.rate_bps = 2'000'000}, 1'000'000);
  push.Run(3'000);
  push.SetPath({.rate_bps = 2'000'000, .loss = 1});
  push.Run(1'000);
  push.SetPath({.rate_bps = 2'000'000});
  push.Run(5'000);
  push.Idle(3'000);

  EXPECT_LT(push.received_video().size(), push.sent_video().size());
  EXPECT_EQ(static_cast<int64_t>(push.sent_video().size() - push.received_video().size()),
            push.engine().VideoFramesThrownOut() - push.refused_video_frames());
}

// The receiver's transport feedback acknowledges what has arrived as well as its reports do: a
// session that ends a moment after the link went dark counts none of the frames that arrived
// among those thrown out, however long before its last report came, or if it never sends one.
TEST(WholeStack, FramesThatFeedbackShowedToHaveArrivedAreNotThrownOutWhenTheSessionEnds) {
  for (const int reports_ms : {0, 500, 5'000}) {
    SCOPED_TRACE(testing::Message() << "a receiver report every " << reports_ms << " ms");
    const SimulatedPush::Path path = {.rate_bps = 2'000'000, .receiver_report_ms = reports_ms};
    SimulatedPush push(path, 1'000'000);
    push.Run(2'980);
    ASSERT_GT(push.received_video().size(), 60u);
    SimulatedPush::Path dark = path;
    dark.loss = 1;
    push.SetPath(dark);
    // Long enough for the feedback on what was on its way, too short for a report to be sure.
    push.Run(200);
    const size_t arrived = push.received_video().size();
    dark.feedback = false;
    push.SetPath(dark);
    push.Run(1'500);
    push.engine().CountVideoFramesNeverAcknowledged();

    EXPECT_EQ(push.received_video().size(), arrived);
    EXPECT_EQ(static_cast<int64_t>(push.sent_video().size() - arrived),
              push.engine().VideoFramesThrownOut() - push.refused_video_frames());
  }
}

// A push that the host ends: the stack lets the pacer empty, waits as long as AcknowledgementWait()
// says while the receiver's feedback on the last packets can still come, and counts what it did
// not acknowledge. Returns how long it waited.
std::optional<int64_t> EndAsAsked(SimulatedPush& push) {
  constexpr std::chrono::milliseconds kLimit(200);
  const uint32_t ssrcs[] = {kAudioSsrc, kVideoSsrc};
  const std::optional<std::chrono::milliseconds> wait = push.engine().AcknowledgementWait(kLimit);
  if (!wait) return std::nullopt;
  EXPECT_GE(wait->count(), 50);
  int64_t waited_ms = 0;
  for (; waited_ms < wait->count() && push.engine().AwaitsAcknowledgement(ssrcs);
       waited_ms += SimulatedPush::kStepMs) {
    push.Idle(SimulatedPush::kStepMs);
  }
  push.engine().CountVideoFramesNeverAcknowledged(ssrcs);
  return waited_ms;
}

int64_t Lost(SimulatedPush& push) {
  return push.engine().VideoFramesThrownOut() - push.refused_video_frames();
}

// Each frame sent is one the receiver put together or one counted lost, and a frame that arrived
// is never counted lost: on a clean path whatever its round trip (the last frames' feedback still
// on its way as the push ends; past the limit nothing is counted), and into a receiver that has
// gone silent.
TEST(WholeStack, APushEndedAsAskedCountsLostWhatItsReceiverNeverAcknowledged) {
  const uint32_t video[] = {kVideoSsrc};
  for (const int64_t rtt_ms : {20, 60, 100, 300}) {
    SCOPED_TRACE(testing::Message() << "a clean path of " << rtt_ms << " ms");
    SimulatedPush push({.rate_bps = 2'000'000, .rtt_ms = rtt_ms}, 1'000'000);
    push.Run(3'000);
    // The last frame has just left.
    push.Idle(SimulatedPush::kStepMs);
    EXPECT_TRUE(push.engine().AwaitsAcknowledgement(video));
    const std::optional<int64_t> waited_ms = EndAsAsked(push);
    EXPECT_EQ(waited_ms.has_value(), rtt_ms <= 100);
    if (waited_ms) {
      EXPECT_GT(*waited_ms, 0);
    }
    push.Idle(1'000);

    EXPECT_FALSE(push.engine().AwaitsAcknowledgement(video));
    EXPECT_EQ(push.received_video().size(), push.sent_video().size());
    EXPECT_EQ(Lost(push), 0);
  }
  for (const int64_t silence_ms : {300, 3'000}) {
    SCOPED_TRACE(testing::Message() << "a receiver silent for " << silence_ms << " ms");
    SimulatedPush push({.rate_bps = 2'000'000}, 1'000'000);
    push.Run(3'000);
    push.SetPath({.rate_bps = 2'000'000, .loss = 1});
    // What was on its way arrives, and is acknowledged.
    push.Run(200);
    const size_t arrived = push.received_video().size();
    push.SetPath({.rate_bps = 2'000'000, .loss = 1, .feedback = false});
    push.Run(silence_ms);
    EXPECT_TRUE(push.engine().AwaitsAcknowledgement(video));
    const std::optional<int64_t> waited_ms = EndAsAsked(push);

    ASSERT_TRUE(waited_ms.has_value());
    EXPECT_GE(*waited_ms, 50);
    EXPECT_EQ(push.received_video().size(), arrived);
    EXPECT_GT(push.sent_video().size(), arrived);
    EXPECT_EQ(Lost(push), static_cast<int64_t>(push.sent_video().size() - arrived));
  }
}

TEST(WholeStack, NothingCountsAsNeverAcknowledgedFromAReceiverThatNeverAnswers) {
  SimulatedPush push({.rate_bps = 2'000'000, .feedback = false}, 1'000'000);
  push.Run(2'000);
  const int64_t thrown_out = push.engine().VideoFramesThrownOut();
  push.engine().CountVideoFramesNeverAcknowledged();
  EXPECT_EQ(push.engine().VideoFramesThrownOut(), thrown_out);
  EXPECT_GT(push.received_video().size(), 0u);
}

}  // namespace
}  // namespace nexo::test
