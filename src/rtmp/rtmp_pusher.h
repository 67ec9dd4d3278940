#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/packet.h"
#include "media/pending_sei.h"
#include "rtmp/client/chunk_stream.h"
#include "rtmp/client/refusal.h"
#include "rtmp/client/send_statistics.h"
#include "rtmp/flv_tags.h"

namespace rtmp {
class RTMPSession;
}

namespace avcore {

enum class RtmpConnectResult {
  kConnected = 0,
  kBadArgument = -1,  // The URL or the version text is too short or too long.
  kBadLink = -2,
  kOpenFailed = -3,
  kNotPublished = -4,
};

// Publishes encoded pictures and AAC frames on one RTMP connection at a time: wraps them in FLV
// tags, sends the sequence headers when they are due and inserts SEI messages.
//
// Calls block on the network and belong to one thread, except those for SEI and the socket
// statistics, which any thread may call.
class RtmpPusher {
 public:
  static constexpr int kConnectLimitMs = 10'000;
  // The server is asked to acknowledge each time this many more bytes have reached it: the
  // pictures of a connection lost since its last acknowledgement are not known to have reached it.
  static constexpr uint32_t kAcknowledgementWindow = 8192;
  // A server that has acknowledged nothing of this many bytes does not acknowledge.
  static constexpr uint64_t kUnacknowledgedLimit = 64 * kAcknowledgementWindow;
  // The lengths of the URLs that `Connect` takes.
  static constexpr size_t kMinUrlLength = 8;
  static constexpr size_t kMaxUrlLength = 1023;

  RtmpPusher();
  ~RtmpPusher();

  // `on_timeout` is called, on this thread, if the server has not confirmed the publish within
  // `kConnectLimitMs`.
  RtmpConnectResult Connect(std::string url, std::function<void()> on_timeout,
                            std::string flash_ver);
  // Connects with the arguments of the last `Connect`, unless connected.
  RtmpConnectResult Reconnect();
  void Disconnect();
  bool IsConnected() const;
  // Whether there is a connection that can no longer send, on which the server may still say what
  // it received, until `ListenToLostConnection` or `Disconnect`.
  bool HasLostConnection() const;
  // Reads what the server still says on the lost connection for at most `limit_ms`, or less if it
  // closes it or `Stop` is called, then closes it.
  void ListenToLostConnection(int limit_ms);

  // The bytes of this connection, from its start: those written, and those that reached the
  // server as far as it is known: what the server acknowledged having received, or, from a server
  // that acknowledged nothing of `kUnacknowledgedLimit` bytes, what the peer's TCP acknowledged;
  // and all that the peer read before it ended the connection in order. A relay between them may
  // hold yet what it took. Kept after the connection is closed, until the next `Connect`.
  uint64_t BytesWritten() const;
  uint64_t BytesReceived();
  // Those known to have reached at least the server's side of the network: those it received, or
  // more, those the peer's TCP acknowledged. They are all that reached it, but for those in flight.
  uint64_t BytesReached();

  // How long a send may stall before the connection is given up. Counts from the next `Connect`.
  void SetTimeout(int milliseconds) { send_timeout_ms_ = milliseconds; }
  // Ends every wait for the server until the next `Connect`, within 100 ms. Any thread.
  void Stop() { stopped_ = true; }
  // Whether the stop ended a wait for the rest of a server's message, and so closed the connection
  // in order: the client gave it up, not the server. Until `Disconnect` or the next `Connect`.
  bool ClosedByStop() const { return closed_by_stop_; }
  bool IsTimeout() const { return timed_out_; }
  // Whether the server of the last `Connect` that failed sent anything: part of the handshake, or
  // after it even a command that could not be read or bytes that made none. A time-out after that
  // is no silence.
  bool ServerAnswered() const { return server_answered_; }
  // Why the server refused the last `Connect`, if it said.
  const std::optional<rtmp::ServerRefusal>& refusal() const { return refusal_; }
  // What the last `Connect` that reached an address and failed without a refusal met there, in a
  // user's words: "the connection to HOST:PORT was refused", say. Names no stream.
  const std::string& failure() const { return failure_; }

  // Time stamps are in milliseconds. False means that the packet was not sent and may be offered
  // again; one that can never be sent is skipped and gives true.
  bool SendH264(const Packet& picture) { return SendVideo(VideoPacketCodec::kH264, picture); }
  bool SendH265(const Packet& picture) { return SendVideo(VideoPacketCodec::kH265, picture); }
  bool SendAudio(const Packet& packet);
  bool SendMetaData(const rtmp::StreamMetaData& stream);

  // The AudioSpecificConfig with which each connection's sound begins. The encoder gives it once.
  void CacheAudioConfig(std::span<const uint8_t> config);

  // Replaces the waiting message; false if its size is refused.
  bool AddSei(std::span<const uint8_t> data, const SeiRules& rules);
  void ClearSei() { sei_.Clear(); }
  // Called on the sending thread when an application's message is first inserted.
  void SetSeiSentCallback(std::function<void()> callback) { on_sei_sent_ = std::move(callback); }

  // All three are 0 without a session.
  int GetAvgSocketQueuedBytes() const { return statistics_.average_queued_bytes(); }
  int GetAvgSendTime() const { return statistics_.average_send_time_us(); }  // Microseconds.
  int GetSocketBufferSize() const { return socket_buffer_size_; }

 private:
  RtmpConnectResult OpenSession();
  std::string DescribeFailure() const;
  void DropSession();
  bool InterruptCallback();
  bool SendVideo(VideoPacketCodec codec, const Packet& picture);
  bool SendAacSpec(std::span<const uint8_t> config, int64_t timestamp_ms);
  bool SendTag(rtmp::MessageType type, int64_t timestamp_ms, rtmp::BodyParts body);
  bool HandleServerMessages();

  std::string url_;
  std::string flash_ver_;
  std::function<void()> on_timeout_;
  std::function<void()> on_sei_sent_;
  int send_timeout_ms_ = 1000;

  int64_t connect_start_ms_ = 0;
  std::atomic<bool> stopped_ = false;
  bool timed_out_ = false;
  bool server_answered_ = false;
  // While the server's messages are read between sends: how long the rest of a chunk may take.
  std::optional<int64_t> drain_deadline_ms_;
  bool drain_timed_out_ = false;  // The last wait for the rest of a chunk ran out.
  bool drain_stopped_ = false;    // The last wait for the rest of a chunk was ended by `Stop`.
  bool closed_by_stop_ = false;
  std::optional<rtmp::ServerRefusal> refusal_;
  std::string failure_;

  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  std::vector<uint8_t> audio_config_;
  PendingSei sei_;

  rtmp::SendStatistics statistics_;
  std::atomic<int> socket_buffer_size_ = 0;
  std::unique_ptr<rtmp::RTMPSession> session_;
  // Of the last session, once it is dropped.
  uint64_t last_bytes_written_ = 0;
  uint64_t last_bytes_received_ = 0;
};

}  // namespace avcore
