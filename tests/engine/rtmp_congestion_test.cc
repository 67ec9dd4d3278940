#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include "core/micro_core.h"
#include "engine/bitrate_monitor.h"
#include "engine/rtmp_transport.h"
#include "media/packet.h"
#include "rtmp/rtmp_pusher_plugin.h"
#include "support/canned_media.h"
#include "support/nginx_server.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace engine {

void PrintTo(const Adjustment& adjustment, std::ostream* out) {
  *out << "kind " << static_cast<int>(adjustment.kind) << ", " << adjustment.kbps << " kbps";
}

namespace {

using namespace nexo::test;

constexpr int kGop = 10;
constexpr int64_t kPictureUs = 50'000;

// The RTMP pusher, but for the socket's figures, which the test sets. They are averaged over the
// sends that end, and none ends while the link stalls.
class ScriptedSocket : public Pusher {
 public:
  explicit ScriptedSocket(avcore::MicroCoreHandler& core) : rtmp_(core, "test") {}

  int Init(const avcore::PusherInitReq& request, int encoder) override {
    return rtmp_.Init(request, encoder);
  }
  int Start() override { return rtmp_.Start(); }
  int Reconnect(const std::string& url) override { return rtmp_.Reconnect(url); }
  int Stop() override { return rtmp_.Stop(); }
  int Uninit() override { return rtmp_.Uninit(); }
  Transport transport() const override { return rtmp_.transport(); }
  std::shared_ptr<avcore::PluginInterface> plugin() const override { return rtmp_.plugin(); }
  bool IsConnected() const override { return rtmp_.IsConnected(); }
  int AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) override {
    return rtmp_.AddSei(data, rules);
  }
  LinkState GetLinkState(int window_us) const override {
    LinkState link = rtmp_.GetLinkState(window_us);
    link.socket_queued_bytes = 0;
    link.socket_buffer_bytes = 1000;
    link.send_time_us = slow ? 1000 : 0;
    return link;
  }
  void ResetStatisticsInfo() override { rtmp_.ResetStatisticsInfo(); }
  void FillStatus(avcore::LivePushStatusInfo& info, int window_us) const override {
    rtmp_.FillStatus(info, window_us);
  }

  std::atomic<bool> slow = false;

 private:
  RtmpTransport rtmp_;
};

class RtmpCongestion : public testing::Test {
 protected:
  RtmpCongestion() { pusher_->plugin()->CommonInit(); }
  ~RtmpCongestion() override { pusher_->plugin()->CommonUninit(); }

  avcore::RtmpPusherPlugin& plugin() {
    return static_cast<avcore::RtmpPusherPlugin&>(*pusher_->plugin());
  }
  void SendPicture(int width) {
    const int index = pictures_++ % kGop;
    auto packet = std::make_shared<avcore::VideoPacket>(
        index == 0 ? CannedKeyFrame(width, 48, 1) : CannedRepeatFrame(width, 48, index));
    packet->kind = index == 0 ? avcore::FrameKind::kVideoKey : avcore::FrameKind::kVideo;
    packet->timestamp = time_us_ += kPictureUs;
    ASSERT_EQ(core_.SendData(pusher_->plugin(), packet), avcore::kOk);
  }
  bool Drained() {
    return WaitUntil([&] {
      return plugin().GetVideoPacketsWaiting() == 0 && plugin().GetVideoQueueLength() == 0;
    });
  }
  Adjustment Tick(int target_kbps) {
    return monitor_.GetAdjustment(
        {.target_bitrate_kbps = target_kbps, .measured_bitrate_bps = target_kbps * 1000});
  }

  NginxServer nginx_;
  TcpProxy proxy_{nginx_.port()};
  avcore::MicroCoreHandler core_;
  const std::shared_ptr<ScriptedSocket> pusher_ = std::make_shared<ScriptedSocket>(core_);
  BitrateMonitor monitor_;
  int pictures_ = 0;
  int64_t time_us_ = 1'700'000'000'000'000;
};

// While a send is held up, what comes after it waits on the plugin's task queue and never joins
// its queue: the control must still see the pictures pile up, and lower the bitrate.
TEST_F(RtmpCongestion, AStalledSendLowersTheBitrateAndTheDrainedLinkRaisesIt) {
  const avcore::LivePusherConfig config = {.fps = 20,
                                           .maxBitrate = 1500,
                                           .minBitrate = 300,
                                           .initialBitrate = 800,
                                           .latestBitrateWindow = 1'000'000};
  monitor_.SetConfig(config);
  ASSERT_EQ(
      pusher_->Init(
          {.timeout_ms = 90'000, .video_only = true, .url = NginxServer::RtmpUrl(proxy_.port())},
          avcore::kNoPluginId),
      avcore::kOk);
  ASSERT_EQ(pusher_->Start(), avcore::kOk);
  monitor_.Bind(pusher_);

  // Small pictures until the sent bitrate can be measured: far below the minimum.
  ASSERT_TRUE(WaitUntil([&] {
    SendPicture(64);
    std::this_thread::sleep_for(std::chrono::microseconds(kPictureUs));
    return pusher_->GetLinkState(config.latestBitrateWindow).bandwidth_bps >= 0;
  }));
  ASSERT_TRUE(Drained());

  // A key frame larger than the sockets hold, and the pictures behind it.
  proxy_.Stall(true);
  pictures_ = 0;
  SendPicture(8192);
  ASSERT_TRUE(WaitUntil([&] { return plugin().GetCounters().last_packet_size > 100'000; }));
  for (int i = 0; i < 2 * config.fps; ++i) SendPicture(8192);
  EXPECT_EQ(pusher_->GetLinkState(config.latestBitrateWindow).video_queue_length,
            2 * config.fps + 1);

  // The socket must look stuck on three ticks in a row.
  pusher_->slow = true;
  EXPECT_EQ(Tick(800), Adjustment{});
  EXPECT_EQ(Tick(800), Adjustment{});
  EXPECT_EQ(Tick(800), Adjustment::Bitrate(config.minBitrate));

  proxy_.Stall(false);
  ASSERT_TRUE(Drained());
  pusher_->slow = false;
  EXPECT_EQ(pusher_->GetLinkState(config.latestBitrateWindow).video_queue_length, 1);
  EXPECT_EQ(Tick(300), Adjustment::Bitrate(330));

  EXPECT_EQ(pusher_->Stop(), avcore::kOk);
  EXPECT_TRUE(nginx_.WaitUntilIdle());
}

}  // namespace
}  // namespace engine
