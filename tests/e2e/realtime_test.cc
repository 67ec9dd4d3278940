// Pushes to vrtc:// URLs, with the loopback server at the other end.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "e2e/push_fixture.h"
#include "support/http_server.h"
#include "support/tools.h"
#include "support/vrtc_server.h"

namespace nexo::test {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::Not;

class RealtimeTest : public PushTest {
 protected:
  RealtimeTest() {
    config_.frontCamera = CameraShowing(Chart(kWidth, kHeight));
    config_.connectRetryInterval = 100;
  }
  ~RealtimeTest() override {
    pusher_.reset();
    NexoLiveBase::setServiceHosts({});
  }

  void PushTo(const std::string& url, const std::string& fallback_url = {}) {
    ASSERT_OK(pusher_->initWithConfig(config_));
    ASSERT_OK(pusher_->startPush(url, fallback_url));
  }

  // Returns when the server has this many more frames of each kind.
  [[nodiscard]] bool AwaitFrames(size_t count) {
    const size_t video_goal = peer_.video_frame_count() + count;
    const size_t audio_goal = peer_.audio_frame_count() + count;
    return WaitUntil([&] {
      return peer_.video_frame_count() >= video_goal && peer_.audio_frame_count() >= audio_goal;
    });
  }

  void StopAndCheckMedia() {
    EXPECT_OK(pusher_->stopPush());
    peer_.Stop();
    WriteBytes(dir_.File("video.h264"), peer_.video_bytes());
    WriteBytes(dir_.File("audio.aac"), peer_.audio_bytes());

    const Recording video(dir_.File("video.h264"));
    EXPECT_EQ(video.Pictures().size(), peer_.video_frame_count());
    EXPECT_EQ(video.Story(), "RGBY");
    // From a raw AAC file ffmpeg always warns that it has to estimate the duration.
    const ProcessResult sound =
        Ffmpeg({"-v", "error", "-f", "aac", "-i", dir_.File("audio.aac"), "-f", "s16le", "-"});
    EXPECT_EQ(sound.err, "");
    constexpr size_t kBytesPerFrame = 1024 * sizeof(int16_t);
    EXPECT_EQ(sound.out.size(), peer_.audio_frame_count() * kBytesPerFrame);
  }

  VrtcServer peer_;
};

TEST_F(RealtimeTest, DeliversPictureAndSoundAndTakesItsLeave) {
  PushTo(peer_.Url());
  ASSERT_TRUE(listener_->Await("PushStarted"));
  ASSERT_TRUE(AwaitFrames(20));
  EXPECT_OK(pusher_->stopPush());
  EXPECT_TRUE(WaitUntil([&] { return !peer_.publishing(); }));

  ASSERT_OK(pusher_->startPush(peer_.Url()));
  ASSERT_TRUE(AwaitFrames(10));
  StopAndCheckMedia();
}

TEST_F(RealtimeTest, RepairsLossOnADelayedLink) {
  peer_.SetLoss(5);
  peer_.SetDelay(40);
  PushTo(peer_.Url());
  ASSERT_TRUE(WaitUntil([&] { return peer_.media_stats().nacked_packets >= 8; }));
  ASSERT_TRUE(AwaitFrames(20));
  StopAndCheckMedia();
}

TEST_F(RealtimeTest, ARefusedPushEndsUpLiveOverRtmp) {
  peer_.Refuse(611);
  PushTo(peer_.Url(), server_.Url());
  ASSERT_TRUE(listener_->Await("FallbackToRtmp"));
  ASSERT_TRUE(listener_->Await("FirstFramePushed"));
  AwaitPictures();
  AwaitSound();
  const Recording recording = Finish();
  EXPECT_EQ(recording.Story(), "RGBY");
  EXPECT_THAT(recording.Probe("stream=codec_name", "a"), ElementsAre("aac"));
  EXPECT_EQ(peer_.publish_count(), 0);
}

TEST_F(RealtimeTest, ResumesWhenTheServerReturns) {
  PushTo(peer_.Url());
  ASSERT_TRUE(AwaitFrames(5));
  peer_.Stop();
  const size_t frames_before = peer_.video_frame_count();
  peer_.Start();

  ASSERT_TRUE(listener_->Await("ReconnectSuccess"));
  ASSERT_TRUE(AwaitFrames(10));
  EXPECT_TRUE(peer_.video_frames().at(frames_before).key);
  StopAndCheckMedia();
}

TEST_F(RealtimeTest, OnlyTheServerSeesTheKey) {
  const HttpServer service([](const HttpServer::Request&) { return HttpServer::Reply{}; },
                           HttpServer::Scheme::kHttps);
  NexoLiveBase::setServiceHosts({.events = service.Host(), .caFile = service.CaFile()});
  NexoLiveBase::setLogLevel(NexoLogLevel::kVerbose);
  ASSERT_TRUE(NexoLiveBase::setLogPath(dir_.File("log")));

  PushTo(peer_.Url("streamkey") + "&auth_key=4102444800-0-0-secret");
  ASSERT_TRUE(AwaitFrames(2));
  peer_.SendDisconnect();
  ASSERT_TRUE(listener_->Await("ReconnectSuccess"));
  EXPECT_OK(pusher_->stopPush());
  EXPECT_THAT(peer_.requests(vrtc::kPub).at(0).items.Text(vrtc::kUrlTag),
              ContainsRegex("streamkey.*secret"));

  EXPECT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(service.Requests(), [](const auto& request) {
      return request.query.at("value") == "stopPushSuccess";
    });
  }));
  for (const auto& request : service.Requests()) {
    EXPECT_THAT(request.target, Not(ContainsRegex("streamkey|secret")));
  }
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log.clear();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("log"))) {
      if (entry.is_regular_file()) log += ReadText(entry);
    }
    return log.find("sig disconnected") != std::string::npos;
  }));
  for (const char* secret : {"streamkey", "secret"}) {
    const size_t at = log.find(secret);
    EXPECT_EQ(at, std::string::npos) << log.substr(log.rfind('\n', at) + 1, 400);
  }
}

}  // namespace
}  // namespace nexo::test
