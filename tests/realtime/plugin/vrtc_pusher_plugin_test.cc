#include "realtime/plugin/vrtc_pusher_plugin.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "base/byte_writer.h"
#include "base/clock.h"
#include "core/biz_event.h"
#include "core/event_codes.h"
#include "os/clock.h"
#include "realtime/net/dns/local_dns.h"
#include "realtime/rtcp/rtcp_types.h"
#include "support/canned_media.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/probe_plugin.h"
#include "support/vrtc_server.h"

namespace avcore {
namespace {

using namespace nexo::test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

bool Contains(const Bytes& bytes, const Bytes& part) {
  return !std::ranges::search(bytes, part).empty();
}

// Time stands still except while a test waits, so no time-out fires because the machine is slow.
class VrtcPush : public testing::Test {
 protected:
  VrtcPush() {
    SetCurrentMicroCore(core_);
    encoder_->CommonInit();
    plugin_->CommonInit();
    plugin_->SetVideoEncoderPluginId(kVideoEncoderPluginId);
  }
  ~VrtcPush() override {
    // Winding up lets the streams finish sending for up to a second of the process clock, which
    // stands still here: it runs until the winding up has ended, or a stream still waiting for
    // the acknowledgement of its last packets would hold it for ever.
    std::atomic<bool> ended = false;
    std::thread uninit([&] {
      plugin_->Uninit();
      ended = true;
    });
    EXPECT_TRUE(RunUntil([&] { return ended.load(); }));
    uninit.join();
    ClearCurrentMicroCore(core_);
    plugin_->CommonUninit();
    encoder_->CommonUninit();
    zorvnet::SetHostLookupForTesting(nullptr);
  }

  void Start() {
    ASSERT_EQ(plugin_->Init(request_), kOk);
    ASSERT_EQ(plugin_->Start(""), kOk);
  }
  void Connect() {
    Start();
    ASSERT_TRUE(WaitFor(kEventPushStarted));
  }
  bool WaitFor(int64_t code) {
    return WaitUntil([&] { return events_.Count(code) > 0; });
  }
  template <typename Condition>
  bool RunUntil(Condition condition) {
    return clock_.AdvanceUntil(condition, 1ms);
  }

  std::vector<int64_t> Notifications() const {
    std::vector<int64_t> codes;
    for (const auto& event : events_.Messages<EventNotifyReq>()) codes.push_back(event->code);
    return codes;
  }
  std::pair<int, int> LastValues() const {
    const auto last = events_.Messages<EventNotifyReq>().back();
    return {last->value, last->value2};
  }
  // The event that gives up, which carries the server's last refusal.
  LivePusherCallbackData GivingUp() const {
    for (const auto& event : events_.Messages<ExEventMsg>()) {
      if (event->code == kErrReconnectFailed) return event->params;
    }
    ADD_FAILURE() << "no event gave up";
    return {};
  }
  size_t KeyFrameRequests() const { return encoder_->Messages().size(); }
  // Winds the push up as the fixture would, for a test that has sent sound: what is still in the
  // pacer goes on the clock's time.
  void UninitOnTheClock() {
    std::atomic<bool> ended = false;
    std::thread uninit([&] {
      EXPECT_EQ(plugin_->Uninit(), kOk);
      ended = true;
    });
    EXPECT_TRUE(RunUntil([&] { return ended.load(); }));
    uninit.join();
  }

  void SendPicture(bool key, int64_t time_ms) {
    repeats_ = key ? 0 : repeats_ + 1;
    auto packet = std::make_shared<VideoPacket>(key ? CannedKeyFrame(kWidth, kHeight, 80)
                                                    : CannedRepeatFrame(kWidth, kHeight, repeats_));
    packet->kind = key ? FrameKind::kVideoKey : FrameKind::kVideo;
    packet->width = kWidth;
    packet->height = kHeight;
    Send(packet, time_ms);
  }
  void SendAudio(const Bytes& bytes, int64_t time_ms, FrameKind kind = FrameKind::kAacFrame) {
    auto packet = std::make_shared<AudioPacket>(bytes);
    packet->kind = kind;
    packet->sample_rate = 48000;
    Send(packet, time_ms);
  }
  void Send(const std::shared_ptr<Packet>& packet, int64_t time_ms) {
    packet->timestamp = (ManualClock::kStartWallMs + time_ms) * 1000;
    ASSERT_EQ(plugin_->DataProcess(packet, nullptr), kOk);
  }

  ManualClock clock_;
  VrtcServer server_;
  PusherInitReq request_{.retry_count = 3,
                         .audio_sample_rate = 48000,
                         .audio_channels = 1,
                         .width = kWidth,
                         .height = kHeight,
                         .url = server_.Url()};
  int repeats_ = 0;
  MicroCoreHandler core_;
  EventRecorder events_{core_};
  std::shared_ptr<ProbePlugin> encoder_ =
      std::make_shared<ProbePlugin>(&core_, kVideoEncoderPluginId);
  std::shared_ptr<VrtcPusherPlugin> plugin_ =
      std::make_shared<VrtcPusherPlugin>(&core_, kVrtcPusherPluginId, "test");
};

TEST_F(VrtcPush, RefusesRequestsInTheWrongState) {
  EXPECT_EQ(plugin_->Start(server_.Url()), kErrPusherWrongState);
  EXPECT_EQ(plugin_->Reconnect(server_.Url()), kErrPusherWrongState);
  EXPECT_EQ(plugin_->Uninit(), kErrPusherWrongState);
  EXPECT_EQ(plugin_->AddSei(Bytes{1}, {}), kErrPusherWrongState);

  request_.audio_sample_rate = 11025;
  ASSERT_EQ(plugin_->Init(request_), kOk);
  EXPECT_EQ(plugin_->Start(""), kErrRealtimeWrongState);
  EXPECT_THAT(Notifications(), ElementsAre(kErrRealtimeWrongState));
}

// A new push starts from the bitrate it was set up with, not from the last that the quality
// control of the push before asked for, which may be its least.
TEST_F(VrtcPush, ANewPushInheritsNoBitrateFromTheOneBefore) {
  Connect();
  // Once pictures flow, the quality control asks for a bitrate.
  constexpr int kPictureMs = 33;
  for (int picture = 0; picture < 60; ++picture) SendPicture(picture == 0, picture * kPictureMs);
  ASSERT_TRUE(RunUntil([&] { return plugin_->GetQosBitrate() > 0; }));
  ASSERT_EQ(plugin_->Stop(), kOk);
  // The engine's threads end on the clock's time.
  UninitOnTheClock();
  ASSERT_EQ(plugin_->Init(request_), kOk);
  EXPECT_EQ(plugin_->GetQosBitrate(), -1);
}

TEST_F(VrtcPush, SendsBothTracksFromTheFirstKeyFrame) {
  Connect();
  EXPECT_TRUE(WaitUntil([&] { return KeyFrameRequests() > 0; }));
  EXPECT_FALSE(plugin_->GetTraceId().empty());
  SendPicture(false, 0);
  SendAudio({1, 1}, 10);
  SendPicture(true, 50);
  SendAudio(CannedAudioConfig(), 55, FrameKind::kAudioSpecificConfig);
  SendAudio({2, 2}, 60);
  SendAudio({3, 3}, 80);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 1; }));
  ASSERT_EQ(plugin_->AddSei(Bytes{7, 0, 0, 1, 7}, {}), kOk);
  SendPicture(false, 100);
  ASSERT_TRUE(RunUntil(
      [&] { return server_.video_frame_count() == 2 && server_.audio_frame_count() == 2; }));

  const auto video = server_.video_frames();
  EXPECT_TRUE(video[0].key);
  EXPECT_EQ(video[1].timestamp - video[0].timestamp, 50u * 90);
  EXPECT_TRUE(Contains(video[1].data, {7, 0, 0, 3, 1, 7}));
  EXPECT_THAT(server_.audio_bytes(), ElementsAre(2, 2, 3, 3));
  const auto audio = server_.audio_frames();
  EXPECT_EQ(audio[1].timestamp - audio[0].timestamp, 20u * 48);

  const VrtcCounters counters = plugin_->GetCounters();
  EXPECT_EQ(counters.video.dropped, 1);
  EXPECT_EQ(counters.audio.dropped, 1);
  EXPECT_EQ(counters.video.sent, 2);
  EXPECT_EQ(counters.av_pts_diff_ms, 20);

  const size_t requests = KeyFrameRequests();
  EXPECT_TRUE(RunUntil([&] {
    server_.RequestKeyFrame();
    return KeyFrameRequests() > requests;
  }));
  EXPECT_EQ(plugin_->Stop(), kOk);
  EXPECT_THAT(Notifications(), ElementsAre(kEventPushStarted, kEventFirstFrameSent, kEventSeiSent,
                                           kEventPushStopped));
}

// An application's own encoder is not asked for a key frame: the pictures it gives before the
// push is connected, its key frame among them, are lost to the stream until its next key frame.
// They are counted as dropped, and the log says once why.
TEST_F(VrtcPush, CountsThePicturesLostBeforeTheFirstKeyFrameAndSaysWhy) {
  LogCapture log;
  server_.SetSilent(true);  // The push stays unconnected.
  Start();
  SendPicture(true, 0);
  SendPicture(false, 33);
  SendPicture(false, 66);
  SendAudio({1, 1}, 70);
  const VrtcCounters counters = plugin_->GetCounters();
  EXPECT_EQ(counters.video.dropped, 3);
  EXPECT_EQ(counters.audio.dropped, 0);
  EXPECT_EQ(counters.video.sent, 0);
  EXPECT_EQ(log.Count("drops the pictures until the next key frame (the push is not connected"), 1);
  EXPECT_EQ(log.Count("drops the pictures until the next key frame"), 1);
}

// A slow encoder hands on pictures taken before the sound that began the stream, and an
// application's stamps may share a millisecond: every picture still has a time stamp of its own.
TEST_F(VrtcPush, EachPictureIsStampedAfterTheOneBefore) {
  Connect();
  SendAudio({1, 1}, 100);  // The stream begins here.
  for (const int64_t time_ms : {20, 60, 100, 100, 150}) SendPicture(time_ms == 20, time_ms);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 5; }));
  std::vector<uint32_t> after_first;
  for (const auto& frame : server_.video_frames()) {
    after_first.push_back(frame.timestamp - server_.video_frames()[0].timestamp);
  }
  EXPECT_THAT(after_first, ElementsAre(0, 1 * 90, 2 * 90, 3 * 90, 50 * 90));
}

// A key frame that the pacer takes far longer to send than a stop waits for, with a frame behind
// it: the key frame still arrives whole, and nothing arrives of the frame behind it.
TEST_F(VrtcPush, StopFinishesTheFrameInFlight) {
  Connect();
  SendPicture(true, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 1; }));

  Bytes key = CannedKeyFrame(kWidth, kHeight, 80);
  constexpr uint32_t kFillerBytes = 400'000;  // Filler data, a unit of its own.
  rtc::ByteWriter(key).WriteU32(kFillerBytes);
  key.push_back(0x0c);
  key.insert(key.end(), kFillerBytes - 2, 0xff);
  key.push_back(0x80);
  auto packet = std::make_shared<VideoPacket>(key);
  packet->kind = FrameKind::kVideoKey;
  packet->width = kWidth;
  packet->height = kHeight;
  Send(packet, 40);
  SendPicture(false, 80);
  const int64_t before = server_.media_stats().rtp_bytes;
  ASSERT_TRUE(RunUntil([&] { return server_.media_stats().rtp_bytes > before + 20'000; }));

  EXPECT_EQ(plugin_->Stop(), kOk);
  // The server may take in the end of the stream before the last packets of the frame.
  ASSERT_TRUE(RunUntil([&] { return !server_.publishing() && server_.video_frame_count() >= 2; }));
  const auto video = server_.video_frames();
  ASSERT_EQ(video.size(), 2u);
  EXPECT_TRUE(video[1].key);
  EXPECT_EQ(video[1].data.size(), key.size());
  EXPECT_EQ(server_.media_stats().abandoned_packets, 0);
}

// A push stopped as asked counts as sent, once its transport has stopped, the pictures that its
// server acknowledged: all of them on a clean path, also the last whose feedback was still on its
// way at the stop, and none of those sent after the server fell silent.
class VrtcStop : public VrtcPush, public testing::WithParamInterface<bool> {};

TEST_P(VrtcStop, CountsSentWhatTheServerAcknowledged) {
  const bool silence = GetParam();
  Connect();
  server_.SetDelay(10);
  int64_t time_ms = 0;
  const auto send = [&](int count) {
    for (int i = 0; i < count; ++i, time_ms += 40) {
      SendPicture(time_ms == 0, time_ms);
      const int64_t due = clock_.NowMs() + 40;
      ASSERT_TRUE(RunUntil([&] { return clock_.NowMs() >= due; }));
    }
  };
  send(25);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 25; }));
  if (silence) {
    // The feedback on the last picture comes, and then nothing more.
    const int64_t fed_back = clock_.NowMs() + 200;
    ASSERT_TRUE(RunUntil([&] { return clock_.NowMs() >= fed_back; }));
    server_.SetLoss(100);
    server_.SetSilent(true);
    send(25);
  } else {
    SendPicture(false, time_ms);
  }
  EXPECT_EQ(plugin_->Stop(), kOk);
  UninitOnTheClock();
  const size_t received = server_.video_frame_count();

  EXPECT_EQ(received, silence ? 25u : 26u);
  ASSERT_TRUE(plugin_->VideoSentAtUninit().has_value());
  EXPECT_EQ(*plugin_->VideoSentAtUninit(), static_cast<int64_t>(received));
}

INSTANTIATE_TEST_SUITE_P(VrtcPush, VrtcStop, testing::Bool(),
                         [](const auto& info) { return info.param ? "IntoSilence" : "Clean"; });

// Frames reach the plugin a varying while after their capture, as from encoders; every sender
// report still pairs its NTP time with the RTP time of that same instant.
TEST_F(VrtcPush, SenderReportsPairTheirTimeWithTheMediaClock) {
  Connect();
  const int64_t start_ms = os::WallMicros() / 1000 - ManualClock::kStartWallMs + 10;
  for (int i = 0; i < 500; ++i) {
    const int64_t pts_ms = start_ms + i * 20;
    const int64_t late_ms =
        ManualClock::kStartWallMs + pts_ms + i * 7 % 19 - os::WallMicros() / 1000;
    clock_.AdvanceMs(std::max<int64_t>(late_ms, 0));
    if (i % 2 == 0) SendPicture(i == 0, pts_ms);
    if (i == 0) SendAudio(CannedAudioConfig(), pts_ms, FrameKind::kAudioSpecificConfig);
    SendAudio({static_cast<uint8_t>(i), 1}, pts_ms);
    // Each frame leaves before the next comes, however slowly the stack's threads are served.
    ASSERT_TRUE(RunUntil([&] {
      return server_.video_frame_count() == size_t(i / 2 + 1) &&
             server_.audio_frame_count() == size_t(i + 1);
    })) << i;
  }
  ASSERT_TRUE(RunUntil([&] {
    return server_.video_frame_count() == 250 && server_.audio_frame_count() == 500 &&
           server_.sender_reports().size() >= 4;
  })) << server_.video_frame_count()
      << " pictures, " << server_.audio_frame_count() << " sounds, "
      << server_.media_stats().sender_reports << " reports";
  const auto first_video = server_.video_frames().at(0);
  const auto first_audio = server_.audio_frames().at(0);
  const auto capture_ntp_ms = [](int64_t pts_ms) {
    return (int64_t{rtmedia::kNtpUnixEpochSeconds} * 1000 + ManualClock::kStartWallMs + pts_ms);
  };
  int checked = 0;
  for (const VrtcServer::SenderTime& report : server_.sender_reports()) {
    const bool video = report.ssrc == first_video.ssrc;
    ASSERT_TRUE(video || report.ssrc == first_audio.ssrc);
    const int ticks_per_ms = video ? 90 : 48;
    const auto& first = video ? first_video : first_audio;
    const int64_t ntp_ms = rtqos::NtpToMs(report.ntp_time);
    EXPECT_NEAR(static_cast<int32_t>(report.rtp_timestamp - first.timestamp),
                ticks_per_ms * (ntp_ms - capture_ntp_ms(start_ms)), 2 * ticks_per_ms)
        << (video ? "video" : "audio");
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

TEST_F(VrtcPush, AudioOnlyWaitsForNoKeyFrame) {
  request_.audio_only = true;
  Connect();
  SendAudio(CannedAudioConfig(), 0, FrameKind::kAudioSpecificConfig);
  SendPicture(true, 0);
  SendAudio({4, 5}, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.audio_frame_count() > 0; }));
  EXPECT_THAT(server_.audio_bytes(), ElementsAre(4, 5));
  EXPECT_EQ(plugin_->GetCounters().video.sent, 0);
  EXPECT_EQ(KeyFrameRequests(), 0u);
  EXPECT_TRUE(WaitFor(kEventFirstFrameSent));
}

// Holds the thread that says in the log that the push has connected, inside that line, until it
// is let go.
class HeldAtConnect : public rtc::LogSink {
 public:
  HeldAtConnect() : LogSink(rtc::kFileLogSinkId) { rtc::LogLine::AddSink(this, rtc::LS_INFO); }
  ~HeldAtConnect() override {
    Release();
    rtc::LogLine::RemoveSink(this);
  }
  [[nodiscard]] bool AwaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_; });
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void OnLogMessage(const std::string& line) override {
    if (line.find("connect success") == std::string::npos) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// The application hears that the push has started before it hears that its first frames went,
// however soon after the connection another thread sends them: here they go while the thread
// that connected is held once it has let the media through.
TEST_F(VrtcPush, TellsOfTheStartBeforeTheFirstFrames) {
  request_.audio_only = true;
  HeldAtConnect connected;
  Start();
  ASSERT_TRUE(connected.AwaitHeld());
  SendAudio(CannedAudioConfig(), 0, FrameKind::kAudioSpecificConfig);
  SendAudio({4, 5}, 0);
  connected.Release();
  ASSERT_TRUE(WaitFor(kEventPushStarted));
  ASSERT_TRUE(WaitFor(kEventFirstFrameSent));
  EXPECT_THAT(Notifications(), ElementsAre(kEventPushStarted, kEventFirstFrameSent));
}

// Takes the host's place: keeps the codes of the notifications and holds the thread that tells
// of the push's start there until it is let go. Shared with the handler, which may outlive a test.
struct HeldAtStartTold {
  static std::shared_ptr<HeldAtStartTold> Register(MicroCoreHandler& core) {
    auto held = std::make_shared<HeldAtStartTold>();
    core.RegisterExternMsgHandler([held](const std::shared_ptr<const PluginMsg>& msg) {
      const auto* notification = dynamic_cast<const EventNotifyReq*>(msg.get());
      if (!notification) return kOk;
      std::unique_lock lock(held->mutex);
      held->codes.push_back(notification->code);
      if (notification->code != kEventPushStarted) return kOk;
      held->held = true;
      held->changed.notify_all();
      held->changed.wait_for(lock, kPatience, [&] { return held->released; });
      return kOk;
    });
    return held;
  }
  [[nodiscard]] bool AwaitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return held; });
  }
  void Release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  std::vector<int64_t> codes;
};

// A push stopped while the plugin's queue tells of its start hears nothing more of it: the first
// frames, which went before the start was told, are not told after the stop.
TEST_F(VrtcPush, TellsNothingOfTheFirstFramesOfAPushStoppedAsItsStartIsTold) {
  request_.audio_only = true;
  const auto host = HeldAtStartTold::Register(core_);
  HeldAtConnect connected;
  Start();
  ASSERT_TRUE(connected.AwaitHeld());
  SendAudio(CannedAudioConfig(), 0, FrameKind::kAudioSpecificConfig);
  SendAudio({4, 5}, 0);
  connected.Release();
  ASSERT_TRUE(host->AwaitHeld());
  ASSERT_EQ(plugin_->Stop(), kOk);
  host->Release();
  // Whatever the queue was still to tell has been told once it answers.
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  {
    const std::lock_guard lock(host->mutex);
    EXPECT_THAT(host->codes, ElementsAre(kEventPushStarted, kEventPushStopped));
  }
  // The sound still in the pacer goes on the clock's time.
  UninitOnTheClock();
}

// A push stopped after its connection was made and before its start is told is never told
// started: here the stop comes while the thread that connected is held once it has let go of the
// plugin's state, before it asks the queue to tell the start. (The stop itself waits for that
// thread as it withdraws the stream, so it is made on a thread of its own; the push is stopped
// once it refuses a SEI.)
TEST_F(VrtcPush, APushStoppedAsItsConnectionIsMadeIsNotToldStartedAfterItsStop) {
  HeldAtConnect connected;
  Start();
  ASSERT_TRUE(connected.AwaitHeld());
  std::thread stop([&] { EXPECT_EQ(plugin_->Stop(), kOk); });
  EXPECT_TRUE(WaitUntil([&] { return plugin_->AddSei(Bytes{1}, {}) == kErrPusherWrongState; }));
  connected.Release();
  stop.join();
  // The connecting thread asks for a key frame after it has handed the queue what it tells.
  ASSERT_TRUE(WaitUntil([&] { return KeyFrameRequests() > 0; }));
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  EXPECT_THAT(Notifications(), ElementsAre(kEventPushStopped));
}

// Runs `act` once, on the thread that writes a line holding `text` to the log, inside that line.
class ActsAtLogLine : public rtc::LogSink {
 public:
  ActsAtLogLine(std::string text, std::function<void()> act)
      : LogSink(rtc::kFileLogSinkId), text_(std::move(text)), act_(std::move(act)) {
    rtc::LogLine::AddSink(this, rtc::LS_INFO);
  }
  ~ActsAtLogLine() override { rtc::LogLine::RemoveSink(this); }
  bool acted() const { return acted_; }

 private:
  void OnLogMessage(const std::string& line) override {
    if (line.find(text_) == std::string::npos || acted_.exchange(true)) return;
    act_();
  }

  const std::string text_;
  const std::function<void()> act_;
  std::atomic<bool> acted_ = false;
};

// A stop that comes while the plugin's queue tells of the push, once the queue has found the push
// still current, is heard after that telling, and nothing is heard of the push after its stop:
// here the stop comes as the queue says in the log that reconnecting has given up on a refusal,
// before it tells the application. The log's lock is held while the line is written, and the stop
// logs through the network library, whose own log lock one of its threads may hold as it waits for
// the log's: so the stop is made on a thread of its own, and the line waits only until the push
// is stopped (a SEI refused for the state, not for its emptiness), which takes no lock of a log.
TEST_F(VrtcPush, NothingIsToldOfAPushAfterItsStop) {
  request_.retry_count = 1;
  Connect();
  std::thread stop;
  std::atomic<bool> stopping = false;
  const ActsAtLogLine stop_there("the server refused the publish", [&] {
    stop = std::thread([&] { EXPECT_EQ(plugin_->Stop(), kOk); });
    stopping = true;
    EXPECT_TRUE(WaitUntil([&] { return plugin_->AddSei({}, {}) == kErrPusherWrongState; }));
  });
  server_.Refuse(404);
  server_.SendDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
  stop.join();
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  std::vector<int64_t> codes = events_.Codes();
  std::erase_if(
      codes, [](int64_t code) { return code != kErrReconnectFailed && code != kEventPushStopped; });
  EXPECT_THAT(codes, ElementsAre(kErrReconnectFailed, kEventPushStopped));
}

// Takes the host's place: keeps the codes of the notifications and, the first time it hears
// `code`, runs `act` on the thread that tells it, inside that telling. Shared with the handler,
// which may outlive a test.
struct ActsWhenTold {
  static std::shared_ptr<ActsWhenTold> Register(MicroCoreHandler& core, int64_t code,
                                                std::function<void()> act) {
    auto host = std::make_shared<ActsWhenTold>();
    host->code = code;
    host->act = std::move(act);
    core.RegisterExternMsgHandler([host](const std::shared_ptr<const PluginMsg>& msg) {
      const auto* notification = dynamic_cast<const EventNotifyReq*>(msg.get());
      if (!notification) return kOk;
      bool acts = false;
      {
        const std::lock_guard lock(host->mutex);
        host->codes.push_back(notification->code);
        acts = notification->code == host->code && !std::exchange(host->acted, true);
      }
      if (acts) host->act();
      return kOk;
    });
    return host;
  }
  std::vector<int64_t> Codes() {
    const std::lock_guard lock(mutex);
    return codes;
  }

  int64_t code = 0;
  std::function<void()> act;
  std::mutex mutex;
  bool acted = false;
  std::vector<int64_t> codes;
};

// The application may stop the push from its handler as it hears that the push started: the stop
// is told once that telling is over, and nothing is told of the push after it, not even its first
// frames, which went before the start was told.
TEST_F(VrtcPush, AStopFromTheHandlerIsToldOnceItsTellingIsOver) {
  request_.audio_only = true;
  const auto host =
      ActsWhenTold::Register(core_, kEventPushStarted, [&] { EXPECT_EQ(plugin_->Stop(), kOk); });
  HeldAtConnect connected;
  Start();
  ASSERT_TRUE(connected.AwaitHeld());
  SendAudio(CannedAudioConfig(), 0, FrameKind::kAudioSpecificConfig);
  SendAudio({4, 5}, 0);
  connected.Release();
  ASSERT_TRUE(WaitUntil([&] { return host->Codes().size() >= 2; }));
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  EXPECT_THAT(host->Codes(), ElementsAre(kEventPushStarted, kEventPushStopped));
  UninitOnTheClock();
}

// A push stopped while its first frames are told, on the thread that sent them, and the next one
// started at once are told in order: its first frames, its stop, then the next push's start.
TEST_F(VrtcPush, APushStoppedAndStartedAgainAsItsFirstFramesAreToldIsToldInOrder) {
  request_.audio_only = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  const auto host = ActsWhenTold::Register(core_, kEventFirstFrameSent, [&] {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return released; });
  });
  Start();
  ASSERT_TRUE(WaitUntil([&] { return host->Codes().size() >= 1; }));
  std::thread sender([&] {
    SendAudio(CannedAudioConfig(), 0, FrameKind::kAudioSpecificConfig);
    SendAudio({4, 5}, 0);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return held; }));
  }
  // As the engine ends one push and begins the next.
  EXPECT_EQ(plugin_->Stop(), kOk);
  UninitOnTheClock();
  Start();
  {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  sender.join();
  ASSERT_TRUE(RunUntil([&] { return host->Codes().size() >= 4; }));
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  EXPECT_THAT(host->Codes(), ElementsAre(kEventPushStarted, kEventFirstFrameSent, kEventPushStopped,
                                         kEventPushStarted));
  UninitOnTheClock();
}

// A push stopped and started again without winding the plugin up is a fresh start, as the first
// was: the application hears it started, not lost and reconnected, and it publishes again.
TEST_F(VrtcPush, APushStartedAgainAfterItsStopIsToldStartedAfresh) {
  Connect();
  EXPECT_EQ(plugin_->Stop(), kOk);
  ASSERT_EQ(plugin_->Start(""), kOk);
  ASSERT_TRUE(RunUntil([&] { return Notifications().size() >= 3; }));
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] { return kOk; });
  EXPECT_THAT(Notifications(),
              ElementsAre(kEventPushStarted, kEventPushStopped, kEventPushStarted));
  EXPECT_EQ(server_.publish_count(), 2);
  SendPicture(true, 0);
  EXPECT_TRUE(RunUntil([&] { return server_.video_frame_count() == 1; }));
}

TEST_F(VrtcPush, VideoOnlyHasItsFirstFrameSentWithTheFirstPicture) {
  request_.video_only = true;
  Connect();
  SendPicture(true, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() > 0; }));
  EXPECT_TRUE(WaitFor(kEventFirstFrameSent));
}

TEST_F(VrtcPush, AsksForTheFallbackWhenTheServerSaysSo) {
  server_.Refuse(611);
  Start();
  ASSERT_TRUE(WaitFor(kErrFallbackToRtmp));
  EXPECT_THAT(Notifications(), ElementsAre(kErrFallbackToRtmp));
  EXPECT_EQ(LastValues().first, -8);
}

TEST_F(VrtcPush, AsksForTheFallbackAfterThirtySilentSeconds) {
  server_.SetSilent(true);
  Start();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return events_.Count(kErrFallbackToRtmp) > 0; }, 50ms));
  EXPECT_GE(clock_.NowMs() - ManualClock::kStartMs, 30'000);
  EXPECT_EQ(LastValues().first, -4);
}

TEST_F(VrtcPush, AsksForTheFallbackWhenTheHostIsUnknown) {
  zorvnet::SetHostLookupForTesting([](const std::string&) { return std::nullopt; });
  request_.url = "vrtc://nowhere.invalid/live/test";
  Start();
  ASSERT_TRUE(WaitFor(kErrFallbackToRtmp));
  EXPECT_EQ(LastValues().first, -6);
}

// The answers can come before Start() has returned, on the network's threads. The host holds back
// what the pusher says while its start is under way only if it is said on the plugin's queue, so
// that the application hears it after its call has returned: the push's start or loss said
// elsewhere reaches the application before its call to start the push has returned, and a
// fallback asked for elsewhere reaches a host that has no push yet to fall back from, and is lost.
TEST_F(VrtcPush, TellsWhatTheNetworkSaysOnItsQueue) {
  struct Told {
    int64_t code;
    bool on_queue;
  };
  std::mutex mutex;
  std::vector<Told> told;
  core_.RegisterExternMsgHandler([&](const std::shared_ptr<const PluginMsg>& msg) {
    int64_t code = 0;
    if (const auto* notice = dynamic_cast<const EventNotifyReq*>(msg.get())) code = notice->code;
    if (const auto* event = dynamic_cast<const ExEventMsg*>(msg.get())) code = event->code;
    // Business events are the reporter's, not the application's.
    if (code == 0 || code == kEventBusiness) return kOk;
    const std::lock_guard lock(mutex);
    told.push_back({code, plugin_->GetTaskQueue()->IsCurrent()});
    return kOk;
  });
  const auto heard = [&](int64_t code) {
    const std::lock_guard lock(mutex);
    return std::ranges::any_of(told, [&](const Told& t) { return t.code == code; });
  };
  const auto nothing = [] {};
  const struct {
    const char* what;
    std::function<void()> arrange;  // Before the start.
    std::function<void()> then;     // Once the push has started, if it is to.
    std::vector<int64_t> awaited;
  } cases[] = {
      {"started", nothing, nothing, {kEventPushStarted}},
      {"lost and back",
       nothing,
       [&] { server_.SendDisconnect(); },
       {kEventPushStarted, kEventConnectionLost, kEventReconnectSucceeded}},
      {"given up",
       [&] {
         request_.retry_count = 1;
         server_.Refuse(404);
       },
       {},
       {kEventConnectionLost, kErrReconnectFailed}},
      {"refused", [&] { server_.Refuse(611); }, {}, {kErrFallbackToRtmp}},
      {"unknown host",
       [&] {
         zorvnet::SetHostLookupForTesting([](const std::string&) { return std::nullopt; });
         request_.url = "vrtc://nowhere.invalid/live/test";
       },
       {},
       {kErrFallbackToRtmp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const std::lock_guard lock(mutex);
      told.clear();
    }
    c.arrange();
    Start();
    if (c.then) {
      ASSERT_TRUE(WaitUntil([&] { return heard(kEventPushStarted); }));
      c.then();
    }
    for (const int64_t code : c.awaited)
      ASSERT_TRUE(WaitUntil([&] { return heard(code); })) << code;
    ASSERT_EQ(plugin_->Uninit(), kOk);
    const std::lock_guard lock(mutex);
    for (const Told& t : told) EXPECT_TRUE(t.on_queue) << std::hex << t.code;
  }
}

TEST_F(VrtcPush, ReconnectsAfterADisconnectAndResumesOnAKeyFrame) {
  Connect();
  SendPicture(true, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 1; }));
  EXPECT_TRUE(plugin_->IsConnected());
  server_.SendDisconnect();
  ASSERT_TRUE(WaitFor(kEventReconnectSucceeded));
  EXPECT_THAT(Notifications(), ElementsAre(kEventPushStarted, kEventConnectionLost,
                                           kEventReconnectStarted, kEventReconnectSucceeded));
  EXPECT_EQ(server_.publish_count(), 2);
  SendPicture(false, 50);
  SendPicture(true, 100);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 2; }));
  EXPECT_TRUE(server_.video_frames()[1].key);
  EXPECT_EQ(plugin_->GetCounters().video.dropped, 1);
}

// A frame timed in one connection but handed on after the next has begun must not reach the new
// session, where it would be stamped from the old connection's start.
TEST_F(VrtcPush, AFrameTimedBeforeAReconnectDoesNotReachTheNextSession) {
  Connect();
  SendPicture(true, 0);
  SendAudio({1, 1}, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.audio_frame_count() == 1; }));
  bool reconnected = false;
  plugin_->SetAdmittedHookForTesting([&](const Packet& packet) {
    if (packet.kind != FrameKind::kAacFrame || std::exchange(reconnected, true)) return;
    ASSERT_EQ(plugin_->Reconnect(server_.Url()), kOk);
    ASSERT_TRUE(WaitFor(kEventReconnectSucceeded));
  });
  SendAudio({2, 2}, 12'000);
  ASSERT_EQ(server_.publish_count(), 2);

  SendPicture(true, 12'100);
  SendAudio({3, 3}, 12'100);
  ASSERT_TRUE(RunUntil([&] {
    const auto audio = server_.audio_frames();
    return !audio.empty() && audio.back().data == Bytes{3, 3};
  }));
  EXPECT_THAT(server_.audio_bytes(), ElementsAre(1, 1, 3, 3));
  const auto audio = server_.audio_frames();
  // The new session's sound counts from its own start, as the first session's did.
  EXPECT_EQ(audio.back().timestamp, audio.front().timestamp);
}

// A picture of a connection that ended while it was on its way does not go, and takes the
// application's message with it no more: the message goes with the next connection's first
// picture, and is told sent only then.
TEST_F(VrtcPush, AMessageOfAPictureThatDidNotGoGoesWithTheNextConnection) {
  Connect();
  SendPicture(true, 0);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 1; }));
  ASSERT_EQ(plugin_->AddSei(Bytes{7, 0, 0, 1, 7}, {}), kOk);
  bool reconnected = false;
  plugin_->SetAdmittedHookForTesting([&](const Packet& packet) {
    if (!IsVideo(packet.kind) || std::exchange(reconnected, true)) return;
    ASSERT_EQ(plugin_->Reconnect(server_.Url()), kOk);
    ASSERT_TRUE(WaitFor(kEventReconnectSucceeded));
  });
  SendPicture(false, 50);
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(events_.Count(kEventSeiSent), 0);

  SendPicture(true, 100);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 2; }));
  const auto video = server_.video_frames();
  EXPECT_TRUE(video[1].key);
  EXPECT_TRUE(Contains(video[1].data, {7, 0, 0, 3, 1, 7}));
  EXPECT_THAT(Notifications(), ElementsAre(kEventPushStarted, kEventReconnectStarted,
                                           kEventReconnectSucceeded, kEventSeiSent));
}

TEST_F(VrtcPush, ReconnectsAfterA404AndResumesOnAKeyFrame) {
  server_.Refuse(404);
  Start();
  ASSERT_TRUE(WaitFor(kEventReconnectStarted));
  server_.Refuse(200);
  ASSERT_TRUE(RunUntil([&] { return events_.Count(kEventReconnectSucceeded) > 0; }));
  EXPECT_THAT(Notifications(),
              ElementsAre(kEventConnectionLost, kEventReconnectStarted, kEventReconnectSucceeded));
  SendPicture(false, 0);
  SendPicture(true, 50);
  SendPicture(false, 100);
  ASSERT_TRUE(RunUntil([&] { return server_.video_frame_count() == 2; }));
  EXPECT_TRUE(server_.video_frames()[0].key);

  EXPECT_TRUE(plugin_->IsConnected());
  EXPECT_EQ(plugin_->ClearFlag(), kOk);
  EXPECT_FALSE(plugin_->IsConnected());
}

// A push of few pictures a second whose connection takes longer than its first picture does not
// wait for the next: a key frame that was the newest picture given before the connection goes
// once it is made. One followed by another picture would not begin the stream, and is lost with
// it. Each picture is sent or counted dropped.
struct KeptCase {
  const char* name;
  std::vector<bool> before;  // Key frame or not, given before the connection.
  int64_t kept_sent;
};
void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }
class KeptKeyFrame : public VrtcPush, public testing::WithParamInterface<KeptCase> {};

TEST_P(KeptKeyFrame, GoesOnceTheConnectionIsMadeIfItIsTheNewestPicture) {
  const KeptCase& c = GetParam();
  server_.Refuse(404);
  Start();
  ASSERT_TRUE(WaitFor(kEventReconnectStarted));
  for (size_t i = 0; i < c.before.size(); ++i) {
    SendPicture(c.before[i], 33 * static_cast<int64_t>(i));
  }
  server_.Refuse(200);
  ASSERT_TRUE(RunUntil([&] { return events_.Count(kEventReconnectSucceeded) > 0; }));
  const auto given_before = std::ssize(c.before);
  ASSERT_TRUE(RunUntil([&] {
    const VrtcCounters counters = plugin_->GetCounters();
    return counters.video.sent + counters.video.dropped == given_before;
  }));
  EXPECT_EQ(plugin_->GetCounters().video.sent, c.kept_sent);
  // The next picture, ten seconds on.
  SendPicture(true, 10'000);
  ASSERT_TRUE(RunUntil([&] { return plugin_->GetCounters().video.sent == c.kept_sent + 1; }));
  ASSERT_TRUE(RunUntil([&] { return std::ssize(server_.video_frames()) == c.kept_sent + 1; }));
  EXPECT_TRUE(server_.video_frames().front().key);
  EXPECT_EQ(plugin_->GetCounters().video.dropped, given_before - c.kept_sent);
}

INSTANTIATE_TEST_SUITE_P(VrtcPush, KeptKeyFrame,
                         testing::Values(KeptCase{"AKeyFrame", {true}, 1},
                                         KeptCase{"AKeyFrameAndOneAfter", {true, false}, 0},
                                         KeptCase{"AKeyFrameAfterAPicture", {false, true}, 1}),
                         [](const testing::TestParamInfo<KeptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(VrtcPush, AKeyFrameKeptForAConnectionThatNeverCameIsCountedDropped) {
  server_.SetSilent(true);
  Start();
  SendPicture(true, 0);
  EXPECT_EQ(plugin_->GetCounters().video.dropped, 0);
  ASSERT_EQ(plugin_->Stop(), kOk);
  EXPECT_EQ(plugin_->GetCounters().video.dropped, 1);
  EXPECT_EQ(plugin_->GetCounters().video.sent, 0);
}

TEST_F(VrtcPush, GivesUpAfterTheLastTry) {
  request_.retry_count = 1;
  server_.Refuse(404);
  Start();
  ASSERT_TRUE(WaitFor(kErrReconnectFailed));
  EXPECT_THAT(Notifications(), ElementsAre(kEventConnectionLost, kEventReconnectStarted));
  const LivePusherCallbackData gave_up = GivingUp();
  EXPECT_EQ(std::pair(gave_up.param1, gave_up.param2), std::pair(0, 0));
  EXPECT_EQ(gave_up.text1, "404");
  EXPECT_EQ(gave_up.text2, "Not Found");
}

// A refusal that the protocol gives no name still reaches the application by its status.
TEST_F(VrtcPush, GivesUpWithTheStatusOfTheLastRefusal) {
  request_.retry_count = 1;
  server_.Refuse(503);
  Start();
  ASSERT_TRUE(WaitFor(kErrReconnectFailed));
  EXPECT_EQ(GivingUp().text1, "503");
  EXPECT_EQ(GivingUp().text2, "");
}

TEST_F(VrtcPush, GivesUpAfterTenSeconds) {
  request_.retry_count = 1000;
  server_.Refuse(404);
  Start();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return events_.Count(kErrReconnectFailed) > 0; }));
  EXPECT_GT(clock_.NowMs() - ManualClock::kStartMs, 10'000);
  EXPECT_EQ(std::pair(GivingUp().param1, GivingUp().param2), std::pair(1, -5));
}

TEST_F(VrtcPush, StopEndsThePauseBeforeATry) {
  LogCapture log;
  server_.Refuse(404);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("rtc reconnect time 1"); }));
  server_.Refuse(200);
  EXPECT_EQ(plugin_->Stop(), kOk);
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [] {});
  EXPECT_EQ(log.Count("===== to connect"), 2);
}

TEST_F(VrtcPush, ReconnectsOnRequestWhileAPublishIsUnanswered) {
  VrtcServer silent({.started = false, .on_video = {}, .on_audio = {}});
  request_.url = silent.Url();
  Start();
  EXPECT_EQ(plugin_->Reconnect(server_.Url()), kOk);
  ASSERT_TRUE(WaitFor(kEventReconnectSucceeded));
  EXPECT_THAT(Notifications(), ElementsAre(kEventReconnectStarted, kEventReconnectSucceeded));
}

TEST_F(VrtcPush, KeepsTheKeyOutOfLogsAndReports) {
  LogCapture log;
  request_.url += "&auth_key=s3cret";
  Connect();
  server_.SendDisconnect();
  ASSERT_TRUE(WaitFor(kEventReconnectSucceeded));
  plugin_->Stop();
  plugin_->Uninit();
  EXPECT_TRUE(log.Contains("<NETSDK>"));
  EXPECT_FALSE(log.Contains("s3cret"));
  std::string reports;
  for (const auto& event : events_.Messages<ExEventMsg>()) {
    reports += event->params.text1 + event->params.text2;
  }
  EXPECT_THAT(reports, testing::HasSubstr("kNetEventPublish"));
  EXPECT_THAT(reports, testing::Not(testing::HasSubstr("s3cret")));
}

TEST_F(VrtcPush, SurvivesMalformedDatagrams) {
  Connect();
  std::mt19937 random(1);
  for (int i = 0; i < 5000; ++i) {
    Bytes datagram(1 + random() % 80);
    std::ranges::generate(datagram, [&] { return random() % 3 ? random() : 0; });
    datagram[0] = 0x80 | (datagram[0] & 0x3F);
    if (datagram.size() >= 4 && i % 4 != 0) {
      datagram[1] = 200 + random() % 8;
      datagram[2] = 0;
      datagram[3] = datagram.size() / 4 - 1;
    }
    server_.SendDatagram(datagram);
  }
  // The loss shows that everything before it has been read.
  EXPECT_TRUE(RunUntil([&] {
    server_.SendDisconnect();
    return events_.Count(kEventConnectionLost) > 0;
  }));
}

}  // namespace
}  // namespace avcore
