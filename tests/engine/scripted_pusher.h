#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/event_codes.h"
#include "engine/pusher.h"
#include "support/probe_plugin.h"

namespace nexo::test {

// A transport whose network is what the test says it is. It keeps the packets that it is sent.
class ScriptedPusher : public engine::Pusher {
 public:
  ScriptedPusher(engine::Transport transport, avcore::MicroCoreHandler& core)
      : transport_(transport),
        core_(core),
        probe_(std::make_shared<ProbePlugin>(&core, transport == engine::Transport::kRtmp
                                                        ? avcore::kRtmpPusherPluginId
                                                        : avcore::kVrtcPusherPluginId)) {}

  int Init(const avcore::PusherInitReq& request, int) override {
    Note("Init");
    if (on_init) on_init();
    const std::lock_guard lock(mutex_);
    request_ = request;
    return init_result;
  }
  int Start() override {
    Note("Start");
    connected_ = true;
    return Notify(avcore::kEventPushStarted);
  }
  int Reconnect(const std::string&) override { return Note("Reconnect"); }
  int Stop() override {
    if (connected_.exchange(false)) Notify(avcore::kEventPushStopped);
    return Note("Stop");
  }
  int Uninit() override { return Note("Uninit"); }

  engine::Transport transport() const override { return transport_; }
  std::shared_ptr<avcore::PluginInterface> plugin() const override { return probe_; }
  bool IsConnected() const override { return connected_; }
  int AddSei(std::span<const uint8_t>, const avcore::SeiRules&) override { return Note("AddSei"); }
  engine::LinkState GetLinkState(int) const override {
    const std::lock_guard lock(mutex_);
    return link_;
  }
  void FillStatus(avcore::LivePushStatusInfo& info, int) const override {
    info.rtt = probe_->id();
    info.totalFramesOfUploadedVideo = video_sent;
    info.totalDurationOfDropingVideoFrames = video_dropped;
    info.totalDurationOfDropingAudioFrames = audio_dropped;
  }
  std::optional<int64_t> VideoSentAtUninit() const override {
    const int64_t sent = video_sent_at_uninit;
    return sent < 0 ? std::nullopt : std::optional(sent);
  }

  void SetLink(const engine::LinkState& link) {
    const std::lock_guard lock(mutex_);
    link_ = link;
  }
  int Notify(int64_t code, int32_t value = 0) {
    return Send(std::make_shared<avcore::EventNotifyReq>(code, value));
  }
  int Send(const std::shared_ptr<const avcore::PluginMsg>& msg) { return core_.SendExternMsg(msg); }

  // The calls since the last time, such as "Init Start ".
  std::string TakeCalls() {
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  avcore::PusherInitReq request() const {
    const std::lock_guard lock(mutex_);
    return request_;
  }
  const ProbePlugin& probe() const { return *probe_; }

  std::atomic<int> init_result = avcore::kOk;
  // Runs in Init, on the engine's queue.
  std::function<void()> on_init;
  // The pictures it says it sent, and after Uninit (-1: it says nothing then).
  std::atomic<int64_t> video_sent = 0;
  std::atomic<int64_t> video_sent_at_uninit = -1;
  // What it says it dropped since it was made, as a real transport's counts run on.
  std::atomic<int64_t> video_dropped = 0;
  std::atomic<int64_t> audio_dropped = 0;

 private:
  int Note(const std::string& call) {
    const std::lock_guard lock(mutex_);
    calls_ += call + " ";
    return avcore::kOk;
  }

  const engine::Transport transport_;
  avcore::MicroCoreHandler& core_;
  const std::shared_ptr<ProbePlugin> probe_;
  std::atomic<bool> connected_ = false;
  mutable std::mutex mutex_;
  engine::LinkState link_ = {.bandwidth_bps = -1};
  avcore::PusherInitReq request_;
  std::string calls_;
};

// Gives an engine a scripted pusher for each transport. Each exists from its first push on.
struct ScriptedPushers {
  engine::PusherFactory Factory() {
    return [this](engine::Transport transport, avcore::MicroCoreHandler& core) {
      auto pusher = std::make_shared<ScriptedPusher>(transport, core);
      pusher->on_init = on_init;
      return (transport == engine::Transport::kRtmp ? rtmp : realtime) = pusher;
    };
  }

  std::shared_ptr<ScriptedPusher> rtmp;
  std::shared_ptr<ScriptedPusher> realtime;
  // Given to each pusher as it is made.
  std::function<void()> on_init;
};

}  // namespace nexo::test
