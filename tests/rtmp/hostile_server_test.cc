#include <gtest/gtest.h>

#include <future>
#include <random>

#include "base/byte_order.h"
#include "rtmp/client/amf.h"
#include "rtmp/rtmp_pusher.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/nginx_server.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace rtmp {
namespace {

using avcore::RtmpConnectResult;
using nexo::test::TcpSocket;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHandshakeSize = 1 + 2 * 1536;

// What a server says after the handshake.
class Script {
 public:
  Script& Message(MessageType type, const Bytes& body) {
    ChunkWriter([this](std::span<const uint8_t> chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      return true;
    }).Write({HeaderType::kLarge, type, kCommandChunkStream}, {body});
    return *this;
  }
  Script& Command(const char* name, double transaction, AMFProp information = AMFProp::Null()) {
    return Message(MessageType::kCommand,
                   *AMF_Encode({AMFProp::String(name), AMFProp::Number(transaction),
                                AMFProp::Null(), std::move(information)}));
  }
  Script& Status(const char* code, const char* description = "") {
    return Command("onStatus", 0,
                   AMFProp::Object({AMFProp::String(code).Named("code"),
                                    AMFProp::String(description).Named("description")}));
  }
  Script& Accept() {
    Command("_result", 1).Command("_result", 4, AMFProp::Number(1));
    return Status("NetStream.Publish.Start", "streamkey is now published");
  }

  Bytes bytes;
};

struct Outcome {
  RtmpConnectResult result;
  std::string heard;  // All that the client sent.
};

// The clock stands still, so only what the server says can end the attempt.
Outcome ConnectTo(const Bytes& reply, bool then_close = false) {
  const nexo::test::ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  auto server = std::async(std::launch::async, [&] {
    const TcpSocket client = listener.Accept();
    client.Send(Bytes(kHandshakeSize, 3));
    client.Receive(kHandshakeSize);
    client.Send(reply);
    if (then_close) client.Shutdown();
    return client.Receive(1 << 16);
  });
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/streamkey?auth_key=token";
  const RtmpConnectResult result = avcore::RtmpPusher().Connect(url, nullptr, "v1");
  return {result, std::string(rtc::AsText(server.get()))};
}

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
  nexo::test::ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  avcore::RtmpPusher pusher;
  int timeouts = 0;
  auto result = std::async(std::launch::async, [&] {
    return pusher.Connect(
        "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/a", [&] { ++timeouts; }, "");
  });
  const TcpSocket client = listener.Accept();
  clock.AdvanceMs(avcore::RtmpPusher::kConnectLimitMs);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  clock.AdvanceMs(1);
  EXPECT_EQ(result.get(), RtmpConnectResult::kOpenFailed);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(pusher.IsTimeout());
}

// The server answers the second publisher with a refusal that leaves the connection open.
TEST(RtmpSession, ANameInUseCostsTheConnectLimit) {
  const nexo::test::NginxServer nginx;
  const nexo::test::LogCapture log(rtc::LS_SENSITIVE);
  nexo::test::ManualClock clock;
  avcore::RtmpPusher first;
  avcore::RtmpPusher second;
  ASSERT_EQ(first.Connect(nginx.Url("taken"), nullptr, ""), RtmpConnectResult::kConnected);
  auto result = std::async(std::launch::async,
                           [&] { return second.Connect(nginx.Url("taken"), nullptr, ""); });
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return log.Contains("NetStream.Publish.BadName"); }));
  clock.AdvanceMs(avcore::RtmpPusher::kConnectLimitMs);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  clock.AdvanceMs(1);
  EXPECT_EQ(result.get(), RtmpConnectResult::kNotPublished);
  EXPECT_TRUE(first.IsConnected());
}

TEST(RtmpSession, RefusesAVersionTooLongForItsBuffer) {
  EXPECT_EQ(avcore::RtmpPusher().Connect("rtmp://127.0.0.1/live/a", nullptr, std::string(128, 'v')),
            RtmpConnectResult::kBadArgument);
}

}  // namespace
}  // namespace rtmp
