#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/frame_rate_meter.h"
#include "core/plugin_interface.h"
#include "core/push_statistics.h"
#include "core/pusher_init_req.h"
#include "media/packet.h"
#include "media/pending_sei.h"
#include "os/condition_variable.h"
#include "rtmp/rtmp_pusher.h"
#include "rtmp/rtmp_statistics.h"

namespace avcore {

// The end of the pipeline for an rtmp:// push. Queues the encoders' packets, sends them in the
// order of their time stamps, drops stale video when the network falls behind and reconnects when
// the connection is lost.
//
// Any thread may call. Sending and reconnecting block the plugin's queue, and the requests wait
// behind them; `AddSeiInfo` and the statistics never do.
class RtmpPusherPlugin final : public PluginInterface {
 public:
  // `version` is what the server is told about this client.
  RtmpPusherPlugin(MicroCoreHandler* handler, int id, std::string version);
  ~RtmpPusherPlugin() override;

  // Requests. Each returns `kOk` or an error of core/event_codes.h.
  int Init(const PusherInitReq& request);
  int Start(const std::string& url);
  // Stops the push.
  int Reset();
  // The pictures that the push stopped by the last Reset had sent once it was disconnected, before
  // its counts started again; -1 when that Reset stopped no push.
  int64_t VideoSentAtStop() const { return video_sent_at_stop_; }
  int Uninit();
  // Connects again, to `url` if it is an RTMP URL and else to the last one; -3 if there is none.
  int Reconnect(const std::string& url);
  // Forbids reconnecting until the next `Start`; a run of attempts ends with the current one, or
  // with the pause before the next, without its connect.
  int StopWorking();
  // As `StopWorking`, and also ends a connect in progress within 100 ms, without waiting for it.
  void InterruptConnect();

  // Copies `data`.
  int AddSeiInfo(std::span<const uint8_t> data, const SeiRules& rules);
  // The plugin that is asked for a key frame after each connect.
  void SetVideoEncoderPluginId(int id) { video_encoder_plugin_id_ = id; }

  bool IsConnected() const { return connected_; }
  // Packets that wait to be sent now.
  int GetVideoQueueLength() const;
  int GetAudioQueueLength() const;
  // Packets that wait to be sent: those queued and those handed to the plugin that it has not yet
  // taken, as while a send is held up by the network. The one being sent does not wait.
  int64_t GetVideoPacketsWaiting();
  int64_t GetAudioPacketsWaiting();

  RtmpCounters GetCounters() const;
  PushDelayStats GetDelayStats() const { return GetCounters().delay; }
  // Microseconds; 0 unless started.
  int64_t GetAudioCaptureDelay() const;
  int64_t GetVideoCaptureDelay() const;
  // In bit/s; see `SentBitrate`.
  int GetLatestVideoBitRate(int64_t window_us) const;
  int GetLatestAudioBitRate(int64_t window_us) const;
  int GetVideoSendRate() const;
  int GetAudioSendRate() const;
  float GetVideoFrameRate() const { return video_.frame_rate.Rate(); }
  float GetAudioFrameRate() const { return audio_.frame_rate.Rate(); }
  std::string GetFpsHistory() const;
  std::string GetVideoQueueHistory() const;
  std::string GetAudioQueueHistory() const;
  // See `RtmpPusher`.
  int GetAvgSocketQueuedBytes() const { return pusher_.GetAvgSocketQueuedBytes(); }
  int GetAvgSendTime() const { return pusher_.GetAvgSendTime(); }
  int GetSocketBufferSize() const { return pusher_.GetSocketBufferSize(); }
  // Restarts the history behind the two latest bitrates.
  void ResetStatisticsInfo();

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

 private:
  enum class Status { kNone = 0, kInitialized = 1, kStarted = 3, kStopped = 7 };

  // The packets of one kind of media, and what is known about them.
  struct Track {
    const TrafficClass traffic;
    RtmpTrackCounters& counters;                     // Guarded by `mutex_`, like the next three.
    std::deque<std::shared_ptr<Packet>> queue = {};  // Changed on the plugin's queue only.
    SentBitrate bitrate = {};
    RecentValues queue_history = {};
    FrameRateMeter frame_rate = FrameRateMeter();

    int64_t last_sent_ms = kUnsetTimestamp;
    int64_t last_rebased_ms = kUnsetTimestamp;  // Of the last packet that is not configuration.
    int64_t first_source_time_us = kUnsetTimestamp;
    int64_t first_send_time_us = kUnsetTimestamp;
    bool first_sent = false;
  };

  // rtmp_pusher_plugin.cc: requests and the connection.
  RtmpConnectResult Connect();
  void Disconnect();
  void AwaitLostConnection(int pause_ms);
  void BeginStream();
  void EndPush();
  int DoReconnect();
  void RecoverConnection();
  void ReportGivingUp();
  void OnSendTimeout();
  void RequestIdr();

  // rtmp_send_queue.cc: from a packet's arrival to its sending or dropping.
  void AddAudioPacket(std::shared_ptr<Packet> packet);
  void AddVideoPacket(std::shared_ptr<Packet> packet);
  void Rebase(Track& track, Packet& packet);
  void Enqueue(Track& track, std::shared_ptr<Packet> packet);
  void OnLooper();
  bool OnIdle();
  Track& NextTrack();
  bool SendFront(Track& track);
  bool SendPacket(const Packet& packet);
  void ReportFirstPackets();
  void ForgetReceived();
  void NoteServerProgress();
  void ForgetUnreceived();
  void CountUnreceivedLost();
  void PopFront(Track& track, ConsumeState state);
  void CountDrop(Track& track);
  void DropStalePackets();
  void ResetQueues();

  // rtmp_plugin_statistics.cc
  void RecordQueued(Track& track, const Packet& packet);
  void RecordAttempt(Track& track, const Packet& packet);
  void RecordSent(Track& track, const Packet& packet, int64_t send_start_us);
  void ResetAllStatisticsInfo();

  const std::string version_;
  std::atomic<int> video_encoder_plugin_id_ = kNoPluginId;
  std::atomic<Status> status_ = Status::kNone;
  std::atomic<bool> connected_ = false;  // A connection was made and has not been seen to fail.
  std::atomic<bool> stop_working_ = false;
  // The pause before a reconnection ends early once `stop_working_` is set.
  std::mutex pause_mutex_;
  os::ConditionVariable pause_ended_;
  std::atomic<int64_t> video_sent_at_stop_ = -1;

  // The plugin's queue only.
  PusherInitReq settings_;
  RtmpPusher pusher_;
  LooperHandle looper_;
  std::string url_;
  int64_t base_time_us_ = kUnsetTimestamp;  // The source time that the stream calls 0.
  int timeout_count_ = 0;
  bool gave_up_reconnecting_ = false;
  bool waiting_for_key_frame_ = true;
  // A key frame that brought new parameter sets was dropped: the next key frame sent brings them.
  bool parameter_sets_unsent_ = false;
  bool first_packets_pending_ = true;
  // A packet sent on this connection, with the number of the connection's bytes written once it
  // was: until as many have reached the server, the packet is not known to have reached it.
  struct Unreceived {
    uint64_t end;
    Track* track;
  };
  std::deque<Unreceived> unreceived_;  // Changed under `mutex_`, as the counts follow it.
  uint64_t bytes_reached_ = 0;         // Of the connection, when `NoteServerProgress` last looked.
  // Since when the bytes sent have waited with none reaching the server; -1 while none waits.
  std::atomic<int64_t> unanswered_since_ms_ = -1;

  mutable std::mutex mutex_;  // For what the statistics read. Never held while sending.
  RtmpCounters counters_;
  RecentValues fps_history_;
  Track audio_{TrafficClass::kAudio, counters_.audio};
  Track video_{TrafficClass::kVideo, counters_.video};
};

}  // namespace avcore
