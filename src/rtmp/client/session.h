#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtmp/client/amf.h"
#include "rtmp/client/chunk_stream.h"
#include "rtmp/client/link.h"
#include "rtmp/client/refusal.h"
#include "rtmp/client/sock_buf.h"

namespace rtmp {

// One connection of a publishing RTMP client: `Open`, `AwaitPublish`, then any number of
// `SendMedia`, between which `HandleServerMessages` answers the server. Every call but that one
// blocks, and a step that fails closes the session for good. One thread at a time.
class RTMPSession {
 public:
  // `statistics` must outlive the session.
  RTMPSession(RTMPLink link, RTMPInterrupt interrupt, SendStatistics& statistics);
  ~RTMPSession() { Close(); }

  // Connects, shakes hands and sends the connect command.
  bool Open(int send_timeout_ms);
  // Answers the server until it confirms the publish. An error answer, or an error status, ends
  // the session at once and leaves its reason in `refusal`.
  bool AwaitPublish();
  // Handles what the server has sent, without waiting for more than the rest of a chunk that has
  // begun to arrive, and stops once it has read `kServerBytesPerCall`: a server that never stops
  // talking leaves the rest for the next call instead of holding up the sends. An error status or
  // a close request from the server closes the session. Returns whether it is still open.
  bool HandleServerMessages();
  // Sends an audio, video or data message on the published stream.
  bool SendMedia(MessageType type, uint32_t timestamp_ms, BodyParts body);
  // Asks the server to acknowledge what it receives each time `window` more bytes have come.
  bool RequestAcknowledgements(uint32_t window);
  // On a connection that can no longer send, reads what the server still says, its
  // acknowledgements among it, until it closes the connection or the interrupt ends the wait;
  // then closes it.
  void ListenUntilClosed();
  // Withdraws the stream, if the connection still works, and closes it.
  void Close();

  bool IsOpen() const { return socket_.IsOpen(); }
  // Whether anything may still be read, on a connection that can no longer send as well.
  bool socket_readable() const { return socket_.IsReadable(); }
  const RTMPLink& link() const { return link_; }
  // Why the connection could not be made, as `RTMPSockBuf::connect_error`.
  int connect_error() const { return socket_.connect_error(); }
  // Empty unless the server refused.
  const std::optional<ServerRefusal>& refusal() const { return refusal_; }
  // The commands that the server has sent, and those among them that could not be read.
  int64_t commands_heard() const { return commands_heard_; }
  int64_t unreadable_commands() const { return unreadable_commands_; }
  // The bytes sent since the connect, the handshake included.
  uint64_t bytes_written() const { return socket_.bytes_written(); }
  // Those that the server acknowledged having received, counted from the connect; 0 before its
  // first acknowledgement. Never more than were written.
  uint64_t bytes_acknowledged() const { return bytes_acknowledged_; }
  bool server_acknowledges() const { return acknowledgements_ > 0; }
  // Those that the peer's TCP acknowledged: see `RTMPSockBuf::bytes_delivered`.
  uint64_t bytes_delivered() { return socket_.bytes_delivered(); }
  // See `RTMPSockBuf::bytes_read_by_peer`.
  std::optional<uint64_t> bytes_read_by_peer() const { return socket_.bytes_read_by_peer(); }
  // What the server has sent since the handshake, whether or not it made a whole message.
  uint32_t bytes_after_handshake() const {
    return acknowledging_ ? bytes_in_ - handshake_bytes_ : 0;
  }
  // What the server has sent of a handshake that it has not finished; 0 once it has.
  uint32_t unfinished_handshake_bytes() const { return acknowledging_ ? 0 : bytes_in_; }

 private:
  static constexpr uint32_t kDefaultWindow = 2'500'000;
  // Asked for as a connection closes: the server acknowledges nothing more.
  static constexpr uint32_t kQuietWindow = 0x7FFF'FFFF;
  // How long a closing connection waits for the server to have read the stream.
  static constexpr int kQuietingLimitMs = 1000;
  // The client's part of the handshake, which a server may leave out of its count.
  static constexpr uint32_t kHandshakeSlack = 1 + 2 * 1536;
  // A receive buffer's worth.
  static constexpr uint32_t kServerBytesPerCall = 16384;

  // A command whose result has not come yet.
  struct MethodCall {
    std::string name;
    int64_t transaction;
  };

  // session.cc: the connection and its protocol messages.
  bool HandShake();
  bool ReadN(std::span<uint8_t> bytes);
  bool SendPacket(const MessageHeader& header, BodyParts body);
  bool SendControl(MessageType type, BodyParts body);
  void ClientPacket(const RTMPMessage& message);
  void HandleChangeChunkSize(std::span<const uint8_t> body);
  void HandleServerBW(std::span<const uint8_t> body);
  void HandleClientBW(std::span<const uint8_t> body);
  void HandleAcknowledgement(std::span<const uint8_t> body);
  // Before a close: asks the server that was asked for acknowledgements to send no more, and waits
  // for at most `kQuietingLimitMs` until it has no more to send. The stop does not cut the wait.
  void QuietAcknowledgements();
  void HandleCtrl(std::span<const uint8_t> body);
  void RefuseSwfVerification(std::span<const uint8_t> body);

  // session_commands.cc: the exchange of commands.
  bool SendCommand(const MessageHeader& header, std::string_view method, double transaction,
                   AMFPropList arguments);
  bool Notify(const MessageHeader& header, std::string_view method, AMFPropList arguments);
  bool Request(const MessageHeader& header, std::string_view method, AMFPropList arguments);
  bool SendConnect();
  void SendUnpublish(uint32_t stream_id);
  void HandleInvoke(std::span<const uint8_t> body);
  void HandleResult(const AMFPropList& values);
  void HandleStatus(const AMFPropList& values);
  void HandleError(const AMFPropList& values);
  void Refused(const AMFProp& information);
  const char* Loggable(const std::string& text) const;

  const RTMPLink link_;
  RTMPSockBuf socket_;
  ChunkWriter writer_;
  ChunkReader reader_;

  uint32_t bytes_in_ = 0;
  uint32_t bytes_in_reported_ = 0;
  uint32_t handshake_bytes_ = 0;
  bool acknowledging_ = false;
  uint32_t client_bandwidth_ = kDefaultWindow;
  // The server's acknowledgements carry a count that wraps at 2^32.
  uint64_t bytes_acknowledged_ = 0;
  int64_t acknowledgements_ = 0;
  uint32_t acknowledgement_window_ = 0;  // The last asked for.
  bool closing_ = false;

  uint32_t stream_id_ = 0;  // 0 while the server has created no stream for us.
  bool publishing_ = false;
  // Each command sent counts one, some of them answers to the server's (a server may send
  // "onBWDone" for ever).
  int64_t invoke_count_ = 0;
  uint32_t bandwidth_checks_ = 0;
  std::vector<MethodCall> method_calls_;
  std::optional<ServerRefusal> refusal_;
  // Counted wide enough for any number of the server's commands a session can last through.
  int64_t commands_heard_ = 0;
  int64_t unreadable_commands_ = 0;
};

}  // namespace rtmp
