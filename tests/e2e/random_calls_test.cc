// The whole interface in random order from several threads. Any call may be refused; none may
// crash, hang or leave the pusher unable to push.

#include <list>
#include <random>

#include "e2e/flash_and_beep.h"
#include "e2e/push_fixture.h"
#include "support/tools.h"
#include "support/vrtc_server.h"

namespace nexo::test {
namespace {

constexpr int kThreads = 4;
constexpr NexoRect kCorner = {0.1f, 0.1f, 0.3f};

// One for each thread.
class Monkey {
 public:
  // `url` gives the address of a stream by its name.
  using UrlOf = std::function<std::string(const std::string& name)>;

  // The random choices come from this monkey's own generator alone, so a seed repeats the same
  // sequence of calls. How the threads interleave still differs from run to run.
  Monkey(NexoLivePusher& pusher, UrlOf url, unsigned seed)
      : pusher_(pusher), url_(std::move(url)), random_(seed) {}

  // About one act in six touches the life cycle, which leaves a push some time to meet the other
  // calls. With 11 entries in life_cycle_, a given one comes up about once in 66 acts.
  void Act() {
    const auto& group = OneIn(6) ? life_cycle_ : others_;
    group[Below(group.size())]();
  }

 private:
  using Calls = std::vector<std::function<void()>>;

  // Gives 0 to limit - 1. The limit must not be 0, as that would divide by zero.
  int Below(size_t limit) { return static_cast<int>(random_() % limit); }
  bool OneIn(int count) { return Below(count) == 0; }
  // The server refuses a name whose last publisher it has not yet seen leave.
  std::string Url() { return url_("test" + std::to_string(random_())); }

  NexoLivePusher& pusher_;
  const UrlOf url_;
  std::mt19937 random_;
  const NexoImage image_ = Chart(32, 32);
  // A 32x32 picture in 4:2:0 takes 1024 bytes of brightness and 512 of colour, 1536 in all. The
  // SEI call sends the same bytes as its message.
  const std::vector<uint8_t> bytes_ = std::vector<uint8_t>(32 * 32 * 3 / 2, 100);
  const std::vector<int16_t> samples_ = std::vector<int16_t>(480, 1000);
  // The id from the latest addMixVideo, 0 before the first. Removing the stream does not reset it,
  // so later calls may name a stream that is already gone.
  int video_id_ = 0;
  int audio_id_ = 0;

  // These lambdas capture `this`. A copied or moved Monkey would hold calls that still act on the
  // old object, so it has to stay where it was built.
  const Calls life_cycle_ = {
      [&] { pusher_.initWithConfig({}); },
      [&] { pusher_.startPreview(NexoPreviewView::offscreen(64, 64)); },
      [&] { pusher_.startPreviewAsync(); },
      [&] { pusher_.stopPreview(); },
      [&] { pusher_.startPush(Url()); },
      [&] { pusher_.startPushAsync(Url()); },
      [&] { pusher_.stopPush(); },
      [&] { pusher_.pausePush(); },
      [&] { pusher_.resumePush(); },
      [&] { OneIn(2) ? void(pusher_.restartPush()) : pusher_.restartPushAsync(); },
      [&] { OneIn(2) ? void(pusher_.reconnectPush(Url())) : pusher_.reconnectPushAsync(Url()); },
  };

  const Calls others_ = {
      [&] {
        pusher_.isPushing(), pusher_.getPushURL(), pusher_.getTraceId(),
            pusher_.getLivePusherConfig();
      },
      [&] { pusher_.getLivePushStatusInfo(); },
      [&] {
        pusher_.sendVideoFrame({bytes_, 32, 32});
      },
      [&] {
        // Passes a bare pointer into image_, with rows of 4 * 32 = 128 bytes. The monkey must
        // therefore outlive any use that the pusher makes of the buffer.
        pusher_.sendPixelBuffer(
            {.planes = {{{image_.rgba.data(), 4 * 32}}}, .width = 32, .height = 32});
      },
      [&] {
        pusher_.sendAudioFrame({samples_, OneIn(2) ? 48000 : 16000, 1 + Below(2)});
      },
      [&] { pusher_.switchCamera(); },
      [&] { pusher_.setAutoFocus(OneIn(2)), pusher_.focusCameraAtPoint(0.5f, 0.5f, OneIn(2)); },
      [&] {
        pusher_.setZoom(2), pusher_.setExposure(0), pusher_.setFlash(OneIn(2)),
            pusher_.getCameraInfo();
      },
      [&] {
        // The target is 300 to 999 and the minimum 100 to 299, so the two values of one act never
        // cross.
        pusher_.setTargetVideoBitrate(300 + Below(700)),
            pusher_.setMinVideoBitrate(100 + Below(200));
      },
      [&] { pusher_.changeResolution(64 + 2 * Below(50), 64 + 2 * Below(50)); },
      [&] { pusher_.setPushMirror(OneIn(2)), pusher_.setPreviewMirror(OneIn(2)); },
      [&] { pusher_.setPreviewDisplayMode(static_cast<NexoDisplayMode>(Below(3))); },
      [&] { pusher_.snapshot(1 + Below(3), Below(50)); },
      [&] { pusher_.sendSeiMessage(bytes_); },
      [&] { pusher_.addWatermark(image_, kCorner), pusher_.setWatermarkVisible(OneIn(2)); },
      [&] { pusher_.removeAnimatedImages(Below(3)); },
      [&] { pusher_.setPushImages(image_, image_); },
      [&] { video_id_ = pusher_.addMixVideo({.width = 32, .height = 32, .rect = kCorner}).id; },
      [&] {
        pusher_.sendMixVideoFrame(video_id_, {bytes_, 32, 32});
      },
      [&] { pusher_.moveMixVideo(video_id_, kCorner), pusher_.mirrorMixVideo(video_id_); },
      [&] { pusher_.removeMixVideo(video_id_); },
      [&] { pusher_.removeMixAudio(std::exchange(audio_id_, pusher_.addMixAudio({48000}).id)); },
      [&] { pusher_.sendMixAudioSamples(audio_id_, samples_); },
      [&] {
        pusher_.setMute(OneIn(2)), pusher_.setCaptureVolume(Below(11)),
            pusher_.setAudioDenoise(OneIn(2));
      },
      [&] { pusher_.setVoiceChanger(static_cast<NexoVoiceChanger>(Below(10))); },
      [&] { pusher_.setReverb(Below(9)); },
      [&] { pusher_.setHeadsetConnected(OneIn(2)), pusher_.setEarBack(OneIn(2)); },
      [&] { pusher_.startBGMAsync(SpeechPath()); },
      [&] { pusher_.stopBGMAsync(); },
      [&] { OneIn(2) ? pusher_.pauseBGMAsync() : pusher_.resumeBGMAsync(); },
      [&] { pusher_.setBGMLoop(OneIn(2)), pusher_.setBGMVolume(Below(11)); },
      [&] {
        // Each thread sends the two events as a pair. However the threads interleave, the last
        // event of the run is thus kDidBecomeActive, and the final push does not start with the
        // application inactive.
        NexoLiveBase::notifyAppEvent(NexoAppEvent::kWillResignActive);
        NexoLiveBase::notifyAppEvent(NexoAppEvent::kDidBecomeActive);
      },
  };
};

class RandomCallsTest : public PushTest {
 protected:
  // Pushes to nginx, or with `realtime` to the loopback server of vrtc:// URLs.
  void CallAtRandomThenPush(bool realtime = false) {
    config_.backCamera = "pattern";
    ASSERT_OK(pusher_->initWithConfig(config_));
    // Lives until the function returns, so the application's media also feeds the final push. The
    // destructor of std::jthread asks the feeder to stop and joins it; with the camera the thread
    // object is empty.
    const auto feeder = config_.externMainStream ? FeedFlashAndBeep(*pusher_) : std::jthread();
    // Monkey i gets seed + i: seed 0 gives the sequences 0 to 3, and seed 1 repeats three of them.
    // Only a step of kThreads gives four new ones.
    const int seed = Amount("NEXO_TEST_SEED", 0);
    const VrtcServer peer;
    // Refers to locals, while the monkeys keep their copies of it in monkeys_ beyond this
    // function. No monkey may act after the return, which holds because the threads are joined
    // below.
    const Monkey::UrlOf url = [&](const std::string& name) {
      return realtime ? peer.Url(name) : server_.Url(name);
    };
    // A list builds each monkey in place and never moves it, as the lambdas inside need.
    for (int i = 0; i < kThreads; ++i) monkeys_.emplace_back(*pusher_, url, seed + i);
    std::vector<std::jthread> threads;
    for (Monkey& monkey : monkeys_) {
      threads.emplace_back([&monkey, calls = Amount("NEXO_TEST_CALLS", 100)] {
        for (int call = 0; call < calls; ++call) {
          monkey.Act();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // Lets media flow.
        }
      });
    }
    // Joins every thread, so no random call overlaps what follows. A call that never returns would
    // hold the test here.
    threads.clear();

    // The results go unchecked, since the random calls may have left nothing to stop.
    pusher_->stopPush();
    pusher_->stopPreview();
    ASSERT_TRUE(server_.WaitUntilIdle());
    if (realtime) return ExpectRealtimePush();
    // A server of its own keeps the recordings of the random pushes apart, so that recording 0 is
    // the one made below.
    NginxServer fresh;
    // Neither initWithConfig nor startPreview comes first: the pusher has to work from whatever
    // state the random calls left it in.
    ASSERT_OK(pusher_->startPush(fresh.Url()));
    AwaitPictures();
    AwaitSound();
    ASSERT_OK(pusher_->stopPush());
    ASSERT_TRUE(fresh.WaitUntilIdle());
    const Recording recording(fresh.Recordings().at(0));
    EXPECT_FALSE(recording.Pictures().empty());
    EXPECT_FALSE(recording.Sound().empty());
  }

  // Checks the final push by frame counts at a new loopback server, whose first frame is then the
  // first of this push. It has to be a key frame, as decoding cannot begin with any other.
  void ExpectRealtimePush() {
    const VrtcServer fresh;
    ASSERT_OK(pusher_->startPush(fresh.Url()));
    EXPECT_TRUE(WaitUntil(
        [&] { return fresh.video_frame_count() >= 4 && fresh.audio_frame_count() >= 20; }));
    ASSERT_OK(pusher_->stopPush());
    EXPECT_TRUE(fresh.video_frames().at(0).key);
  }

  // Until now it may hold pixel buffers that the monkeys have lent it.
  void TearDown() override { pusher_.reset(); }

  std::list<Monkey> monkeys_;
};

TEST_F(RandomCallsTest, WithTheCamera) { CallAtRandomThenPush(); }

TEST_F(RandomCallsTest, WithTheApplicationsMedia) {
  // Has to be set before the call, which hands config_ to the pusher and decides by this flag
  // whether to start the feeder.
  config_.externMainStream = true;
  CallAtRandomThenPush();
}

TEST_F(RandomCallsTest, OverTheRealtimeTransport) { CallAtRandomThenPush(true); }

TEST_F(RandomCallsTest, OverTheRealtimeTransportWithTheApplicationsMedia) {
  config_.externMainStream = true;
  CallAtRandomThenPush(true);
}

}  // namespace
}  // namespace nexo::test
