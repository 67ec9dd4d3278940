// Refusals, the threads that may call, and the end of a pusher.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "e2e/process_usage.h"
#include "e2e/push_fixture.h"
#include "platform/sound/wav_writer.h"
#include "support/tones.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;

using InterfaceTest = PushTest;

TEST_F(InterfaceTest, ABadConfigurationIsRefusedByTheNameOfItsField) {
  const std::pair<NexoLivePushConfig, const char*> cases[] = {
      {{.width = 641}, "width must be even"},
      {{.height = 0}, "height is 0"},
      {{.fps = 61}, "fps is 61, but must be from 1 to 60"},
      {{.targetVideoBitrate = 100}, "minVideoBitrate"},
      {{.initialVideoBitrate = 900}, "initialVideoBitrate"},
      {{.orientation = 45}, "orientation"},
      {{.audioSampleRate = 12345}, "audioSampleRate"},
      {{.audioOnly = true, .videoOnly = true}, "audioOnly"},
      {{.cameraType = NexoCameraType::kBack}, "backCamera"},
      // Within the sides' limit, but more than the encoder takes.
      {{.width = 4096, .height = 4096}, "at most 36864 (3072 x 3072)"},
      {{.width = 3088, .height = 3072}, "37056 macroblocks"},
  };
  for (const auto& [config, text] : cases) {
    const NexoLivePushError error = pusher_->initWithConfig(config);
    EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument) << text;
    EXPECT_THAT(error.description, HasSubstr(text));
  }
  EXPECT_EQ(pusher_->initWithConfig({.microphone = "missing.wav"}).code,
            NexoErrorCode::kMicrophoneOpenFailed);
  EXPECT_FALSE(pusher_->getLivePusherConfig());
  EXPECT_OK(pusher_->initWithConfig(config_));
}

TEST_F(InterfaceTest, AMalformedServerAddressIsRefusedAtOnce) {
  config_.width = config_.height = 3072;  // The largest picture the encoder takes.
  ASSERT_OK(pusher_->initWithConfig(config_));
  for (const char* address :
       {"", "127.0.0.1", "127.0.0.1:", ":1106", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:11o6",
        "127.0.0.1:-5", "h:1:2", "[]:1106", "[::1]", "[::1]:",
        // Names: the load balancer's address is not looked up.
        "localhost:1106", "nowhere.invalid:80", "[localhost]:1106", "127.0.0.1.5:1106"}) {
    SCOPED_TRACE(address);
    const NexoLivePushError error =
        pusher_->startPush(std::string("vrtc://127.0.0.1/live/a?slb_ip=") + address + "&x=1");
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description, HasSubstr("slb_ip"));
    // Each address of a list is judged alike, wherever it stands; an empty one is skipped.
    if (*address == '\0') continue;
    for (const std::string& list :
         {std::string(address), "127.0.0.1:1106|" + std::string(address) + "|",
          "|" + std::string(address) + "|127.0.0.1:1106"}) {
      SCOPED_TRACE(list);
      const NexoLivePushError in_list =
          pusher_->startPush("vrtc://127.0.0.1/live/a?slb_i_multi=" + list + "&x=1");
      EXPECT_EQ(in_list.code, NexoErrorCode::kUrlMalformed);
      EXPECT_THAT(in_list.description,
                  HasSubstr("url's slb_i_multi holds \"" + std::string(address) + "\""));
    }
  }
  EXPECT_FALSE(pusher_->isPushing());
}

// Only a media server named after an '@' ("@sfu_ip=HOST&sfu_port=PORT") takes the place of the
// load balancers; an '@' after the stream that names none (or a media server without a port) leaves
// them in use, and the push waited for ever on a name that is never looked up.
TEST_F(InterfaceTest, AnAtThatNamesNoMediaServerLeavesTheLoadBalancersJudged) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  for (const char* url :
       {"vrtc://127.0.0.1/live/a@x=1?slb_i_multi=127.0.0.1:1106|localhost:1106",
        "vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_ip=127.0.0.1",
        "vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_ip=127.0.0.1&sfu_port=0",
        "vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_port=9"}) {
    SCOPED_TRACE(url);
    const NexoLivePushError error = pusher_->startPush(url);
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description, HasSubstr("but its host must be an IP address"));
    EXPECT_FALSE(pusher_->isPushing());
  }
  // A media server of its own: the load balancers are not used.
  EXPECT_OK(pusher_->startPush(
      "vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_ip=127.0.0.1&sfu_port=9"));
  ASSERT_OK(pusher_->stopPush());
}

// A vrtc:// URL's ports are judged as an RTMP URL's: its own server's, the media server's after
// an '@' ("sfu_port") and the load balancers'. Before, the URL's own port was never read (the push
// said connectFail 15 s later), a media server's port out of range left the load balancers in use,
// and "80x" was taken as 80.
TEST_F(InterfaceTest, AVrtcUrlsPortsAreJudgedAsAnRtmpUrlsAre) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  const std::pair<std::string, const char*> cases[] = {
      {"vrtc://127.0.0.1:99999/live/a", "url's server has the port \"99999\""},
      {"vrtc://127.0.0.1:0/live/a", "url's server has the port \"0\""},
      {"vrtc://127.0.0.1:1106x/live/a", "url's server has the port \"1106x\""},
      {"vrtc://127.0.0.1:+1106/live/a", "url's server has the port \"+1106\""},
      {"vrtc://127.0.0.1:-1/live/a?slb_ip=127.0.0.1:1106", "url's server has the port \"-1\""},
      {"vrtc://127.0.0.1:1106:1?slb_ip=127.0.0.1:1106",
       "url's server is \"127.0.0.1:1106:1\", but must be HOST, HOST:PORT or [IPv6]:PORT"},
      {"vrtc://::1/live/a", "url's server is \"::1\", but must be HOST, HOST:PORT or [IPv6]:PORT"},
      {"vrtc://[::1]:65536/live/a", "url's server has the port \"65536\""},
      {"vrtc://127.0.0.1:99999/live/a@sfu_ip=127.0.0.1&sfu_port=9",
       "url's server has the port \"99999\""},
      {"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=99999", "url's sfu_port is \"99999\""},
      {"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=0", "url's sfu_port is \"0\""},
      {"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=9x", "url's sfu_port is \"9x\""},
      {"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=65536?slb_ip=127.0.0.1:1106",
       "url's sfu_port is \"65536\""},
      {"vrtc://127.0.0.1/live/a@sfu_port=-9&sfu_ip=127.0.0.1", "url's sfu_port is \"-9\""},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    const NexoLivePushError error = pusher_->startPush(url);
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description, HasSubstr(why));
    EXPECT_FALSE(pusher_->isPushing());
  }
  // What the ports may be, leading zeros too.
  for (const char* url :
       {"vrtc://127.0.0.1:01106/live/a@sfu_ip=127.0.0.1&sfu_port=09",
        "vrtc://[::1]:65535/live/a@sfu_ip=127.0.0.1&sfu_port=65535",
        "vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=9?slb_ip=127.0.0.1:1"}) {
    SCOPED_TRACE(url);
    EXPECT_OK(pusher_->startPush(url));
    // A new URL for the connection is held to the same rules.
    const NexoLivePushError error =
        pusher_->reconnectPush("vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=70000");
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description, HasSubstr("url's sfu_port is \"70000\""));
    ASSERT_OK(pusher_->stopPush());
  }
}

// A fallback URL that the RTMP connection would refuse is refused with the push, as a
// reconnection's is: before, it was taken, and found unusable only once the real-time push had
// failed.
TEST_F(InterfaceTest, AFallbackUrlThatTheConnectionWouldRefuseIsRefusedAtOnce) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  const std::string url = "vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=9";
  const std::pair<std::string, std::string> cases[] = {
      {"rtmp://127.0.0.1:99999/live/b", "fallbackUrl: the URL is malformed."},
      {"rtmp://127.0.0.1:19x/live/b", "fallbackUrl: the URL is malformed."},
      {"rtmp://[::1/live/b", "fallbackUrl: the URL is malformed."},
      {"rtmp://127.0.0.1/live/" + std::string(1024, 'b'),
       "fallbackUrl: the URL is too short or too long: it takes 8 to 1023 characters."},
  };
  for (const auto& [fallback_url, why] : cases) {
    SCOPED_TRACE(fallback_url.substr(0, 40));
    const NexoLivePushError error = pusher_->startPush(url, fallback_url);
    EXPECT_EQ(error.code, why.find("malformed") != std::string::npos
                              ? NexoErrorCode::kUrlMalformed
                              : NexoErrorCode::kConnectFailed);
    EXPECT_EQ(error.description, why);
    EXPECT_FALSE(pusher_->isPushing());
  }
  ASSERT_OK(pusher_->startPush(url, "rtmp://127.0.0.1:01935/live/b"));
  ASSERT_OK(pusher_->stopPush());
}

// A real-time URL's private parameters follow an '@' after its stream, and its server part holds
// the server alone. The network engine published each of these as the stream before the URL's
// first '@' ("vrtc://u", "vrtc://" for none) and looked that up as the server.
TEST_F(InterfaceTest, AVrtcUrlWithAnAtSignBeforeItsStreamIsRefusedAtOnce) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  for (const char* url : {
           "vrtc://u@127.0.0.1/live/a?slb_ip=127.0.0.1:1106",
           "vrtc://user:password@127.0.0.1:1106/live/a",
           "vrtc://u@[::1]/live/a",
           "vrtc://@127.0.0.1/live/a?slb_ip=127.0.0.1:1106",
           "vrtc://@[::1]/live/a",
           "vrtc://a@b@127.0.0.1/live/a?slb_ip=127.0.0.1:1106",
           "vrtc://a@@127.0.0.1?slb_ip=127.0.0.1:1106",
       }) {
    SCOPED_TRACE(url);
    const NexoLivePushError error = pusher_->startPush(url);
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description, HasSubstr("url holds an '@' before its stream"));
    EXPECT_FALSE(pusher_->isPushing());
  }
}

// A server would take the stream "" and record it.
TEST_F(InterfaceTest, AnRtmpUrlWithoutAStreamIsRefusedBeforeItConnects) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  const std::string application = server_.Url("");
  const std::pair<std::string, std::string> cases[] = {
      {application, ""},
      {application.substr(0, application.size() - 1), ""},
      {application + "?key=a", ""},
      {"vrtc://127.0.0.1/live/a", application},
  };
  for (const auto& [url, fallback_url] : cases) {
    SCOPED_TRACE(url + " " + fallback_url);
    const NexoLivePushError error = pusher_->startPush(url, fallback_url);
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_THAT(error.description,
                HasSubstr(std::string(fallback_url.empty() ? "url" : "fallbackUrl") +
                          " names no stream after its application"));
  }
  // One the connection cannot take says how long it may be.
  const NexoLivePushError error = pusher_->startPush(server_.Url(std::string(1024, 'k')));
  EXPECT_EQ(error.description,
            "startPush: the URL is too short or too long: it takes 8 to 1023 characters.");
  EXPECT_FALSE(pusher_->isPushing());
  EXPECT_THAT(server_.Log(), testing::Not(HasSubstr("client connected")));
}

// A port is digits alone, from 1 to 65535. Before, the digits it began with were taken ("PORTx"
// reached the server at PORT) and a port out of range was read as the default one, so that the push
// went to a server that the URL does not name.
TEST_F(InterfaceTest, AnRtmpUrlWhosePortIsNoPortIsRefusedBeforeItConnects) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  const std::string url = server_.Url("a");
  const size_t port_end = url.find('/', std::string_view("rtmp://").size());
  const size_t port_begin = url.rfind(':', port_end) + 1;
  const std::string port = url.substr(port_begin, port_end - port_begin);
  const std::string before = url.substr(0, port_begin);
  const std::string after = url.substr(port_end);
  for (const std::string& bad : {port + "x", port + ":1", "+" + port, "-" + port, "0" + port + "0",
                                 std::to_string(std::stoi(port) + 65536), std::string("0")}) {
    SCOPED_TRACE(bad);
    const NexoLivePushError error = pusher_->startPush(before + bad + after);
    EXPECT_EQ(error.code, NexoErrorCode::kUrlMalformed);
    EXPECT_EQ(error.description, "startPush: the URL is malformed.");
    EXPECT_FALSE(pusher_->isPushing());
  }
  EXPECT_THAT(server_.Log(), testing::Not(HasSubstr("client connected")));
  // The port itself, with its leading zeros, is the server's.
  ASSERT_OK(pusher_->startPush(before + "00" + port + after));
  EXPECT_OK(pusher_->stopPush());
}

// The camera's and the preview's setters, and a mixed video stream's format, refuse what describes
// no setting, as the configuration does, where the camera would have ignored it (and the mixed
// stream read its pictures as I420) and the call said it was done.
TEST_F(InterfaceTest, ASetterRefusesANumberThatDescribesNoSetting) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  const std::pair<NexoLivePushError, const char*> cases[] = {
      {pusher_->setZoom(nan), "factor must be a finite number"},
      {pusher_->setZoom(-infinity), "factor must be a finite number"},
      {pusher_->setExposure(infinity), "exposure must be a finite number"},
      {pusher_->focusCameraAtPoint(nan, 0.5f, true), "fractions of the picture"},
      {pusher_->focusCameraAtPoint(0.5f, 1.5f, false), "fractions of the picture"},
      {pusher_->setPreviewDisplayMode(static_cast<NexoDisplayMode>(3)), "mode is 3"},
      {pusher_->setPreviewDisplayMode(static_cast<NexoDisplayMode>(-1)), "mode is -1"},
      {pusher_->setVoiceChanger(static_cast<NexoVoiceChanger>(10)), "voice is 10"},
      {pusher_->setVoiceChanger(static_cast<NexoVoiceChanger>(-1)), "voice is -1"},
      {pusher_->addMixVideo({.format = static_cast<NexoPixelFormat>(6), .width = 64, .height = 64})
           .error,
       "format is 6, but must be one of 3, 4, 5, 7, 8."},
      {pusher_->addMixVideo({.format = static_cast<NexoPixelFormat>(99), .width = 64, .height = 64})
           .error,
       "format is 99"},
  };
  for (const auto& [error, says] : cases) {
    EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument) << says;
    EXPECT_THAT(error.description, HasSubstr(says));
  }
  EXPECT_OK(pusher_->setZoom(2));
  EXPECT_OK(pusher_->focusCameraAtPoint(1, 0, true));
  EXPECT_OK(pusher_->setPreviewDisplayMode(NexoDisplayMode::kFill));
  EXPECT_OK(pusher_->setVoiceChanger(NexoVoiceChanger::kDeepHall));
  for (const NexoPixelFormat format :
       {NexoPixelFormat::kBgra, NexoPixelFormat::kRgba, NexoPixelFormat::kI420,
        NexoPixelFormat::kNv21, NexoPixelFormat::kNv12}) {
    const NexoIdResult mix =
        pusher_->addMixVideo({.format = format, .width = 64, .height = 64, .rect = {0, 0, 0.5f}});
    EXPECT_OK(mix.error);
    EXPECT_OK(pusher_->removeMixVideo(mix.id));
  }
}

// A rect of 1e30 pictures was taken, and its pixels overflowed the renderer's integers: nothing
// was drawn, though the call had succeeded.
TEST_F(InterfaceTest, AnOverlayRectNoPictureCanHoldIsRefused) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const NexoImage mark = {2, 2, std::vector<uint8_t>(16, 255)};
  const auto [id, added] = pusher_->addMixVideo({.width = 16, .height = 16, .rect = {0, 0, 0.5f}});
  ASSERT_OK(added);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    NexoRect rect;
    const char* says;
  } refused[] = {
      {{0, 0, 1e30f}, "from -4 to 4"},       {{1e30f, 0, 0.5f}, "from -4 to 4"},
      {{0, -4.5f, 1, 1}, "from -4 to 4"},    {{0, 0, 0.5f, 5}, "from -4 to 4"},
      {{3e38f, 3e38f, 1}, "from -4 to 4"},   {{nan, 0, 1}, "positive width"},
      {{0, 0, 1, -1e30f}, "positive width"},
  };
  for (const auto& [rect, says] : refused) {
    SCOPED_TRACE(::testing::Message()
                 << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height);
    for (const NexoLivePushError& error :
         {pusher_->addWatermark(mark, rect), pusher_->moveMixVideo(id, rect),
          pusher_->addMixVideo({.width = 16, .height = 16, .rect = rect}).error,
          pusher_->addAnimatedImages(dir_.path().string(), rect).error}) {
      EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument);
      EXPECT_THAT(error.description, HasSubstr(says));
    }
  }
  for (const NexoRect rect : {NexoRect{-4, -4, 4, 4}, NexoRect{4, 4, 0.1f}}) {
    EXPECT_OK(pusher_->addWatermark(mark, rect));
    EXPECT_OK(pusher_->moveMixVideo(id, rect));
  }
}

// An off-screen view that GL cannot draw started a preview that never showed a picture.
TEST_F(InterfaceTest, AnOffscreenViewOfNoDrawableSizeIsRefused) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  const struct {
    int width, height;
  } refused[] = {{0, 0}, {-8, 10}, {10, 0}, {16385, 16}, {20000, 20000}};
  for (const auto& [width, height] : refused) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    const NexoLivePushError error =
        pusher_->startPreview(NexoPreviewView::offscreen(width, height));
    EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument);
    EXPECT_THAT(error.description, HasSubstr("from 1 to 16384"));
  }
  pusher_->startPreviewAsync(NexoPreviewView::offscreen(0, 0));
  const std::string said =
      "view is an off-screen picture of 0 x 0 pixels: each side must be from "
      "1 to 16384.";
  EXPECT_TRUE(listener_->Await(said));
  EXPECT_EQ(listener_->Count("PreviewStarted"), 0);

  for (const auto& [width, height] : {std::pair(1, 1), std::pair(16384, 2)}) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    const NexoPreviewView view = NexoPreviewView::offscreen(width, height);
    ASSERT_OK(pusher_->startPreview(view));
    EXPECT_TRUE(WaitUntil([&] { return view.latestImage().width == width; }));
    ASSERT_OK(pusher_->stopPreview());
  }
}

// Interleaved sound holds whole frames; before, the samples past the last whole frame were
// dropped without a word.
TEST_F(InterfaceTest, SoundThatEndsInAPartOfAFrameIsRefused) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const auto [id, added] = pusher_->addMixAudio({48000, 2});
  ASSERT_OK(added);
  const std::vector<int16_t> samples(961);
  const std::span<const int16_t> odd(samples), even = odd.first(960);
  const char* const says = "961 samples, which is no whole number of frames of 2 channels";
  EXPECT_THAT(pusher_->sendAudioFrame({odd, 48000, 2}).description, HasSubstr(says));
  EXPECT_THAT(pusher_->sendMixAudioSamples(id, odd).description, HasSubstr(says));
  EXPECT_EQ(pusher_->sendMixAudioSamples(id, odd).code, NexoErrorCode::kInvalidArgument);
  EXPECT_OK(pusher_->sendAudioFrame({odd, 48000, 1}));
  EXPECT_OK(pusher_->sendAudioFrame({even, 48000, 2}));
  EXPECT_OK(pusher_->sendMixAudioSamples(id, even));
}

// The mixer holds 8192 frames of each stream at its own rate; a block that cannot fit even into
// an empty buffer was dropped whole after the call had said it succeeded.
TEST_F(InterfaceTest, SoundBlocksTheMixerCannotHoldAreRefused) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const int mix_rate = config_.audioSampleRate;
  const struct {
    int rate;
    int channels;
    size_t frames;
    bool held;
  } cases[] = {
      {mix_rate, 1, 3 * 8192, false},    {mix_rate, 2, 3 * 8192, false},
      {mix_rate, 2, 8193, false},        {mix_rate, 1, 8192, true},
      {mix_rate / 3, 1, 8192, false},    {mix_rate / 3, 2, 8192 / 3, true},
      {mix_rate * 2, 2, 2 * 8192, true}, {mix_rate * 2, 1, 2 * 8192 + 2, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.frames << " frames of " << test.rate << " Hz, "
                                      << test.channels << " channels");
    const std::vector<int16_t> samples(test.frames * test.channels, 1000);
    const auto [id, added] = pusher_->addMixAudio({test.rate, test.channels});
    ASSERT_OK(added);
    for (const NexoLivePushError& error :
         {pusher_->sendAudioFrame({samples, test.rate, test.channels}),
          pusher_->sendMixAudioSamples(id, samples)}) {
      if (test.held) {
        EXPECT_OK(error);
      } else {
        EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument);
        EXPECT_THAT(error.description, HasSubstr("the mixer holds for a stream"));
      }
    }
    ASSERT_OK(pusher_->removeMixAudio(id));
  }
}

// Blocks sent faster than the sound is processed fill its queue; the refusal says so, where it
// once said only that a step failed.
TEST_F(InterfaceTest, ARefusalOfAFullSoundQueueNamesIt) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const auto [id, added] = pusher_->addMixAudio({config_.audioSampleRate, 1});
  ASSERT_OK(added);
  const std::vector<int16_t> block(1, 1000);
  std::vector<NexoLivePushError> refusals;
  // Each block costs the queue's thread far more than the caller; the count bounds the try.
  for (int i = 0; i < 1'000'000 && refusals.size() < 2; ++i) {
    for (const NexoLivePushError& error :
         {pusher_->sendAudioFrame({block, 48000, 1}), pusher_->sendMixAudioSamples(id, block)}) {
      if (error.code != NexoErrorCode::kNone) refusals.push_back(error);
    }
  }
  // A queue that kept up with every block (a caller slowed far more than the queue's thread)
  // refused none: nothing to judge then, rather than a verdict that rests on speed.
  if (refusals.empty()) GTEST_SKIP() << "the sound's queue kept up with every block";
  for (const NexoLivePushError& error : refusals) {
    EXPECT_THAT(error.description, HasSubstr("processing queue is full (256 blocks wait)"));
  }
}

// Pictures sent faster than they are drawn fill their queue: the refusal says so, as the log
// does, where it once said only that a step failed. The pictures of the main stream and of a mixed
// one wait in the same queue.
TEST_F(InterfaceTest, ARefusalOfAFullPictureQueueNamesIt) {
  config_.externMainStream = true;
  const std::vector<uint8_t> i420(kWidth * kHeight * 3 / 2, 100);
  const std::vector<uint8_t> bgra(kWidth * kHeight * 4, 150);
  int mix_id = 0;
  const std::function<NexoLivePushError()> roads[] = {
      [&] {
        return pusher_->sendVideoFrame({i420, kWidth, kHeight});
      },
      [&] {
        return pusher_->sendPixelBuffer(
            {.planes = {{{bgra.data(), 4 * kWidth}}}, .width = kWidth, .height = kHeight});
      },
      [&] {
        return pusher_->sendMixVideoFrame(mix_id, {i420, kWidth, kHeight});
      },
  };
  int refused = 0;
  const auto flood = [&](std::span<const std::function<NexoLivePushError()>> tried) {
    for (const auto& road : tried) {
      SCOPED_TRACE(::testing::Message() << "road " << &road - &roads[0]);
      std::vector<NexoLivePushError> refusals;
      // Each picture costs the queue's thread far more than the caller; the count bounds the try.
      for (int i = 0; i < 100'000 && refusals.size() < 2; ++i) {
        NexoLivePushError error = road();
        if (error.code != NexoErrorCode::kNone) refusals.push_back(std::move(error));
      }
      refused += static_cast<int>(refusals.size());
      for (const NexoLivePushError& error : refusals) {
        EXPECT_THAT(error.description,
                    HasSubstr("the pictures' queue is full (256 pictures wait)"));
      }
    }
  };
  // To the encoder, then through the renderer beside a mixed stream.
  ASSERT_NO_FATAL_FAILURE(Push());
  flood(std::span(roads).first(2));
  ASSERT_OK(pusher_->stopPush());
  ASSERT_OK(pusher_->startPreview());
  const auto [id, added] =
      pusher_->addMixVideo({NexoPixelFormat::kI420, kWidth, kHeight, {0, 0, 0.25F, 0.25F}});
  ASSERT_OK(added);
  mix_id = id;
  flood(roads);
  // Queues that kept up with every picture (a caller slowed far more than their threads) refused
  // none: nothing to judge then, rather than a verdict that rests on speed.
  if (refused == 0) GTEST_SKIP() << "the pictures' queue kept up with every picture";
}

// A reconnection's new URL is held to the rules of the first: a server would take the stream ""
// from it just the same. The push goes on with the URL it had.
TEST_F(InterfaceTest, AReconnectionsNewUrlIsRefusedAsTheFirstWouldBe) {
  Push();
  const std::string application = server_.Url("");
  const struct {
    std::string url;
    const char* says;
    NexoErrorCode code = NexoErrorCode::kUrlMalformed;
  } cases[] = {
      {application, "url names no stream after its application"},
      {application + "?key=a", "url names no stream after its application"},
      {"vrtc://127.0.0.1/live/a?slb_ip=127.0.0.1:0", "slb_ip"},
      // Those that the connection refuses as startPush's first: taken, they replaced the push's
      // URL, and the push was lost to attempts that "reconnecting failed." told no more of.
      {"rtmp://", "reconnectPush: the URL is too short or too long: it takes 8 to 1023 characters.",
       NexoErrorCode::kConnectFailed},
      {"rtmp://h/live/" + std::string(1010, 'k'), "the URL is too short or too long",
       NexoErrorCode::kConnectFailed},
      {"rtmp:///live/a", "reconnectPush: the URL is malformed."},
  };
  for (const auto& [url, says, code] : cases) {
    SCOPED_TRACE(url);
    const NexoLivePushError error = pusher_->reconnectPush(url);
    EXPECT_EQ(error.code, code);
    EXPECT_THAT(error.description, HasSubstr(says));
    const int heard = listener_->Count(error.description);
    pusher_->reconnectPushAsync(url);
    EXPECT_TRUE(listener_->Await(error.description, heard + 1));
  }
  EXPECT_EQ(pusher_->reconnectPush("http://host/live/a").code, NexoErrorCode::kInvalidArgument);
  EXPECT_TRUE(pusher_->isPushing());
  EXPECT_EQ(pusher_->getPushURL(), server_.Url());
  const std::string log = server_.Log();
  EXPECT_THAT(log, testing::Not(HasSubstr("name=''")));
  AwaitPictures();
}

TEST_F(InterfaceTest, ARefusedPushSaysWhatTheServerAnswered) {
  Push();
  NexoLivePusher second;
  const auto listener = std::make_shared<Listener>();
  second.setNetworkDelegate(listener);
  ASSERT_OK(second.initWithConfig(config_));
  EXPECT_EQ(second.startPush(server_.Url()).code, NexoErrorCode::kPublishRefused);
  EXPECT_TRUE(listener->Await(
      "the server did not accept the stream: it answered NetStream.Publish.BadName (Already "
      "publishing)."));
  EXPECT_TRUE(pusher_->isPushing());
}

TEST_F(InterfaceTest, ACallInTheWrongStateIsRefusedByTheNameOfTheState) {
  EXPECT_EQ(pusher_->startPush(server_.Url()).description,
            "startPush is not possible while the pusher is not initialised.");
  config_.videoOnly = config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  EXPECT_THAT(pusher_->snapshot().description, HasSubstr("without a preview"));
  EXPECT_THAT(pusher_->startPush("http://host/name").description, HasSubstr("url must start"));
  EXPECT_FALSE(pusher_->getLivePushStatusInfo());

  ASSERT_OK(pusher_->startPush(server_.Url()));
  EXPECT_THAT(pusher_->snapshot().description, HasSubstr("needs startPreview"));
  EXPECT_EQ(pusher_->startPush(server_.Url()).code, NexoErrorCode::kAlreadyPushing);
  EXPECT_THAT(pusher_->setMute(true).description, HasSubstr("videoOnly"));
  const std::vector<uint8_t> short_block(kWidth * kHeight);
  EXPECT_THAT(pusher_->sendVideoFrame({short_block, kWidth, kHeight}).description,
              HasSubstr("the picture needs 23040"));

  ASSERT_OK(pusher_->stopPush());
  EXPECT_EQ(pusher_->restartPush().code, NexoErrorCode::kWrongState);
  pusher_->restartPushAsync();
  EXPECT_TRUE(listener_->Await(pusher_->restartPush().description));
  EXPECT_FALSE(pusher_->isPushing());
}

// A call for media that the configuration takes from elsewhere names the cause beside the state,
// where it named the state alone ("while the pusher is pushing").
TEST_F(InterfaceTest, MediaOfTheWrongRoadIsRefusedWithTheCause) {
  const std::vector<int16_t> sound(480);
  EXPECT_EQ(pusher_->sendAudioFrame({sound, 48000}).description,
            "sendAudioFrame is not possible while the pusher is not initialised.");
  Push();
  const NexoLivePushError refused = pusher_->sendAudioFrame({sound, 48000});
  EXPECT_EQ(refused.code, NexoErrorCode::kWrongState);
  EXPECT_EQ(refused.description,
            "sendAudioFrame is not possible while the pusher is pushing: its sound comes from the "
            "microphone unless externMainStream is set.");
  const std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2);
  EXPECT_THAT(pusher_->sendVideoFrame({picture, kWidth, kHeight}).description,
              HasSubstr(": its pictures come from the camera unless externMainStream is set."));
  EXPECT_THAT(pusher_->sendEncodedVideoFrame({picture, true, kWidth, kHeight}).description,
              HasSubstr(": encoded pictures are taken with externMainStream and "
                        "externVideoEncoded set."));
}

// A push keeps the totals it ended with until the next, also where its preview ended with it (it
// started one for itself) or it had none (sound alone): the frames of sound it sent as well as its
// pictures and bytes. Before, a push of sound alone read 0 frames sent once it had ended.
TEST_F(InterfaceTest, APushsTotalsOutliveThePreviewThatEndedWithIt) {
  for (const bool audio_only : {false, true}) {
    SCOPED_TRACE(audio_only ? "sound alone" : "camera");
    pusher_ = std::make_unique<NexoLivePusher>();
    config_.audioOnly = audio_only;
    Push();
    // Sound and pictures start apart: on a busy machine pictures may be sent before any sound.
    AwaitSound();
    if (!audio_only) AwaitPictures();
    const NexoLivePushStatsInfo live = Stats();
    ASSERT_OK(pusher_->stopPush());
    const std::optional<NexoLivePushStatsInfo> ended = pusher_->getLivePushStatusInfo();
    ASSERT_TRUE(ended);
    EXPECT_GE(ended->totalFramesOfUploadedAudio, live.totalFramesOfUploadedAudio);
    EXPECT_GT(ended->totalFramesOfUploadedAudio, 0);
    EXPECT_GE(ended->totalFramesOfUploadedVideo, live.totalFramesOfUploadedVideo);
    EXPECT_GT(ended->totalSizeOfUploadedPackets, 0);
  }
}

// What an ended push counts sent is what the server recorded, also where pictures were still on
// their way to it as the push stopped, which it then still sent; and each picture given is sent
// or lost, once. Before, those were counted lost though the server had them.
TEST_F(InterfaceTest, AnEndedPushCountsSentWhatTheServerRecorded) {
  config_.externMainStream = config_.videoOnly = true;
  const std::vector<uint8_t> grey(kWidth * kHeight * 3 / 2, 128);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(testing::Message() << "push " << run);
    pusher_ = std::make_unique<NexoLivePusher>();
    ASSERT_OK(pusher_->initWithConfig(config_));
    ASSERT_OK(pusher_->startPush(server_.Url(std::to_string(run))));
    std::atomic<int64_t> given = 0;
    {
      const auto feeder = Every(std::chrono::milliseconds(50), [&](int) {
        if (pusher_->sendVideoFrame({grey, kWidth, kHeight}).description.empty()) ++given;
      });
      ASSERT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedVideo >= 2; }));
    }
    // A burst, on its way as the push stops.
    for (int i = 0; i < 12; ++i) {
      if (pusher_->sendVideoFrame({grey, kWidth, kHeight}).description.empty()) ++given;
    }
    const Recording recording = Finish();
    const NexoLivePushStatsInfo ended = Stats();
    EXPECT_EQ(std::ssize(recording.Probe("packet=pts", "v")), ended.totalFramesOfUploadedVideo);
    EXPECT_EQ(ended.totalFramesOfUploadedVideo + ended.totalDurationOfDropingVideoFrames,
              given.load());
  }
}

// The application's own pictures, each road in turn, in bursts and at a trickle, in sizes, formats
// and turns that change mid-push, through a pause: each picture accepted is sent or lost, once,
// and each lent buffer is handed back once, also when it is refused.
TEST_F(InterfaceTest, TheApplicationsChangingPicturesAreEachSentOrLostOnce) {
  config_.externMainStream = config_.videoOnly = true;
  struct Size {
    int width, height, rotation;
  };
  const Size sizes[] = {
      {kWidth, kHeight, 0}, {320, 180, 0}, {96, 160, 90}, {64, 64, 180}, {2, 2, 270}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(testing::Message() << "push " << run);
    pusher_ = std::make_unique<NexoLivePusher>();
    ASSERT_OK(pusher_->initWithConfig(config_));
    // A pause needs a renderer, to draw its picture.
    const bool preview = run == 1;
    if (preview) {
      ASSERT_OK(pusher_->startPreview(NexoPreviewView::offscreen(kWidth, kHeight)));
    }
    ASSERT_OK(pusher_->startPush(server_.Url("changing" + std::to_string(run))));
    int64_t given = 0;
    std::atomic<int64_t> lent = 0;
    std::atomic<int64_t> returned = 0;
    const auto send = [&](int index) {
      const Size& size = sizes[index % std::size(sizes)];
      const int w = size.width;
      const int h = size.height;
      NexoLivePushError error;
      switch (index % 3) {
        case 0: {
          const std::vector<uint8_t> i420(static_cast<size_t>(w * h * 3 / 2), 90 + index % 50);
          error = pusher_->sendVideoFrame({i420, w, h, 0, size.rotation});
          break;
        }
        default: {
          const bool bgra = index % 3 == 1;
          auto pixels = std::make_shared<std::vector<uint8_t>>(
              static_cast<size_t>(bgra ? w * h * 4 : w * h * 3 / 2), 120);
          NexoPixelBuffer buffer = {
              .format = bgra ? NexoPixelFormat::kBgra : NexoPixelFormat::kNv12,
              .width = w,
              .height = h,
              .rotation = size.rotation,
              .release = [pixels, &returned] { ++returned; }};
          buffer.planes[0] = {pixels->data(), bgra ? 4 * w : w};
          if (!bgra) buffer.planes[1] = {pixels->data() + w * h, w};
          ++lent;
          error = pusher_->sendPixelBuffer(std::move(buffer));
        }
      }
      if (error.description.empty()) ++given;
    };
    int index = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) send(index++);  // Faster than any rate.
      const int64_t sent = Stats().totalFramesOfUploadedVideo;
      ASSERT_TRUE(WaitUntil([&] {
        send(index++);  // Slower.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return Stats().totalFramesOfUploadedVideo >= sent + 3;
      }));
      if (!preview) continue;
      ASSERT_OK(pusher_->pausePush());
      for (int i = 0; i < 10; ++i) send(index++);
      ASSERT_OK(pusher_->resumePush());
    }
    for (int i = 0; i < 20; ++i) send(index++);  // On its way as the push stops.
    const Recording recording = Finish();
    const NexoLivePushStatsInfo ended = Stats();
    EXPECT_EQ(std::ssize(recording.Probe("packet=pts", "v")), ended.totalFramesOfUploadedVideo);
    EXPECT_EQ(ended.totalFramesOfUploadedVideo + ended.totalDurationOfDropingVideoFrames, given);
    pusher_.reset();
    EXPECT_EQ(returned.load(), lent.load());
  }
}

// Stops, restarts and new pushes while other threads go on giving pictures and sound: every call
// answers, each lent buffer comes back once, and each push's totals add up to what it accepted.
TEST_F(InterfaceTest, APushMayStopWhileOtherThreadsGiveItTheirMedia) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  const std::vector<uint8_t> i420(kWidth * kHeight * 3 / 2, 100);
  const std::vector<uint8_t> bgra(kWidth * kHeight * 4, 150);
  const std::vector<int16_t> samples(480, 1000);
  std::atomic<int64_t> lent = 0;
  std::atomic<int64_t> returned = 0;
  std::atomic<int64_t> given = 0;
  // Each stops as it is destroyed, also when the test ends early.
  std::vector<std::jthread> feeders;
  for (int thread = 0; thread < 3; ++thread) {
    feeders.emplace_back([&, thread](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        NexoLivePushError error;
        if (thread == 0) {
          error = pusher_->sendVideoFrame({i420, kWidth, kHeight});
        } else if (thread == 1) {
          ++lent;
          error = pusher_->sendPixelBuffer({.planes = {{{bgra.data(), 4 * kWidth}}},
                                            .width = kWidth,
                                            .height = kHeight,
                                            .release = [&] { ++returned; }});
        } else {
          pusher_->sendAudioFrame({samples, 48000, 1});
          pusher_->getLivePushStatusInfo();
        }
        if (thread < 2 && error.description.empty()) ++given;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(testing::Message() << "push " << run);
    ASSERT_OK(pusher_->startPush(server_.Url("crossing" + std::to_string(run))));
    AwaitPictures(2);
    if (run % 2 == 1) {
      ASSERT_OK(pusher_->restartPush());
    }
    ASSERT_OK(pusher_->stopPush());
    ASSERT_TRUE(server_.WaitUntilIdle());
  }
  feeders.clear();
  pusher_.reset();
  EXPECT_EQ(returned.load(), lent.load());
  EXPECT_GT(given.load(), 0);
}

TEST_F(InterfaceTest, AMissingCameraIsAnError) {
  config_.frontCamera = "/missing/video0";
  ASSERT_OK(pusher_->initWithConfig(config_));
  EXPECT_EQ(pusher_->startPush(server_.Url()).code, NexoErrorCode::kCameraOpenFailed);
  EXPECT_TRUE(listener_->Await("capture camera open failed: /missing/video0: no such device."));
}

// A FIFO named as the file camera, the microphone's sound file or the speaker's is refused at once
// with the reason. These devices loop over their files or complete them afterwards, by seeking,
// which a FIFO cannot do; before, opening one waited for a writer or a reader for ever, and
// initWithConfig or startPreview never returned.
TEST_F(InterfaceTest, AFifoNamedAsAFileDeviceIsRefusedAtOnce) {
  const std::string clip = dir_.File("camera.y4m");
  const std::string sound = dir_.File("voice.wav");
  ASSERT_EQ(mkfifo(clip.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(sound.c_str(), 0600), 0);
  NexoLivePushConfig config = config_;
  config.microphone = sound;
  EXPECT_EQ(pusher_->initWithConfig(config).code, NexoErrorCode::kMicrophoneOpenFailed);
  EXPECT_TRUE(listener_->Await("capture mic open failed: Cannot read sound from \"" + sound +
                               "\": it is not a regular file."));
  config = config_;
  config.speaker = sound;
  EXPECT_EQ(pusher_->initWithConfig(config).code, NexoErrorCode::kSpeakerOpenFailed);
  EXPECT_TRUE(
      listener_->Await("playout mic open failed: Cannot write sound to \"" + sound + "\"."));

  config_.frontCamera = clip;
  ASSERT_OK(pusher_->initWithConfig(config_));
  EXPECT_EQ(pusher_->startPreview().code, NexoErrorCode::kCameraOpenFailed);
  EXPECT_TRUE(
      listener_->Await("capture camera open failed: " + clip + ": it is not a regular file."));
}

// The two sound directions open together, and each device that cannot be had is told as its own:
// a speaker's file that cannot be written is the playout's failure, whether the microphone is
// there or not, and a missing microphone beside a good speaker is the microphone's.
TEST_F(InterfaceTest, EachSoundDeviceThatCannotBeOpenedIsToldAsItself) {
  const std::string voice = dir_.File("voice.wav");
  {
    const std::vector<int16_t> silence(4800, 0);
    std::unique_ptr<platform::WavWriter> writer =
        platform::WavWriter::Create(voice, {.sample_rate = 48000, .channels = 1});
    ASSERT_TRUE(writer && writer->Write(silence) && writer->Flush());
  }
  const std::string unwritable = dir_.File("no/such/folder/out.wav");
  const std::string missing = dir_.File("missing.wav");
  const struct {
    const char* what;
    std::string microphone;
    std::string speaker;
    NexoErrorCode code;
    std::string said;
  } cases[] = {
      {"speaker", voice, unwritable, NexoErrorCode::kSpeakerOpenFailed,
       "playout mic open failed: Cannot write sound to \"" + unwritable + "\"."},
      {"both", missing, unwritable, NexoErrorCode::kSpeakerOpenFailed,
       "playout mic open failed: Cannot write sound to \"" + unwritable + "\"."},
      {"microphone", missing, dir_.File("out.wav"), NexoErrorCode::kMicrophoneOpenFailed,
       "capture mic open failed: Cannot read sound from \"" + missing +
           "\": there is no such file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NexoLivePushConfig config = config_;
    config.microphone = c.microphone;
    config.speaker = c.speaker;
    EXPECT_EQ(pusher_->initWithConfig(config).code, c.code);
    EXPECT_TRUE(listener_->Await(c.said));
  }
}

// Runs an action, once, from inside whichever of its roles it is given.
struct Intruder : NexoLivePusherInfoDelegate,
                  NexoLivePusherCustomFilterDelegate,
                  NexoLivePusherCustomDetectorDelegate,
                  NexoLivePusherAudioSampleDelegate {
  void onPushStarted() override { Act(); }
  int onProcess(int texture, int, int) override {
    Act();
    return texture;
  }
  void onDetectorProcess(const uint8_t*, int, int, int) override { Act(); }
  void onAudioSampleCallback(const NexoLivePusherAudioDataSample&) override { Act(); }

  void Act() {
    if (!armed.exchange(false)) return;
    action();
    done = true;
  }

  std::function<void()> action;
  std::atomic<bool> armed = false;
  std::atomic<bool> done = false;
};

TEST_F(InterfaceTest, EveryKindOfDelegateMayStopThePusherOrDestroyIt) {
  using Role = void (*)(NexoLivePusher&, std::shared_ptr<Intruder>);
  const Role roles[] = {[](auto& pusher, auto self) { pusher.setInfoDelegate(self); },
                        [](auto& pusher, auto self) { pusher.setCustomFilterDelegate(self); },
                        [](auto& pusher, auto self) { pusher.setCustomDetectorDelegate(self); },
                        [](auto& pusher, auto self) { pusher.setAudioSampleDelegate(self); }};
  for (const Role& role : roles) {
    for (const bool destroy : {false, true}) {
      SCOPED_TRACE(testing::Message() << "role " << &role - roles << ", destroy " << destroy);
      pusher_ = std::make_unique<NexoLivePusher>();
      const auto intruder = std::make_shared<Intruder>();
      std::atomic<bool> started = false;
      intruder->action = [&] {
        EXPECT_TRUE(WaitUntil([&] { return started.load(); }));
        if (destroy) return pusher_.reset();
        pusher_->getLivePushStatusInfo();
        EXPECT_OK(pusher_->setMute(true));
        EXPECT_OK(pusher_->stopPush());
      };
      role(*pusher_, intruder);
      intruder->armed = &role == roles;  // The start's event comes only once.
      Push();
      started = true;
      if (&role != roles) intruder->armed = true;

      ASSERT_TRUE(WaitUntil([&] { return intruder->done.load(); }));
      ASSERT_TRUE(server_.WaitUntilIdle());
      pusher_.reset();
      ASSERT_TRUE(WaitUntil([] { return !ThreadNames().contains("live_pusher_tid"); }));
    }
  }
}

// Runs an action, once, from inside the delegate call that its case names: those of the network,
// of the errors, of the music and of a snapshot, each of which the push's course brings.
struct CourseIntruder : NexoLivePusherNetworkDelegate,
                        NexoLivePusherErrorDelegate,
                        NexoLivePusherBGMDelegate,
                        NexoLivePusherSnapshotDelegate {
  void onConnectFail(const NexoLivePushError&) override { Act("connectFail"); }
  void onConnectionLost() override { Act("connectionLost"); }
  void onReconnectStart() override { Act("reconnectStart"); }
  void onSDKError(const NexoLivePushError&) override { Act("sdkError"); }
  void onStarted() override { Act("musicStarted"); }
  void onSnapshot(const NexoImage&) override { Act("snapshot"); }

  void Act(std::string_view event) {
    if (event != trigger || !armed.exchange(false)) return;
    action();
    done = true;
  }

  std::string trigger;
  std::function<void()> action;
  std::atomic<bool> armed = true;
  std::atomic<bool> done = false;
};

TEST_F(InterfaceTest, EveryEventOfAPushsCourseMayStopThePusherOrDestroyIt) {
  const std::string music = dir_.File("music.wav");
  platform::WavWriter::Create(music, {48000, 1})->Write(Tone(440, 48000, 48000));
  const struct {
    const char* event;
    std::function<void()> bring;
  } cases[] = {
      {"connectFail",
       [this] {
         server_.Stop();
         pusher_->startPushAsync(server_.Url());
       }},
      {"connectionLost", [this] { server_.Stop(); }},
      {"reconnectStart", [this] { server_.Stop(); }},
      {"sdkError", [this] { pusher_->reconnectPushAsync(server_.Url("")); }},
      {"musicStarted", [&, this] { EXPECT_OK(pusher_->startBGMAsync(music)); }},
      {"snapshot", [this] { EXPECT_OK(pusher_->snapshot()); }},
  };
  config_.microphone = "silence";
  for (const auto& c : cases) {
    for (const bool destroy : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.event << ", destroy " << destroy);
      server_.Start();
      pusher_ = std::make_unique<NexoLivePusher>();
      const auto intruder = std::make_shared<CourseIntruder>();
      intruder->trigger = c.event;
      // The event may come while the call that brings it is still running on this thread; the
      // pusher must not be destroyed under that call.
      std::atomic<bool> brought = false;
      intruder->action = [&] {
        EXPECT_TRUE(WaitUntil([&] { return brought.load(); }));
        if (destroy) return pusher_.reset();
        pusher_->getLivePushStatusInfo();
        pusher_->stopPush();
        pusher_->stopPreview();
      };
      pusher_->setNetworkDelegate(intruder);
      pusher_->setErrorDelegate(intruder);
      pusher_->setBGMDelegate(intruder);
      pusher_->setSnapshotDelegate(intruder);
      ASSERT_OK(pusher_->initWithConfig(config_));
      ASSERT_OK(pusher_->startPreview());
      if (std::string_view(c.event) != "connectFail") {
        ASSERT_OK(pusher_->startPush(server_.Url()));
        AwaitPictures();
      }
      c.bring();
      brought = true;
      ASSERT_TRUE(WaitUntil([&] { return intruder->done.load(); }));
      pusher_.reset();
      ASSERT_TRUE(WaitUntil([] { return !ThreadNames().contains("live_pusher_tid"); }));
    }
  }
}

// A log part of no size kept the last line alone in each of the five files; a negative size let
// one file grow without end.
TEST_F(InterfaceTest, ALogPartOfNoSizeIsRefused) {
  for (const int kib : {0, -1}) {
    EXPECT_FALSE(NexoLiveBase::setLogPath(dir_.File("logs"), kib)) << kib;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("logs")));
  ASSERT_TRUE(LogTo(dir_.File("logs"), 1));
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  ASSERT_OK(pusher_->stopPreview());
  size_t lines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("logs"))) {
    if (entry.is_regular_file()) lines += std::ranges::count(ReadText(entry.path()), '\n');
  }
  EXPECT_GT(lines, 5u);
}

TEST_F(InterfaceTest, CyclesLeaveNoThreadNoLateCallAndNoKeyInTheLog) {
  NexoLiveBase::setLogLevel(NexoLogLevel::kVerbose);
  ASSERT_TRUE(NexoLiveBase::setLogPath(dir_.File("logs")));
  std::multiset<std::string> threads;
  for (int cycle = 0; cycle < 4; ++cycle) {
    config_.externMainStream = cycle % 2 == 1;
    pusher_ = std::make_unique<NexoLivePusher>();
    pusher_->setInfoDelegate(listener_);
    ASSERT_OK(pusher_->initWithConfig(config_));
    ASSERT_OK(pusher_->startPreview());
    ASSERT_OK(pusher_->startPush(server_.Url("secret" + std::to_string(cycle))));
    ASSERT_OK(pusher_->pausePush());
    pusher_->restartPushAsync();
    pusher_.reset();
    EXPECT_EQ(listener_->Count("PushStopped"), 0);
    // The first cycle starts the threads that belong to the process.
    if (cycle == 0) threads = ThreadNames();
  }
  EXPECT_TRUE(WaitUntil([&] { return std::ranges::includes(threads, ThreadNames()); }))
      << testing::PrintToString(ThreadNames());

  std::string log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("logs"))) {
    if (entry.is_regular_file()) log += ReadText(entry.path());
  }
  EXPECT_NE(log.find("InitStream return 0"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace nexo::test
