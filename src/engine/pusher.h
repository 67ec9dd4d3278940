#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/plugin_interface.h"
#include "core/pusher_init_req.h"
#include "media/pending_sei.h"
#include "nexo/stats_info.h"

namespace avcore {
// The engine fills the very record that the application reads.
using LivePushStatusInfo = nexo::NexoLivePushStatsInfo;
}  // namespace avcore

namespace engine {

enum class Transport { kRtmp, kRealtime };

// Looks at the first four characters only.
std::optional<Transport> TransportOf(std::string_view url);

// What bitrate control sees of the network.
struct LinkState {
  // RTMP: the video bitrate of the last window, or -1 while too little has been sent. Real-time:
  // the bitrate that the transport asks for.
  int bandwidth_bps = 0;

  // RTMP only.
  // The video packets not yet sent, with the one being sent or about to be, so 1 on a link that
  // keeps up.
  int video_queue_length = 0;
  int socket_queued_bytes = 0;
  int socket_buffer_bytes = 0;
  // The RTMP client's average time in one send call, in microseconds.
  int send_time_us = 0;
};

// A pusher plugin as the engine drives it, whichever transport it speaks. The first five operations
// run on the engine's queue; any thread may call the others.
class Pusher {
 public:
  virtual ~Pusher() = default;

  // The encoder is the plugin to ask for key frames.
  virtual int Init(const avcore::PusherInitReq& request, int video_encoder_id) = 0;
  // Connects to the URL of `Init`. The plugin also reports the outcome as a notification.
  virtual int Start() = 0;
  virtual int Reconnect(const std::string& url) = 0;
  virtual int Stop() = 0;
  virtual int Uninit() = 0;

  virtual Transport transport() const = 0;
  virtual std::shared_ptr<avcore::PluginInterface> plugin() const = 0;
  virtual bool IsConnected() const = 0;
  virtual int AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) = 0;

  virtual LinkState GetLinkState(int window_us) const = 0;
  // Starts the measurement behind `LinkState::bandwidth_bps` again.
  virtual void ResetStatisticsInfo() {}
  // Writes the figures of the transport and leaves the others alone.
  virtual void FillStatus(avcore::LivePushStatusInfo& info, int window_us) const = 0;
  // After `Uninit`, the pictures of the push that ended that the transport counted sent once it
  // had stopped sending: its figures were read at the end of the push before it stopped, and it
  // may yet have sent pictures then on their way, or thrown out as it wound up pictures that it
  // had counted sent. Nothing for a transport that cannot tell.
  virtual std::optional<int64_t> VideoSentAtUninit() const { return std::nullopt; }
  virtual std::string GetTraceId() const { return {}; }
  // Ends a connect in progress soon, without waiting for it, and forbids reconnecting until the
  // next `Start`; `Stop` follows. Any thread.
  virtual void InterruptConnect() {}
};

// Makes a pusher whose plugin still awaits `CommonInit`. Null for a transport that is not offered.
using PusherFactory =
    std::function<std::shared_ptr<Pusher>(Transport transport, avcore::MicroCoreHandler& core)>;

std::shared_ptr<Pusher> MakePusher(Transport transport, avcore::MicroCoreHandler& core);

}  // namespace engine
