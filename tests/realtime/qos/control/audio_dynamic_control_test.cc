/*
 * Checks how the audio controller turns loss, round trip and bandwidth reports into a bitrate and
 * a number of redundant copies. Single-report decisions are covered by a table, with a fresh
 * controller per row; the remaining tests follow one controller through time, because its answer
 * depends on earlier reports as well as the latest. The fixture supplies the manual clock and the
 * shared state that controllers are built on, and gray switches are global, so a test sets them
 * before it feeds reports.
 */
#include "realtime/qos/control/audio_dynamic_control.h"

#include <tuple>

#include "realtime/qos/control/control_fixture.h"

namespace rtqos {
namespace {

constexpr uint32_t kSsrc = 77;
constexpr uint32_t kVideoBps = 500'000;
constexpr uint32_t kAmpleBps = 1'000'000;

// Bitrate, RED level, and the rate with copies and headers.
using Decision = std::tuple<uint32_t, int32_t, uint32_t>;

// The third value can be recomputed from the other two: bitrate + 8'400 + copies * (bitrate +
// 2'000). For 16'000 with 3 copies that is 24'400 + 3 * 18'000 = 78'400. A bitrate of 24'576
// enters the sum as 24'400, so one copy gives 32'800 + 26'400 = 59'200.
Decision DecisionOf(const AudioDynamicControl& control) {
  const auto result = control.GetCurrentResult();
  return {result.tar_br, result.tar_red, result.tar_red_br};
}

// The defaults describe a good uplink, so a test names just what it worsens. The total is derived
// from the two shares and cannot contradict them.
AudioDynamicInfo Report(float loss, int32_t rtt_ms = 50, uint32_t audio_bps = kAmpleBps,
                        uint32_t video_bps = kVideoBps) {
  return {.ssrc = kSsrc,
          .loss = loss,
          .rtt = rtt_ms,
          .bw = audio_bps + video_bps,
          .a_av_bw = audio_bps,
          .v_av_bw = video_bps};
}

// Unlike the uplink fields, which are in bit/s, the downlink bandwidth is in kbit/s: 60 here
// matches an audio_bps of 60'000.
AudioDynamicInfo WithDownlink(AudioDynamicInfo info, float loss, int32_t kbps) {
  info.r_loss = loss;
  info.drtt = 50;
  info.dbw = kbps;
  return info;
}

class AudioDynamicControlTest : public ControlTest {
 protected:
  // Repeats the report twice a second, and returns the RED level that this ends with.
  int32_t RedAfter(int reports, AudioDynamicControl& control, const AudioDynamicInfo& info) {
    // The clock moves before each report, and 500 ms is the shortest spacing the controller
    // answers, so none is lost to the rate limit. Two reports make one second.
    for (int i = 0; i < reports; ++i) {
      clock_.AdvanceMs(500);
      control.UpdateAudioDynamicInfo(info);
    }
    return control.GetCurrentResult().tar_red;
  }
};

TEST_F(AudioDynamicControlTest, SharesItsBandwidthBetweenQualityAndCopies) {
  using G = GraySwitches;
  // In the narrow row one copy costs 42'400, while a second would need 60'400 and miss the 60'000
  // available; the over-use row goes past that limit to 78'400. Starved audio still gets 16'000,
  // although that exceeds the bandwidth reported. A 60 kbit/s downlink gives the same decision as
  // the narrow uplink, but in mode 0 only once its switch is on.
  const struct {
    const char* name;
    int32_t mode;
    AudioDynamicInfo report;
    Decision expected;
    G::Switch G::*gray = nullptr;
    int32_t value = 1;
  } cases[] = {
      {"clean", 0, Report(0), {24'576, 1, 59'200}},
      {"audio alone fills up", 0, Report(0, 50, kAmpleBps, 0), {24'576, 3, 112'000}},
      {"noticeable loss", 0, Report(0.05f), {24'576, 2, 85'600}},
      {"heavy loss lifts the ceiling", 0, Report(0.6f), {17'600, 7, 163'200}},
      {"narrow", 0, Report(0.15f, 100, 60'000), {16'000, 1, 42'400}},
      {"starved", 0, Report(0, 50, 1'000), {16'000, 0, 24'400}},
      {"no adaptation", 0, Report(0.15f), {24'576, 3, 112'000}, &G::enable_audio_bw_adpt, 0},
      {"long round trip", 0, Report(0, 500), {24'576, 2, 85'600}},
      {"and a copy more",
       0,
       Report(0, 500),
       {24'576, 3, 112'000},
       &G::enable_bw_alloc_adjust,
       0x80},
      {"finer steps", 0, Report(0, 150), {24'576, 3, 112'000}, &G::enable_red_rtt_adjust_opt},
      {"over-use",
       0,
       Report(0.15f, 100, 60'000),
       {16'000, 3, 78'400},
       &G::enable_bw_alloc_adjust,
       0x10},
      {"downlink ignored", 0, WithDownlink(Report(0), 0.15f, 60), {24'576, 1, 59'200}},
      {"downlink heeded",
       0,
       WithDownlink(Report(0), 0.15f, 60),
       {16'000, 1, 42'400},
       &G::enable_use_down_info},
      {"48 kHz needs no copy", 16, Report(0.04f), {48'000, 0, 56'400}},
      {"48 kHz keeps one",
       16,
       Report(0.04f),
       {48'000, 1, 106'400},
       &G::enable_min_red_for_high_quality},
      {"48 kHz, narrow downlink",
       16,
       WithDownlink(Report(0), 0, 60),
       {24'800, 0, 33'200},
       &G::enable_use_down_info},
      {"best quality", 19, Report(0.15f), {91'200, 2, 286'000}},
      {"unknown mode", 25, Report(0.6f), {17'600, 7, 163'200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches outlive a controller, so without the reset one row's value would leak into the
    // next. Rows with a null member pointer run on the defaults.
    ResetSwitches();
    if (c.gray) Gray().*c.gray = c.value;
    AudioDynamicControl control({.cfg_eng_mode = c.mode}, state_);
    EXPECT_TRUE(control.UpdateAudioDynamicInfo(c.report));
    EXPECT_EQ(DecisionOf(control), c.expected);
  }
}

TEST_F(AudioDynamicControlTest, AnswersOnlyChangesAndAtMostTwiceASecond) {
  AudioDynamicControl control({}, state_);
  const auto first = control.UpdateAudioDynamicInfo(Report(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ssrc, kSsrc);

  // The limit is inclusive: 499 ms after the last answer is too early, 500 ms is enough.
  clock_.AdvanceMs(499);
  EXPECT_FALSE(control.UpdateAudioDynamicInfo(Report(0.25f)));
  clock_.AdvanceMs(1);
  EXPECT_TRUE(control.UpdateAudioDynamicInfo(Report(0.25f)));
  clock_.AdvanceMs(500);
  EXPECT_FALSE(control.UpdateAudioDynamicInfo(Report(0.25f)));
  clock_.AdvanceMs(500);
  EXPECT_FALSE(control.UpdateAudioDynamicInfo(Report(0.25f, 50, 0))) << "no share is no news";
}

TEST_F(AudioDynamicControlTest, AddsCopiesAtOnceAndGivesThemUpSlowly) {
  AudioDynamicControl control({}, state_);
  EXPECT_EQ(RedAfter(1, control, Report(0)), 1);
  // After a clean report, 0.6 is damped to 0.42 and yields 5 copies, whereas the same loss as a
  // very first report yields 7 in the table above. It takes sustained loss to reach 7 here.
  EXPECT_EQ(RedAfter(1, control, Report(0.6f)), 5) << "one bad report counts as 42 %";
  EXPECT_EQ(RedAfter(10, control, Report(0.6f)), 5);
  EXPECT_EQ(RedAfter(20, control, Report(0.6f)), 7);
  // 7.5 clean seconds give up just two copies; the return to one is checked after 100 more
  // seconds.
  EXPECT_EQ(RedAfter(15, control, Report(0)), 5);
  EXPECT_EQ(RedAfter(200, control, Report(0)), 1);
}

TEST_F(AudioDynamicControlTest, ForgetsTheLossWhenReportsStop) {
  AudioDynamicControl control({}, state_);
  control.UpdateAudioDynamicInfo(Report(0.6f));
  clock_.AdvanceMs(5'000);
  // A silence of exactly 5 seconds still keeps the raised ceiling; one millisecond more drops it,
  // with no new report needed.
  EXPECT_EQ(control.GetMaxBitrate(), 165'400);
  clock_.AdvanceMs(1);
  EXPECT_EQ(control.GetMaxBitrate(), 114'400);
  EXPECT_EQ(RedAfter(1, control, Report(0)), 2) << "only the 20 s peak is left";
}

TEST_F(AudioDynamicControlTest, HoldsAPeakRoundTripForTheChosenWindow) {
  for (const auto& [window, seconds] : {std::pair(1, 5), std::pair(2, 10)}) {
    SCOPED_TRACE(window);
    Gray().enable_audio_red_use_max_lr_window = window;
    AudioDynamicControl control({}, state_);
    EXPECT_EQ(RedAfter(1, control, Report(0, 1'000)), 3);
    // For the 5 s window, 9 reports end 4.5 s after the peak, still inside it. Three more end at 6
    // s, when the peak has expired.
    EXPECT_EQ(RedAfter(2 * seconds - 1, control, Report(0)), 3);
    EXPECT_EQ(RedAfter(3, control, Report(0)), 1);
  }
}

TEST_F(AudioDynamicControlTest, HighQualityModesAlsoCoverTheListenersLoss) {
  // The uplink is clean, so any copies must come from the listener's 25 % loss.
  const AudioDynamicInfo report = WithDownlink(Report(0), 0.25f, -1);
  AudioDynamicControl covering({.cfg_eng_mode = 17}, state_);
  EXPECT_EQ(RedAfter(2, covering, report), 3);

  Gray().disable_red_effect_from_downlink = 1;
  AudioDynamicControl uplink_only({.cfg_eng_mode = 17}, state_);
  EXPECT_EQ(RedAfter(2, uplink_only, report), 0);
}

TEST_F(AudioDynamicControlTest, BypassPinsTheConfiguredBitrate) {
  state_.bypass_bitrate_control = true;
  state_.fix_audio_red = 2;
  // Neither the heavy loss nor the 30'000 of bandwidth moves the result: 32'000 with 2 copies
  // costs 108'400 regardless. A configured 6'000 is not used as it stands but replaced by 48'000.
  for (const auto& [configured, expected] : {std::pair(32'000u, Decision(32'000, 2, 108'400)),
                                             std::pair(6'000u, Decision(48'000, 2, 156'400))}) {
    AudioDynamicControl control({.def_brt = configured}, state_);
    control.UpdateAudioDynamicInfo(Report(0.6f, 50, 30'000));
    EXPECT_EQ(DecisionOf(control), expected);
  }
}

}  // namespace
}  // namespace rtqos
