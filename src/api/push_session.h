#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/delegate_hub.h"
#include "api/push_reporter.h"
#include "engine/native_live_pusher.h"
#include "nexo/push_config.h"

namespace nexo::api {

// What `NexoLivePusher` is made of: an engine, the delegates, and the rules that take several of
// the engine's operations, such as the preview that a push starts for itself and the fallback from
// the real-time transport. Any thread may call, except where a comment says otherwise.
class PushSession {
 public:
  // Returns a code of the engine. It may run after its caller has returned, so it owns what it
  // uses.
  using Operation = std::function<int()>;

  // What the media calls need to know of the configuration.
  struct InputMode {
    bool external = false;
    bool encoded = false;
    NexoPixelFormat format = NexoPixelFormat::kI420;
    int orientation = 0;
  };

  explicit PushSession(engine::PusherFactory make_pusher = engine::MakePusher);
  // Not on one of the engine's threads; see `IsOnOwnThread`.
  ~PushSession();

  engine::NativeLivePusher& engine() { return engine_; }
  DelegateHub& delegates() { return delegates_; }
  PushReporter& reporter() { return reporter_; }
  bool IsOnOwnThread() const { return engine_.IsOnQueue() || DelegateHub::InPipelineCallback(); }

  NexoLivePushError Init(const NexoLivePushConfig& config);
  // Stops everything, and waits for a delegate call in progress.
  void Close();

  std::optional<NexoLivePushConfig> config() const;
  InputMode input_mode() const;

  // ---- Three ways to run an operation. `name` is the public call's, a string literal. ----

  // On this thread; but as `Defer` where it must not wait for the engine.
  NexoLivePushError Call(const char* name, Operation operation);
  // The same on the engine's queue.
  NexoLivePushError CallOnQueue(const char* name, Operation operation);
  // Later, on the engine's queue. A failure goes to the error delegate.
  void Defer(const char* name, Operation operation);
  // For an operation that returns an id, or a negative code.
  NexoIdResult CallForId(const char* name, const Operation& operation);
  // Words the result of the call `name`.
  NexoLivePushError Describe(const char* name, int result) const;
  // Refuses the call `name`, which the configuration gives no media to take: says the state and
  // `cause`, once there is a configuration to blame.
  NexoLivePushError RefuseInput(const char* name, std::string_view cause) const;

  // ---- Operations for the engine's queue ----

  // With `camera_with_push`, the camera starts with the push that follows (see the engine's).
  int StartPreview(engine::PreviewTarget target, bool camera_with_push = false);
  int StopPreview();
  // Starts the preview that the push needs and does not have. Its events are told while the
  // server is being asked.
  int StartPush(const std::string& url, const std::string& fallback_url);
  int StopPush();
  int Pause();
  int Resume();
  int Restart(int delay_ms);
  int Reconnect(const std::string& url);
  // Runs `overlay` now, and again after each restart of this preview. One that names a `setting`
  // takes the place of the last one for it.
  int AddOverlay(Operation overlay, std::string_view setting);
  int AddMixVideo(const NexoMixVideoStream& stream);
  int RemoveMixVideo(int id);

  // Nothing for an unknown id.
  std::optional<NexoPixelFormat> MixVideoFormat(int id) const;

 private:
  static void NexoLivePusherEventCallback(int32_t code, avcore::LivePusherCallbackData& data,
                                          void* context);
  void OnEvent(int32_t code, const avcore::LivePusherCallbackData& data);
  void wendDownToRTMP(const avcore::LivePusherCallbackData& data);
  bool NeedsRenderer() const;
  int Connect(const std::string& url);
  int ConfirmConnected(int start_result);
  void EndPushAndItsPreview();
  void RemoveAllMixVideos();
  std::string DescribeState() const;
  // On a pipeline thread, which the engine may be waiting for, or in a delegate called from inside
  // a task of the engine.
  bool MustNotWait() const;

  DelegateHub delegates_;
  PushReporter reporter_{engine_};

  mutable std::mutex mutex_;  // For the next four.
  std::optional<NexoLivePushConfig> config_;
  std::map<int, NexoPixelFormat> mix_video_formats_;
  // What the last failed connect's event carried, so that the call's own error says what the
  // connect-failure delegate hears; the same of the last failed reconnectPush for the
  // reconnect-error delegate.
  avcore::LivePusherCallbackData connect_answer_;
  avcore::LivePusherCallbackData reconnect_answer_;

  // Engine queue only.
  bool closed_ = false;
  bool deferred_ = false;  // Nobody waits for the operation that is running.
  bool preview_belongs_to_push_ = false;
  bool falling_back_ = false;  // The stop of the real-time push is not the application's concern.
  std::string fallback_url_;
  std::vector<std::pair<std::string, Operation>> overlays_;

  engine::NativeLivePusher engine_;  // Goes first: its tasks use the rest.
};

}  // namespace nexo::api
