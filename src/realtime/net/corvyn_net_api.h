#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/net_callback.h"
#include "realtime/net/packet.h"
#include "realtime/net/user_config.h"

namespace zorvnet {

class NetsdkEngine;

// The real-time network SDK: publishes streams to a media server over one UDP socket.
//
//   ZorvNet ─▶ engine ─┬─▶ DNS
//                      ├─▶ signalling ─┬─▶ transport ─▶ server
//                      └─▶ QoS ────────┘
//
// Any thread may call, except from within a callback. Operations return 0, or -1 if they are
// refused, as all are without an engine.
class ZorvNet {
 public:
  // For the whole process.
  static void SetLogCallback(void* user_data, LogCallback callback, LogLevel min_level);

  ZorvNet();
  ~ZorvNet();

  // Start and end the engine. No callback follows Destory().
  int Create(const ZorvNetConfig& config);
  int Destory();
  // Closes the connection and forgets every stream. Unanswered requests end with NetResult::kReset.
  // Returns once nothing of the old streams can be sent any more, so a Publish() after it starts
  // on a clean connection.
  void Reset();

  // Returns the stream's id. OnPublish() brings the outcome, with `invocation` in it.
  int Publish(const StreamParam& param, const std::string& invocation);
  int UnPublish(int stream_id, const std::string& invocation);
  // Returns -3 while the stream is not published.
  int WriteFrame(int stream_id, const std::string& track_label, PacketRef packet);
  int SetUserConfig(const UserConfig& config);
  // For how long the server has sent no receiver report and no feedback: since the last, or since
  // the connect before any. 0 without an engine or a connect, and while another call holds it.
  int64_t MillisWithoutFeedback() const;
  // The video frames that the engine's pacer has thrown out before they had left whole, since
  // Create(): the receiver gets none of them whole. 0 without an engine. It waits for no call but
  // the moment in which Create() or Destory() puts or takes the engine.
  int64_t VideoFramesThrownOut() const;
  // What VideoFramesThrownOut() came to for the engine that the last Destory() ended, counted
  // once it had stopped: its streams end as it stops, and its pacer throws out what it still
  // holds of them then. 0 before any. Any thread.
  int64_t VideoFramesThrownOutByEndedEngine() const { return thrown_out_by_ended_engine_; }

 private:
  template <typename Operation>
  int WithEngine(const char* name, Operation operation);

  mutable std::mutex mutex_;
  // Changing `engine_` takes both, in this order; reading it, either.
  mutable std::mutex engine_mutex_;
  std::unique_ptr<NetsdkEngine> engine_;
  std::atomic<int64_t> thrown_out_by_ended_engine_ = 0;
};

}  // namespace zorvnet
