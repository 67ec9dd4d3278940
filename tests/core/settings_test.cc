/*
 * Pins down the settings that an application hands in: the pusher's configuration and quality
 * presets, the common parameters, and the callbacks for filter, detector and audio observer. The
 * callback tests bind plain functions with a context pointer and check when a call is forwarded
 * and what comes back when it is not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/common_params.h"
#include "core/live_custom_filter.h"
#include "core/live_pusher_config.h"
#include "core/quality_presets.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace avcore {
namespace {

using testing::FieldsAre;
using testing::Optional;

TEST(LivePusherConfig, DumpsItsDefaults) {
  // Whatever precedes "]:" is not compared. The rest must match letter for letter, spelling and
  // order of the keys included.
  EXPECT_THAT(
      DumpConfig({}),
      testing::EndsWith(
          "]:{qualityMode=0, videoEncodingWidht=720, videoEncodingHeight=1280, width=720, "
          "height=1280, fps=25, maxBitrate=1500, minBitrate=300, initialBitrate=800, "
          "videoGOPSize=2, audioSample=32000, audioChannel=1, connectRetryCount=15, "
          "connectRetryInterval=1000, orientaion=0, cameraPosition=0, encoderMode=0, pushMirror=1, "
          "previewMirror=1, audioOnly=0, autoFocus=1, flash=0, videoFormat=0, audioFormat=0, "
          "exposure=0, enableBitrateControl=1, enableAutoResolution=0, displayMode=1, "
          "videoHardEncoderCodec=0, useZorvPlayerForBGM=0, bFrames=0, useSharpForScreenPush=1, "
          "enableCrashHandler=1}"));
}

TEST(LivePusherConfig, OnlyLowDelayAacForcesItsSampleRate) {
  LivePusherConfig config = {.width = 640, .height = 368, .audioSample = 48000};
  // Copies the height, 368, to the encoding height and leaves 48000 alone; the second call changes
  // the rate because the profile is set by then.
  NormalizeConfig(config);
  EXPECT_EQ(config.audioSample, 48000);
  EXPECT_EQ(config.videoEncodingHeight, 368);
  config.audioEncoderProfile = kAacLowDelay;
  NormalizeConfig(config);
  EXPECT_EQ(config.audioSample, 44100);
}

TEST(QualityPresets, MatchEitherSideOfTheSize) {
  EXPECT_THAT(FindQualityPreset(0, 720, 1280), Optional(FieldsAre(600, 2000, 1500, 20)));
  // The size is given here with its longer side first, and above with its shorter side first; both
  // are found.
  EXPECT_THAT(FindQualityPreset(1, 1280, 720), Optional(FieldsAre(300, 1200, 1000, 25)));
  EXPECT_EQ(FindResolutionLevel(720, 480), 3);
  // An unknown first argument and a size without a preset both give an empty result.
  EXPECT_FALSE(FindQualityPreset(2, 720, 1280));
  EXPECT_FALSE(FindQualityPreset(0, 400, 700));
}

TEST(CommonParams, KeepsTheLastAcceptableValuesAndAddsTheBuild) {
  const nexo::test::LogCapture log;
  CommonParams params;
  params.SetParams({});
  EXPECT_FALSE(params.IsParamsSet());
  params.SetParams({{"device_id", "d"}});
  // Replaces the whole set, so the device id from the call before is gone. The caller's build_info
  // gives way to the real one.
  params.SetParams({{"app_v", "1.2"}, {"build_info", "forged"}});
  // An empty set is ignored and does not clear the values already there.
  params.SetParams({});
  EXPECT_TRUE(params.IsParamsSet());
  EXPECT_EQ(params.GetAppVersion(), "1.2");
  EXPECT_EQ(params.GetDeviceId(), "");
  EXPECT_FALSE(log.Contains("forged"));
  EXPECT_TRUE(log.Contains(R"({"app_v":"1.2","build_info":"{\"build_git_hash\":\")"));

  const nexo::test::TempDir directory;
  // An existing directory is taken; the missing one and the empty path that follow leave it in
  // place.
  params.SetCacheLogPath(directory.path());
  params.SetCacheLogPath(directory.File("missing"));
  params.SetCacheLogPath("");
  EXPECT_EQ(params.cache_log_path(), directory.path());
}

// Writes through the context unchecked, so a filter that forwarded a call with a null context
// would crash here.
void Note(void* context, const char* call) { *static_cast<std::string*>(context) += call; }

TEST(CustomFilter, ForwardsOnlyWithAllFunctionsAndAContext) {
  const FilterCreateFunction create = [](void* context, void*) { Note(context, "create "); };
  // Turns 7, 30 and 20 into 17, which cannot be mistaken for the 7 of an untouched texture.
  const FilterProcessFunction process = [](int texture, int width, int height, void*, void*) {
    return texture + width - height;
  };
  const auto destroy = [](void* context) { Note(context, "destroy "); };
  std::string calls;
  CustomFilter filter;
  const auto run = [&] {
    filter.Create(nullptr);
    const int texture = filter.Process(7, 30, 20, nullptr);
    filter.Destroy();
    return texture;
  };

  // Accepted, but without a context nothing is forwarded, and `Process` hands back the texture it
  // was given.
  EXPECT_EQ(filter.SetCallbacks(nullptr, create, process, destroy), kOk);
  EXPECT_EQ(run(), 7);
  EXPECT_TRUE(filter.PassesThrough());
  EXPECT_EQ(filter.SetCallbacks(&calls, create, process, destroy), kOk);
  // One function is missing, so the call is refused and the earlier binding stays in force, as the
  // 17 below shows.
  EXPECT_EQ(filter.SetCallbacks(nullptr, create, process, nullptr), kErrInvalidParam);
  EXPECT_EQ(run(), 17);
  // Bound, it draws unless its query says otherwise.
  EXPECT_FALSE(filter.PassesThrough());
  filter.SetPassesQuery([](void* context) { return static_cast<std::string*>(context)->empty(); });
  EXPECT_FALSE(filter.PassesThrough());
  calls.clear();
  EXPECT_TRUE(filter.PassesThrough());
  // With text in the string the query would answer false, so the true below shows that it is no
  // longer asked. The unchanged string shows that no callback ran.
  calls = "create destroy ";
  filter.ResetUserDataPtr();
  EXPECT_EQ(run(), 7);
  EXPECT_TRUE(filter.PassesThrough());
  EXPECT_EQ(calls, "create destroy ");
}

TEST(CustomDetector, MayBeSwitchedOffFromItsOwnCallback) {
  CustomDetector detector;
  detector.SetCallbacks(
      &detector, [](void*) {},
      [](uint8_t*, int, int, int rotation, int, void*, void* context) -> intptr_t {
        // Drops the binding while `Process` is still inside this callback. The call under way
        // still returns the rotation, 90; the next finds nothing bound and returns 0, and
        // `Destroy` is not forwarded.
        static_cast<CustomDetector*>(context)->ResetUserDataPtr();
        return rotation;
      },
      [](void*) { ADD_FAILURE(); });
  EXPECT_EQ(detector.Process(nullptr, 4, 2, 90, 0, nullptr), 90);
  EXPECT_EQ(detector.Process(nullptr, 4, 2, 90, 0, nullptr), 0);
  detector.Destroy();
}

TEST(AudioDataObserverCallback, NeedsNoContext) {
  AudioDataObserverCallback observer;
  std::vector<int> seen;
  // No callback is set yet, so this does nothing.
  observer.OnAudioData(&seen, 480, 4, 2, 48000);
  observer.SetCallback(
      [](void* data, int samples, int bytes, int channels, int rate, void*) {
        *static_cast<std::vector<int>*>(data) = {samples, bytes, channels, rate};
      },
      nullptr);
  // Forwarded although the context is null; the vector travels as the data pointer.
  observer.OnAudioData(&seen, 480, 4, 2, 48000);
  EXPECT_THAT(seen, testing::ElementsAre(480, 4, 2, 48000));
}

}  // namespace
}  // namespace avcore
