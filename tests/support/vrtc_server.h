#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/file_descriptor.h"
#include "support/rtp_receiver_peer.h"
#include "support/vrtc_wire.h"

namespace nexo::test {

// A media server of the real-time protocol on 127.0.0.1. It accepts one publisher at a time, the
// latest, and keeps what it receives. Callable from any thread. Delays and feedback follow the
// process clock; signalling is answered at once, also while a test holds that clock still.
class VrtcServer {
 public:
  using Frame = RtpReceiverPeer::Frame;
  using SenderTime = RtpReceiverPeer::SenderTime;

  struct Options {
    uint16_t port = 0;    // 0 takes a free one.
    bool started = true;  // Otherwise it waits for Start().
    // These receive the media in place of the server's own lists, one call at a time. A server
    // given them keeps no list that grows with time, neither of media, reports nor requests.
    std::function<void(Frame)> on_video;
    std::function<void(Frame)> on_audio;
    // Comes before the media of each accepted publish.
    std::function<void()> on_publish;
    // Sees every datagram as it comes in, with the sender's port, before anything is dropped.
    std::function<void(uint16_t from_port, std::span<const uint8_t> datagram)> on_datagram;
    // Serves on ::1 in place of 127.0.0.1.
    bool ipv6 = false;
  };

  VrtcServer() : VrtcServer(Options{}) {}
  // Throws std::system_error if it cannot listen.
  explicit VrtcServer(Options options);
  ~VrtcServer();

  uint16_t port() const { return port_; }
  // "vrtc://127.0.0.1/live/NAME?slb_ip=127.0.0.1:PORT"; [::1] in place of 127.0.0.1 on IPv6.
  std::string Url(std::string_view name = "test") const;

  // Answers publishes with this code from now on; 200 accepts them again.
  void Refuse(uint16_t code);
  // Answers a publish that lacks this cookie with code 601 and the cookie.
  void RequireCookie(std::string cookie);
  // Of incoming RTP packets, chosen by a fixed random sequence.
  void SetLoss(double percent);
  // Of everything incoming.
  void SetDelay(int64_t delay_ms);
  // A bottleneck for everything incoming, with room for half a second. 0 lifts the limit.
  void SetRate(int64_t bits_per_second);
  // While silent the server still receives and records, but sends nothing.
  void SetSilent(bool silent);

  // Ends the session, delivering the media that waited for lost packets, and ignores every
  // datagram until Start(). The port stays reserved. The returned server has forgotten the
  // publisher, and fails its heartbeats.
  void Stop();
  void Start();

  // These go to the publisher, if there is one.
  void SendDisconnect();  // Also ends the session.
  void SendRequest(uint8_t subtype, const vrtc::Items& items);
  void SendDatagram(std::span<const uint8_t> datagram);
  void RequestKeyFrame();

  // Publishes accepted, and whether the last has not ended. Resent copies do not count.
  int publish_count() const;
  bool publishing() const;
  // Every copy of every request of the subtype, unless `on_video` was given.
  std::vector<vrtc::Signal> requests(uint8_t subtype) const;
  // Of the latest session.
  RtpReceiverPeer::Stats media_stats() const;

  // The video pictures of all sessions: those of which a packet came, those handed on, those of
  // which a packet was missing, and whole ones left out until a key frame came (also before the
  // first of a session). Once the sessions have ended, the first is the sum of the others.
  struct PictureAccount {
    int64_t received = 0;
    int64_t written = 0;
    int64_t incomplete = 0;
    int64_t behind_a_loss = 0;
  };
  PictureAccount pictures() const;

  // Of all sessions, in order. Video holds whole, decodable frames only.
  size_t video_frame_count() const;
  size_t audio_frame_count() const;
  std::vector<Frame> video_frames() const;
  std::vector<Frame> audio_frames() const;
  // Of all sessions, in order, unless `on_video` was given.
  std::vector<SenderTime> sender_reports() const;
  // The frames joined: an H.264 Annex B file and an ADTS file.
  std::vector<uint8_t> video_bytes() const;
  std::vector<uint8_t> audio_bytes() const;

 private:
  struct Address {
    uint32_t host = 0;  // 0 on IPv6, whose one peer is ::1.
    uint16_t port = 0;
    bool operator==(const Address&) const = default;
  };

  struct Datagram {
    vrtc::Bytes bytes;
    Address from;
    int64_t due_ms = 0;
  };

  struct Session {
    Address publisher;
    uint16_t publish_msgid = 0;
  };

  // A session that its publisher ended, still taking the media sent before the goodbye.
  struct Ending {
    Address publisher;
    int64_t until_ms = 0;
  };

  void Run();
  void ReceiveAll();
  std::optional<int64_t> PassBottleneck(size_t bytes);
  void HandleUntil(int64_t now_ms);
  void Handle(const Datagram& datagram);
  void OnRequest(const vrtc::Signal& request, const Address& from);
  vrtc::Signal OnPublish(const vrtc::Signal& request, const Address& from);
  void BeginSession(const vrtc::Signal& request, const Address& from);
  void EndSession();
  void EndSessionAfterStragglers();
  bool IsPublisher(const Address& address) const;
  void SendTo(const Address& address, std::span<const uint8_t> datagram) const;

  const os::FileDescriptor socket_;
  const uint16_t port_;

  mutable std::mutex mutex_;
  Options options_;
  uint16_t publish_code_ = 200;
  std::string cookie_;
  double loss_percent_ = 0;
  int64_t delay_ms_ = 0;
  int64_t bits_per_second_ = 0;
  int64_t link_free_us_ = 0;
  bool silent_ = false;
  bool stopped_;
  std::mt19937 random_;
  std::deque<Datagram> delayed_;
  std::optional<Session> session_;
  std::optional<Ending> ending_;
  std::optional<RtpReceiverPeer> media_;
  bool media_counted_ = false;  // In `ended_pictures_`.
  PictureAccount ended_pictures_;
  int64_t pictures_written_ = 0;
  int64_t pictures_before_key_frame_ = 0;
  uint16_t next_msgid_ = 1;
  int publish_count_ = 0;
  std::vector<vrtc::Signal> requests_;
  std::vector<Frame> video_frames_;
  std::vector<SenderTime> sender_reports_;
  bool keeps_media_ = false;
  std::vector<Frame> audio_frames_;

  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

}  // namespace nexo::test
