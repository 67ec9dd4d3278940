#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/plugin_interface.h"
#include "core/pusher_init_req.h"
#include "media/packet.h"
#include "media/pending_sei.h"
#include "os/condition_variable.h"
#include "realtime/plugin/network_proxy.h"
#include "realtime/plugin/vrtc_statistics.h"

namespace avcore {

// The end of the pipeline for a vrtc:// push. Hands the encoders' packets to the network SDK, each
// connection's from time 0 and a key frame; passes on the SDK's wishes for bitrate and key frames;
// reconnects when the connection is lost, and says when to give up or to fall back to RTMP.
//
// Any thread may call. No request waits for the server: outcomes are notifications to the engine.
class VrtcPusherPlugin final : public PluginInterface, private NetworkProxy::Callback {
 public:
  VrtcPusherPlugin(MicroCoreHandler* handler, int id, std::string client_name);

  // Requests. Each returns `kOk` or an error of core/event_codes.h.
  int Init(const PusherInitReq& request);
  // An empty `url` keeps the last one.
  int Start(const std::string& url);
  // Makes IsConnected() false at once, before a Stop() that may wait for the network.
  int ClearFlag();
  // These two also end a series of reconnects.
  int Stop();
  int Uninit();
  // Connects again, to `url` if it is a real-time URL and else to the last one; -3 if there is
  // none.
  int Reconnect(const std::string& url);

  // Copies `data`.
  int AddSei(std::span<const uint8_t> data, const SeiRules& rules);
  // The plugin that is asked for key frames.
  void SetVideoEncoderPluginId(int id) { video_encoder_plugin_id_ = id; }

  bool IsConnected() const;
  // The video bitrate that the network allows, in bit/s; -1 until it is known.
  int GetQosBitrate() const { return qos_bitrate_; }
  std::string GetTraceId() const;
  // The times from capture to sending are 0 unless the push has started.
  VrtcCounters GetCounters() const;
  // The pictures that the last Uninit() left counted sent, once the transport had wound up and
  // thrown out what it still held: as GetCounters() gave them, less those thrown out since.
  // Nothing before the first Uninit(). Any thread.
  std::optional<int64_t> VideoSentAtUninit() const;
  std::string GetHistoryString() const { return statistics_.GetHistoryString(); }

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

  // Runs on DataProcess()'s thread once a packet has been given its stream time and before it is
  // handed to the network, so that a test can change the connection in between.
  void SetAdmittedHookForTesting(std::function<void(const Packet&)> hook) {
    admitted_hook_ = std::move(hook);
  }

 private:
  enum class State { kNone = 0, kInitialized = 1, kStarted = 3, kStopped = 7 };
  enum class Status { kIdle = 100, kReconnecting = 200, kPublishing = 300, kFailed = 400 };

  // What the server answered when it turned a publish away.
  struct Refusal {
    int server_code = 0;
    zorvnet::NetResult result = zorvnet::NetResult::kFailed;
  };

  // One run of tries to get a lost connection back.
  struct Reconnection {
    std::optional<int64_t> start_ms;
    int tries = 0;
    bool try_pending = false;  // Queued, pausing or closing the old connection.
  };

  // Whether the first sound and the first picture of the push have gone out.
  struct FirstFrames {
    bool audio_sent = false;
    bool video_sent = false;
    // Whether the push's start has been told: the first frames are told after it.
    bool start_told = false;
    bool reported = false;
  };

  void OnConnectSuccess(const std::string& trace_id) override;
  void OnPublishFailed(zorvnet::NetResult code, int server_code) override;
  void LostConnection(int code) override { LoseConnection(code, std::nullopt); }
  void OnDnsFailed() override;
  void OnRecoveredConnection() override;
  void OnRequestKeyFrame() override;
  void OnQosBitrateUpdate(uint32_t bitrate_bps) override;
  void OnGetNetworkStats(const zorvnet::NetStats& stats, int capture_delay_ms) override;

  void LoseConnection(int code, std::optional<Refusal> refusal);
  // Says that reconnecting has given up, with the server's last refusal if there was one.
  void ReportGivingUp(int value, int value2, const std::optional<Refusal>& refusal);
  void AskForTheFallback(zorvnet::NetResult cause, uint64_t push);
  // Runs `tell` on the plugin's queue, or at once where the queue refuses it, unless the push
  // whose count of stops was `push` has stopped by then.
  void TellOnQueue(uint64_t push, std::function<void()> tell);
  // Tells the application, one telling at a time and in order: a telling asked for while another
  // is under way, on any thread or from the application's handler itself, is made by the thread
  // that is telling once it is done, and the caller does not wait for it. Unless `push` is
  // unset, nothing is told if the push whose count of stops was `push` has stopped when its turn
  // comes. No lock is held while the application hears it.
  void Tell(std::optional<uint64_t> push, std::function<void()> tell);
  // After a packet has gone out.
  void NoteFirstFrames(const Packet& packet);
  // Whether the first frames are to be told now, under `mutex_`; they are then taken as told.
  bool TakeFirstFramesDue();
  int Publish();  // Needs `request_mutex_`.
  void RunQueuedTry(uint64_t generation);
  // These four need `mutex_`.
  void CancelTry();
  void BeginReconnection();
  void EndReconnection(Status status);
  void RestartStream();

  struct StreamTime {
    int64_t ms = 0;           // Since the stream's start.
    int64_t wall_us = 0;      // When the media clock stood there; 0 when unknown.
    uint64_t connection = 0;  // Whose stream the time counts in.
  };
  // Returns the packet's time in the stream, or nothing if it is not to be sent. A key frame
  // given while the push is not connected is kept for the connection, `done` then reporting its
  // fate.
  std::optional<StreamTime> Admit(const Packet& packet,
                                  const std::shared_ptr<PluginData>& data = nullptr,
                                  ConsumeStateNotifier* done = nullptr);
  // The same, under `mutex_`.
  std::optional<StreamTime> AdmitLocked(const Packet& packet,
                                        const std::shared_ptr<PluginData>& data,
                                        ConsumeStateNotifier* done);
  // Sends the key frame kept for the connection, if it is still the newest picture.
  void SendKeptKeyFrame();
  // Under `mutex_`.
  void HoldBack(const Packet& packet, const char* reason);
  // Under `mutex_`: the kept key frame, if any, is lost to the stream.
  void DropKeptKeyFrame(const char* reason);
  int SendVideo(const VideoPacket& packet, const StreamTime& time);

  const std::string client_name_;
  std::atomic<int> video_encoder_plugin_id_ = kNoPluginId;
  std::atomic<int> qos_bitrate_ = -1;
  std::atomic<int64_t> video_sent_at_uninit_ = -1;  // -1 before the first Uninit().
  PendingSei sei_;
  VrtcStatistics statistics_;

  // Held while the proxy opens or closes something, which may wait for the SDK's callbacks. So they
  // take only `mutex_`, which comes second and is never held while the proxy runs.
  std::mutex request_mutex_;
  mutable std::mutex mutex_;
  os::ConditionVariable try_cancelled_;
  PusherInitReq settings_;
  State state_ = State::kNone;
  Status status_ = Status::kIdle;
  bool wanted_ = false;  // From a request to connect until one to stop.
  bool connected_ = false;
  uint64_t generation_ = 0;  // A queued try runs only if this has not changed.
  uint64_t pushes_ = 0;      // Counts the stops, so that nothing is told of a stopped push.
  // Whether a thread is telling the application, and what waits for its turn after that.
  struct Untold {
    std::optional<uint64_t> push;
    std::function<void()> tell;
  };
  bool telling_ = false;
  std::deque<Untold> untold_;
  Reconnection reconnection_;
  std::string trace_id_;
  std::optional<int64_t> base_time_us_;
  std::optional<int64_t> last_video_ms_;  // The stream time of the last picture admitted.
  bool wait_key_frame_ = false;
  // Pictures lost while the stream waits for a key frame, and whether the reason has been logged
  // since the last key frame went out.
  struct HeldBack {
    int64_t pictures = 0;
    bool told = false;
  };
  HeldBack held_back_;
  // The newest picture given while the push is not connected, if it is a key frame: it goes once
  // the connection is made, so that a push of few pictures a second does not wait for the next.
  struct KeptKeyFrame {
    std::shared_ptr<const VideoPacket> packet;
    std::unique_ptr<ConsumeStateNotifier> done;
  };
  std::optional<KeptKeyFrame> kept_key_frame_;
  FirstFrames first_frames_;
  std::function<void(const Packet&)> admitted_hook_;

  NetworkProxy proxy_{*this};  // Last, because its callbacks use the rest.
};

}  // namespace avcore
