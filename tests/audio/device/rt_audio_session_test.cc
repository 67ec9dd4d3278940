/*
 * Checks the session wrapper against a scripted platform session: the tests make the platform
 * refuse requests, interrupt, change its route or reset, then compare what the wrapper reports
 * with what the platform holds. The platform session is shared and keeps its state between calls,
 * so the order of steps within a test matters. Configuring calls need the lock, which the fixture
 * holds through a member; the test of the lock itself does without the fixture.
 */
#include "audio/device/session/rt_audio_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/device/device_properties.h"
#include "audio/device/session/rt_audio_session_delegate_adapter.h"
#include "audio/session_restorer.h"

namespace rtmedia {
namespace {

using platform::AudioCategory;
using platform::AudioMode;
using platform::AudioPortType;
using platform::SoundStatus;
using Request = platform::AudioSession::Request;

class RtAudioSessionTest : public testing::Test {
 protected:
  platform::AudioSession& platform_ = platform::AudioSession::Shared();
  platform::AudioSession::Script script_ = platform_.script();
  nexo::test::SessionRestorer restorer_;  // Each test begins with a wrapper of its own.
  // Declared after the restorer, so it is built after it and destroyed before it.
  RtAudioSession::Locked session_;
};

TEST(RtAudioSession, NeedsTheLockWhichOnlyItsHolderReleases) {
  const auto session = RtAudioSession::sharedInstance();
  session->unlockForConfiguration();
  EXPECT_EQ(session->setActive(true).code, -1);
  EXPECT_EQ(session->setMode(AudioMode::kVoiceChat).code, -1);
  EXPECT_EQ(session->configureMediaSession().code, -1);
  session->lockForConfiguration();
  // An unlock from a thread that does not hold the lock has no effect; join() makes sure it has
  // run before the check.
  std::thread([&] { session->unlockForConfiguration(); }).join();
  EXPECT_TRUE(session->isLocked());
  session->unlockForConfiguration();
  EXPECT_FALSE(session->isLocked());
}

TEST_F(RtAudioSessionTest, OnlyTheLastDeactivationReachesThePlatform) {
  session_->setActive(true);
  session_->setActive(true);
  script_.BeginInterruption();
  EXPECT_FALSE(session_->isActive());
  script_.EndInterruption();
  // Two activations less this one leave a count of 1, so the platform stays active in spite of the
  // interruption.
  session_->setActive(false);
  EXPECT_TRUE(platform_.settings().active);

  session_->setAudioSessionRestriction(kRestrictDeactivateSession);
  EXPECT_TRUE(session_->setActive(false).ok());
  EXPECT_TRUE(platform_.settings().active);
  session_->setAudioSessionRestriction(0);
  session_->setActive(false);
  EXPECT_FALSE(platform_.settings().active);
  EXPECT_EQ(session_->activationCount(), 0);
}

TEST_F(RtAudioSessionTest, OnlyAFailedDeactivationIsCounted) {
  script_.Refuse(Request::kSetActive, SoundStatus::kAssistantIsRecording);
  EXPECT_EQ(session_->setActive(true).code, SoundStatus::kAssistantIsRecording);
  EXPECT_TRUE(kMicInterrupted.Get());
  session_->setActive(true);
  script_.Refuse(Request::kSetActive, -50);
  EXPECT_FALSE(session_->setActive(false).ok());
  EXPECT_TRUE(session_->isActive());
  // The refused activation leaves the count at 0, the next makes it 1, and the deactivation takes
  // it back to 0 although the platform refused it and the session is still active.
  EXPECT_EQ(session_->activationCount(), 0);
}

TEST_F(RtAudioSessionTest, ARestrictionKeepsItsPartOfTheSession) {
  const struct {
    int32_t restriction;
    AudioCategory category;
    AudioMode mode;
    double rate;
  } cases[] = {
      {kRestrictAll, AudioCategory::kSoloAmbient, AudioMode::kDefault, 48000},
      {kRestrictConfigureSession, AudioCategory::kSoloAmbient, AudioMode::kDefault, 32000},
      {kRestrictSetCategory, AudioCategory::kSoloAmbient, AudioMode::kVoiceChat, 32000},
      {0, AudioCategory::kPlayAndRecord, AudioMode::kVoiceChat, 32000},
  };
  // The rows share one session that is not reset between them, so their order matters. Put first,
  // the row with 0 would leave kPlayAndRecord behind for the rows that expect kSoloAmbient.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restriction);
    session_->setAudioSessionRestriction(c.restriction);
    EXPECT_TRUE(
        session_->setConfiguration({.mode = AudioMode::kVoiceChat, .sampleRate = 32000}).ok());
    EXPECT_EQ(session_->category(), c.category);
    EXPECT_EQ(session_->mode(), c.mode);
    EXPECT_EQ(session_->sampleRate(), c.rate);
    EXPECT_EQ(session_->resetSpeaker(false), c.restriction <= kRestrictSetCategory);
  }
}

TEST_F(RtAudioSessionTest, AConfigurationGoesOnAfterAFailureAndReturnsTheLast) {
  script_.Edit([](auto& environment) { environment.max_input_channels = 1; });
  script_.Refuse(Request::kSetMode, -50);
  script_.Refuse(Request::kSetSampleRate, -51);
  const RtAudioSessionConfiguration wanted{.mode = AudioMode::kVoiceChat,
                                           .sampleRate = 32000,
                                           .inputNumberOfChannels = 2,
                                           .outputNumberOfChannels = 2};
  // The mode is refused with -50 and the rate with -51; getting -51 shows that the rate was still
  // tried after the mode had failed. The session is activated all the same, and the two wanted
  // inputs are cut to the one allowed.
  EXPECT_EQ(session_->setConfiguration(wanted, true).code, -51);
  EXPECT_TRUE(session_->isActive());
  EXPECT_EQ(session_->inputNumberOfChannels(), 1);
  EXPECT_EQ(session_->outputNumberOfChannels(), 2);
}

TEST_F(RtAudioSessionTest, MediaNeedsAnInputAndAcceptsTheRoutesRate) {
  script_.Edit([](auto& environment) { environment.route.inputs.clear(); });
  EXPECT_EQ(session_->configureMediaSession().description, "No input path.");
  EXPECT_FALSE(platform_.settings().active);

  // Assigning a whole environment puts the other fields back to their defaults, which brings back
  // an input after the clear() above.
  script_.Edit([](auto& environment) { environment = {.forced_sample_rate = 24000}; });
  EXPECT_TRUE(session_->configureMediaSession().ok());
  EXPECT_EQ(session_->preferredSampleRate(), 24000);
}

TEST_F(RtAudioSessionTest, CallsLivingDelegatesInOrder) {
  struct Delegate : RtAudioSessionDelegate {
    Delegate(std::string& log, char name) : log(log), name(name) {}
    void audioSessionMediaServerReset(RtAudioSession&) override { log += name; }
    std::string& log;
    char name;
  };
  std::string log;
  const auto a = std::make_shared<Delegate>(log, 'a');
  const auto b = std::make_shared<Delegate>(log, 'b');
  // The list alone owns 'x', so it is gone when the loop ends and is not called. Adding a twice
  // makes it called twice, whereas pushing b moves it to the front: the first reset logs baa, the
  // second b, and the third, after freeInstance(), nothing.
  for (const auto& delegate : {a, b, a, std::make_shared<Delegate>(log, 'x')})
    session_->addDelegate(delegate);
  session_->pushDelegate(b);
  script_.ResetMediaServices();
  session_->removeDelegate(a);
  script_.ResetMediaServices();
  RtAudioSession::freeInstance();
  script_.ResetMediaServices();
  EXPECT_EQ(log, "baab");
}

TEST(RtAudioSessionDelegateAdapter, ReducesARouteToOneNumber) {
  using enum AudioPortType;
  // Headphones give 3 with a headset microphone, but 6 once the built-in one is listed too; a
  // speaker listed after headphones gives 5, and kOther behind it changes nothing.
  const struct {
    std::vector<AudioPortType> inputs;
    std::vector<AudioPortType> outputs;
    int type;
  } cases[] = {
      {{}, {}, 0},
      {{kBuiltInMic}, {kUsbAudio}, 0},
      {{kBluetoothHfp}, {kBluetoothHfp}, 1},
      {{kHeadsetMic, kUsbAudio}, {kHeadphones}, 3},
      {{kHeadsetMic}, {kBuiltInReceiver}, 4},
      {{kBuiltInMic}, {kHeadphones, kBuiltInSpeaker, kOther}, 5},
      {{kHeadsetMic, kBuiltInMic}, {kHeadphones}, 6},
      {{kBuiltInMic}, {kBluetoothA2dp}, 7},
  };
  for (const auto& c : cases) {
    platform::AudioRoute route;
    for (const AudioPortType type : c.inputs) route.inputs.push_back({type, ""});
    for (const AudioPortType type : c.outputs) route.outputs.push_back({type, ""});
    EXPECT_EQ(RtAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(route), c.type)
        << ToString(route);
  }
}

}  // namespace
}  // namespace rtmedia
