#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "console.h"
#include "nexo/delegates.h"

namespace push_app {

// Why the program ends badly.
struct Failure {
  static Failure From(const nexo::NexoLivePushError& error);

  int exit_code;
  std::string reason;
};

// Prints what the pusher reports, and remembers what decides the exit code.
class PushObserver final : public nexo::NexoLivePusherErrorDelegate,
                           public nexo::NexoLivePusherInfoDelegate,
                           public nexo::NexoLivePusherNetworkDelegate,
                           public nexo::NexoLivePusherBGMDelegate,
                           public nexo::NexoLivePusherSnapshotDelegate {
 public:
  PushObserver(Console& console, std::string snapshot_path, std::string music_path)
      : console_(console),
        snapshot_path_(std::move(snapshot_path)),
        music_path_(std::move(music_path)) {}

  // Whether a server is taking the stream now, and whether a lost one is being sought again.
  bool live() const { return live_; }
  // Whether the push has been live at all, however briefly.
  bool went_live() const { return went_live_; }
  bool reconnecting() const { return reconnecting_; }
  // Whether a real-time push has fallen back to the RTMP URL.
  bool fell_back() const { return fell_back_; }
  bool snapshot_saved() const { return snapshot_saved_; }
  // Waits until "pushStopped" has been shown, or `limit` has passed; whether it has.
  bool WaitUntilStopped(std::chrono::milliseconds limit);
  // The first thing that ended the push for good.
  std::optional<Failure> failure() const;

 private:
  using Error = nexo::NexoLivePushError;

  void onSystemError(const Error& error) override { Fail("systemError", error); }
  void onSDKError(const Error& error) override;

  void onPreviewStarted() override { console_.Event("previewStarted"); }
  void onFirstFramePreviewed() override { console_.Event("firstFramePreviewed"); }
  void onPreviewStopped() override { console_.Event("previewStopped"); }
  void onPushStarted() override { SetLive("pushStarted", true); }
  void onFirstFramePushed() override { console_.Event("firstFramePushed"); }
  void onPushStopped() override;
  void onAdjustBitrate(int current_kbps, int target_kbps) override {
    console_.Event("adjustBitrate", {{"kbps", current_kbps}, {"targetKbps", target_kbps}});
  }
  void onAdjustFps(int old_fps, int new_fps) override {
    console_.Event("adjustFps", {{"from", old_fps}, {"to", new_fps}});
  }

  void onConnectFail(const Error& error) override { Fail("connectFail", error); }
  void onConnectionLost() override {
    reconnecting_ = true;
    SetLive("connectionLost", false);
  }
  void onReconnectStart() override { console_.Event("reconnectStart"); }
  void onReconnectSuccess() override {
    reconnecting_ = false;
    SetLive("reconnectSuccess", true);
  }
  void onReconnectError(const Error& error) override { Fail("reconnectError", error); }
  void onFallbackToRtmp() override {
    fell_back_ = true;
    console_.Event("fallbackToRtmp");
  }
  void onNetworkPoor() override { console_.Event("networkPoor"); }
  void onNetworkRecovery() override { console_.Event("networkRecovery"); }
  void onSendDataTimeout() override { console_.Event("sendDataTimeout"); }
  void onPacketsDropped(int video, int audio) override {
    console_.Event("packetsDropped", {{"video", video}, {"audio", audio}});
  }
  void onSendSeiMessage() override { console_.Event("seiSent"); }

  void onStarted() override { console_.Event("musicStarted"); }
  // Music loops: its end comes before each start but the first.
  void onCompleted() override { console_.Event("musicCompleted"); }
  void onOpenFailed() override {
    Fail("musicOpenFailed", {nexo::NexoErrorCode::kMusicOpenFailed,
                             "cannot play the music file " + music_path_ +
                                 ": it is not WAV, MP3 or AAC in ADTS, or it is damaged"});
  }

  void onSnapshot(const nexo::NexoImage& image) override;

  void SetLive(const char* event, bool live);
  void Report(const char* event, const Error& error);
  void Fail(const char* event, const Error& error);

  Console& console_;
  const std::string snapshot_path_;
  const std::string music_path_;
  std::atomic<bool> live_ = false;
  std::atomic<bool> went_live_ = false;
  std::atomic<bool> reconnecting_ = false;
  std::atomic<bool> fell_back_ = false;
  std::atomic<bool> snapshot_saved_ = false;
  mutable std::mutex mutex_;  // Over the two members below.
  std::optional<Failure> failure_;
  bool stopped_ = false;
  std::condition_variable stopped_changed_;
};

}  // namespace push_app
