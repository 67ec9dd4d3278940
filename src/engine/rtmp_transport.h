#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/pusher.h"

namespace avcore {
class RtmpPusherPlugin;
}

namespace engine {

// The pusher for rtmp:// URLs. `Start` returns when the server has answered.
class RtmpTransport final : public Pusher {
 public:
  RtmpTransport(avcore::MicroCoreHandler& core, std::string agent_name);

  int Init(const avcore::PusherInitReq& request, int video_encoder_id) override;
  int Start() override;
  int Reconnect(const std::string& url) override;
  int Stop() override;
  int Uninit() override;

  Transport transport() const override { return Transport::kRtmp; }
  std::shared_ptr<avcore::PluginInterface> plugin() const override;
  bool IsConnected() const override;
  void InterruptConnect() override;
  int AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) override;
  LinkState GetLinkState(int window_us) const override;
  void ResetStatisticsInfo() override;
  void FillStatus(avcore::LivePushStatusInfo& info, int window_us) const override;
  std::optional<int64_t> VideoSentAtUninit() const override;

 private:
  const std::shared_ptr<avcore::RtmpPusherPlugin> plugin_;
  std::string url_;
  // The pictures that the push had sent once it was disconnected, before its counts started
  // again; -1 before the push's Stop, or where it stopped no push.
  std::atomic<int64_t> video_sent_at_stop_ = -1;
};

}  // namespace engine
