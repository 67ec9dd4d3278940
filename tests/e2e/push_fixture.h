#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recording.h"
#include "nexo/nexo.h"
#include "support/files.h"
#include "support/nginx_server.h"
#include "support/wait.h"

#define ASSERT_OK(call) ASSERT_EQ((call).description, "")
#define EXPECT_OK(call) EXPECT_EQ((call).description, "")

namespace nexo::test {

// Counts the calls that it gets, by name. What it holds does not grow with a long push.
class Listener : public NexoLivePusherErrorDelegate,
                 public NexoLivePusherInfoDelegate,
                 public NexoLivePusherNetworkDelegate,
                 public NexoLivePusherBGMDelegate {
 public:
  int Count(const std::string& name) const;
  [[nodiscard]] bool Await(const std::string& name, int count = 1) const {
    return WaitUntil([&] { return Count(name) >= count; });
  }

  void onSystemError(const NexoLivePushError& error) override { Note(error.description); }
  void onSDKError(const NexoLivePushError& error) override { Note(error.description); }
  void onPreviewStarted() override { Note("PreviewStarted"); }
  void onPreviewStopped() override { Note("PreviewStopped"); }
  void onFirstFramePreviewed() override { Note("FirstFramePreviewed"); }
  void onPushStarted() override { Note("PushStarted"); }
  void onFirstFramePushed() override { Note("FirstFramePushed"); }
  void onPushPaused() override { Note("PushPaused"); }
  void onPushResumed() override { Note("PushResumed"); }
  void onPushRestarted() override { Note("PushRestarted"); }
  void onPushStopped() override { Note("PushStopped"); }
  void onConnectFail(const NexoLivePushError& error) override {
    Note("ConnectFail");
    Note(error.description);
  }
  void onConnectionLost() override { Note("ConnectionLost"); }
  void onReconnectStart() override { Note("ReconnectStart"); }
  void onReconnectSuccess() override { Note("ReconnectSuccess"); }
  void onReconnectError(const NexoLivePushError& error) override {
    Note("ReconnectError");
    Note(error.description);
  }
  void onFallbackToRtmp() override { Note("FallbackToRtmp"); }
  void onSendSeiMessage() override { Note("SendSeiMessage"); }
  void onStarted() override { Note("MusicStarted"); }
  void onStoped() override { Note("MusicStopped"); }
  void onOpenFailed() override { Note("MusicOpenFailed"); }

 private:
  void Note(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> counts_;
};

// Calls `tick` with 0, 1, 2 … at a steady pace, on a thread that ends with the object.
std::jthread Every(std::chrono::milliseconds period, std::function<void(int index)> tick);

// For a longer run by hand: the number in the environment variable `name`, or else `usual`.
int Amount(const char* name, int usual);

// A pusher and a real server. The pictures are small, and what a test waits for is the stream's
// progress, never a length of time.
class PushTest : public testing::Test {
 protected:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 96;

  PushTest();

  // The path of a camera that shows `image`.
  std::string CameraShowing(const NexoImage& image, const std::string& name = "camera");

  // Initialises the pusher with `config_` and starts it.
  void Push();
  NexoLivePushStatsInfo Stats() const;
  // Returns when several pictures taken after the call have been sent.
  void AwaitPictures(int count = 4);
  // The same for about this much sound.
  void AwaitSound(std::chrono::milliseconds length = std::chrono::milliseconds(600));
  // Stops the push, and returns its last recording.
  Recording Finish();
  // Sets the log's folder and replaces the pusher with one that writes there. A pusher opens the
  // log files where the last folder set in the process says, and they stay open, whatever is set
  // later, while any pusher lives: the fixture's own pusher was made before the test could set one.
  [[nodiscard]] bool LogTo(const std::string& directory, int part_kib = 10240);

  void AttachListener();

  const TempDir dir_;
  NginxServer server_;
  NexoLivePushConfig config_ = {.frontCamera = "pattern",
                                .microphone = "tone",
                                .width = kWidth,
                                .height = kHeight,
                                .minFps = 1};
  const std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::unique_ptr<NexoLivePusher> pusher_ = std::make_unique<NexoLivePusher>();
};

}  // namespace nexo::test
