#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace nexo::test {

// The media side of a real-time server: it reassembles frames and answers with receiver reports,
// NACKs, PLIs and transport-wide feedback. It learns the round trip from the delay that the sender
// reports since our reference times (RFC 3611). It has no socket, thread or clock, and no code in
// common with the library. Not thread-safe; the callbacks run inside its own calls.
class RtpReceiverPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  enum class Media { kAudio, kH264, kHevc };

  struct Frame {
    Media media;
    uint32_t ssrc;
    uint8_t payload_type;
    uint32_t timestamp;
    bool key;    // Video that starts with its parameter sets.
    Bytes data;  // Video: Annex B with 4-byte start codes. Audio: the RTP payload.
    int64_t completed_us;
  };

  // The fields of an RTP packet, and views of its extension block and payload.
  struct RtpView {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::span<const uint8_t> extensions;
    std::span<const uint8_t> payload;  // Empty for a packet of nothing but padding.
  };

  struct SenderTime {  // Of a sender report.
    uint32_t ssrc;
    uint64_t ntp_time;
    uint32_t rtp_timestamp;
  };

  struct Options {
    std::function<void(std::span<const uint8_t>)> send_rtcp;
    // In each stream's order. After a frame is lost, video resumes at a key frame; a picture of
    // which a packet is missing is never handed on.
    std::function<void(Frame)> on_frame;
    std::map<uint8_t, Media> payload_types = {{96, Media::kH264}};  // Any other is audio.
    uint32_t ssrc = 1;
    int transport_sequence_id = 5;  // The header extension's id.
    // An interval of 0 turns that kind of packet off.
    int feedback_interval_ms = 50;
    int report_interval_ms = 500;  // Each report goes with a reference time.
    // A missing packet is NACKed again once the round trip seen has passed and a quarter more, but
    // never sooner than this, nor before a round trip has been seen.
    int nack_interval_ms = 40;
    int give_up_ms = 1500;  // How long a missing packet is waited for.
    std::function<void(SenderTime)> on_sender_report;
  };

  struct Stats {
    int64_t rtp_packets = 0;
    int64_t rtp_bytes = 0;
    int64_t padding_packets = 0;
    int64_t duplicates = 0;
    int64_t malformed = 0;
    int64_t frames = 0;
    // Video pictures, told apart by their time stamps: those of which a packet was handed on, those
    // of which a packet was given up or the end never came, and whole ones left out because a
    // loss before them waits for a key frame. After a flush, the pictures handed on as frames are
    // the first less the other two.
    int64_t pictures = 0;
    int64_t incomplete_pictures = 0;
    int64_t pictures_behind_a_loss = 0;
    int64_t abandoned_packets = 0;
    // Of the packets that were missing when a later one came.
    int64_t recovered_packets = 0;
    int64_t longest_recovery_us = 0;  // From when the gap was seen.
    int64_t nacked_packets = 0;
    int64_t round_trip_us = 0;  // Smoothed; 0 until seen.
    int64_t sender_reports = 0;
    int64_t byes = 0;
    int64_t plis = 0;
  };

  explicit RtpReceiverPeer(Options options) : options_(std::move(options)) {}

  // Nothing if the datagram is no RTP packet of version 2 that holds together.
  static std::optional<RtpView> ReadRtp(std::span<const uint8_t> datagram);

  // One datagram of RTP or RTCP. Times are from any monotonic clock.
  void OnPacket(std::span<const uint8_t> datagram, int64_t now_us);
  // Sends what is due. Call it every few milliseconds.
  void Process(int64_t now_us);
  // Sends a PLI for every video stream.
  void RequestKeyFrame();
  // For the end of a session: gives up what is missing and hands on what waited behind it.
  void Flush(int64_t now_us);

  const Stats& stats() const { return stats_; }

 private:
  struct Packet {
    bool marker = false;
    uint8_t payload_type = 0;
    uint32_t timestamp = 0;
    Bytes payload;
  };

  struct Gap {
    int64_t noticed_us;
    int64_t next_nack_us;
  };

  // Sequence numbers are unwrapped.
  struct Stream {
    Media media = Media::kAudio;
    int64_t next = 0;  // The first packet not yet handed on.
    int64_t highest = -1;
    std::map<int64_t, Packet> waiting;
    std::map<int64_t, Gap> gaps;
    Bytes frame;
    bool needs_key_frame = false;
    // The picture being put together: its time stamp, and whether a packet of it was given up.
    std::optional<uint32_t> picture;
    bool picture_lacks_a_packet = false;

    int64_t expected_in_interval = 0;
    int64_t skipped_in_interval = 0;
    int64_t abandoned = 0;
  };

  struct SenderReport {
    uint32_t compact_ntp = 0;
    int64_t arrival_us = 0;
  };

  bool OnRtp(std::span<const uint8_t> datagram, int64_t now_us);
  bool OnRtcp(std::span<const uint8_t> datagram, int64_t now_us);
  void ReadDelaysSinceReferenceTime(std::span<const uint8_t> blocks, int64_t now_us);
  void ReadExtensions(std::span<const uint8_t> block, uint32_t ssrc, int64_t now_us);
  void Insert(uint32_t ssrc, uint16_t sequence_number, Packet packet, int64_t now_us);
  void HandOn(uint32_t ssrc, Stream& stream, int64_t now_us);
  void Assemble(uint32_t ssrc, Stream& stream, const Packet& packet, int64_t now_us);
  void GiveUpGaps(uint32_t ssrc, Stream& stream, int64_t noticed_before_us, int64_t now_us);
  void DropPicture(Stream& stream);

  int64_t NackRepeatUs() const;
  void SendNack(uint32_t ssrc, Stream& stream, int64_t now_us);
  void SendReport(uint32_t ssrc, Stream& stream, int64_t now_us);
  void SendPli(uint32_t ssrc);
  void SendReferenceTime(int64_t now_us);
  void SendTransportFeedback();
  // Every packet that we send starts with our SSRC and the stream's.
  void Send(int count_or_format, int type, uint32_t media_ssrc, Bytes body);

  const Options options_;
  Stats stats_;
  std::map<uint32_t, Stream> streams_;
  std::map<uint32_t, SenderReport> sender_reports_;
  int64_t next_report_us_ = 0;

  std::map<int64_t, int64_t> unreported_arrivals_us_;  // By transport sequence number.
  std::optional<int64_t> next_unreported_;
  uint32_t feedback_ssrc_ = 0;
  uint8_t feedback_count_ = 0;
  int64_t next_feedback_us_ = 0;
};

}  // namespace nexo::test
