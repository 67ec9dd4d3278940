// Pushes to vrtc:// URLs, with the loopback server at the other end.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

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

// A list of load balancers, its empty entries skipped, reaches the server it names.
TEST_F(RealtimeTest, PushesToTheServerOfAListWithEmptyEntries) {
  std::string url = peer_.Url();
  const size_t at = url.find("?slb_ip=");
  ASSERT_NE(at, std::string::npos) << url;
  url.replace(at, std::string_view("?slb_ip=").size(), "?slb_i_multi=||");
  PushTo(url + "|");
  ASSERT_TRUE(listener_->Await("PushStarted"));
  ASSERT_TRUE(AwaitFrames(10));
  EXPECT_OK(pusher_->stopPush());
}

// "slb_ip=[::1]:PORT" was refused as no HOST:PORT, and the transport reached IPv4 alone.
TEST_F(RealtimeTest, PushesToAnIpv6ServerInBrackets) {
  std::optional<VrtcServer> server;
  try {
    server.emplace(VrtcServer::Options{.ipv6 = true});
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  PushTo(server->Url());
  ASSERT_TRUE(listener_->Await("PushStarted"));
  ASSERT_TRUE(WaitUntil([&] { return server->video_frame_count() >= 10; }));
  EXPECT_OK(pusher_->stopPush());
}

TEST_F(RealtimeTest, RepairsLossOnADelayedLink) {
  peer_.SetLoss(5);
  peer_.SetDelay(40);
  PushTo(peer_.Url());
  ASSERT_TRUE(WaitUntil([&] { return peer_.media_stats().nacked_packets >= 8; }));
  ASSERT_TRUE(AwaitFrames(20));
  StopAndCheckMedia();
}

struct LossyPath {
  double loss_percent;
  int delay_ms;
};

class LossyRealtimeTest : public RealtimeTest, public testing::WithParamInterface<LossyPath> {};

// Seeded loss of the pusher's RTP: every picture sent before the last one that the server
// completed arrives whole and decodes, and the server never asks for a key frame, although the
// padding that it loses on the way opens no gap. A machine too busy to pace the pictures out in
// time makes the pacer throw its backlog away, as it should: then the pusher counts those pictures
// among the ones it could not send, the server waits for a key frame, and what it keeps still
// decodes.
TEST_P(LossyRealtimeTest, EveryPictureArrivesThroughLoss) {
  constexpr size_t kPictures = 60;
  std::mutex mutex;
  std::map<uint32_t, std::set<uint32_t>> sent;  // The time stamps of media, by SSRC.
  VrtcServer server({.on_datagram = [&](uint16_t, std::span<const uint8_t> datagram) {
    const auto rtp = RtpReceiverPeer::ReadRtp(datagram);
    const bool is_rtcp = datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
    if (is_rtcp || !rtp || rtp->payload.empty()) return;
    const std::scoped_lock lock(mutex);
    sent[rtp->ssrc].insert(rtp->timestamp);
  }});
  server.SetLoss(GetParam().loss_percent);
  server.SetDelay(GetParam().delay_ms);
  PushTo(server.Url());
  ASSERT_TRUE(WaitUntil([&] { return server.video_frame_count() >= kPictures; }));
  // Read while the push runs: its counts start again as it stops. What the pacer throws out as
  // the push ends comes after the last picture completed, and so is not judged.
  const int64_t thrown_out = Stats().videoSendFailures;
  EXPECT_OK(pusher_->stopPush());
  server.Stop();

  const std::vector<VrtcServer::Frame> frames = server.video_frames();
  const RtpReceiverPeer::Stats stats = server.media_stats();
  EXPECT_GT(stats.recovered_packets, 0);
  const uint32_t last = frames.back().timestamp;
  const std::set<uint32_t> sent_stamps = [&] {
    const std::scoped_lock lock(mutex);
    return sent[frames.front().ssrc];
  }();
  const auto sent_before_last = std::ranges::count_if(
      sent_stamps, [&](uint32_t stamp) { return static_cast<int32_t>(stamp - last) <= 0; });
  RecordProperty("thrown_out", std::to_string(thrown_out));
  if (thrown_out == 0) {
    EXPECT_EQ(stats.plis, 0);
    EXPECT_EQ(std::ssize(frames), sent_before_last);
  } else {
    // The pictures after one thrown out wait for a key frame at the server, which keeps none
    // that it cannot decode.
    EXPECT_LE(std::ssize(frames), sent_before_last);
  }

  WriteBytes(dir_.File("video.h264"), server.video_bytes());
  const ProcessResult decoded =
      Ffmpeg({"-v", "error", "-f", "h264", "-i", dir_.File("video.h264"), "-f", "null", "-"});
  EXPECT_EQ(decoded.err, "");
  EXPECT_EQ(Recording(dir_.File("video.h264")).Pictures().size(), frames.size());
}

INSTANTIATE_TEST_SUITE_P(RealtimeTest, LossyRealtimeTest,
                         testing::Values(LossyPath{7, 30}, LossyPath{10, 0}, LossyPath{20, 0}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.loss_percent)) +
                                  "PercentIn" + std::to_string(info.param.delay_ms) + "Ms";
                         });

// A link far narrower than the pictures' least bitrate: the pacer's backlog grows until it throws
// it out, and the pusher counts what it threw out among the pictures whose sending failed, not
// among those sent, which are no fewer than the server has completed.
TEST_F(RealtimeTest, PicturesThatTheLinkCannotCarryAreNotCountedSent) {
  peer_.SetRate(40'000);
  PushTo(peer_.Url());
  ASSERT_TRUE(WaitUntil([&] { return Stats().videoSendFailures > 0; }));
  // The server completes only pictures that were sent before.
  const size_t completed = peer_.video_frame_count();
  const NexoLivePushStatsInfo stats = Stats();
  EXPECT_LE(static_cast<int64_t>(completed), stats.totalFramesOfUploadedVideo);
  EXPECT_OK(pusher_->stopPush());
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
  ASSERT_TRUE(LogTo(dir_.File("log")));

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
