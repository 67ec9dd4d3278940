/*
 * Declares the Pusher that wraps a real-time plugin, which it creates on construction and shares
 * with the engine through `plugin()`.
 */
#pragma once

#include <memory>
#include <string>

#include "engine/pusher.h"

namespace avcore {
// A declaration is enough for the shared pointer below, so users of this header need not include
// the plugin's own.
class VrtcPusherPlugin;
}

namespace engine {

// The pusher for vrtc:// URLs. `Start` returns before the server has answered.
class RealtimeTransport final : public Pusher {
 public:
  RealtimeTransport(avcore::MicroCoreHandler& core, std::string agent_name);

  int Init(const avcore::PusherInitReq& request, int video_encoder_id) override;
  int Start() override;
  int Reconnect(const std::string& url) override;
  int Stop() override;
  int Uninit() override;

  Transport transport() const override { return Transport::kRealtime; }
  std::shared_ptr<avcore::PluginInterface> plugin() const override;
  bool IsConnected() const override;
  int AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) override;
  LinkState GetLinkState(int window_us) const override;
  std::optional<int64_t> VideoSentAtUninit() const override;
  void FillStatus(avcore::LivePushStatusInfo& info, int window_us) const override;
  std::string GetTraceId() const override;

 private:
  // Const, so the same plugin serves from construction to destruction, through every reconnect;
  // its state may still change.
  const std::shared_ptr<avcore::VrtcPusherPlugin> plugin_;
};

}  // namespace engine
