#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/net/net_messages.h"
#include "realtime/net/qos/receive_engine.h"
#include "realtime/net/qos/rtp_cache.h"
#include "realtime/qos/qos_engine.h"

namespace zorvnet {

// Where the adapter's output goes. Called on the adapter's thread and on the QoS engine's.
class QosCallback {
 public:
  virtual void OnSendRtp(avbase::BufferRef packet) = 0;
  virtual void OnSendRtcp(avbase::BufferRef packet) = 0;
  virtual void OnEncodingStrategy(std::unique_ptr<NetEventBase> event) = 0;
  virtual void OnFirstEvent(std::unique_ptr<AVFirstEvent> event) = 0;
  virtual void OnMediaStats(std::unique_ptr<NetStats> event) = 0;
  virtual void OnNotifySend(QosMsgParamRef param) = 0;
  virtual void OnNetChange(int mode) = 0;
  // Received media, for the engine's host.
  virtual void OnSendVideoPacket(std::shared_ptr<const VideoPacket> packet, uint32_t ssrc,
                                 int stream_id, const std::string& track_label) = 0;
  virtual void OnSendAudioPacket(std::shared_ptr<const AudioPacket> packet, uint32_t ssrc,
                                 int stream_id, const std::string& track_label) = 0;

 protected:
  ~QosCallback() = default;
};

// Adapts the network SDK to the QoS engine: it knows which track belongs to which stream, and
// turns the engine's callbacks into events. Subscribed tracks go to the receive engine, whose
// frames Process() hands on unless the host reads them itself. Called on the QoS plugin's thread.
class ZorvrtcQos {
 public:
  ZorvrtcQos(const ConfigMap& config, QosCallback& callback,
             const ReceiveEngineFactory& receive = MakeIdleReceiveEngine);
  ~ZorvrtcQos();

  // Decoders for the audio tracks that are subscribed from then on. May be null.
  void SetAudioDecoderFactory(AudioDecoderFactory* factory) { audio_decoder_factory_ = factory; }
  // A kind that is read needs GetAudioFrame() or GetVideoFrame(); otherwise Process() passes its
  // frames on.
  void SetMediaReadMode(bool audio_read, bool video_read);
  void SetQosConfig(const QosConfig& config);
  void SetUserConfig(const UserConfig& config);
  void UpdateRqse(const ConfigMap& config);

  // zorvrtc_qos_streams.cc. Streams are told apart by their URLs without the query.
  void AddSendStream(const StreamRequestMsg& stream);
  // Tracks that are left out are suspended, and resumed by an update that has them again.
  void UpdateSendStream(const StreamRequestMsg& stream);
  // With `finish`, what the pacer holds of the stream goes first, for a short while at most, and
  // the stream then waits, as briefly, for its receiver to acknowledge its last packets (see
  // TakeClosedStreams()); it is still there meanwhile. Returns whether it has gone.
  bool RemoveSendStream(const UrlMsgBase& stream, bool finish = false);
  // The send streams that have finished waiting, with `all` every one, now gone: the video frames
  // that their receiver has not acknowledged by then count among those thrown out.
  std::vector<UrlMsgBase> TakeClosedStreams(bool all);
  // Ends at once, as TakeClosedStreams(true) would, the send streams still waiting that a change
  // of the stream `url` with the sources `ssrcs` would meet: those of that stream, and those that
  // share a source with it. The others go on waiting.
  std::vector<UrlMsgBase> TakeClosingStreamsMet(std::string_view url,
                                                std::span<const uint32_t> ssrcs);
  bool HasClosingStreams() const { return !closing_.empty(); }
  void AddReceiveStream(const StreamRequestMsg& stream);
  void UpdateReceiveStream(const StreamRequestMsg& stream);
  void RemoveReceiveStream(const UrlMsgBase& stream) { RemoveStream(stream, false); }
  void Reset();

  void AddVideoPacket(const PacketMsg& msg);
  void AddAudioPacket(const PacketMsg& msg);
  void AddRtp(RtpPacket packet);
  void AddRtcp(std::span<const uint8_t> packet);
  void OnReceivedNotify(const QosMsgParamBase& param);
  void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result);
  void SetPerfConfig(int64_t value);
  void OnUserEvent(int32_t type, std::shared_ptr<void> data);

  // The next received frame of a subscribed track, or null.
  std::shared_ptr<const VideoPacket> GetVideoFrame(uint32_t ssrc);
  std::shared_ptr<const AudioPacket> GetAudioFrame(uint32_t ssrc);

  // For every tick.
  void Process();

  // Of the published video, what the engine's pacer threw out. Any thread.
  int64_t VideoFramesThrownOut() const { return engine_.VideoFramesThrownOut(); }

 private:
  // Since the last statistics.
  struct Counters {
    uint64_t frames = 0;
    uint64_t sent_packets = 0;
    uint64_t sent_bytes = 0;
    uint64_t received_packets = 0;  // RTP only; a published track's counts too.
    uint64_t received_bytes = 0;
    uint64_t rtcp_packets = 0;
    uint64_t rtcp_bytes = 0;
    uint64_t frames_out = 0;   // Received frames that were read,
    uint64_t frames_none = 0;  // and reads that found none.
  };

  struct QosTrack {
    std::string url;
    int stream_id = 0;
    Codec codec = Codec::kNone;
    bool is_pub = false;
    rtqos::rqse_stream_profile_s profile;
    uint32_t Ssrc() const { return profile.ssrc; }

    AudioDecoderRequest audio = {};               // Of a subscribed audio track,
    std::shared_ptr<AudioDecoder> audio_decoder;  // and its decoder, if it has one.

    bool active = true;
    bool had_frame = false;
    bool had_sent_packet = false;
    bool had_received_packet = false;
    uint32_t sample_count = 0;  // Added to audio timestamps, so they go on after a suspension.
    uint32_t last_timestamp = 0;
    uint32_t last_rtp_timestamp = 0;
    uint16_t last_sequence_number = 0;
    Counters counters = {};
  };

  // zorvrtc_qos_streams.cc
  static std::vector<QosTrack> GenerateTracks(const StreamRequestMsg& stream, bool is_pub);
  std::vector<uint32_t> TracksThatLeft(const StreamRequestMsg& stream,
                                       std::span<const QosTrack> current) const;
  void RepublishTrack(const QosTrack& track, std::string_view tag);
  void RemoveStream(const UrlMsgBase& stream, bool is_pub);
  void InsertTrack(const QosTrack& track);
  void RemoveTrack(uint32_t ssrc);
  void Apply(rtqos::StreamOperation operation, const QosTrack& track);
  void ApplyReceive(ReceiveOperation operation, const QosTrack& track);
  void CreateDecoder(QosTrack& track) const;
  void ProcessCachedRtpPackets(std::string_view tag);

  // zorvrtc_qos_receive.cc
  void ReadFrames();
  std::shared_ptr<const VideoPacket> PullVideoFrame(uint32_t ssrc);
  std::shared_ptr<const AudioPacket> PullAudioFrame(uint32_t ssrc);
  void CountRead(uint32_t ssrc, uint64_t frames);
  int AudioDecodeCallback(uint32_t ssrc, const EncodedAudioFrame& encoded,
                          DecodedAudioFrame* decoded);

  static rtqos::MediaKind KindOf(const QosTrack& track) {
    return track.profile.is_audio ? rtqos::MediaKind::kAudio : rtqos::MediaKind::kVideo;
  }
  static void LogFirstReceived(const QosTrack& track, const RtpHeader& header);
  QosTrack* CountFrame(const PacketMsg& msg);
  void GetTrackRunningStats(NetStats& stats);

  // zorvrtc_qos_callbacks.cc, on the engine's threads.
  rtqos::QosCallbacks EngineCallbacks();
  void SendRtpCallback(std::span<const uint8_t> packet, const rtqos::RtpSendOptions& header);
  void AudioStrategyCallback(const rtqos::rqse_audio_strategy_s& strategy);
  void VideoStatusStrategyCallback(const rtqos::UpdateStatusResult& status);
  void VideoEventStrategyCallback(const rtqos::UpdateEventResult& request);
  void QosEventCallback(const rtqos::network_event_t& milestone);
  void NotifyCallback(uint32_t ssrc, bool need_ack, const rtqos::notify_event_info& info);
  void NetChangeCallback(uint32_t mode);
  // Names the track in the event. Returns false if there is no such track.
  bool Describe(uint32_t ssrc, NetEventBase& event);

  QosCallback& callback_;
  AudioDecoderFactory* audio_decoder_factory_ = nullptr;
  bool audio_read_ = false;
  bool video_read_ = false;
  RtpCache cached_rtp_;
  int64_t last_stats_time_ms_ = 0;

  // The plugin's thread alone changes the configuration and which tracks there are, and may read
  // both without the lock. Never held while the engine or `callback_` runs.
  std::mutex mutex_;
  QosConfig qos_config_;
  std::map<uint32_t, QosTrack> tracks_;
  // Send streams ended at the host's asking, waiting for their receiver's acknowledgement.
  struct ClosingStream {
    UrlMsgBase stream;
    std::vector<uint32_t> ssrcs;
    int64_t deadline_ms = 0;
  };
  // Ends the closing streams for which `ends` holds, as TakeClosedStreams does, and keeps the rest.
  template <typename Ends>
  std::vector<UrlMsgBase> TakeClosing(Ends ends);
  std::vector<ClosingStream> closing_;

  // Last, because their threads use the rest.
  std::unique_ptr<ReceiveEngine> receive_;
  rtqos::QosEngine engine_;
};

}  // namespace zorvnet
