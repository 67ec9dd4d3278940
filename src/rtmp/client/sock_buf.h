#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "rtmp/client/link.h"
#include "rtmp/client/send_statistics.h"

namespace rtmp {

// Asked at least every 100 ms while the client waits to receive; true ends the wait.
using RTMPInterrupt = std::function<bool()>;

// Small, so that a slow link shows in the statistics instead of hiding in the kernel.
inline constexpr int kSendBufferSize = 49152;

// The blocking TCP connection under a session, with a receive buffer. One thread at a time.
class RTMPSockBuf {
 public:
  RTMPSockBuf(RTMPInterrupt interrupt, SendStatistics& statistics)
      : interrupt_(std::move(interrupt)), statistics_(statistics) {}
  ~RTMPSockBuf() { Close(); }
  RTMPSockBuf(const RTMPSockBuf&) = delete;
  RTMPSockBuf& operator=(const RTMPSockBuf&) = delete;

  // Resolves the link's host and connects to the first answer, giving that 5 s, or until the
  // interrupt.
  bool Connect(const RTMPLink& link, int send_timeout_ms);
  void Close();
  // Sends nothing more, and keeps the connection and reading: the peer may still say what it
  // received. The connection's end is sent at `Close`, so that a relay between them has no reason
  // to drop what it still carries. `IsOpen` is false from then on.
  void StopSending();
  // Why the last `Connect` failed: a system error number or `kNameNotResolved`; 0 once connected,
  // and `kNotTried` before any.
  int connect_error() const { return connect_error_; }
  static constexpr int kNameNotResolved = -1;
  static constexpr int kNotTried = -2;
  // Whether the connection can carry more: connected, and neither closed nor ended by this side.
  bool IsOpen() const { return fd_ >= 0 && sending_; }
  // Whether anything may still be read.
  bool IsReadable() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bytes that the socket took since the connect, the handshake included.
  uint64_t bytes_written() const { return bytes_written_; }
  // Among them, those that the peer's TCP acknowledged, as of now or of the close: the peer is
  // whoever took the connection, maybe a relay and not the server.
  uint64_t bytes_delivered();
  // The bytes that the peer read before it ended the connection in order, once it has, if its TCP
  // had then acknowledged every byte written (a peer that closes over bytes it has not read resets
  // the connection instead). The peer is whoever took the connection, as for `bytes_delivered`.
  std::optional<uint64_t> bytes_read_by_peer() const { return bytes_read_by_peer_; }

  // Until `deadline_ms` on the monotonic clock, reads wait for the peer without asking the
  // interrupt, which a stop has set: a connection being closed is heard out for a bounded time.
  void HearOutUntil(int64_t deadline_ms) { hear_out_until_ms_ = deadline_ms; }
  // While on, reads take the bytes that have come before they ask the interrupt, which then ends
  // only a wait for more: for the server's messages between sends, which are read a bounded
  // amount at a time.
  void TakeWhatHasCome(bool on) { take_what_has_come_ = on; }

  // Whether bytes have arrived that no `Read` has taken yet. Does not wait.
  bool HasInput();
  // Fills all of `bytes`. Fails when the peer closes or the wait is interrupted.
  bool Read(std::span<uint8_t> bytes);
  // Sends all of `bytes`. A failure, which a stall longer than the send time-out is, stops the
  // sending (`StopSending`): nothing can follow half a message.
  bool WriteN(std::span<const uint8_t> bytes);

 private:
  void SetOptions(int receive_timeout_s, int send_timeout_ms);
  bool WaitReadable();
  bool Fill();
  ssize_t TimedSend(std::span<const uint8_t> bytes);
  // The peer has ended its side in order.
  void NotePeerEnd();

  const RTMPInterrupt interrupt_;
  SendStatistics& statistics_;
  int fd_ = -1;
  bool sending_ = false;
  uint64_t bytes_written_ = 0;
  uint64_t bytes_delivered_ = 0;
  bool ended_ = false;  // This side's end was sent.
  std::optional<uint64_t> bytes_read_by_peer_;
  std::optional<int64_t> hear_out_until_ms_;
  bool take_what_has_come_ = false;
  int connect_error_ = kNotTried;
  std::array<uint8_t, 16384> buffer_;
  std::span<const uint8_t> unread_;
};

}  // namespace rtmp
