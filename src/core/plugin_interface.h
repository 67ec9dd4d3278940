#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/location.h"
#include "core/consume_state.h"
#include "core/plugin_link.h"
#include "core/plugin_msg.h"
#include "core/result_codes.h"
#include "core/serial_task_queue.h"
#include "media/plugin_data.h"

namespace avcore {

class MicroCoreHandler;

// The ids under which the engine registers its plugins.
inline constexpr int kAudioDevicePluginId = 0;
inline constexpr int kAudioProcessPluginId = 1;
inline constexpr int kLivePlayerPluginId = 2;
inline constexpr int kAudioEncoderPluginId = 3;
inline constexpr int kCaptureVideoPluginId = 4;
inline constexpr int kVideoEncoderPluginId = 5;
inline constexpr int kVideoRenderPluginId = 6;
inline constexpr int kVideoCanvasPluginId = 7;
inline constexpr int kCustomVideoPluginId = 9;
inline constexpr int kVrtcPusherPluginId = 11;
inline constexpr int kRtmpPusherPluginId = 12;
inline constexpr int kVideoDetectPluginId = 13;
inline constexpr int kVideoSharpPluginId = 14;
inline constexpr int kNoPluginId = -1;

// Base of every stage of the pipeline. A plugin has a task queue of its own, and data, messages
// and link changes all reach it as tasks there, one at a time. Its other operations join them:
//
//   int GainPlugin::SetGain(float gain) {
//     return Invoke(NEXO_FROM_HERE, [&] { gain_ = gain; return kOk; });
//   }
//
//   int GainPlugin::DataProcess(std::shared_ptr<PluginData> data, …) {
//     ConsumeStateNotifier notifier = TrackConsumption(data->type());
//     if (SendDownstream(Amplify(*data)) == kOk) notifier.MarkConsumed();
//     return kOk;
//   }
//
// Make a plugin with `std::make_shared`, then call `CommonInit`. Call `CommonUninit` before
// releasing it.
class PluginInterface : public std::enable_shared_from_this<PluginInterface> {
 public:
  virtual ~PluginInterface();

  PluginInterface(const PluginInterface&) = delete;
  PluginInterface& operator=(const PluginInterface&) = delete;

  // Receives one item, which it must report as consumed or dropped once. `link` is null for an
  // item that the engine injected.
  virtual int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link);
  virtual int MsgProcess(std::shared_ptr<PluginMsg> msg);

  // The plugin has become, or has ceased to be, the source of `link`. The base class keeps the
  // list that `SendDownstream` uses.
  virtual int AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link);
  virtual int RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link);
  // The same for the destination of `link`.
  virtual int AddUpstreamLink(std::shared_ptr<PluginLinkInfo> link);
  virtual int RemoveUpstreamLink(std::shared_ptr<PluginLinkInfo> link);

  // Registers with the micro core, which holds the plugin from then on.
  virtual int CommonInit();
  // Removes the plugin's links, unregisters it and stops its queue, discarding what is pending.
  virtual int CommonUninit();

  int id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& short_name() const { return short_name_; }
  // Address, name and id, for log lines.
  std::string Describe() const;

  const std::shared_ptr<SerialTaskQueue>& GetTaskQueue() const { return task_queue_; }
  TaskQueueMonitor& monitor() const { return task_queue_->monitor(); }

 protected:
  // The plugin is named `tag` followed by `id`. `handler` must outlive it.
  PluginInterface(MicroCoreHandler* handler, int id, std::string_view tag, std::string short_name,
                  std::shared_ptr<TaskQueueMonitor> monitor = nullptr,
                  ThreadMode thread_mode = ThreadMode::kOwnThread);

  // Everything below may be called from any thread; `Post` and `StartLooper` not before the
  // constructor has returned.

  MicroCoreHandler* handler() const { return handler_; }

  // Run `body` on the plugin's queue and wait for it; see `SerialTaskQueue`.
  template <typename Body>
  auto Invoke(const rtc::Location& location, Body&& body) const {
    return task_queue_->Invoke(location, body);
  }
  template <typename Fallback, typename Body>
  auto InvokeOr(const rtc::Location& location, Fallback&& fallback, Body&& body) const {
    return task_queue_->InvokeOr(location, std::forward<Fallback>(fallback), body);
  }

  // Queues `body` as a command. It runs only while the plugin lives, so it may capture `this`.
  template <typename Body>
  int Post(const rtc::Location& location, const char* name, Body&& body) {
    return task_queue_->Post(location, name, WhileAlive(std::forward<Body>(body)));
  }

  // Runs `body` on the plugin's queue every `interval_ms` until `StopLooper` or `CommonUninit`.
  LooperHandle StartLooper(const rtc::Location& location, int interval_ms,
                           std::function<void()> body);
  // Stops `looper`, if there is one, and clears the handle.
  void StopLooper(LooperHandle& looper);

  // Sends `data` along every downstream link. Returns `kOk` if any took it, `kErrNotFound` if
  // there is none, and otherwise what the last `PluginLinkInfo::SendData` returned.
  int SendDownstream(const std::shared_ptr<PluginData>& data);
  bool HasDownstreamLink() const;

  // Reports one item of `type` to this plugin's monitor when the returned object ends.
  ConsumeStateNotifier TrackConsumption(PluginDataType type) const;

  // Hand a message to the engine, on the calling thread: any message, an `ExEventMsg`, or an
  // `EventNotifyReq`.
  int SendExternMsg(std::shared_ptr<const PluginMsg> msg) const;
  int SendEvent(int64_t code, LivePusherCallbackData params = {}) const;
  int SendNotification(int64_t code, int32_t value = 0, int32_t value2 = 0) const;

 private:
  friend class MicroCoreHandler;
  friend class PluginLinkInfo;

  using Links = std::vector<std::shared_ptr<PluginLinkInfo>>;

  template <typename Body>
  auto WhileAlive(Body&& body) {
    return [weak = weak_from_this(), body = std::forward<Body>(body)]() mutable {
      if (const auto self = weak.lock()) body();
    };
  }

  // Gets `data` to `DataProcess` of `dest`, and counts it on the way.
  static int Deliver(const rtc::Location& location, const std::shared_ptr<PluginInterface>& dest,
                     std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link);
  // Refuses an item of `traffic` not yet made as `Deliver` would refuse it at the door of a full
  // or stopped queue, and counts it alike; `kOk` where the queue would take it now.
  static int RefuseIfFull(const rtc::Location& location, const PluginInterface& dest,
                          TrafficClass traffic);
  std::shared_ptr<const Links> DownstreamLinks() const;

  MicroCoreHandler* const handler_;
  const int id_;
  const std::string name_;
  const std::string short_name_;
  const std::shared_ptr<SerialTaskQueue> task_queue_;

  // Replaced as a whole, so that a sender needs neither a copy nor the lock while it sends.
  mutable std::mutex links_mutex_;
  std::shared_ptr<const Links> downstream_links_ = std::make_shared<Links>();
};

}  // namespace avcore
