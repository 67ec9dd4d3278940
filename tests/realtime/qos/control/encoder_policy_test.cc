/*
 * Checks how a pixel budget becomes a picture size and how network state, picture size and
 * switches shape the advised QP range. The fixture refreshes a policy's limits first and asks for
 * advice second. Tests change state_ between refreshes and expect the same policy to follow.
 */
#include "realtime/qos/control/encoder_policy.h"

#include <tuple>

#include "realtime/qos/control/control_fixture.h"

namespace rtqos {
namespace {

TEST(ScaleToPixels, PicksTheNearestScale) {
  // The full 1280x720 has 921,600 pixels and 960x540 has 518,400, so 750,000 is nearer the first
  // and 700,000 nearer the second. Odd sides are rounded up to even ones, as 641x361 shows.
  const struct {
    PictureSize full;
    int32_t target;
    PictureSize expected;
  } cases[] = {
      {{1280, 720}, 2'000'000, {1280, 720}}, {{1280, 720}, 750'000, {1280, 720}},
      {{1280, 720}, 700'000, {960, 540}},    {{1280, 720}, 230'400, {640, 360}},
      {{1280, 720}, 130'000, {480, 270}},    {{720, 1280}, 20'480, {90, 160}},
      {{641, 361}, 641 * 361, {642, 362}},   {{0, 0}, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleToPixels(c.full, c.target), c.expected) << c.full.width << ", " << c.target;
  }
}

class QpPolicyTest : public ControlTest {
 protected:
  using Advice = std::tuple<int, int, bool>;  // The QP range, and whether it may move fast.

  // The default of 800,000 is 80% of config_'s maximum and counts as good, while the 700,000 used
  // below is 70% and does not.
  Advice After(QpPolicy& policy, int32_t pixels = 1280 * 720, uint32_t bps = 800'000) {
    policy.UpdateQpLimits(pixels, bps);
    UpdateStatusResult status;
    policy.Advise(status);
    return {status.min_qp, status.max_qp, status.fast_qp};
  }

  EncoderConfig config_{.max_br = 1'000'000};
};

TEST_F(QpPolicyTest, WidensTheRangeForASmallPictureOrAPoorNetwork) {
  const Advice good(22, 34, false);
  const Advice poor(22, 45, true);
  QpPolicy policy(config_, state_);
  EXPECT_EQ(After(policy, 320 * 240), Advice(15, 34, false));
  EXPECT_EQ(After(policy, 1280 * 720, 700'000), poor);

  state_.remote_rtt_ms = 601;
  EXPECT_EQ(After(policy), poor);
  // The round trip is back within its bound, so the loss alone must now widen the range.
  state_.remote_rtt_ms = 600;
  state_.remote_loss = 10;
  EXPECT_EQ(After(policy), poor);
  state_.remote_loss = 9;
  EXPECT_EQ(After(policy), good);
  state_.is_network_ok = false;
  EXPECT_EQ(After(policy), poor);
}

TEST_F(QpPolicyTest, SwitchesFixTheMaximum) {
  QpPolicy camera(config_, state_);
  state_.is_network_ok = false;
  Gray().enable_video_parlo_camera_maxqp = 1;
  Gray().video_camera_maxqp_idx = 2;
  // The network is poor here, yet the maximum stays at 33 and fast movement stays off.
  EXPECT_EQ(After(camera), Advice(22, 33, false));

  state_.is_network_ok = true;
  config_.stream_kind = StreamType::kScreen;
  Gray().parlo_screen_maxqp = 1;
  QpPolicy screen(config_, state_);
  // The small picture, which lowered the camera's minimum to 15, leaves the screen's at 26.
  EXPECT_EQ(After(screen, 320 * 240), Advice(26, 45, false));
}

}  // namespace
}  // namespace rtqos
