#include "rtmp/rtmp_pusher_plugin.h"

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <sstream>

#include "base/byte_order.h"
#include "core/event_codes.h"
#include "core/micro_core.h"
#include "rtmp/scripted_server.h"
#include "support/canned_media.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/nginx_server.h"
#include "support/tcp_proxy.h"
#include "support/tcp_socket.h"
#include "support/tools.h"
#include "support/wait.h"

namespace avcore {
namespace {

using namespace nexo::test;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kGop = 10;
constexpr int64_t kPictureUs = 64'000;  // Three AAC frames.
constexpr int kPatientTimeoutMs = 90'000;

// Stands where the video encoder does, and counts the requests for a key frame.
class EncoderEnd : public PluginInterface {
 public:
  explicit EncoderEnd(MicroCoreHandler* core)
      : PluginInterface(core, kVideoEncoderPluginId, "Encoder", "enc") {}
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override {
    key_frame_requests += static_cast<ExEventMsg&>(*msg).code == kMsgForceKeyFrame;
    return kOk;
  }
  std::atomic<int> key_frame_requests = 0;
};

class RtmpPush : public testing::Test {
 protected:
  RtmpPush() {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      const std::lock_guard lock(mutex_);
      // An event with words comes as an ExEventMsg, as do the drops.
      if (const auto* event = dynamic_cast<const EventNotifyReq*>(msg.get())) {
        events_.push_back(event->code);
      } else {
        const auto& event_with_words = dynamic_cast<const ExEventMsg&>(*msg);
        if (event_with_words.code != kEventFramesDropped) {
          events_.push_back(event_with_words.code);
        }
        drops_.push_back(event_with_words.params);
      }
      return kOk;
    });
    encoder_->CommonInit();
    plugin_->CommonInit();
    plugin_->SetVideoEncoderPluginId(kVideoEncoderPluginId);
  }
  ~RtmpPush() override {
    plugin_->CommonUninit();
    encoder_->CommonUninit();
  }

  template <typename PacketType>
  void Send(FrameKind kind, const std::vector<uint8_t>& bytes, int64_t time_us) {
    auto packet = std::make_shared<PacketType>(bytes);
    packet->kind = kind;
    packet->timestamp = time_us;
    ASSERT_TRUE(WaitUntil([&] { return plugin_->GetTaskQueue()->DataTaskCount() < 200; }));
    ASSERT_EQ(core_.SendData(plugin_, packet), kOk);
  }
  void SendAudioConfig() {
    Send<AudioPacket>(FrameKind::kAudioSpecificConfig, CannedAudioConfig(), 0);
  }
  void SendPicture() {
    const int index = pictures_ % kGop;
    Send<VideoPacket>(index == 0 ? FrameKind::kVideoKey : FrameKind::kVideo,
                      index == 0 ? CannedKeyFrame(width_, kHeight, 1 + pictures_ / kGop % 200)
                                 : CannedRepeatFrame(width_, kHeight, index),
                      time_us_);
    ++pictures_;
  }
  void SendMedia(int pictures) {
    for (int i = 0; i < pictures; ++i, time_us_ += kPictureUs) {
      if (!settings_.audio_only) SendPicture();
      for (int third = 0; third < 3; ++third) {
        Send<AudioPacket>(FrameKind::kAacFrame, CannedAudioFrame(),
                          time_us_ + third * kPictureUs / 3);
      }
    }
  }
  bool Drain() {
    plugin_->GetTaskQueue()->Flush(false, true);
    return WaitUntil(
        [&] { return plugin_->GetVideoQueueLength() + plugin_->GetAudioQueueLength() == 0; });
  }
  void Finish() {
    ASSERT_TRUE(Drain());
    EXPECT_EQ(plugin_->Reset(), kOk);
    ASSERT_TRUE(nginx_.WaitUntilIdle());
  }

  std::vector<int64_t> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  bool Saw(int64_t code) { return std::ranges::count(Events(), code) > 0; }

  // Decodes a recording, which must raise no complaint, and describes its streams.
  static std::string Probe(const std::string& file) {
    EXPECT_EQ(Ffmpeg({"-i", file, "-f", "null", "-"}).err, "");
    return Ffprobe({"-count_frames", "-show_entries",
                    "stream=width,height,sample_rate,nb_read_frames", "-of", "csv=p=0", file})
        .out;
  }

  NginxServer nginx_;
  PusherInitReq settings_ = {.timeout_ms = kPatientTimeoutMs, .retry_count = 90};
  int width_ = kWidth;
  int pictures_ = 0;
  int64_t time_us_ = 1'700'000'000'000'000;

  std::mutex mutex_;
  std::vector<int64_t> events_;
  std::vector<LivePusherCallbackData> drops_;
  MicroCoreHandler core_;
  const std::shared_ptr<EncoderEnd> encoder_ = std::make_shared<EncoderEnd>(&core_);
  const std::shared_ptr<RtmpPusherPlugin> plugin_ =
      std::make_shared<RtmpPusherPlugin>(&core_, kRtmpPusherPluginId, "test");
};

TEST_F(RtmpPush, TheServerRecordsWhatWasSentAndTheLogHasNoKey) {
  const LogCapture log(rtc::LS_SENSITIVE);
  plugin_->Init(settings_);
  // The start empties the queue that this is in; it is kept apart, and goes out before the sound.
  SendAudioConfig();
  plugin_->GetTaskQueue()->Flush(false, true);
  ASSERT_EQ(plugin_->Start(nginx_.Url("streamkey?auth_key=to/ken")), kOk);
  EXPECT_EQ(plugin_->Start(nginx_.Url()), kErrPusherWrongState);

  pictures_ = kGop - 2;  // Nothing before the first key frame may be sent.
  SendMedia(2 + kGop);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(plugin_->AddSeiInfo(rtc::AsBytes(std::string("note\0\0\1", 7)), {}), kOk);
  SendMedia(kGop);
  ASSERT_TRUE(Drain());
  const RtmpCounters counters = plugin_->GetCounters();
  Finish();

  const std::string recording = nginx_.Recordings().at(0);
  EXPECT_THAT(Probe(recording), testing::AllOf(HasSubstr("64,48,20"), HasSubstr("48000,60")));
  EXPECT_THAT(ReadText(recording), HasSubstr(std::string("note\0\0\3\1", 8)));
  EXPECT_THAT(Events(), ElementsAre(kEventPushStarted, kEventFirstFrameSent, kEventSeiSent,
                                    kEventPushStopped));
  EXPECT_EQ(counters.video.push.sends, 20);
  EXPECT_EQ(counters.video.drops, 2);
  // The sound of the two pictures before the first key frame; the configuration is no sound.
  EXPECT_EQ(counters.audio.drops, 2 * 3);
  EXPECT_EQ(counters.bytes_sent, counters.bytes_received);
  EXPECT_EQ(plugin_->monitor().PendingCount(TrafficClass::kVideo), 0);
  EXPECT_EQ(plugin_->monitor().PendingCount(TrafficClass::kAudio), 0);
  EXPECT_TRUE(log.Contains("/live/***"));
  EXPECT_FALSE(log.Contains("streamkey") || log.Contains("to/ken"));
}

TEST_F(RtmpPush, SoundAloneCrossesIntoExtendedTimestamps) {
  settings_.audio_only = true;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(nginx_.Url()), kOk);
  SendAudioConfig();
  SendMedia(1);
  time_us_ += int64_t{0xFFFFFF - 400} * 1000;
  SendMedia(kGop);
  Finish();
  const std::string times = Ffprobe({"-select_streams", "a", "-show_entries", "packet=pts", "-of",
                                     "csv=p=0", nginx_.Recordings().at(0)})
                                .out;
  EXPECT_EQ(Probe(nginx_.Recordings().at(0)), "48000,33\n");
  EXPECT_THAT(times, testing::EndsWith(std::to_string(0xFFFFFF - 400 + 682) + "\n"));
  EXPECT_EQ(encoder_->key_frame_requests, 0);
}

// Pictures that came in quick succession, or with an application's stamps, may share a
// millisecond or go back in time; a decoder refuses such a stream.
TEST_F(RtmpPush, EveryPictureIsStampedAfterTheOneBefore) {
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(nginx_.Url()), kOk);
  const struct {
    int64_t source_us;  // After the first picture.
    int64_t sent_ms;
  } pictures[] = {
      {0, 0},         {64'000, 64},   {64'300, 65},    // the same millisecond
      {64'300, 66},   {50'000, 67},   {128'000, 128},  // the same time, then earlier
      {128'999, 129}, {192'000, 192}, {192'999, 193},  // on time again, as it came
      {194'000, 194},
  };
  const int64_t first_us = time_us_;
  for (const auto& picture : pictures) {
    time_us_ = first_us + picture.source_us;
    SendPicture();
  }
  Finish();

  std::vector<int64_t> expected;
  for (const auto& picture : pictures) expected.push_back(picture.sent_ms);
  std::vector<int64_t> sent;
  std::istringstream times(Ffprobe({"-select_streams", "v", "-show_entries", "packet=dts", "-of",
                                    "csv=p=0", nginx_.Recordings().at(0)})
                               .out);
  for (int64_t time = 0; times >> time;) sent.push_back(time);
  EXPECT_EQ(sent, expected);
}

TEST_F(RtmpPush, ResumesWithBothHeadersAfterTheServerRestarts) {
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(nginx_.Url()), kOk);
  SendAudioConfig();
  SendMedia(kGop);
  ASSERT_TRUE(Drain());

  nginx_.Stop();
  nginx_.Start();
  ASSERT_TRUE(WaitUntil([&] {
    SendMedia(1);
    plugin_->GetTaskQueue()->Flush(false, true);
    return Saw(kEventReconnectSucceeded);
  }));
  SendMedia(3 * kGop);
  Finish();

  EXPECT_THAT(Events(),
              ElementsAre(kEventPushStarted, kEventFirstFrameSent, kEventConnectionLost,
                          kEventReconnectStarted, kEventReconnectSucceeded, kEventPushStopped));
  EXPECT_TRUE(WaitUntil([&] { return encoder_->key_frame_requests == 2; }));
  EXPECT_THAT(Probe(nginx_.Recordings().at(1)),
              testing::AllOf(HasSubstr("64,48,"), HasSubstr("48000,")));
}

TEST_F(RtmpPush, GivesUpAfterItsAttempts) {
  settings_.retry_count = 1;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(nginx_.Url()), kOk);
  nginx_.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    SendMedia(1);
    plugin_->GetTaskQueue()->Flush(false, true);
    return Saw(kErrReconnectFailed);
  }));
  SendMedia(kGop);
  plugin_->GetTaskQueue()->Flush(false, true);
  EXPECT_FALSE(plugin_->IsConnected());
  EXPECT_EQ(plugin_->GetCounters().reconnection_attempts, 1);
  {
    // What the last try met.
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(drops_.back().text2,
              "the connection to 127.0.0.1:" + std::to_string(nginx_.port()) + " was refused");
  }

  nginx_.Start();
  EXPECT_EQ(plugin_->Reconnect("vrtc://not/rtmp"), kOk);
  EXPECT_TRUE(plugin_->IsConnected());
}

// A stop in the pause between reconnection tries ends the run there: no connect follows, which the
// stop would not have ended (a silent server keeps one for its whole limit). The clock stands
// still, so the pause lasts until the stop ends it, or until the test lets the time run out.
TEST_F(RtmpPush, AStopInThePauseBeforeATryEndsTheRunWithoutConnecting) {
  ManualClock clock;
  settings_.retry_count = 5;
  settings_.retry_interval_ms = 3000;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(nginx_.Url()), kOk);
  nginx_.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    SendMedia(1);
    return Saw(kEventReconnectStarted);
  }));
  auto stop = std::async(std::launch::async, [&] { return plugin_->StopWorking(); });
  ASSERT_TRUE(clock.AdvanceUntil(
      [&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(stop.get(), kOk);
  EXPECT_EQ(plugin_->GetCounters().reconnection_attempts, 0);
  EXPECT_FALSE(Saw(kErrReconnectFailed));
  EXPECT_FALSE(plugin_->IsConnected());
}

// A stop that ends a reconnection's try is the application's doing: no event says that the
// reconnection failed, as none says that a stopped start did. The server publishes the stream,
// cuts the connection once the client has heard so, and answers nothing on the next one; the
// clock stands still once the try is under way, so only the stop can end it.
TEST_F(RtmpPush, AStopThatEndsAReconnectionsTryIsNoFailedReconnection) {
  ManualClock clock;
  TcpSocket listener = TcpSocket::Listen();
  const std::string url = NginxServer::RtmpUrl(listener.port());
  std::atomic<bool> tried = false;
  std::atomic<bool> stopped = false;
  const auto waiting = [&] { return !stopped.load(); };
  auto server = std::async(std::launch::async, [&] {
    {
      TcpSocket client = listener.AcceptWhile(waiting);
      if (!client.valid()) return;
      rtmp::ChunkReader reader = rtmp::AcceptPublish(client);
      rtmp::ReadUpTo(reader, rtmp::MessageType::kWindowSize);
      client.Abort();
    }
    const TcpSocket silent = listener.AcceptWhile(waiting);
    tried = silent.valid();
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  });
  // However the test ends, the server ends before it is waited for.
  struct EndsTheServer {
    std::atomic<bool>& stopped;
    ~EndsTheServer() { stopped = true; }
  } ends_the_server{stopped};
  settings_.retry_count = 1;
  settings_.retry_interval_ms = 1000;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(url), kOk);
  ASSERT_TRUE(WaitUntil([&] {
    SendMedia(1);
    return Saw(kEventReconnectStarted);
  }));
  ASSERT_TRUE(clock.AdvanceUntil([&] { return tried.load(); }));
  EXPECT_EQ(plugin_->StopWorking(), kOk);
  stopped = true;
  server.get();
  EXPECT_EQ(plugin_->GetCounters().reconnection_attempts, 1);
  EXPECT_FALSE(Saw(kErrReconnectFailed));
  EXPECT_FALSE(plugin_->IsConnected());
}

TEST_F(RtmpPush, AStalledLinkDropsUpToAKeyFrameAndStaysDecodable) {
  TcpProxy proxy(nginx_.port());
  settings_.send_queue_limit = 25;
  settings_.send_queue_keep_count = 12;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(NginxServer::RtmpUrl(proxy.port())), kOk);
  SendAudioConfig();

  // The first key frame is more than the sockets hold, so all that follows piles up behind it.
  width_ = 8192;
  proxy.Stall(true);
  SendPicture();
  ASSERT_TRUE(WaitUntil([&] { return plugin_->GetCounters().last_packet_size > 100'000; }));
  time_us_ += kPictureUs;
  SendMedia(4 * kGop);
  // None of them has joined the queue behind the key frame that is being sent, but they wait.
  EXPECT_EQ(plugin_->GetVideoPacketsWaiting(), 4 * kGop);
  EXPECT_GE(plugin_->GetAudioPacketsWaiting(), 3 * 4 * kGop - 1);
  proxy.Stall(false);
  Finish();
  EXPECT_EQ(plugin_->GetVideoPacketsWaiting(), 0);

  ASSERT_EQ(drops_.size(), 1U);
  EXPECT_GT(drops_[0].param1, settings_.send_queue_limit);
  EXPECT_LE(drops_[0].param2, settings_.send_queue_keep_count);
  EXPECT_LT(drops_[0].param4, drops_[0].param3);
  EXPECT_THAT(Probe(nginx_.Recordings().at(0)), HasSubstr("8192,48,12"));
}

// While the link holds up what was sent, the counters say for how long none of it has reached the
// server, from before the connection is given up; once it flows again, and on a link that carries
// what it takes, they say nothing waits.
TEST_F(RtmpPush, AStalledLinkShowsForHowLongNothingReachedTheServer) {
  TcpProxy proxy(nginx_.port());
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(NginxServer::RtmpUrl(proxy.port())), kOk);
  SendAudioConfig();
  SendMedia(kGop);
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(WaitUntil([&] { return plugin_->GetCounters().unanswered_ms == 0; }));

  // A key frame more than the sockets hold, which waits for the link as long as it stalls.
  proxy.Stall(true);
  width_ = 8192;
  SendPicture();
  width_ = kWidth;
  ASSERT_TRUE(WaitUntil([&] { return plugin_->GetCounters().unanswered_ms >= 1500; }));
  EXPECT_TRUE(plugin_->IsConnected());
  EXPECT_FALSE(Saw(kEventConnectionLost));
  proxy.Stall(false);
  time_us_ += kPictureUs;
  SendMedia(kGop);
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(WaitUntil([&] { return plugin_->GetCounters().unanswered_ms == 0; }));
  Finish();
  EXPECT_EQ(plugin_->GetCounters().unanswered_ms, 0);
  EXPECT_FALSE(Saw(kEventConnectionLost));
}

int RecordedPictures(const std::string& file) {
  return std::stoi(Ffprobe({"-count_frames", "-select_streams", "v", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", file})
                       .out);
}

// The socket takes pictures that a stalled link never carries. The connection is then given up, and
// what its server did not acknowledge receiving counts lost, never sent.
TEST_F(RtmpPush, PicturesALostConnectionNeverCarriedCountLostNotSent) {
  TcpProxy proxy(nginx_.port());
  settings_.timeout_ms = 1000;
  settings_.retry_interval_ms = 1000;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(NginxServer::RtmpUrl(proxy.port())), kOk);
  SendAudioConfig();
  SendMedia(kGop);
  // Sound alone after the pictures, until the server has acknowledged every picture: a lost
  // connection's last bytes before its server's last acknowledgement are not known to be received.
  ASSERT_TRUE(WaitUntil([&] {
    Send<AudioPacket>(FrameKind::kAacFrame, CannedAudioFrame(), time_us_ += kPictureUs / 3);
    return Drain() && plugin_->GetCounters().video.push.unacknowledged == 0;
  }));

  proxy.Stall(true);
  SendMedia(kGop);
  ASSERT_TRUE(Drain());
  const int64_t taken_by_the_socket = plugin_->GetCounters().video.push.sends;
  EXPECT_EQ(taken_by_the_socket, 2 * kGop);
  // A key frame more than the sockets hold stalls the sending until the connection is given up.
  width_ = 8192;
  SendMedia(1);
  width_ = kWidth;
  // Not flushed: the plugin is busy with the reconnection, which nothing carries until the cut.
  ASSERT_TRUE(WaitUntil([&] { return Saw(kEventConnectionLost); }));
  proxy.Cut();
  proxy.Stall(false);
  ASSERT_TRUE(WaitUntil([&] {
    SendMedia(1);
    plugin_->GetTaskQueue()->Flush(false, true);
    return Saw(kEventReconnectSucceeded);
  }));
  SendMedia(2 * kGop);
  Finish();

  const std::vector<std::string> recordings = nginx_.Recordings();
  ASSERT_EQ(recordings.size(), 2U);
  EXPECT_EQ(RecordedPictures(recordings[0]), kGop);
  EXPECT_EQ(plugin_->VideoSentAtStop(),
            RecordedPictures(recordings[0]) + RecordedPictures(recordings[1]));
  // Every picture given is sent or lost.
  EXPECT_EQ(plugin_->VideoSentAtStop() + plugin_->GetCounters().video.drops, pictures_);
}

// A server that takes one client, publishes its stream and acknowledges nothing: it reads the
// client's messages to its end, and after each calls `after_each` with the client and the
// pictures read whole so far (the sequence header not among them), stopping where that returns
// false. Returns the pictures it read whole.
int ServePictures(TcpSocket listener,
                  const std::function<bool(TcpSocket& client, int pictures)>& after_each) {
  TcpSocket client = listener.Accept();
  listener = {};  // No reconnection reaches a server.
  rtmp::ChunkReader reader = rtmp::AcceptPublish(client);
  int pictures = 0;
  rtmp::RTMPMessage message;
  for (rtmp::ChunkReader::Result result;
       (result = reader.Read(message)) != rtmp::ChunkReader::Result::kFailed;) {
    // A picture's tag, not the sequence header's.
    pictures += result == rtmp::ChunkReader::Result::kComplete &&
                message.header.type == rtmp::MessageType::kVideo && message.body.size() > 1 &&
                message.body[1] == 1;
    if (!after_each(client, pictures)) break;
  }
  return pictures;
}

// A server that publishes the stream and acknowledges nothing. It reads the pictures as they come
// until it has `stall_after`, then reads nothing until `go`; then it reads to the client's end and
// closes in order, or, told to `reset`, closes at once over what it has not read. Returns the
// pictures it read whole.
int ServeThenStall(TcpSocket listener, int stall_after, const std::atomic<bool>& go, bool reset) {
  return ServePictures(std::move(listener), [&](TcpSocket& client, int pictures) {
    if (pictures != stall_after) return true;
    stall_after = -1;
    EXPECT_TRUE(WaitUntil([&] { return go.load(); }));
    if (!reset) return true;
    client.Abort();
    return false;
  });
}

// A send that stalls past its time-out loses the connection; the push then stops before it
// reconnects. A server that then read the connection to its end and closed it had every picture
// sent whole: they count sent, though it acknowledged none. One that cut the connection over what
// it had not read is not known to have any: they count lost. Each picture given is sent or lost.
TEST_F(RtmpPush, AStopAfterALostConnectionCountsSentWhatItsServerRead) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "cut" : "read to the end");
    const std::shared_ptr<RtmpPusherPlugin>& plugin = plugin_;
    TcpSocket listener = TcpSocket::Listen(4096);
    const std::string url = NginxServer::RtmpUrl(listener.port());
    constexpr int kWhole = 5;
    std::atomic<bool> go = false;
    auto server = std::async(std::launch::async, ServeThenStall, std::move(listener), kWhole,
                             std::cref(go), reset);
    plugin->Init(
        {.timeout_ms = 1000, .retry_count = 1, .retry_interval_ms = 1000, .video_only = true});
    // The plugin's drops run on from push to push.
    const int64_t dropped_before = plugin->GetCounters().video.drops;
    ASSERT_EQ(plugin->Start(url), kOk);
    int given = 0;
    const auto give = [&](int width, FrameKind kind) {
      auto packet = std::make_shared<VideoPacket>(kind == FrameKind::kVideoKey
                                                      ? CannedKeyFrame(width, kHeight, 1 + given)
                                                      : CannedRepeatFrame(width, kHeight, given));
      packet->kind = kind;
      packet->timestamp = time_us_ += kPictureUs;
      ASSERT_EQ(core_.SendData(plugin, packet), kOk);
      ++given;
    };
    give(kWidth, FrameKind::kVideoKey);
    for (int i = 1; i < kWhole; ++i) give(kWidth, FrameKind::kVideo);
    ASSERT_TRUE(WaitUntil([&] { return plugin->GetCounters().video.push.sends == kWhole; }));
    // More than the sockets hold, which the stalled server leaves in them until the send gives up.
    give(8192, FrameKind::kVideoKey);
    ASSERT_TRUE(WaitUntil([&] { return plugin->GetCounters().video.push.send_failures > 0; }));
    plugin->InterruptConnect();
    go = true;
    EXPECT_EQ(plugin->Reset(), kOk);
    const int read = server.get();
    EXPECT_EQ(read, kWhole);
    EXPECT_EQ(plugin->VideoSentAtStop(), reset ? 0 : read);
    EXPECT_EQ(plugin->VideoSentAtStop() + plugin->GetCounters().video.drops - dropped_before,
              given);
    EXPECT_EQ(plugin->Uninit(), kOk);
  }
}

// A server that publishes the stream and acknowledges nothing. Once it has read the first picture
// it pings the client, and says so through `pinged` when the client's side has taken the ping, or
// the first `ping_bytes` of it. It reads to the client's end and returns the pictures it read
// whole.
int ServeAndPingAfterTheFirstPicture(TcpSocket listener, std::atomic<bool>& pinged,
                                     size_t ping_bytes) {
  return ServePictures(std::move(listener), [&](TcpSocket& client, int pictures) {
    if (pictures != 1 || pinged) return true;
    const rtmp::Bytes ping = {0, 6, 0, 0, 0, 1};
    const rtmp::Bytes message_bytes =
        rtmp::Script().Message(rtmp::MessageType::kUserControl, ping).bytes;
    client.Send({message_bytes.begin(),
                 message_bytes.begin() + std::min(ping_bytes, message_bytes.size())});
    EXPECT_TRUE(WaitUntil([&] { return client.Unacknowledged() == 0; }));
    pinged = true;
    return true;
  });
}

// The engine ends every wait of the client before it stops a push, and what still goes out
// meanwhile goes as before: a server's message that had come is read, not taken for the end of a
// connection, which would leave the picture unsent and count lost the one its server had read.
TEST_F(RtmpPush, AServersMessageThatCameBeforeTheStopIsReadAndThePushEndsWhole) {
  TcpSocket listener = TcpSocket::Listen();
  const std::string url = NginxServer::RtmpUrl(listener.port());
  std::atomic<bool> pinged = false;
  auto server = std::async(std::launch::async, ServeAndPingAfterTheFirstPicture,
                           std::move(listener), std::ref(pinged), SIZE_MAX);
  plugin_->Init({.timeout_ms = kPatientTimeoutMs, .video_only = true});
  ASSERT_EQ(plugin_->Start(url), kOk);
  SendPicture();
  ASSERT_TRUE(WaitUntil([&] { return pinged.load(); }));
  EXPECT_EQ(plugin_->StopWorking(), kOk);
  SendPicture();
  plugin_->GetTaskQueue()->Flush(false, true);
  EXPECT_TRUE(WaitUntil([&] {
    const RtmpCounters counters = plugin_->GetCounters();
    return counters.video.push.sends == 2 || counters.video.push.send_failures > 0;
  }));
  EXPECT_EQ(plugin_->GetCounters().video.push.send_failures, 0);
  EXPECT_EQ(plugin_->Reset(), kOk);
  const int read = server.get();
  EXPECT_EQ(read, 2);
  EXPECT_EQ(plugin_->VideoSentAtStop(), read);
  EXPECT_EQ(plugin_->GetCounters().video.drops, 0);
  EXPECT_EQ(plugin_->Uninit(), kOk);
}

// A message of the server that has only half come when the stop ends the wait for its rest is
// given up with the connection, which the client closes in order: the push was stopped, the
// server did not end it, and the picture its server read counts sent, not lost.
TEST_F(RtmpPush, AServersMessageHalfComeAtTheStopEndsThePushAsAStop) {
  const nexo::test::LogCapture log;
  TcpSocket listener = TcpSocket::Listen();
  const std::string url = NginxServer::RtmpUrl(listener.port());
  std::atomic<bool> pinged = false;
  auto server = std::async(std::launch::async, ServeAndPingAfterTheFirstPicture,
                           std::move(listener), std::ref(pinged), size_t{5});
  plugin_->Init({.timeout_ms = kPatientTimeoutMs, .video_only = true});
  ASSERT_EQ(plugin_->Start(url), kOk);
  SendPicture();
  ASSERT_TRUE(WaitUntil([&] { return pinged.load(); }));
  EXPECT_EQ(plugin_->StopWorking(), kOk);
  SendPicture();
  plugin_->GetTaskQueue()->Flush(false, true);
  EXPECT_TRUE(WaitUntil([&] { return plugin_->GetCounters().video.push.send_failures > 0; }));
  // What still comes before the push has stopped finds the connection closed, and not lost.
  SendPicture();
  plugin_->GetTaskQueue()->Flush(false, true);
  EXPECT_EQ(plugin_->Reset(), kOk);
  const int read = server.get();
  EXPECT_EQ(read, 1);
  EXPECT_EQ(plugin_->VideoSentAtStop(), read);
  EXPECT_FALSE(Saw(kEventConnectionLost));
  EXPECT_TRUE(
      log.Contains("the push was stopped while a message of the server was still arriving"));
  EXPECT_FALSE(log.Contains("the server ended the connection"));
  EXPECT_EQ(plugin_->Uninit(), kOk);
}

// The SPS of each sequence header among an FLV recording's video tags, in their order.
std::vector<std::vector<uint8_t>> SequenceHeaderSps(const std::string& file) {
  const std::vector<uint8_t> flv = ReadBytes(file);
  std::vector<std::vector<uint8_t>> sets;
  constexpr size_t kFileHeader = 13, kTagHeader = 11, kSpsAt = 13;
  for (size_t at = kFileHeader; at + kTagHeader <= flv.size();) {
    const size_t size = size_t{flv[at + 1]} << 16 | size_t{flv[at + 2]} << 8 | flv[at + 3];
    const size_t body = at + kTagHeader;
    if (size > flv.size() - body) break;
    if (flv[at] == 9 && size > kSpsAt && flv[body] == 0x17 && flv[body + 1] == 0) {
      const size_t length = size_t{flv[body + 11]} << 8 | flv[body + 12];
      if (length <= size - kSpsAt) {
        sets.emplace_back(flv.begin() + body + kSpsAt, flv.begin() + body + kSpsAt + length);
      }
    }
    at = body + size + 4;
  }
  return sets;
}

// The SPS with which a key frame begins.
std::vector<uint8_t> SpsOf(const std::vector<uint8_t>& key_frame) {
  const size_t length = size_t{key_frame[2]} << 8 | key_frame[3];
  return {key_frame.begin() + 4, key_frame.begin() + 4 + length};
}

// A stale drop may take the key frame that brought new parameter sets and keep a later one of the
// same sets, which does not say that they changed: the stream still needs their sequence header.
TEST_F(RtmpPush, NewParameterSetsOfADroppedKeyFrameGoWithTheNextOne) {
  TcpProxy proxy(nginx_.port());
  settings_.send_queue_limit = 25;
  settings_.send_queue_keep_count = 12;
  settings_.video_only = true;
  plugin_->Init(settings_);
  ASSERT_EQ(plugin_->Start(NginxServer::RtmpUrl(proxy.port())), kOk);
  const auto send = [&](std::vector<uint8_t> bytes, FrameKind kind, bool sets_changed) {
    auto packet = std::make_shared<VideoPacket>(std::move(bytes));
    packet->kind = kind;
    packet->timestamp = time_us_ += kPictureUs;
    packet->parameter_sets_changed = sets_changed;
    ASSERT_EQ(core_.SendData(plugin_, packet), kOk);
  };

  // The first key frame is more than the sockets hold, so all that follows piles up behind it.
  proxy.Stall(true);
  const std::vector<uint8_t> wide = CannedKeyFrame(8192, kHeight, 1);
  send(wide, FrameKind::kVideoKey, true);
  ASSERT_TRUE(WaitUntil([&] { return plugin_->GetCounters().last_packet_size > 100'000; }));
  // Then the encoder starts again at another size, and later gives a key frame of that size.
  const std::vector<uint8_t> narrow = CannedKeyFrame(kWidth, kHeight, 2);
  send(narrow, FrameKind::kVideoKey, true);
  for (int i = 1; i < 20; ++i)
    send(CannedRepeatFrame(kWidth, kHeight, i), FrameKind::kVideo, false);
  send(CannedKeyFrame(kWidth, kHeight, 3), FrameKind::kVideoKey, false);
  for (int i = 1; i < 12; ++i)
    send(CannedRepeatFrame(kWidth, kHeight, i), FrameKind::kVideo, false);
  proxy.Stall(false);
  Finish();

  ASSERT_EQ(drops_.size(), 1U);
  EXPECT_THAT(SequenceHeaderSps(nginx_.Recordings().at(0)),
              ElementsAre(SpsOf(wide), SpsOf(narrow)));
  // The wide key frame and the narrow one with the pictures after it, each decoded at its size.
  EXPECT_THAT(Probe(nginx_.Recordings().at(0)), HasSubstr("64,48,13"));
}

TEST_F(RtmpPush, EachFailedStartHasItsEvent) {
  const TcpSocket closed_port = TcpSocket::ReservePort();
  const struct {
    std::string url;
    int error;
  } cases[] = {
      {"rtmp:/", kErrRtmpConnect},
      {nginx_.Url(std::string(1024, 'x')), kErrRtmpConnect},
      {"rtmp:no-host/live/a", kErrRtmpConnectStream},
      {"rtmps://127.0.0.1/live/a", kErrRtmpBadUrl},
      {NginxServer::RtmpUrl(closed_port.port()), kErrRtmpBadUrl},
      {"rtmp://127.0.0.1:" + std::to_string(nginx_.port()) + "/unknown/a", kErrRtmpUnusable},
  };
  EXPECT_EQ(plugin_->Uninit(), kErrPusherWrongState);
  EXPECT_EQ(plugin_->Reconnect(""), -3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(plugin_->Start(c.url), c.error);
    EXPECT_EQ(Events().back(), c.error);
  }
  {
    // The one that reached an address says what it met there.
    const std::lock_guard lock(mutex_);
    const std::string refused =
        "the connection to 127.0.0.1:" + std::to_string(closed_port.port()) + " was refused";
    EXPECT_EQ(std::ranges::count(drops_, refused, &LivePusherCallbackData::text2), 1);
  }
  EXPECT_EQ(plugin_->Reset(), kErrPusherWrongState);
  EXPECT_EQ(plugin_->AddSeiInfo(rtc::AsBytes("x"), {}), kErrPusherWrongState);
}

// The event of a refused start carries the server's answer, and comes without waiting for the
// connect limit.
TEST_F(RtmpPush, ARefusedStartSaysWhyAtOnce) {
  const ManualClock clock;
  RtmpPusher holder;
  ASSERT_EQ(holder.Connect(nginx_.Url("taken"), nullptr, ""), RtmpConnectResult::kConnected);
  plugin_->Init(settings_);
  EXPECT_EQ(plugin_->Start(nginx_.Url("taken")), kErrRtmpUnusable);
  EXPECT_EQ(std::ranges::count(Events(), kErrRtmpUnusable), 1);  // Only once, with the answer.
  const std::lock_guard lock(mutex_);
  ASSERT_FALSE(drops_.empty());
  EXPECT_EQ(drops_.back().text1, "NetStream.Publish.BadName");
}

// Nothing but the interrupt can end this start: the clock stands still and the server is silent.
// It comes from another thread while the plugin's queue is busy with the start. The application
// asked for it, so no event says that a server failed the start.
TEST_F(RtmpPush, AnInterruptEndsAStartThatWaitsForTheServer) {
  const ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  plugin_->Init(settings_);
  auto start = std::async(std::launch::async, [&] {
    return plugin_->Start("rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/a");
  });
  const TcpSocket client = listener.Accept();
  ASSERT_TRUE(client.valid());
  plugin_->InterruptConnect();
  ASSERT_EQ(start.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(start.get(), kOk);
  EXPECT_FALSE(plugin_->IsConnected());
  plugin_->GetTaskQueue()->Flush(true, true);
  for (const int error :
       {kErrRtmpConnect, kErrRtmpConnectStream, kErrRtmpBadUrl, kErrRtmpUnusable}) {
    EXPECT_FALSE(Saw(error)) << error;
  }
}

}  // namespace
}  // namespace avcore
