#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "core/pusher_init_req.h"
#include "media/packet.h"
#include "realtime/net/corvyn_net_api.h"

namespace avcore {

// Adapts the real-time pusher plugin to the network SDK: one stream of one video and one audio
// track. It converts the packets, bridges the SDK's log, reports its business events, and reduces
// the rest of what the SDK says to `Callback`.
//
// One thread at a time calls the first five operations; any may send. They return 0 or, like the
// SDK, a negative number.
class NetworkProxy final : private zorvnet::ZorvNetCallBack {
 public:
  // Called on the SDK's thread, from which the proxy must not be called.
  class Callback {
   public:
    virtual void OnConnectSuccess(const std::string& trace_id) = 0;
    // `server_code` is the status that the server answered with, 0 when it did not.
    virtual void OnPublishFailed(zorvnet::NetResult code, int server_code) = 0;
    virtual void LostConnection(int code) = 0;
    virtual void OnDnsFailed() = 0;
    virtual void OnRecoveredConnection() = 0;
    virtual void OnRequestKeyFrame() = 0;
    virtual void OnQosBitrateUpdate(uint32_t bitrate_bps) = 0;
    // `capture_delay_ms` is the mean time from capture to encoder since the last call.
    virtual void OnGetNetworkStats(const zorvnet::NetStats& stats, int capture_delay_ms) = 0;

   protected:
    ~Callback() = default;
  };

  explicit NetworkProxy(Callback& callback);

  // `client_name` tags the SDK's log lines.
  int Init(const std::string& client_name, const PusherInitReq& media);
  int Uninit();
  void Reset();
  // Returns the stream's id.
  int Publish(const std::string& url);
  int UnPublish();

  // For how long the server has acknowledged nothing: no receiver report, no feedback.
  int64_t MillisWithoutFeedback() const { return net_.MillisWithoutFeedback(); }
  // Of the frames sent since Init(), those that the network SDK's pacer threw out before they
  // had left whole: the server gets none of them whole.
  int64_t VideoFramesThrownOut() const { return net_.VideoFramesThrownOut(); }
  // Those that it threw out by the end of the last Uninit(), the last of them as it wound up.
  int64_t VideoFramesThrownOutByLastInit() const {
    return net_.VideoFramesThrownOutByEndedEngine();
  }

  // The connection that a packet timed now belongs to. Reset(), Publish() and UnPublish() each
  // begin another, since the stream's time starts again with every connection.
  uint64_t Connection() const { return connection_; }

  // `time_ms` counts from the start of `connection`'s stream, which was
  // `wall_time_us - 1000 * time_ms` on the wall clock. `prefix` holds length-prefixed NAL units.
  // A packet of a connection that has since ended is not sent: in the next one its time would
  // stand far from the rest.
  int SendAudio(uint64_t connection, const AudioPacket& packet, int64_t time_ms,
                int64_t wall_time_us);
  int SendVideo(uint64_t connection, const VideoPacket& packet, int64_t time_ms,
                int64_t wall_time_us, std::span<const uint8_t> prefix);

 private:
  static constexpr int kNoStream = -1;

  void OnPublish(const zorvnet::PublishResult& result, zorvnet::NetResult code) override;
  void OnUnPublish(const zorvnet::UnpublishResult& result, zorvnet::NetResult code) override;
  void OnMediaEvents(const zorvnet::NetEventBase& event) override;

  void BeginConnection();
  int Write(uint64_t connection, const std::string& track_label, zorvnet::PacketRef packet);
  void CopyTimes(const VideoPacket& from, zorvnet::VideoPacket& to);
  int TakeCaptureDelay();
  void ReportEngine(zorvnet::NetEvent event) const;

  Callback& callback_;
  std::string client_name_;
  zorvnet::StreamParam stream_;
  std::atomic<int> stream_id_ = kNoStream;
  // Held while a packet is checked and written, so that none of an ended connection slips into
  // the next.
  std::mutex write_mutex_;
  std::atomic<uint64_t> connection_ = 0;

  std::mutex delay_mutex_;
  int64_t capture_delay_sum_ms_ = 0;
  int64_t capture_delay_count_ = 0;

  zorvnet::ZorvNet net_;  // Last, because its callbacks use the rest.
};

}  // namespace avcore
