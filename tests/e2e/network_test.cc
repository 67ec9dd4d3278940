// Servers that are not there, connections that break, and links that are too slow.

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "e2e/push_fixture.h"
#include "support/tcp_proxy.h"

namespace nexo::test {
namespace {

using namespace std::chrono_literals;

using NetworkTest = PushTest;

// The call's own error says why, as the connect-failure delegate does.
TEST_F(NetworkTest, AFailedConnectionIsReportedAndMayBeTriedAgain) {
  ASSERT_OK(pusher_->initWithConfig(config_));
  server_.Stop();
  const std::string why = "the server cannot be reached: the connection to 127.0.0.1:" +
                          std::to_string(server_.port()) + " was refused.";
  const NexoLivePushError error = pusher_->startPush(server_.Url());
  EXPECT_EQ(error.code, NexoErrorCode::kServerUnreachable);
  EXPECT_EQ(error.description, "startPush: " + why);
  EXPECT_FALSE(pusher_->isPushing());
  pusher_->startPushAsync(server_.Url());
  ASSERT_TRUE(listener_->Await("ConnectFail", 2));
  EXPECT_EQ(listener_->Count(why), 2);

  server_.Start();
  ASSERT_OK(pusher_->startPush(server_.Url()));
  AwaitPictures();
  EXPECT_FALSE(Finish().Pictures().empty());
}

// Tries the push again from inside the delegate's call that tells of its failure, once.
struct RetryingListener : Listener {
  void onConnectFail(const NexoLivePushError& error) override {
    Listener::onConnectFail(error);
    if (pusher == nullptr || tried.exchange(true)) return;
    const NexoLivePushError again = pusher->startPush(url);
    std::lock_guard lock(mutex);
    retried = again;
  }

  NexoLivePusher* pusher = nullptr;
  std::string url;
  std::atomic<bool> tried = false;
  std::mutex mutex;
  std::optional<NexoLivePushError> retried;
};

// A start called from the connect-failure delegate says why it failed as the first start did.
TEST_F(NetworkTest, AStartFromTheFailuresDelegateSaysWhyItFailedToo) {
  const auto retrying = std::make_shared<RetryingListener>();
  retrying->pusher = pusher_.get();
  retrying->url = server_.Url();
  pusher_->setNetworkDelegate(retrying);
  ASSERT_OK(pusher_->initWithConfig(config_));
  server_.Stop();
  const std::string why = "startPush: the server cannot be reached: the connection to 127.0.0.1:" +
                          std::to_string(server_.port()) + " was refused.";
  EXPECT_EQ(pusher_->startPush(server_.Url()).description, why);
  ASSERT_TRUE(retrying->Await("ConnectFail", 2));
  std::lock_guard lock(retrying->mutex);
  ASSERT_TRUE(retrying->retried.has_value());
  EXPECT_EQ(retrying->retried->code, NexoErrorCode::kServerUnreachable);
  EXPECT_EQ(retrying->retried->description, why);
  EXPECT_FALSE(pusher_->isPushing());
}

// A start that nobody waits for tells of its preview while the server has not yet answered, and
// the calls made after it still take effect after its connection.
TEST_F(NetworkTest, AnAsyncStartsPreviewIsToldBeforeTheServerAnswers) {
  TcpProxy proxy(server_.port());
  proxy.Stall(true);  // The server takes the connection and hears nothing, so it says nothing.
  ASSERT_OK(pusher_->initWithConfig(config_));
  pusher_->startPushAsync(NginxServer::RtmpUrl(proxy.port()));
  pusher_->restartPushAsync();
  ASSERT_TRUE(listener_->Await("PreviewStarted"));
  ASSERT_EQ(listener_->Count("PushStarted") + listener_->Count("ConnectFail"), 0);
  proxy.Stall(false);
  ASSERT_TRUE(listener_->Await("PushRestarted"));
  EXPECT_EQ(listener_->Count("PushStarted"), 1);
  EXPECT_EQ(listener_->Count("ConnectFail"), 0);
  AwaitPictures();
  EXPECT_FALSE(Finish().Pictures().empty());
}

// Runs an action, once, when it is told of a preview's first picture, before it counts the call.
struct PreviewWatcher : Listener {
  void onFirstFramePreviewed() override {
    if (action) std::exchange(action, nullptr)();
    Listener::onFirstFramePreviewed();
  }
  std::function<void()> action;
};

// A restart that the application waits for, while the server takes the connection and says
// nothing, tells of its new preview all the same. A call made from there waits for the restart, and
// what the server's answer brings comes after it.
TEST_F(NetworkTest, ARestartThatWaitsForTheServerStillTellsOfItsPreview) {
  const auto watcher = std::make_shared<PreviewWatcher>();
  pusher_->setInfoDelegate(watcher);
  TcpProxy proxy(server_.port());
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(NginxServer::RtmpUrl(proxy.port())));
  ASSERT_TRUE(watcher->Await("FirstFramePreviewed"));
  NexoLivePushError paused = {NexoErrorCode::kWrongState, "not called"};
  watcher->action = [&] { paused = pusher_->pausePush(); };
  proxy.Stall(true);
  auto restart = std::async(std::launch::async, [&] { return pusher_->restartPush(); });
  ASSERT_TRUE(watcher->Await("PreviewStarted", 2));
  ASSERT_TRUE(watcher->Await("FirstFramePreviewed", 2));
  EXPECT_EQ(restart.wait_for(0s), std::future_status::timeout);
  EXPECT_OK(paused);
  EXPECT_EQ(watcher->Count("PushRestarted") + watcher->Count("PushPaused"), 0);
  proxy.Stall(false);
  EXPECT_OK(restart.get());
  ASSERT_TRUE(watcher->Await("PushRestarted"));
  ASSERT_TRUE(watcher->Await("PushPaused"));
  EXPECT_OK(pusher_->stopPush());
}

TEST_F(NetworkTest, ALostConnectionIsMadeAgainOrGivenUp) {
  config_.connectRetryCount = 1;
  TcpProxy proxy(server_.port());
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(NginxServer::RtmpUrl(proxy.port())));
  proxy.Cut();
  ASSERT_TRUE(listener_->Await("ReconnectSuccess"));
  EXPECT_EQ(listener_->Count("ConnectionLost"), 1);

  server_.Stop();
  ASSERT_TRUE(listener_->Await("ReconnectError"));
  server_.Start();
  ASSERT_OK(pusher_->reconnectPush(server_.Url("new-key")));
  EXPECT_EQ(pusher_->getPushURL(), server_.Url("new-key"));
  AwaitPictures();
  AwaitSound();
  const Recording recording = Finish();
  EXPECT_FALSE(recording.Pictures().empty());
  EXPECT_FALSE(recording.Sound().empty());
}

// The caller of a reconnection that fails hears what its last attempt met, as the delegate does;
// the push goes on, and may be reconnected once the server is back.
TEST_F(NetworkTest, AFailedReconnectionSaysWhatItMet) {
  config_.connectRetryCount = 1;
  Push();
  server_.Stop();
  ASSERT_TRUE(listener_->Await("ReconnectError"));
  const std::string met =
      "reconnecting failed: the connection to 127.0.0.1:" + std::to_string(server_.port()) +
      " was refused.";
  const int heard = listener_->Count(met);  // Of the attempts that followed the lost connection.
  EXPECT_EQ(pusher_->reconnectPush().description, "reconnectPush: " + met);
  EXPECT_TRUE(listener_->Await(met, heard + 1));
  EXPECT_TRUE(pusher_->isPushing());
  server_.Start();
  ASSERT_OK(pusher_->reconnectPush());
  AwaitPictures();
  EXPECT_FALSE(Finish().Pictures().empty());
}

TEST_F(NetworkTest, AStopDoesNotWaitForTheRemainingAttempts) {
  config_.connectRetryCount = 100;
  Push();
  server_.Stop();
  ASSERT_TRUE(listener_->Await("ReconnectStart"));
  ASSERT_OK(pusher_->stopPush());
  ASSERT_TRUE(listener_->Await("PushStopped"));
  EXPECT_EQ(listener_->Count("ReconnectError"), 0);
}

TEST_F(NetworkTest, TheBitrateFallsOnASlowLinkAndClimbsWhenItClears) {
  config_.externMainStream = config_.videoOnly = true;
  config_.fps = 10;
  config_.targetVideoBitrate = 1000;
  config_.minVideoBitrate = 100;
  TcpProxy proxy(server_.port());
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(NginxServer::RtmpUrl(proxy.port())));

  // Noise takes whatever bitrate it is given.
  const auto feeder = Every(100ms, [&, random = std::minstd_rand()](int) mutable {
    std::vector<uint8_t> noise(kWidth * kHeight * 3 / 2);
    for (uint8_t& sample : noise) sample = static_cast<uint8_t>(64 + random() % 128);
    pusher_->sendVideoFrame({noise, kWidth, kHeight});
  });
  proxy.Throttle(250'000);
  int lowered = 0;
  ASSERT_TRUE(WaitUntil([&] { return (lowered = Stats().videoEncodeParam) < 1000; }));
  proxy.Throttle(0);
  ASSERT_TRUE(WaitUntil([&] {
    const int kbps = Stats().videoEncodeParam;
    return kbps > std::exchange(lowered, kbps);
  }));
  EXPECT_FALSE(Finish().Pictures().empty());
}

}  // namespace
}  // namespace nexo::test
