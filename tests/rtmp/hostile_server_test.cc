#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "base/byte_order.h"
#include "rtmp/client/amf.h"
#include "rtmp/rtmp_pusher.h"
#include "rtmp/scripted_server.h"
#include "support/canned_media.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/nginx_server.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace rtmp {
namespace {

using avcore::RtmpConnectResult;
using nexo::test::TcpSocket;

struct Outcome {
  RtmpConnectResult result;
  std::string heard;  // All that the client sent.
  std::optional<ServerRefusal> refusal;
};

// The clock stands still, so only what the server says can end the attempt. A host in brackets
// is served on the IPv6 loopback.
Outcome ConnectTo(const Bytes& reply, bool then_close = false,
                  const std::string& host = "127.0.0.1") {
  const nexo::test::ManualClock clock;
  const TcpSocket listener =
      host.starts_with('[') ? TcpSocket::ListenOnIpv6() : TcpSocket::Listen();
  // A client that never connects ends the wait.
  std::atomic<bool> connecting = true;
  auto server = std::async(std::launch::async, [&] {
    const TcpSocket client = listener.AcceptWhile([&] { return connecting.load(); });
    if (!client.valid()) return Bytes();
    client.Send(Bytes(kHandshakeSize, 3));
    client.Receive(kHandshakeSize);
    client.Send(reply);
    if (then_close) client.Shutdown();
    return client.Receive(1 << 16);
  });
  const std::string url =
      "rtmp://" + host + ":" + std::to_string(listener.port()) + "/live/streamkey?auth_key=token";
  auto pusher = std::make_unique<avcore::RtmpPusher>();
  const RtmpConnectResult result = pusher->Connect(url, nullptr, "v1");
  connecting = false;
  const std::optional<ServerRefusal> refusal = pusher->refusal();
  pusher.reset();
  return {result, std::string(rtc::AsText(server.get())), refusal};
}

// A pusher connecting, on a thread of its own, to a server on a loopback port that has taken its
// TCP connection and has said nothing yet. The clock stands still.
struct ConnectInProgress {
  explicit ConnectInProgress(std::function<void()> on_timeout = nullptr)
      : result(std::async(std::launch::async, &avcore::RtmpPusher::Connect, &pusher,
                          "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/a",
                          std::move(on_timeout), "")),
        client(listener.Accept()) {}

  nexo::test::ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  avcore::RtmpPusher pusher;
  std::future<RtmpConnectResult> result;
  const TcpSocket client;
};

TEST(RtmpSession, AnswersWhatServersAskAndLogsNoKey) {
  const nexo::test::LogCapture log(rtc::LS_SENSITIVE);
  Script script;
  script.Message(MessageType::kUserControl, {0, 0, 0, 0, 0, 1});
  script.Message(MessageType::kUserControl, {0, 6, 'P', 'I', 'N', 'G'});
  script.Message(MessageType::kWindowSize, {1}).Message(MessageType::kPeerBandwidth, {1});
  script.Command("ping", 9).Command("_result", 77).Status("NetStream.Other", "bad token");
  const Outcome outcome = ConnectTo(script.Accept().Command("close", 0).bytes);

  EXPECT_EQ(outcome.result, RtmpConnectResult::kConnected);
  size_t at = 0;
  for (const char* text : {"connect", "nonprivate", "v1", "\7PING", "pong", "releaseStream",
                           "FCPublish", "createStream", "publish", "streamkey?auth_key=token",
                           "live", "FCUnpublish", "deleteStream"}) {
    at = outcome.heard.find(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  EXPECT_TRUE(log.Contains("HandleCtrl, Stream Begin 1"));
  EXPECT_TRUE(log.Contains("NetStream.Publish.Start"));
  EXPECT_FALSE(log.Contains("streamkey"));
  EXPECT_FALSE(log.Contains("token"));
}

// "rtmp://[::1]:PORT/..." was read as the host "[", which did not resolve.
TEST(RtmpSession, PublishesToAnIpv6AddressInBrackets) {
  if (!TcpSocket::ListenOnIpv6().valid()) GTEST_SKIP() << "no IPv6 loopback";
  const Outcome outcome = ConnectTo(Script().Accept().bytes, false, "[::1]");
  EXPECT_EQ(outcome.result, RtmpConnectResult::kConnected);
  EXPECT_NE(outcome.heard.find("rtmp://[::1]:"), std::string::npos);  // The tcUrl.
}

TEST(RtmpSession, GivesUpAtOnceWhenTheServerEndsIt) {
  for (const Script& script :
       {Script().Message(MessageType::kChunkSize, {0, 0, 0, 0}),
        Script().Message(MessageType::kChunkSize, {0x80, 0, 0, 1}),
        Script().Status("NetConnection.Connect.InvalidApp"), Script().Command("close", 0)}) {
    EXPECT_EQ(ConnectTo(Script(script).Accept().bytes).result, RtmpConnectResult::kNotPublished);
  }
}

TEST(RtmpSession, SurvivesTruncatedAndDamagedReplies) {
  const Bytes good = Script().Message(MessageType::kChunkSize, {0, 0, 0, 128}).Accept().bytes;
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_NE(ConnectTo({good.begin(), good.begin() + size}, true).result,
              RtmpConnectResult::kConnected);
  }
  std::mt19937 random(1);
  for (int round = 0; round < 500; ++round) {
    Bytes damaged = good;
    for (int i = 0; i < 3; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    ConnectTo(damaged, true);
  }
}

TEST(RtmpSession, ASilentServerCostsTheConnectLimit) {
  std::atomic<int> timeouts = 0;
  ConnectInProgress connect([&] { ++timeouts; });
  auto& [clock, listener, pusher, result, client] = connect;
  // The handshake's first bytes show the TCP connect over: its wait has a limit of its own, and
  // time moved while the pusher is inside that wait would run it out.
  ASSERT_EQ(client.Receive(1 + 1536).size(), 1 + 1536u);
  clock.AdvanceMs(avcore::RtmpPusher::kConnectLimitMs);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  clock.AdvanceMs(1);
  EXPECT_EQ(result.get(), RtmpConnectResult::kOpenFailed);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(pusher.IsTimeout());
}

// A server that answers, even in a form this client cannot read, and never confirms the publish
// is not a silent one, and the failure says so.
TEST(RtmpSession, AServerThatAnswersButNeverConfirmsIsNotCalledSilent) {
  constexpr uint8_t kAmf3Switch = 0x11;
  Bytes unreadable = *AMF_Encode({AMFProp::String("_result"), AMFProp::Number(1)});
  unreadable.push_back(kAmf3Switch);
  // No command at all: a message of a type no server sends, and a ping that the client answers
  // with its number ("noise") once it has read what came before.
  constexpr uint8_t kPingRequest[] = {0, 6, 'n', 'o', 'i', 's'};
  Script noise = Script().Message(static_cast<MessageType>(0x7f), Bytes(40, 0xa5));
  noise.Message(MessageType::kUserControl, Bytes(std::begin(kPingRequest), std::end(kPingRequest)));
  const struct {
    const char* name;
    Script reply;
    const char* heard_last;  // What the client says once it has read the whole reply.
    const char* said;
  } cases[] = {
      {"nothing", Script(), "connect", "took the connection but did not answer within 10 s"},
      {"unreadable", Script().Message(MessageType::kCommand, unreadable).Command("ping", 9), "pong",
       "answered with a command that could not be read, and did not confirm the publish"},
      {"no stream", Script().Command("_result", 1), "createStream",
       "answered but did not confirm the publish within 10 s"},
      {"no command", noise, "nois", "answered with no command and did not confirm the publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectInProgress connect;
    auto& [clock, listener, pusher, result, client] = connect;
    client.Send(Bytes(kHandshakeSize, 3));
    client.Receive(kHandshakeSize);
    client.Send(c.reply.bytes);
    std::string heard;
    while (heard.find(c.heard_last) == std::string::npos) {
      const Bytes more = client.ReceiveSome(1 << 16);
      ASSERT_FALSE(more.empty());
      heard += rtc::AsText(more);
    }
    clock.AdvanceMs(avcore::RtmpPusher::kConnectLimitMs + 1);
    EXPECT_NE(result.get(), RtmpConnectResult::kConnected);
    EXPECT_TRUE(pusher.IsTimeout());
    EXPECT_NE(pusher.failure().find(c.said), std::string::npos) << pusher.failure();
    EXPECT_EQ(pusher.ServerAnswered(), c.reply.bytes.size() > 0);
  }
}

// The server sends the first half of its handshake and no more.
TEST(RtmpSession, AHandshakeLeftUnfinishedIsNoSilence) {
  ConnectInProgress connect;
  auto& [clock, listener, pusher, result, client] = connect;
  client.Send(Bytes(1 + 1536, 3));
  ASSERT_EQ(client.Receive(kHandshakeSize).size(), kHandshakeSize);  // The echo shows it read.
  clock.AdvanceMs(avcore::RtmpPusher::kConnectLimitMs + 1);
  EXPECT_EQ(result.get(), RtmpConnectResult::kOpenFailed);
  EXPECT_TRUE(pusher.IsTimeout());
  EXPECT_TRUE(pusher.ServerAnswered());
  EXPECT_NE(pusher.failure().find("began the handshake but did not finish it within 10 s"),
            std::string::npos)
      << pusher.failure();
}

// The clock stands still: only the refusal can end these attempts.
TEST(RtmpSession, ARefusalEndsTheAttemptAtOnceAndSaysWhy) {
  const struct {
    const char* name;
    Script reply;
    const char* code;
    const char* description;
  } cases[] = {
      {"connect", Script().Error(1, "NetConnection.Connect.Rejected", "no such application"),
       "NetConnection.Connect.Rejected", "no such application"},
      {"createStream",
       Script().Command("_result", 1).Error(4, "NetConnection.Call.Failed", "no streams left"),
       "NetConnection.Call.Failed", "no streams left"},
      {"bad name",
       Script()
           .Command("_result", 1)
           .Command("_result", 4, AMFProp::Number(1))
           .Status("NetStream.Publish.BadName", "Already publishing", "error"),
       "NetStream.Publish.BadName", "Already publishing"},
      {"rejected",
       Script()
           .Command("_result", 1)
           .Command("_result", 4, AMFProp::Number(1))
           .Status("NetStream.Publish.Rejected", "streamkey?auth_key=token is not allowed",
                   "error"),
       "NetStream.Publish.Rejected", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = ConnectTo(c.reply.bytes);
    EXPECT_EQ(outcome.result, RtmpConnectResult::kNotPublished);
    ASSERT_TRUE(outcome.refusal);
    EXPECT_EQ(outcome.refusal->code, c.code);
    EXPECT_EQ(outcome.refusal->description, c.description);
  }

  // Some servers answer releaseStream (2) or FCPublish (3) with an error, and publish anyway.
  const Outcome outcome =
      ConnectTo(Script().Error(2, "NetStream.Failed", "nothing to release").Accept().bytes);
  EXPECT_EQ(outcome.result, RtmpConnectResult::kConnected);
  EXPECT_FALSE(outcome.refusal);
}

// The server answers the second publisher with a refusal that leaves the connection open.
TEST(RtmpSession, ANameInUseIsRefusedAtOnce) {
  const nexo::test::NginxServer nginx;
  nexo::test::ManualClock clock;
  avcore::RtmpPusher first;
  avcore::RtmpPusher second;
  ASSERT_EQ(first.Connect(nginx.Url("taken"), nullptr, ""), RtmpConnectResult::kConnected);
  EXPECT_EQ(second.Connect(nginx.Url("taken"), nullptr, ""), RtmpConnectResult::kNotPublished);
  ASSERT_TRUE(second.refusal());
  EXPECT_EQ(second.refusal()->code, "NetStream.Publish.BadName");
  EXPECT_FALSE(second.IsTimeout());
  EXPECT_TRUE(first.IsConnected());
}

// A server that has accepted the stream and goes on talking, as the script says.
class TalkingServer {
 public:
  explicit TalkingServer(Bytes after_publish = {}) {
    session_ = std::async(std::launch::async, [this, after_publish] {
      client_ = listener_.Accept();
      client_.Send(Bytes(kHandshakeSize, 3));
      client_.Receive(kHandshakeSize);
      client_.Send(Script().Accept().bytes);
      client_.Send(after_publish);
      accepted_ = true;
      for (Bytes bytes; !(bytes = client_.ReceiveSome(1 << 16)).empty();) {
        const std::lock_guard lock(mutex_);
        heard_.append(rtc::AsText(bytes));
      }
    });
  }
  ~TalkingServer() {
    if (nexo::test::WaitUntil([&] { return accepted_.load(); })) client_.Shutdown();
  }

  std::string Url() const {
    return "rtmp://127.0.0.1:" + std::to_string(listener_.port()) + "/live/streamkey";
  }
  void Say(const Bytes& bytes) {
    ASSERT_TRUE(nexo::test::WaitUntil([&] { return accepted_.load(); }));
    client_.Send(bytes);
  }
  size_t Heard(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    size_t count = 0;
    for (size_t at = heard_.find(text); at != std::string::npos; at = heard_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  const TcpSocket listener_ = TcpSocket::Listen();
  TcpSocket client_;
  std::atomic<bool> accepted_ = false;
  mutable std::mutex mutex_;
  std::string heard_;
  std::future<void> session_;
};

std::unique_ptr<avcore::AudioPacket> AacFrame(int64_t timestamp_ms) {
  auto packet = std::make_unique<avcore::AudioPacket>(Bytes(64, 0x21));
  packet->kind = avcore::FrameKind::kAacFrame;
  packet->timestamp = timestamp_ms;
  return packet;
}

// Pings come by the thousand and each carries a number of its own; a client that stopped reading
// would leave them in its receive queue, and the server's writes would block.
TEST(RtmpSession, AnswersTheServerBetweenSends) {
  constexpr int kPings = 3000;
  Script pings;
  // A larger chunk size for what follows: a status too long for the default chunks of 128.
  pings.Message(MessageType::kChunkSize, {0, 0, 0x10, 0});
  pings.OneChunk(
      MessageType::kCommand,
      *AMF_Encode(
          {AMFProp::String("onStatus"), AMFProp::Number(0), AMFProp::Null(),
           AMFProp::Object({AMFProp::String("status").Named("level"),
                            AMFProp::String(std::string(1000, 'n')).Named("description")})}));
  for (int i = 0; i < kPings; ++i) {
    pings.Message(MessageType::kUserControl,
                  {0, 6, 'Q', static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 'Z'});
  }
  TalkingServer server;
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  server.Say(pings.bytes);
  const std::string pong(1, '\7');
  int64_t timestamp = 0;
  EXPECT_TRUE(nexo::test::WaitUntil([&] {
    EXPECT_TRUE(pusher.SendAudio(*AacFrame(timestamp += 10)));
    return server.Heard(pong + "Q") >= kPings;
  }));
  EXPECT_TRUE(pusher.IsConnected());
  EXPECT_EQ(server.Heard(std::string{'\7', 'Q', '\x0b', '\xb7', 'Z'}), 1u);  // The last one.
}

// A server that pings without pause. The clock stands still, so only the end of the flood could
// let a client that reads all there is get back to its sends.
TEST(RtmpSession, KeepsSendingWhileTheServerFloodsIt) {
  constexpr int kFrames = 200;
  const nexo::test::ManualClock clock;
  Script pings;
  for (int i = 0; i < 1000; ++i)
    pings.Message(MessageType::kUserControl, {0, 6, 'F', 'L', 'O', 'D'});
  TalkingServer server;
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  std::atomic<bool> flooding = true;
  auto flood = std::async(std::launch::async, [&] {
    while (flooding) server.Say(pings.bytes);
  });
  const std::string pong = {'\7', 'F', 'L', 'O', 'D'};
  // The sends go on until the client has answered the flood as well, however late it began.
  auto sends = std::async(std::launch::async, [&] {
    for (int frame = 0; frame < kFrames || server.Heard(pong) == 0; ++frame) {
      if (!pusher.SendAudio(*AacFrame(frame * 20))) return false;
    }
    return true;
  });
  EXPECT_EQ(sends.wait_for(nexo::test::kPatience), std::future_status::ready);
  flooding = false;
  EXPECT_TRUE(sends.get());
  EXPECT_TRUE(pusher.IsConnected());
  pusher.Disconnect();  // The flood's last write may wait for a reader.
  flood.get();
  EXPECT_GT(server.Heard(pong), 0u);
}

// The server begins a chunk and says no more. Time moves only when the test moves it.
TEST(RtmpSession, AMessageLeftUnfinishedLosesTheConnectionAndSaysSo) {
  const nexo::test::LogCapture log;
  nexo::test::ManualClock clock;
  TalkingServer server;
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  server.Say({static_cast<uint8_t>(kControlChunkStream), 0, 0});
  auto sends = std::async(std::launch::async, [&] {
    for (int64_t timestamp = 0; pusher.SendAudio(*AacFrame(timestamp += 10));) {
    }
  });
  ASSERT_TRUE(nexo::test::WaitUntil([&] {
    clock.AdvanceMs(1001);
    return sends.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }));
  EXPECT_FALSE(pusher.IsConnected());
  EXPECT_TRUE(log.Contains("the server sent part of a message and then nothing for 1000 ms"));
  EXPECT_FALSE(log.Contains("the server ended the connection"));
}

TEST(RtmpSession, AnErrorStatusOrACloseWhilePublishingLosesTheConnection) {
  const struct {
    const char* name;
    Script words;
  } cases[] = {
      {"error status", Script().Status("NetStream.Publish.Idle", "gone idle", "error")},
      {"close", Script().Command("close", 0)},
      {"failed", Script().Status("NetStream.Failed", "disk full", "error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TalkingServer server;
    avcore::RtmpPusher pusher;
    ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
    server.Say(c.words.bytes);
    int64_t timestamp = 0;
    EXPECT_TRUE(nexo::test::WaitUntil([&] {
      pusher.SendAudio(*AacFrame(timestamp += 10));
      return !pusher.IsConnected();
    }));
    // A frame offered once the connection is lost, or closed, did not go: it is offered again on
    // the next one.
    EXPECT_FALSE(pusher.SendAudio(*AacFrame(timestamp += 10)));
    pusher.Disconnect();
    EXPECT_FALSE(pusher.SendAudio(*AacFrame(timestamp += 10)));
  }
}

// A picture offered once the connection is lost did not go, and neither did the application's
// message that waited for it: that message is not told sent.
TEST(RtmpSession, AMessageOfAPictureThatDidNotGoIsNotToldSent) {
  TalkingServer server;
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  avcore::VideoPacket key(nexo::test::CannedKeyFrame(64, 48, 80));
  key.kind = avcore::FrameKind::kVideoKey;
  ASSERT_TRUE(pusher.SendH264(key));
  int told = 0;
  pusher.SetSeiSentCallback([&] { ++told; });
  ASSERT_TRUE(pusher.AddSei(Bytes{'n', 'o', 't', 'e'}, {}));
  server.Say(Script().Command("close", 0).bytes);
  int64_t timestamp = 0;
  ASSERT_TRUE(nexo::test::WaitUntil([&] {
    pusher.SendAudio(*AacFrame(timestamp += 10));
    return !pusher.IsConnected();
  }));
  avcore::VideoPacket repeat(nexo::test::CannedRepeatFrame(64, 48, 1));
  repeat.kind = avcore::FrameKind::kVideo;
  repeat.timestamp = timestamp;
  EXPECT_FALSE(pusher.SendH264(repeat));
  EXPECT_EQ(told, 0);
}

// A picture whose send finds the connection lost gives its application message back: the message
// goes, and is told sent, with the first picture of the next connection. Each picture is sent
// with a message of its own until one finds the close.
TEST(RtmpSession, AMessageOfAPictureThatFailedToGoGoesWithTheNextConnection) {
  TalkingServer server;
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  int told = 0;
  pusher.SetSeiSentCallback([&] { ++told; });
  avcore::VideoPacket key(nexo::test::CannedKeyFrame(64, 48, 80));
  key.kind = avcore::FrameKind::kVideoKey;
  ASSERT_TRUE(pusher.SendH264(key));  // with the parameter sets, which the others need not send
  server.Say(Script().Command("close", 0).bytes);
  for (bool sent = true; sent;) {
    const int before = told;
    ASSERT_TRUE(pusher.AddSei(Bytes{'n', 'o', 't', 'e'}, {}));
    key.timestamp += 40;
    sent = pusher.SendH264(key);
    EXPECT_EQ(told, before + (sent ? 1 : 0));
  }
  const int before = told;
  TalkingServer next;
  ASSERT_EQ(pusher.Connect(next.Url(), nullptr, ""), RtmpConnectResult::kConnected);
  key.timestamp += 40;
  ASSERT_TRUE(pusher.SendH264(key));
  EXPECT_EQ(told, before + 1);
}

struct Acknowledgements {
  int sent = 0;
  int after_the_client_ended = 0;
};

// A server that acknowledges what it reads, each time the window that the client asked for has
// come, counting from after the handshake as the loopback nginx does. Once it has acknowledged
// the first window it falls behind: it reads nothing more until the client has withdrawn the
// stream and either ended its side or asked for no more acknowledgements.
Acknowledgements AcknowledgeBehind(const TcpSocket& listener) {
  Acknowledgements acknowledgements;
  const TcpSocket client = listener.Accept();
  client.Send(Bytes(kHandshakeSize, 3));
  client.Receive(kHandshakeSize);
  client.Send(Script().Accept().bytes);
  uint64_t received = 0;
  ChunkReader reader([&](std::span<uint8_t> bytes) {
    const Bytes part = client.Receive(bytes.size());
    std::ranges::copy(part, bytes.begin());
    received += part.size();
    return part.size() == bytes.size();
  });
  const auto closing = [&] {
    const Bytes queued = client.Peek(1 << 20);
    const std::string_view text = rtc::AsText(queued);
    const size_t withdrawn = text.find("deleteStream");
    return withdrawn != text.npos &&
           (client.PeerEnded() || text.find("\x7f\xff\xff\xff", withdrawn) != text.npos);
  };
  uint32_t window = 0;
  uint64_t acknowledged = 0;
  RTMPMessage message;
  for (ChunkReader::Result result;
       (result = reader.Read(message)) != ChunkReader::Result::kFailed;) {
    if (result != ChunkReader::Result::kComplete) continue;
    if (message.header.type == MessageType::kWindowSize && message.body.size() == 4) {
      window = rtc::LoadBigEndian<uint32_t>(message.body.data());
    }
    if (window == 0 || received - acknowledged < window) continue;
    acknowledged = received;
    acknowledgements.after_the_client_ended += client.PeerEnded();
    ++acknowledgements.sent;
    Bytes count(4);
    rtc::StoreBigEndian<4>(count.data(), received);
    client.Send(Script().Message(MessageType::kBytesRead, count).bytes);
    if (acknowledgements.sent == 1 && !nexo::test::WaitUntil(closing)) break;
  }
  return acknowledgements;
}

// The server acknowledges as it reads, and it may read the end of the stream long after it was
// sent. An acknowledgement sent once the client's end has come would meet a reset from a relay
// that closes both ways at the client's end, and the server would lose what it had yet to read:
// the client waits to end the connection until the server has no more to acknowledge.
TEST(RtmpSession, AnAcknowledgingServerHasSaidAllBeforeTheClientEndsTheConnection) {
  const nexo::test::ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  auto server = std::async(std::launch::async, AcknowledgeBehind, std::cref(listener));
  avcore::RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect("rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/a",
                           nullptr, ""),
            RtmpConnectResult::kConnected);
  int64_t timestamp = 0;
  ASSERT_TRUE(nexo::test::WaitUntil([&] {
    EXPECT_TRUE(pusher.SendAudio(*AacFrame(timestamp += 10)));
    return pusher.BytesReceived() > 0;
  }));
  // Some 48 KB, which the server reads only as the client closes.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(pusher.SendAudio(*AacFrame(timestamp += 10)));
  pusher.Disconnect();

  const Acknowledgements acknowledgements = server.get();
  EXPECT_GT(acknowledgements.sent, 4);
  EXPECT_EQ(acknowledgements.after_the_client_ended, 0);
}

// Nothing but the stop can end the wait: the clock stands still and the server never speaks.
TEST(RtmpSession, AStopEndsAConnectInProgress) {
  ConnectInProgress connect;
  auto& [clock, listener, pusher, result, client] = connect;
  ASSERT_TRUE(client.valid());
  pusher.Stop();
  ASSERT_EQ(result.wait_for(nexo::test::kPatience), std::future_status::ready);
  EXPECT_NE(result.get(), RtmpConnectResult::kConnected);
  EXPECT_FALSE(pusher.IsTimeout());
}

TEST(RtmpSession, RefusesAVersionTooLongForItsBuffer) {
  EXPECT_EQ(avcore::RtmpPusher().Connect("rtmp://127.0.0.1/live/a", nullptr, std::string(128, 'v')),
            RtmpConnectResult::kBadArgument);
}

}  // namespace
}  // namespace rtmp
