#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/plugin_msg.h"
#include "diagnostics/events/event_reporter.h"
#include "diagnostics/overlay/debug_info.h"
#include "nexo/push_config.h"
#include "nexo/stats_info.h"

namespace engine {
class NativeLivePusher;
}

namespace nexo::api {

// Tells the diagnostics what one pusher does: the event service, if it has a host, and the debug
// overlay, if it is shown. Any thread may call.
class PushReporter {
 public:
  using Params = diagnostics::ReportParams;

  // `engine` is not used before `Start` or after `Stop`.
  explicit PushReporter(engine::NativeLivePusher& engine) : engine_(engine) {}

  void Start(const NexoLivePushConfig& config);
  void Stop();

  // ---- What the application has done ----
  void Action(const char* name, Params params = {});
  // With how much has been pushed so far.
  void ActionWithTotals(const char* name, Params params = {});
  // Also warns in the log of what will make the push fail.
  void PushStarting(const std::string& url);
  void Paused();
  void Resumed();
  void CameraSwitched();
  void MusicSwitched(bool playing);
  void SetCaptureVolume(int volume) { capture_volume_ = volume; }
  void WatermarkAdded() { has_watermark_ = true; }

  // ---- What the engine has raised ----
  void OnEvent(int32_t code, const avcore::LivePusherCallbackData& data);

  static const char* Text(bool value) { return value ? "true" : "false"; }

 private:
  bool IsWanted() const;
  void Report(diagnostics::ReportGroup group, const std::string& name, Params params = {});
  void ReportError(const char* name, int32_t code, Params params = {});
  void ReportConfiguration();
  void ReportBitrateChange(const avcore::LivePusherCallbackData& data);
  void ReportMediaInfo();
  void ReportBusinessEvent(const avcore::LivePusherCallbackData& data);
  Params Totals() const;
  std::optional<NexoLivePushStatsInfo> Stats() const;
  std::optional<diagnostics::NexoPushDebugInfo> DebugInfo() const;

  engine::NativeLivePusher& engine_;
  std::atomic<bool> started_ = false;
  std::atomic<int> capture_volume_ = -1;  // Until the application sets it.
  std::atomic<bool> has_watermark_ = false;
  std::atomic<int64_t> paused_at_ms_ = 0;

  // What the hardware report asks for, while started.
  class PushState;
  diagnostics::ReportedPush CurrentPush();

  std::mutex mutex_;
  diagnostics::ReportedPush push_;  // What of it the engine does not know.
  std::shared_ptr<PushState> state_;
};

}  // namespace nexo::api
