/*
 * Runs whole modules against a scripted audio session and, except in the stress test, a manual
 * clock. A test fills in the owner's config, calls Init, starts directions, lets time pass with
 * Run or Flow, and then checks the blocks, notices and session settings that result. Flow yields
 * the recorded blocks first and the played ones second. Session and script are shared, so modules
 * living side by side affect the same state.
 */
#include <numeric>

#include "audio/device/device_properties.h"
#include "audio/device/module_fixture.h"
#include "platform/sound/wav_reader.h"
#include "platform/sound/wav_writer.h"

namespace rtmedia {
namespace {

using namespace nexo::test;
using platform::AudioCategory;
using platform::AudioMode;
using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::Pair;

using AudioDeviceModuleTest = ModuleFixture;

// No value of the ramp occurs twice, so a lost, repeated or swapped sample shows up in the
// comparison. Its 60000 values cover the longest case, 500 ms of stereo, which is 48000 samples.
TEST_F(AudioDeviceModuleTest, ARampArrivesExactlyWhateverTheBufferSize) {
  std::vector<int16_t> ramp(60000);
  std::iota(ramp.begin(), ramp.end(), -30000);
  const std::pair<size_t, size_t> cases[] = {{185, 1}, {960, 1}, {1024, 1}, {1024, 2}};
  for (const auto& [frames, channels] : cases) {
    SCOPED_TRACE(testing::Message() << frames << " frames, " << channels << " channels");
    script_.Edit(
        [&](auto& environment) { environment.forced_io_buffer_duration = frames / 48000.0; });
    platform::WavWriter::Create(dir_.File("ramp.wav"), {48000, channels})->Write(ramp);
    // A new owner for each case makes the recording begin at the start of its own file.
    ModuleOwner owner;
    owner.config.devices.input = dir_.File("ramp.wav");
    owner.config.enable_stereo_capture = channels == 2;
    owner.Init();
    owner.Record();
    Run(500);

    const auto recording = owner.TakeRecording();
    EXPECT_EQ(recording.sample_rate, 48000u);
    EXPECT_EQ(recording.block_frames, 480u);
    // Integer division from left to right keeps only whole device buffers and then whole blocks.
    // For 1024 frames, 24000 becomes 23 * 1024 = 23552 and then 49 * 480 = 23520; for 960 nothing
    // is lost.
    ASSERT_EQ(recording.samples.size(), 24000 / frames * frames / 480 * 480 * channels);
    EXPECT_TRUE(std::equal(recording.samples.begin(), recording.samples.end(), ramp.begin()));
  }
}

TEST_F(AudioDeviceModuleTest, PlaysAToneAtTheDevicesRateWithoutABreak) {
  script_.Edit([](auto& environment) { environment.forced_io_buffer_duration = 1024 / 48000.0; });
  owner_.config.devices = {"alsa:no_such_card", dir_.File("out.wav")};  // Playout needs no input.
  owner_.Init();
  owner_.Play();
  Run(1000);
  // The module must be gone before the file is read, so that all it played has been written.
  owner_.Destroy();

  EXPECT_EQ(owner_.playout_rate, 16000u);
  // Larger than the expected length, so a file that is too long fails the check as well. One
  // second holds 46 whole buffers of 1024 frames, 47104 in all.
  std::vector<int16_t> played(96000);
  ASSERT_EQ(platform::WavReader::Open(dir_.File("out.wav"))->Read(played), 46u * 1024);
  // Skips the first 480 frames and ends at 43680, before the end of the file. The transport is
  // asked at 16000 Hz and the fit is made at 48000, so it judges the converted sound: within 1 dB
  // of 10000 is about 8913 to 11220.
  const ToneFit fit = FitTone(std::span(played).subspan(480, 43200), 1000, 48000);
  EXPECT_NEAR(20 * std::log10(fit.amplitude / 10000), 0, 1);
  EXPECT_LT(fit.worst_error, 200);
}

// Recording and playout share one unit, so each join or leave must change it without stopping the
// other direction. The flow after each step shows which of them still moves.
TEST_F(AudioDeviceModuleTest, DirectionsJoinAndLeaveTheOneUnitInAnyOrder) {
  owner_.Init();
  ASSERT_EQ(owner_.Call(&Adm::InitPlayout), 0);  // Builds a unit without input.
  owner_.Record();
  EXPECT_THAT(Flow(), Pair(10, 0));
  EXPECT_TRUE(kMicOpen.Get());
  owner_.Play();
  EXPECT_THAT(Flow(), Pair(10, 10));
  ASSERT_EQ(owner_.Call(&Adm::StopRecording), 0);
  EXPECT_THAT(Flow(), Pair(0, 10));
  EXPECT_FALSE(kMicOpen.Get());
  owner_.Record();
  ASSERT_EQ(owner_.Call(&Adm::StopPlayout), 0);
  EXPECT_THAT(Flow(), Pair(10, 0));

  // The last direction to leave also releases the session, and its category goes back. The stop
  // clears the initialised state too, so the later StartRecording has to initialise by itself.
  ASSERT_EQ(owner_.Call(&Adm::StopRecording), 0);
  EXPECT_FALSE(owner_.Call(&Adm::RecordingIsInitialized));
  EXPECT_FALSE(session_.settings().active);
  EXPECT_EQ(session_.settings().category, AudioCategory::kSoloAmbient);
  ASSERT_EQ(owner_.Call(&Adm::StartRecording), 0);  // Without initialising again.
  EXPECT_THAT(Flow(), Pair(10, 0));
}

TEST_F(AudioDeviceModuleTest, TellsTheListenerOfEachStep) {
  owner_.InitAndStartBoth();
  owner_.Record();  // Already running: no more events.
  Run(20);
  EXPECT_EQ(owner_.Notices(Notice::kInit).size(), 1u);
  EXPECT_EQ(owner_.Notices(Notice::kInitCost).size(), 1u);
  EXPECT_THAT(
      owner_.Notices(Notice::kStart),
      ElementsAre(
          AllOf(Field(&Notice::direction, 1), Field(&Notice::record_sample_rate, 48000)),
          AllOf(Field(&Notice::direction, 2), Field(&Notice::playout_sample_rate, 48000),
                Field(&Notice::speaker_port_type, 5), Field(&Notice::speaker_port_name, "null"))));
  // The two matchers check different fields: the first block's cost, equal to the 20 ms given to
  // Run, and then the direction of the second notice, which is playout.
  EXPECT_THAT(owner_.Notices(Notice::kFirstBlock),
              ElementsAre(Field(&Notice::time_cost_ms, 20), Field(&Notice::direction, 2)));
  EXPECT_THAT(owner_.Notices(Notice::kError), IsEmpty());
}

TEST_F(AudioDeviceModuleTest, AMissingMicrophoneIsAnErrorThatPlayoutSurvives) {
  owner_.config.devices.input = "alsa:no_such_card";
  owner_.Init();
  EXPECT_EQ(owner_.Call(&Adm::InitRecording), -1);
  EXPECT_THAT(owner_.Notices(Notice::kError), ElementsAre(Field(&Notice::result, 2)));
  owner_.Play();
  // Called twice because a failed start must not leave a state in which the next one seems to
  // succeed.
  EXPECT_EQ(owner_.Call(&Adm::StartRecording), -1);
  EXPECT_EQ(owner_.Call(&Adm::StartRecording), -1);
  EXPECT_THAT(Flow(), Pair(0, 10));
  // The microphone is still missing here, so a reset of playout must not depend on recording.
  EXPECT_EQ(owner_.Call(&Adm::ResetPlayout), 0);
  EXPECT_THAT(Flow(), Pair(0, 10));
}

// With four refusals the fifth try succeeds; with five the tries are used up. InitRecording
// returns 0 both times, and only StartRecording tells them apart.
TEST_F(AudioDeviceModuleTest, AUnitIsTriedFiveTimesAndThenRefusesToStart) {
  for (const int failures : {4, 5}) {
    ModuleOwner owner;
    owner.Init();
    script_.Refuse(Request::kInitializeIo, -50, failures);
    // InitRecording blocks this thread while the module sleeps between tries on the manual clock,
    // so another thread has to move time. Five tries have four pauses of 100 ms. It is joined
    // before the start so that it cannot advance the clock later.
    std::jthread pauses([this] {
      for (int pause = 0; pause < 4 && clock_.WaitForSleepers(); ++pause) clock_.AdvanceMs(100);
    });
    EXPECT_EQ(owner.Call(&Adm::InitRecording), 0);
    pauses.join();
    EXPECT_EQ(owner.Call(&Adm::StartRecording), failures == 4 ? 0 : -1);
  }
}

TEST_F(AudioDeviceModuleTest, ChoosesTheSceneAndGivesTheSessionBack) {
  // A volume type that is set wins over the VoIP switch, in both directions. Recording needs
  // kPlayAndRecord even in media player mode, while interactive mode asks for it with playout
  // alone.
  const struct {
    AudioDeviceConfig config;
    DeviceVolumeType volume;
    bool record;
    AudioCategory category;
    AudioMode mode;
  } cases[] = {
      {{}, {}, true, AudioCategory::kPlayAndRecord, AudioMode::kVoiceChat},
      {{}, DeviceVolumeType::kMedia, true, AudioCategory::kPlayAndRecord, AudioMode::kDefault},
      {{.enable_voip_mode = false}, {}, true, AudioCategory::kPlayAndRecord, AudioMode::kDefault},
      {{.enable_voip_mode = false},
       DeviceVolumeType::kCall,
       true,
       AudioCategory::kPlayAndRecord,
       AudioMode::kVoiceChat},
      {{.is_interactive_mode = true},
       {},
       false,
       AudioCategory::kPlayAndRecord,
       AudioMode::kDefault},
      {{.enable_media_player_mode = true},
       {},
       false,
       AudioCategory::kPlayback,
       AudioMode::kDefault},
      {{.enable_media_player_mode = true},
       {},
       true,
       AudioCategory::kPlayAndRecord,
       AudioMode::kVoiceChat},
  };
  // No case chooses this mode, so finding it again after Terminate proves that it was restored and
  // not just left over.
  session_.SetMode(AudioMode::kMoviePlayback);
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    ModuleOwner owner;
    owner.config = c.config;
    // Follows the copy of the config, which would overwrite the devices.
    owner.config.devices = {"silence", "null"};
    owner.Init();
    // Comes before the direction is initialised, since that is when the session takes on the scene
    // checked below.
    owner.Call(&Adm::SetDeviceVolumeType, c.volume);
    ASSERT_EQ(owner.Call(c.record ? &Adm::InitRecording : &Adm::InitPlayout), 0);
    EXPECT_EQ(session_.settings().category, c.category);
    EXPECT_EQ(session_.settings().mode, c.mode);
    ASSERT_EQ(owner.Call(&Adm::Terminate), 0);  // Never started.
    EXPECT_FALSE(session_.settings().active);
    EXPECT_EQ(session_.settings().mode, AudioMode::kMoviePlayback);
  }
}

TEST_F(AudioDeviceModuleTest, TwoModulesKeepTheirOwnDevicesAndOutliveEachOther) {
  owner_.InitAndStartBoth();
  ModuleOwner other;
  other.config.devices.input = "silence";
  other.config.enable_stereo_capture = true;
  other.Init();
  other.Record();
  // Resets one module while the other records; both must go on with their own input and channel
  // count.
  ASSERT_EQ(owner_.Call(&Adm::ResetRecording), 0);
  Run(100, 4);
  const auto tone = owner_.TakeRecording();
  EXPECT_EQ(tone.channels, 1u);
  // Tells the tone from silence. The other module's 9600 zeros are 100 ms of two channels at 48000
  // Hz.
  EXPECT_GT(std::ranges::max(tone.samples), 1000);
  EXPECT_EQ(other.TakeRecording().samples, std::vector<int16_t>(9600));

  // The session is shared, so the module that leaves must neither deactivate it nor cut the
  // remaining one off from its events.
  other.Destroy();
  EXPECT_TRUE(session_.settings().active);
  script_.BeginInterruption();
  owner_.Settle();
  EXPECT_THAT(owner_.interruptions, ElementsAre(true));
}

TEST_F(AudioDeviceModuleTest, SwitchesTheSpeakerOnlyWithoutAnExternalOutput) {
  using Type = platform::AudioPortType;
  const auto set_output = [this](Type type) {
    script_.Edit([type](auto& environment) { environment.route.outputs = {{type, "out"}}; });
  };
  const auto speaker = [this] {
    bool on = false;
    EXPECT_EQ(owner_.Call(&Adm::GetLoudspeakerStatus, &on), 0);
    return on;
  };
  set_output(Type::kBuiltInReceiver);
  owner_.InitAndStartBoth();
  EXPECT_TRUE(speaker());
  EXPECT_EQ(owner_.Call(&Adm::EnableSpeakerphone, false), 0);
  EXPECT_FALSE(speaker());
  EXPECT_EQ(owner_.Call(&Adm::ResetSpeakerphone, true), 0);
  EXPECT_TRUE(speaker());

  set_output(Type::kHeadphones);
  // The call succeeds although it changes nothing: with headphones connected the port override
  // stays at none.
  EXPECT_EQ(owner_.Call(&Adm::EnableSpeakerphone, true), 0);
  EXPECT_EQ(session_.settings().port_override, platform::PortOverride::kNone);
}

// A threshold of 6 lifts 0.3 to 0.6, once. The second drop, to 0.05, is below the threshold too
// but only comes up to 0.1, which is the calibration at work.
TEST_F(AudioDeviceModuleTest, RaisesALowVolumeOnceAndThenOnlyCalibrates) {
  owner_.config.enable_voip_mode = false;
  owner_.config.min_volume_threshold = 6;
  owner_.config.enable_volume_calibration = true;
  const auto volume_becomes = [this](float volume) {
    return clock_.AdvanceUntil(
        [&] { return std::abs(session_.settings().output_volume - volume) < 1e-6; });
  };
  session_.SetOutputVolume(0.3f);
  owner_.InitAndStartBoth();
  EXPECT_TRUE(volume_becomes(0.6f));
  session_.SetOutputVolume(0.05f);
  EXPECT_TRUE(volume_becomes(0.1f));
}

TEST_F(AudioDeviceModuleTest, VirtualDevicesGiveAHundredBlocksASecondWithoutASession) {
  owner_.config = {.use_external_audio_recorder = true,
                   .external_audio_record_samplerate = 44100,
                   .use_external_audio_player = true,
                   .devices = {"missing", "missing"}};
  owner_.InitAndStartBoth();
  // Blocks are due every 10 ms but time moves in steps of 25, so the missed ones must be made up.
  // 10000 ms give 1000 blocks, and the one at time zero makes 1001. Each has 441 samples at 44100
  // Hz. The devices named above do not exist, which shows that they are never opened.
  for (int ms = 0; ms < 10'000; ms += 25) Run(25, 3);  // Every tick is late.
  EXPECT_EQ(owner_.recorded_blocks, 1001);
  EXPECT_EQ(owner_.played_blocks, 1001);
  EXPECT_EQ(owner_.TakeRecording().samples, std::vector<int16_t>(441 * 1001));
  EXPECT_THAT(Flow(3), Pair(4, 4));  // A long stall is made up three blocks at a time.
  EXPECT_FALSE(session_.settings().active);
}

TEST_F(AudioDeviceModuleTest, AResetLeavesAVirtualDirectionRunning) {
  owner_.config.use_external_audio_recorder = true;
  owner_.InitAndStartBoth();
  ASSERT_EQ(owner_.Call(&Adm::ResetPlayout), 0);
  EXPECT_TRUE(owner_.Call(&Adm::Recording));
  Run(0, 3);
  // The virtual recorder catches up only in part after a long step and gives four blocks, while
  // the real player gives all ten.
  EXPECT_THAT(Flow(3), Pair(4, 10));
}

TEST_F(AudioDeviceModuleTest, GuardsItsOperationsAndAnswersForAFixedDevice) {
  bool flag = false;
  uint16_t delay = 0;
  // Before Init these operations fail, yet the session restriction can already be set; its value
  // is still checked, so -1 is refused.
  EXPECT_EQ(owner_.Call(&Adm::StartRecording), -1);
  EXPECT_EQ(owner_.Call(&Adm::PlayoutIsAvailable, &flag), -1);
  EXPECT_EQ(owner_.Call(&Adm::InitSpeaker), -1);
  EXPECT_FALSE(owner_.Call(&Adm::BuiltInAECIsAvailable));
  EXPECT_EQ(owner_.Call(&Adm::SetAudioSessionOperationRestriction, 4), 0);
  EXPECT_EQ(owner_.Call(&Adm::SetAudioSessionOperationRestriction, -1), -1);

  owner_.Init();
  EXPECT_EQ(owner_.Call(&Adm::PlayoutIsAvailable, &flag), 0);
  EXPECT_EQ(owner_.Call(&Adm::SpeakerMute, &flag), -1);
  EXPECT_TRUE(flag);  // Untouched by the failure.
  EXPECT_TRUE(owner_.Call(&Adm::BuiltInAECIsAvailable));
  EXPECT_EQ(owner_.Call(&Adm::RecordingDelay, &delay), 0);
  EXPECT_EQ(delay, 30);
  EXPECT_EQ(owner_.Call(&Adm::PlayoutDeviceName, 0, nullptr, nullptr), -1);
  EXPECT_EQ(owner_.Call(&Adm::LastError), 1);
  // Recording never started, so its reset fails and sends a notice. The reset of the idle playout
  // returns 0 and sends none, hence the single notice below.
  EXPECT_EQ(owner_.Call(&Adm::ResetRecording), -1);
  EXPECT_EQ(owner_.Call(&Adm::ResetPlayout), 0);
  EXPECT_THAT(owner_.Notices(Notice::kReset), ElementsAre(Field(&Notice::result, -1)));
}

// In real time and under a hail of events, for the sanitizers to judge.
TEST(AudioDeviceModuleStress, IsDestroyedWhileItRuns) {
  // Declared before the owners, so the events go on through each module's destruction; the
  // destructor of the jthread then requests the stop and joins.
  std::jthread events([](std::stop_token stop) {
    auto script = platform::AudioSession::Shared().script();
    while (!stop.stop_requested()) {
      script.ChangeRoute(platform::RouteChangeReason::kOverride,
                         platform::AudioSession::Environment().route);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The four bits of the round cover all 16 combinations. Round 5, for example, has a virtual
  // recorder and a real player and stops playout before the module is destroyed.
  for (int round = 0; round < 16; ++round) {
    ModuleOwner owner;
    owner.config.use_external_audio_recorder = (round & 1) != 0;
    owner.config.use_external_audio_player = (round & 2) != 0;
    owner.InitAndStartBoth();
    // Both directions must have moved a block first, or the module might be destroyed before it
    // really runs.
    ASSERT_TRUE(WaitUntil([&] { return owner.recorded_blocks > 0 && owner.played_blocks > 0; }));
    if ((round & 4) != 0) owner.Call(&Adm::StopPlayout);
    if ((round & 8) != 0) owner.Play();
  }
}

}  // namespace
}  // namespace rtmedia
