/*
 * Disturbs running modules through the scripted session and checks what comes back by itself: the
 * flow of blocks, the notices, the resets and the session's counts. Events are handled
 * asynchronously, so a test calls Settle after an event before it relies on the result. Most time
 * is simulated, and the statistics that find a stall report every 5000 ms.
 */
#include "audio/device/device_properties.h"
#include "audio/device/module_fixture.h"
#include "platform/app_lifecycle.h"
#include "platform/main_queue.h"

namespace rtmedia {
namespace {

using namespace nexo::test;
using platform::AudioPortType;
using platform::RouteChangeReason;
using platform::SoundStatus;
using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::Pair;

// Inputs come first, then outputs; both name the same headset, so the microphone moves with the
// speaker.
const platform::AudioRoute kBluetooth{{{AudioPortType::kBluetoothHfp, "Buds"}},
                                      {{AudioPortType::kBluetoothHfp, "Buds"}}};

auto IsError(int category, int code) {
  return AllOf(Field(&Notice::result, category), Field(&Notice::error_code, code));
}

class AudioDeviceRecovery : public ModuleFixture {
 protected:
  // In steps, so that each report of the statistics sees the sound before it.
  void RunSeconds(int seconds) {
    for (int step = 0; step < seconds * 10; ++step) Run(100);
  }
};

// Every step starts from the state the last one left. The rate of 16000 Hz must therefore survive
// the media reset, which the blocks of 160 frames, 10 ms each, confirm.
TEST_F(AudioDeviceRecovery, FollowsAnInterruptionARouteChangeAndAMediaReset) {
  owner_.InitAndStartBoth();
  script_.BeginInterruption();
  owner_.Settle();
  EXPECT_THAT(Flow(1), Pair(0, 0));
  EXPECT_THAT(owner_.interruptions, ElementsAre(true));
  script_.EndInterruption();
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(10, 10));

  script_.ChangeRoute(RouteChangeReason::kNewDeviceAvailable, kBluetooth, 16000);
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(10, 10));
  EXPECT_EQ(owner_.TakeRecording().sample_rate, 16000u);
  EXPECT_THAT(owner_.routes, ElementsAre(kAudioRouteBluetoothHeadset));
  EXPECT_THAT(owner_.Notices(Notice::kDeviceChange),
              ElementsAre(Field(&Notice::direction, 2), Field(&Notice::mic_port_name, "Buds")));

  script_.LoseMediaServices();
  EXPECT_THAT(Flow(), Pair(0, 0));
  script_.ResetMediaServices();
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(10, 10));
  EXPECT_EQ(owner_.TakeRecording().block_frames, 160u);

  const auto session = RtAudioSession::sharedInstance();
  // All the stops and restarts above must balance their activations: with a count other than one,
  // a single Terminate would not bring it to zero and release the session.
  EXPECT_EQ(session->activationCount(), 1);
  owner_.Call(&Adm::Terminate);
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_FALSE(session_.settings().active);
}

TEST_F(AudioDeviceRecovery, ReturningToTheForegroundEndsAnInterruptionASecondLater) {
  owner_.InitAndStartBoth();
  script_.HintSecondaryAudio(true);
  platform::PostAppEvent(platform::AppEvent::kDidBecomeActive);
  // Lets the module handle the event and start its delay before time moves; otherwise the 999 ms
  // would not be measured from the event.
  owner_.Settle();
  clock_.AdvanceMs(999);
  owner_.Settle();
  EXPECT_TRUE(kMicInterrupted.Get());
  clock_.AdvanceMs(1);
  ASSERT_TRUE(WaitUntil([] { return !kMicInterrupted.Get(); }));
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(10, 10));
}

// Three reports of 5000 ms make a stall. The first one costs the only reset; as the services stay
// lost, the next three bring an error instead, with category 3 and code 0. An interruption allows
// one more reset.
TEST_F(AudioDeviceRecovery, AStallGetsOneResetAndThenOnlyAnError) {
  owner_.Init();
  owner_.Record();
  script_.LoseMediaServices();
  for (int report = 0; report < 2; ++report) Run(5000);
  EXPECT_EQ(owner_.resets, 0);
  Run(5000);
  EXPECT_EQ(owner_.resets, 1);
  EXPECT_THAT(owner_.Notices(Notice::kReset), ElementsAre(Field(&Notice::result, 0)));
  EXPECT_THAT(owner_.Notices(Notice::kError), IsEmpty());

  for (int report = 0; report < 3; ++report) Run(5000);
  EXPECT_EQ(owner_.resets, 1);
  EXPECT_THAT(owner_.Notices(Notice::kError), ElementsAre(IsError(3, 0)));

  script_.BeginInterruption();  // Brings the budget back.
  script_.EndInterruption();
  owner_.Settle();
  for (int report = 0; report < 3; ++report) Run(5000);
  EXPECT_EQ(owner_.resets, 2);
}

TEST_F(AudioDeviceRecovery, SilenceIsReportedButNotReset) {
  owner_.config.devices.input = "silence";
  owner_.InitAndStartBoth();
  // Fifteen seconds span three reports, enough for a stall to be reset, so the count of zero shows
  // that silence is treated differently.
  RunSeconds(15);
  EXPECT_THAT(owner_.Notices(Notice::kError), ElementsAre(IsError(3, 1)));
  EXPECT_EQ(owner_.resets, 0);
}

// The refusal counts as the start of an interruption. Its end starts the recording although
// StartRecording was never called, and the failed attempt must not leave a second media session in
// the count.
TEST_F(AudioDeviceRecovery, AnOccupiedMicrophoneIsTakenWhenItBecomesFree) {
  owner_.Init();
  script_.Refuse(Request::kSetActive, SoundStatus::kInsufficientPriority);
  EXPECT_EQ(owner_.Call(&Adm::InitRecording), -1);
  EXPECT_THAT(owner_.Notices(Notice::kError), ElementsAre(IsError(2, kAdmErrDeviceOccupied)));

  script_.EndInterruption();
  owner_.Settle();
  EXPECT_THAT(owner_.interruptions, ElementsAre(true, false));
  EXPECT_THAT(Flow(), Pair(10, 0));
  EXPECT_EQ(RtAudioSession::sharedInstance()->mediaSessionCount(), 1);
}

TEST_F(AudioDeviceRecovery, AStartRefusedInTheBackgroundIsNotReset) {
  owner_.Init();
  owner_.Call(&Adm::SetBackgroundState, true);
  script_.Refuse(Request::kStartIo, SoundStatus::kCannotStartRecording);
  ASSERT_EQ(owner_.Call(&Adm::InitRecording), 0);
  EXPECT_EQ(owner_.Call(&Adm::StartRecording), -1);
  // As many reports as a stall needs for its reset; the refused start must give its own error
  // alone.
  for (int report = 0; report < 3; ++report) Run(5000, 1);
  EXPECT_THAT(owner_.Notices(Notice::kError), ElementsAre(IsError(2, kAdmErrBackgroundStart)));
  EXPECT_EQ(owner_.resets, 0);
}

TEST_F(AudioDeviceRecovery, ARestartOfPlayoutDoesNotOpenTheMicrophone) {
  owner_.Init();
  owner_.Play();
  // Changes the volume type while only playout runs, so the restart after the interruption has a
  // new setting to apply and must still leave the input closed.
  ASSERT_EQ(owner_.Call(&Adm::SetDeviceVolumeType, DeviceVolumeType::kMedia), 0);
  script_.BeginInterruption();
  script_.EndInterruption();
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(0, 10));
}

TEST_F(AudioDeviceRecovery, AResetThatCannotInitializeFails) {
  for (const auto reset : {&Adm::ResetRecording, &Adm::ResetPlayout}) {
    ModuleOwner owner;
    owner.InitAndStartBoth();
    owner.config.devices.output = "alsa:unplugged";
    // Hands the changed config to the running module, which meets the missing output when it is
    // reset. Both directions share one unit, so resetting recording fails on the output as well,
    // and nothing is left recording.
    owner.Call(&Adm::SetConfig, owner.config);
    EXPECT_EQ(owner.Call(reset), -1);
    EXPECT_FALSE(owner.Call(&Adm::Recording));
  }
}

TEST_F(AudioDeviceRecovery, AWiredHeadsetChangesTheSceneBothWays) {
  owner_.config.enable_high_quality_with_wired_headset = true;
  owner_.InitAndStartBoth();
  // Kept before the change, because the same route is put back later to stand for unplugging the
  // headset.
  const platform::AudioRoute built_in = session_.current_route();
  script_.ChangeRoute(RouteChangeReason::kNewDeviceAvailable,
                      {built_in.inputs, {{AudioPortType::kHeadphones, "Wired"}}});
  owner_.Settle();
  EXPECT_EQ(session_.settings().mode, platform::AudioMode::kDefault);
  script_.ChangeRoute(RouteChangeReason::kOldDeviceUnavailable, built_in);
  // Repeats the route just set. The listener must hear of the speaker once, so its list ends with
  // two entries and not three.
  script_.ChangeRoute(RouteChangeReason::kRouteConfigurationChange, built_in);
  owner_.Settle();
  EXPECT_EQ(session_.settings().mode, platform::AudioMode::kVoiceChat);
  EXPECT_THAT(owner_.routes, ElementsAre(kAudioRouteHeadphones, kAudioRouteSpeaker));
  EXPECT_THAT(Flow(), Pair(10, 10));
}

TEST_F(AudioDeviceRecovery, ManualAudioSuspendsAndResumesTheUnit) {
  owner_.InitAndStartBoth();
  const auto session = RtAudioSession::sharedInstance();
  // Enabled before manual mode is switched on, so that the switch itself suspends nothing and the
  // next call is what stops the unit.
  session->setIsAudioEnabled(true);
  session->setUseManualAudio(true);
  session->setIsAudioEnabled(false);
  owner_.Settle();
  EXPECT_THAT(Flow(1), Pair(0, 0));
  EXPECT_FALSE(session_.settings().active);
  session->setIsAudioEnabled(true);
  owner_.Settle();
  EXPECT_THAT(Flow(), Pair(10, 10));
}

TEST_F(AudioDeviceRecovery, CountsGlitchesButNotThoseWithAnExcuse) {
  struct Counter : RtAudioSessionDelegate {
    void audioSessionDidDetectPlayoutGlitch(RtAudioSession&, int64_t total) override {
      // Stores the session's running total and does not add to it, so the last call decides the
      // value.
      glitches = total;
    }
    std::atomic<int64_t> glitches = 0;
  };
  owner_.InitAndStartBoth();
  const auto counter = std::make_shared<Counter>();
  RtAudioSession::sharedInstance()->addDelegate(counter);
  // Gaps of 20 and 32 ms are too short to count and 200 is too long, which leaves one glitch. The
  // later gap of 40 ms follows a volume change and is excused.
  for (const int gap_ms : {20, 20, 32, 40, 200}) Run(gap_ms);  // Only 40 counts.
  session_.SetOutputVolume(0.5f);
  owner_.Settle();
  Run(40);
  // An empty task takes its turn behind the notifications already queued there, so the counter
  // holds the final total when it is read.
  platform::RunOnMainQueue([] {});
  EXPECT_EQ(counter->glitches, 1);
}

}  // namespace
}  // namespace rtmedia
