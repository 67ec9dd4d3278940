#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/logging.h"
#include "realtime/common/sdk/dispatcher.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/corvyn_net_api.h"
#include "realtime/net/dns/local_dns.h"
#include "realtime/net/qos/qos_plugin.h"
#include "realtime/net/transport/socket_transport.h"
#include "realtime/net/transport/transport_plugin.h"
#include "support/manual_clock.h"
#include "support/vrtc_server.h"
#include "support/wait.h"

namespace zorvnet {
namespace {

using namespace nexo::test;
using testing::ElementsAre;

StreamParam AudioStream(const std::string& url) {
  StreamParam param;
  param.url = url;
  AudioTrackParam& track = param.audio_tracks.emplace_back();
  track.track_label = "wend audio";
  track.codec = Codec::kAac;
  track.sample_rate = 48000;
  track.channels = 1;
  track.aac_profile = 1;
  return param;
}

PacketRef AudioFrame(uint32_t sample_timestamp = 0) {
  auto packet = std::make_shared<AudioPacket>();
  packet->codec = Codec::kAac;
  packet->payload = avbase::Buffer::Copy(std::vector<uint8_t>{1, 2, 3});
  packet->sample_timestamp = sample_timestamp;
  return packet;
}

StreamParam VideoStream(const std::string& url) {
  StreamParam param;
  param.url = url;
  VideoTrackParam& track = param.video_tracks.emplace_back();
  track.track_label = "wend video";
  track.codec = Codec::kH264;
  return param;
}

// A key frame of one slice of `size` bytes behind its parameter sets, made at `timestamp`.
PacketRef WholeKeyFrame(size_t size, int64_t timestamp) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4,
                                0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65};
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(1 + i % 251));
  auto packet = std::make_shared<VideoPacket>();
  packet->codec = Codec::kH264;
  packet->key_frame = true;
  packet->timestamp = timestamp;
  packet->payload = avbase::Buffer::Copy(bytes);
  return packet;
}

PacketRef VideoFrame() {
  auto packet = std::make_shared<VideoPacket>();
  packet->codec = Codec::kH264;
  packet->key_frame = true;
  packet->payload = avbase::Buffer::Copy(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88});
  return packet;
}

// Keeps the SDK's log lines while it lives.
class LogLines {
 public:
  LogLines() { ZorvNet::SetLogCallback(this, &LogLines::Add, LogLevel::kInfo); }
  ~LogLines() { ZorvNet::SetLogCallback(nullptr, nullptr, LogLevel::kOff); }

  // The first line that holds `text`, or an empty one.
  std::string Find(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(
        lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found == lines_.end() ? std::string() : *found;
  }
  bool Has(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(
        lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  static void Add(void* self, LogLevel, const char* line) {
    auto& lines = *static_cast<LogLines*>(self);
    const std::lock_guard lock(lines.mutex_);
    lines.lines_.emplace_back(line);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Host : public ZorvNetCallBack {
 public:
  explicit Host(ConfigMap config = {}, StreamMode mode = StreamMode::kWend) {
    EXPECT_EQ(net.Create({.callback = this, .config_map = std::move(config), .stream_mode = mode}),
              0);
    net.SetUserConfig({.type = UserConfig::Type::kWendMode, .wend_mode = 2});
  }

  std::vector<NetResult> results() const {
    const std::lock_guard lock(mutex_);
    return results_;
  }
  bool WaitForResult() const {
    return WaitUntil([&] { return !results().empty(); });
  }
  uint32_t audio_ssrc() const {
    const std::lock_guard lock(mutex_);
    return audio_ssrc_;
  }
  std::vector<std::string> notified_urls() const {
    const std::lock_guard lock(mutex_);
    return notified_urls_;
  }
  bool Heard(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    return events_.find(text) != std::string::npos;
  }

 private:
  void OnPublish(const PublishResult& result, NetResult code) override {
    const std::lock_guard lock(mutex_);
    results_.push_back(code);
    for (const AudioTrackParam& track : result.param.audio_tracks) {
      if (!track.ssrc_infos.empty()) audio_ssrc_ = track.ssrc_infos[0].ssrc;
    }
  }
  void OnUnPublish(const UnpublishResult&, NetResult) override {}
  void OnMediaEvents(const NetEventBase& event) override {
    const std::lock_guard lock(mutex_);
    events_ += event.ToString() + "\n";
    if (const auto* notify = dynamic_cast<const SkeinNotifyInfo*>(&event); notify && notify->info) {
      for (const QosNotifyStreamInfo& entry : notify->info->sub_entries) {
        notified_urls_.push_back(entry.url);
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<NetResult> results_;
  std::string events_;
  uint32_t audio_ssrc_ = 0;
  std::vector<std::string> notified_urls_;

 public:
  ZorvNet net;
};

class NetApi : public testing::Test {
 protected:
  NetApi() { ZorvNet::SetLogCallback(nullptr, nullptr, LogLevel::kOff); }
  ~NetApi() override { SetHostLookupForTesting(nullptr); }

  ManualClock clock_;
  VrtcServer server_;
};

// A packet that an ended stream still had queued must not leave through the next connection,
// where the server would take it into the new session, stamped from the old one's start. Here the
// pacer sends it just as the reset reaches the QoS adapter, as a loaded machine may have it.
TEST(NetReset, NothingOfTheOldStreamsLeavesThroughTheNextConnection) {
  ManualClock clock;
  std::mutex mutex;
  std::map<uint16_t, std::set<uint32_t>> ssrcs_by_port;
  std::vector<uint16_t> ports;  // In the order in which they were first heard.
  // The sound frames the server took into each of its sessions. A packet the old connection sent
  // before its session ended may still be taken into the old one, as the pacer sent it there.
  int sessions = 0;
  std::map<int, std::vector<uint32_t>> frame_times_by_session;
  VrtcServer server({.on_audio =
                         [&](VrtcServer::Frame frame) {
                           const std::lock_guard lock(mutex);
                           frame_times_by_session[sessions].push_back(frame.timestamp);
                         },
                     .on_publish =
                         [&] {
                           const std::lock_guard lock(mutex);
                           ++sessions;
                         },
                     .on_datagram =
                         [&](uint16_t port, std::span<const uint8_t> datagram) {
                           const std::lock_guard lock(mutex);
                           if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
                           const bool rtp =
                               datagram.size() >= 12 && (datagram[1] < 192 || datagram[1] > 223);
                           if (rtp) {
                             ssrcs_by_port[port].insert(uint32_t{datagram[8]} << 24 |
                                                        uint32_t{datagram[9]} << 16 |
                                                        uint32_t{datagram[10]} << 8 | datagram[11]);
                           }
                         }});
  const LogLines log;
  Host host;
  const auto run_until = [&](auto condition) {
    return clock.AdvanceUntil(condition, std::chrono::milliseconds(1));
  };
  constexpr uint32_t kOldTime = 576'000;  // 12 s of the first stream, at 48 kHz.

  const int first = host.net.Publish(AudioStream(server.Url()), "");
  ASSERT_TRUE(run_until([&] { return host.results().size() == 1; }));
  const uint32_t old_ssrc = host.audio_ssrc();
  // Taken in by the adapter, and queued in the pacer while the clock stands still.
  ASSERT_EQ(host.net.WriteFrame(first, "wend audio", AudioFrame(kOldTime)), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("first pub audio frame"); }));
  QosPlugin::SetResetHookForTesting(
      [&] { EXPECT_TRUE(run_until([&] { return log.Has("first pub audio packet"); })); });
  host.net.Reset();
  const int second = host.net.Publish(AudioStream(server.Url()), "");
  ASSERT_TRUE(run_until([&] { return host.results().size() == 2; }));
  QosPlugin::SetResetHookForTesting(nullptr);
  const uint32_t new_ssrc = host.audio_ssrc();
  ASSERT_NE(new_ssrc, old_ssrc);
  ASSERT_EQ(host.net.WriteFrame(second, "wend audio", AudioFrame(960)), 0);
  ASSERT_TRUE(run_until([&] {
    const std::lock_guard lock(mutex);
    return sessions == 2 && !frame_times_by_session[2].empty();
  }));

  const std::lock_guard lock(mutex);
  for (const uint32_t time : frame_times_by_session[2]) EXPECT_NE(time, kOldTime);
  ASSERT_GE(ports.size(), 2u);
  EXPECT_TRUE(ssrcs_by_port[ports.back()].contains(new_ssrc));
  EXPECT_FALSE(ssrcs_by_port[ports.back()].contains(old_ssrc));
}

// Takes the messages of one plugin thread and holds it in the first, as a busy machine may.
class Holder : public Plugin {
 public:
  explicit Holder(const std::string& thread) : Plugin("Holder") {
    Dispatcher::Instance().RegPlugin(*this, ThreadType::kPlain, thread, 0);
  }
  ~Holder() override { Dispatcher::Instance().UnregPlugin(*this); }

  void Hold() { PostMsgTo(std::make_unique<Msg>(MsgId::kQosConfig), GetAddr()); }
  void OnProcessMsg(Msg&) override {
    holding = true;
    EXPECT_TRUE(WaitUntil([&] { return released.load(); }));
  }

  std::atomic<bool> holding = false;
  std::atomic<bool> released = false;
};

// The thread that the transport and the QoS adapter share, as the log names it.
std::string AdapterThread(const LogLines& log) {
  const std::string line = log.Find("/trans_qos");
  const size_t end = line.find("/trans_qos") + std::string_view("/trans_qos").size();
  const size_t begin = line.rfind("NetsdkEngine", end);
  EXPECT_NE(begin, std::string::npos) << line;
  return begin == std::string::npos ? std::string() : line.substr(begin, end - begin);
}

// Video frames that the host wrote and that still wait for the QoS adapter when a reset stops the
// media never reach the network: they count among the frames thrown out, not as sent. The adapter's
// thread is held until the reset has cleared its queue.
TEST_F(NetApi, FramesClearedByAResetCountAsThrownOut) {
  constexpr int kFrames = 5;
  const LogLines log;
  Host host;
  const auto run_until = [&](auto condition) {
    return clock_.AdvanceUntil(condition, std::chrono::milliseconds(1));
  };
  const int id = host.net.Publish(VideoStream(server_.Url()), "");
  ASSERT_TRUE(run_until([&] { return !host.results().empty(); }));
  ASSERT_THAT(host.results(), ElementsAre(NetResult::kOk));
  Holder holder(AdapterThread(log));
  holder.Hold();
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load(); }));

  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(host.net.WriteFrame(id, "wend video", VideoFrame()), 0);
  // The engine clears the QoS adapter's queue before its own: then the thread may go on.
  std::thread release([&] {
    EXPECT_TRUE(WaitUntil([&] { return log.Has("plugin=NetsdkEngine"); }));
    holder.released = true;
  });
  host.net.Reset();
  release.join();
  EXPECT_EQ(host.net.VideoFramesThrownOut(), kFrames);
  EXPECT_EQ(server_.video_frame_count(), 0u);
}

// The last pictures of a push, still in the pacer when the host unpublishes and at once destroys
// the engine, either reach the server or count among those thrown out. Time stands still until
// the engine cuts its media off, or waits for the QoS adapter before it does.
TEST_F(NetApi, PicturesInThePacerAtTheEndReachTheServerOrCountThrownOut) {
  constexpr int kFrames = 6;
  constexpr size_t kSliceBytes = 2500;  // A few packets each.
  const LogLines log;
  Host host;
  const int id = host.net.Publish(VideoStream(server_.Url()), "");
  ASSERT_TRUE(
      clock_.AdvanceUntil([&] { return !host.results().empty(); }, std::chrono::milliseconds(1)));
  ASSERT_THAT(host.results(), ElementsAre(NetResult::kOk));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(host.net.WriteFrame(id, "wend video", WholeKeyFrame(kSliceBytes, 9000 + 3000 * i)),
              0);
  }
  // A message behind the frames on the adapter's thread: once it is taken, so are they.
  Holder holder(AdapterThread(log));
  holder.released = true;
  holder.Hold();
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load(); }));

  ASSERT_EQ(host.net.UnPublish(id, ""), 0);
  std::atomic<bool> destroyed = false;
  std::thread destroy([&] {
    host.net.Destory();
    destroyed = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    return log.Has("media message post enable 0") ||
           log.Find("process remained msgs").find("QosPlugin") != std::string::npos;
  }));
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(1)));
  destroy.join();
  const int64_t thrown_out = host.net.VideoFramesThrownOutByEndedEngine();
  const auto accounted = [&] {
    return static_cast<int64_t>(server_.video_frame_count()) + thrown_out;
  };
  EXPECT_TRUE(WaitUntil([&] { return accounted() >= kFrames; }));
  EXPECT_EQ(accounted(), kFrames) << thrown_out << " thrown out";
}

// A closing socket writes only its goodbye and drops what its I/O thread has not yet written; what
// it was handed before a wait for it has all been written by then.
TEST(SocketTransportTest, WritesAllItWasHandedBeforeAWaitForIt) {
  struct Ignored final : MediaReceiver {
    void OnReceiveRtpRtcp(avbase::BufferRef) override {}
    void OnSendResult(size_t) override {}
    void OnSocketEvent(TransportEvent) override {}
  } receiver;
  const os::FileDescriptor server(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(server.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  constexpr int kItems = 100;  // As many as the receiving socket's buffer holds.
  auto transport = std::make_unique<SocketTransport>(receiver, TransConfig{});
  ASSERT_TRUE(transport->Connect({"127.0.0.1", ntohs(address.sin_port)}, ""));
  for (int i = 0; i < kItems; ++i) {
    transport->Send({avbase::Buffer::Copy(std::vector<uint8_t>(100, static_cast<uint8_t>(i)))});
  }
  transport->WaitUntilSent();
  transport.reset();
  int received = 0;
  for (std::array<uint8_t, 200> datagram;
       recv(server.get(), datagram.data(), datagram.size(), 0) > 0;) {
    ++received;
  }
  EXPECT_EQ(received, kItems);
}

// A loopback UDP socket of `family` on a port of its own; none where the machine lacks the family.
struct LoopbackServer {
  os::FileDescriptor socket;
  uint16_t port = 0;

  static std::optional<LoopbackServer> Open(int family) {
    LoopbackServer server{os::FileDescriptor(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
      ipv4 = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
      size = sizeof(ipv4);
    } else {
      auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_addr = in6addr_loopback;
      size = sizeof(ipv6);
    }
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (!server.socket.valid() || bind(server.socket.get(), raw, size) != 0 ||
        getsockname(server.socket.get(), raw, &size) != 0) {
      return std::nullopt;
    }
    server.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return server;
  }

  // The next datagram, or nothing once `patience` has passed without one.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds patience) const {
    pollfd ready{.fd = socket.get(), .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    std::vector<uint8_t> datagram(64);
    const ssize_t size = recv(socket.get(), datagram.data(), datagram.size(), 0);
    if (size < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(size));
    return datagram;
  }
};

// A server in the other address family cannot be reached from the socket that there is: the
// change of server opens one of its family, and what is sent goes on to the new server.
TEST(TransportPluginTest, SendsOnAfterAChangeOfServerToTheOtherAddressFamily) {
  std::optional<LoopbackServer> ipv4 = LoopbackServer::Open(AF_INET);
  std::optional<LoopbackServer> ipv6 = LoopbackServer::Open(AF_INET6);
  ASSERT_TRUE(ipv4);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback";
  const std::map<std::string, const LoopbackServer*> servers = {{"127.0.0.1", &*ipv4},
                                                                {"::1", &*ipv6}};

  TransportPlugin plugin;
  TransportConnectMsg connect;
  connect.server = {"127.0.0.1", ipv4->port};
  plugin.OnProcessMsg(connect);
  uint8_t next = 0;
  for (const char* host : {"127.0.0.1", "::1", "127.0.0.1", "127.0.0.1", "::1", "::1"}) {
    SCOPED_TRACE(host);
    const LoopbackServer& server = *servers.at(host);
    if (next > 0) {
      TransportSocketChangeMsg change;
      change.change = SocketChange::kServer;
      change.server = {host, server.port};
      plugin.OnProcessMsg(change);
    }
    ByteDataMsg data;
    data.buffer = avbase::Buffer::Copy(std::vector<uint8_t>(8, ++next));
    plugin.OnProcessMsg(data);
    // Patience for a loaded machine; loopback delivers at once.
    const std::optional<std::vector<uint8_t>> received = server.Receive(std::chrono::seconds(20));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, std::vector<uint8_t>(8, next));
  }
}

TEST_F(NetApi, RefusesWhatItCannotDo) {
  Host host;
  EXPECT_EQ(host.net.Create({.callback = &host}), -1);
  StreamParam bad = AudioStream(server_.Url());
  bad.audio_tracks[0].aac_profile = 2;
  EXPECT_EQ(host.net.Publish(bad, ""), -1);

  server_.SetSilent(true);
  const int id = host.net.Publish(AudioStream(server_.Url()), "");
  EXPECT_EQ(host.net.Publish(AudioStream(server_.Url()), ""), -1);
  EXPECT_EQ(host.net.WriteFrame(id, "wend audio", AudioFrame()), -3);
  EXPECT_EQ(host.net.WriteFrame(id + 1, "wend audio", AudioFrame()), -1);
  host.net.Reset();
  EXPECT_THAT(host.results(), ElementsAre(NetResult::kReset));

  EXPECT_EQ(host.net.Destory(), 0);
  EXPECT_EQ(host.net.Destory(), -1);
  EXPECT_EQ(host.net.Publish(AudioStream(server_.Url()), ""), -1);
}

TEST_F(NetApi, PublishesWithoutAnIoThreadAndSaysGoodbye) {
  Host host(ConfigMap{{"enable_io_thread", "0"}});
  const auto run_until = [&](auto condition) {
    return clock_.AdvanceUntil(condition, std::chrono::milliseconds(1));
  };
  const int id = host.net.Publish(
      AudioStream("vrtc://h/live/a@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(server_.port())),
      "");
  ASSERT_TRUE(run_until([&] { return !host.results().empty(); }));
  EXPECT_THAT(host.results(), ElementsAre(NetResult::kOk));
  EXPECT_EQ(host.net.WriteFrame(id, "wend audio", AudioFrame()), 0);
  EXPECT_TRUE(run_until([&] { return server_.audio_frame_count() == 1 && host.Heard("&as="); }));
  host.net.Destory();
  EXPECT_TRUE(WaitUntil([&] { return !server_.requests(vrtc::kDisc).empty(); }));
}

TEST_F(NetApi, TriesTcpOnceAfterAFirstTimeout) {
  server_.SetSilent(true);
  Host host({{"netsdk_switch_ws_support", "1"}}, StreamMode::kRtc);
  host.net.Publish(AudioStream(server_.Url()), "");
  ASSERT_TRUE(
      clock_.AdvanceUntil([&] { return !host.results().empty(); }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(host.Heard("evt=29&trans=ws&server=127.0.0.1,8080&port=0&errno=6"));
  EXPECT_THAT(host.results(), ElementsAre(NetResult::kTimeout));
}

TEST_F(NetApi, AbandonedLookupDoesNotSpoilTheNext) {
  const auto released = std::make_shared<std::atomic<bool>>(false);
  SetHostLookupForTesting([released](const std::string& name) -> std::optional<std::string> {
    if (name != "slow") return "127.0.0.1";
    EXPECT_TRUE(WaitUntil([&] { return released->load(); }));
    return std::nullopt;
  });
  // Over TCP, so that nothing is sent to the fixed port and the failure names the address.
  Host host(ConfigMap{{"trans_default_type", "1"}, {"ws_default_port", "0"}});
  host.net.Publish(AudioStream("vrtc://slow/live/a"), "");
  host.net.Reset();
  host.net.Publish(AudioStream("vrtc://fast/live/a"), "");
  EXPECT_TRUE(WaitUntil([&] { return host.Heard("server=127.0.0.1,1106"); }));
  *released = true;
  EXPECT_FALSE(host.Heard("evt=39"));
}

TEST_F(NetApi, DownstreamNoticeNamesTheStreamsOfItsSources) {
  Host host;
  const std::string url = server_.Url("notified") + "&extra=1";
  host.net.Publish(AudioStream(url), "");
  ASSERT_TRUE(host.WaitForResult());
  ASSERT_NE(host.audio_ssrc(), 0u);
  constexpr uint8_t kNotifyTypeTag = 19, kNotifyPayloadTag = 21, kDownStream = 7;
  constexpr uint8_t kSubStreamTag = 9, kEntrySsrcTag = 3;
  const auto entry = [](uint32_t ssrc) { return vrtc::Items().AddNumber(kEntrySsrcTag, ssrc, 4); };
  const vrtc::Items payload = vrtc::Items()
                                  .Add(kSubStreamTag, entry(host.audio_ssrc()))
                                  .Add(kSubStreamTag, entry(12345));  // No stream of ours.
  server_.SendRequest(vrtc::kNotify, vrtc::Items()
                                         .AddNumber(kNotifyTypeTag, kDownStream, 1)
                                         .Add(kNotifyPayloadTag, payload.bytes()));
  ASSERT_TRUE(WaitUntil([&] { return host.notified_urls().size() == 2; }));
  EXPECT_THAT(host.notified_urls(), ElementsAre(url, ""));
  EXPECT_TRUE(host.Heard("evt=16"));
}

TEST_F(NetApi, HangingLookupEndsAtItsDeadline) {
  const auto released = std::make_shared<std::atomic<bool>>(false);
  SetHostLookupForTesting([released](const std::string&) -> std::optional<std::string> {
    EXPECT_TRUE(WaitUntil([&] { return released->load(); }));
    return "127.0.0.1";
  });
  Host host;
  host.net.Publish(AudioStream("vrtc://hanging/live/a"), "");
  ASSERT_TRUE(
      clock_.AdvanceUntil([&] { return host.Heard("evt=39"); }, std::chrono::milliseconds(100)));
  EXPECT_GE(clock_.NowMs() - ManualClock::kStartMs, 2000);
  *released = true;
  EXPECT_THAT(host.results(), testing::IsEmpty());
}

TEST_F(NetApi, TwoEnginesComeAndGoSideBySide) {
  SetHostLookupForTesting([](const std::string&) { return std::nullopt; });
  const auto cycle = [](const VrtcServer& server) {
    for (int i = 0; i < 100; ++i) {
      Host host;
      if (i % 5 == 0) {
        host.net.Publish(AudioStream("vrtc://unknown/live/a"), "");
        if (i % 2 == 0) continue;
        ASSERT_TRUE(WaitUntil([&] { return host.Heard("evt=39"); }));
      }
      const int id = host.net.Publish(AudioStream(server.Url()), "");
      ASSERT_TRUE(host.WaitForResult());
      EXPECT_EQ(host.net.WriteFrame(id, "wend audio", AudioFrame()), 0);
    }
  };
  const VrtcServer other_server;
  const std::jthread other([&] { cycle(other_server); });
  cycle(server_);
}

// The library's lines go on into the process log, whose sinks take one line at a time under its
// lock and may log in turn: a sink that logs through this library, while another thread's line of
// it waits to reach the process log, must not wait for that thread (each would hold what the other
// waits for).
TEST(NetsdkLog, AProcessLogSinkMayLogThroughTheLibraryWhileAnotherThreadDoes) {
  // Set as the other thread's line is with the library's callback, on its way to the process log.
  static std::atomic<bool> other_in_callback;
  other_in_callback = false;
  struct Sink : rtc::LogSink {
    void OnLogMessage(const std::string& line) override {
      lines += line;
      if (line.find("the first line") == std::string::npos) return;
      other = std::thread([] { NETSDK_LOG(kInfo, "the other thread's line"); });
      // Once the other thread's line is with the callback, it goes on to wait here for this one;
      // a library that held a lock of its own while its callback ran would hold this line too.
      in_time = nexo::test::WaitUntil([] { return other_in_callback.load(); });
      NETSDK_LOG(kInfo, "the sink's own line");
    }
    std::string lines;
    std::thread other;
    bool in_time = false;
  } sink;
  NetsdkLogSettings::Instance().SetLogParam(
      nullptr,
      [](void*, LogLevel, const char* text) {
        if (std::string_view(text).find("the other thread's line") != std::string_view::npos) {
          other_in_callback = true;
        }
        NEXO_LOG(LS_INFO) << text;
      },
      LogLevel::kInfo, false);
  rtc::LogLine::AddSink(&sink, rtc::LS_INFO);
  NEXO_LOG(LS_INFO) << "the first line";
  sink.other.join();
  rtc::LogLine::RemoveSink(&sink);
  NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kDebug, true);
  EXPECT_TRUE(sink.in_time);
  EXPECT_THAT(sink.lines, testing::HasSubstr("the sink's own line"));
  EXPECT_THAT(sink.lines, testing::HasSubstr("the other thread's line"));
}

// Two threads install their own callbacks over and over while two others log: every line reaches
// a callback with the user data installed with it, and a callback replaced hears nothing once
// the call that replaced it has returned.
TEST(NetsdkLog, CallbacksSetWhileLinesAreDeliveredGetTheirOwnDataAndStopWhenReplaced) {
  struct Own {
    std::atomic<int> lines{0};
    std::atomic<bool> wrong{false};
  };
  static std::array<Own, 2> owns;
  const LogCallback callback = [](void* data, LogLevel, const char*) {
    auto* own = static_cast<Own*>(data);
    if (own != &owns[0] && own != &owns[1]) return;
    own->lines.fetch_add(1);
  };
  const LogCallback foreign = [](void* data, LogLevel, const char*) {
    // Installed only with null data: a line here with data is a torn pair.
    if (data != nullptr) owns[0].wrong = true;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> heardAfterReplaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop] {
      while (!stop) NETSDK_LOG(kInfo, "a line");
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        NetsdkLogSettings::Instance().SetLogParam(&owns[t], callback, LogLevel::kInfo, false);
        NetsdkLogSettings::Instance().SetLogParam(nullptr, foreign, LogLevel::kInfo, false);
      }
    });
  }
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  // Now one callback alone, which the last call installed: the others hear nothing more.
  NetsdkLogSettings::Instance().SetLogParam(nullptr, foreign, LogLevel::kInfo, false);
  const int before[2] = {owns[0].lines.load(), owns[1].lines.load()};
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int t = 0; t < 2; ++t) {
    if (owns[t].lines.load() != before[t]) heardAfterReplaced += 1;
  }
  stop = true;
  threads[0].join();
  threads[1].join();
  NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kDebug, true);
  EXPECT_FALSE(owns[0].wrong.load());
  EXPECT_EQ(heardAfterReplaced.load(), 0);
}

// A change of callback takes effect at once, while a line of the callback it replaces is still
// being delivered: here the old callback waits for a line to reach the new one, and the change
// returns once it has. (With the new callback taken only after the old one's lines, the old one
// waits for ever; here until its bound, 30 s.)
TEST(NetsdkLog, ANewCallbackTakesLinesWhileTheOldOneStillDeliversOne) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool old_holding = false;
    bool new_heard = false;
    bool old_saw_new = false;
  };
  static Shared shared;
  shared.old_holding = shared.new_heard = shared.old_saw_new = false;
  const LogCallback old_callback = [](void*, LogLevel, const char* text) {
    if (std::string_view(text).find("hold the old callback") == std::string_view::npos) return;
    std::unique_lock lock(shared.mutex);
    shared.old_holding = true;
    shared.changed.notify_all();
    shared.old_saw_new =
        shared.changed.wait_for(lock, std::chrono::seconds(30), [] { return shared.new_heard; });
  };
  const LogCallback new_callback = [](void*, LogLevel, const char* text) {
    if (std::string_view(text).find("a line for the new callback") == std::string_view::npos) {
      return;
    }
    const std::lock_guard lock(shared.mutex);
    shared.new_heard = true;
    shared.changed.notify_all();
  };
  NetsdkLogSettings::Instance().SetLogParam(nullptr, old_callback, LogLevel::kInfo, false);
  std::thread holder([] { NETSDK_LOG(kInfo, "hold the old callback"); });
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [] { return shared.old_holding; });
  }
  std::thread changer([&] {
    NetsdkLogSettings::Instance().SetLogParam(nullptr, new_callback, LogLevel::kInfo, false);
  });
  // Until the change has installed the new callback, lines still go to the old one.
  const auto heard = [] {
    const std::lock_guard lock(shared.mutex);
    return shared.new_heard;
  };
  while (!heard()) {
    NETSDK_LOG(kInfo, "a line for the new callback");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  holder.join();
  changer.join();
  NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kDebug, true);
  EXPECT_TRUE(shared.old_saw_new);
}

// A callback that throws leaves the line counted out: the next change of callback returns.
TEST(NetsdkLog, ACallbackThatThrowsDoesNotHoldTheNextChange) {
  // The change's own line, the first the callback takes, throws already.
  EXPECT_THROW(
      NetsdkLogSettings::Instance().SetLogParam(
          nullptr, [](void*, LogLevel, const char*) { throw std::runtime_error("a sink's fault"); },
          LogLevel::kInfo, false),
      std::runtime_error);
  EXPECT_THROW(NETSDK_LOG(kInfo, "a line"), std::runtime_error);
  NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kDebug, true);
}

}  // namespace
}  // namespace zorvnet
