// The controller and its pacer between a source that obeys them and a simulated path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "base/time_utils.h"
#include "realtime/common/process_thread.h"
#include "realtime/common/scoped_switches.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/rtp/remote_estimator_proxy.h"
#include "support/manual_clock.h"
#include "support/simulated_link.h"

namespace rtqos {
namespace {

using nexo::test::SimulatedLink;

// Closes the circle around the controller. InsertFrame() fills the pacer at the current target,
// the pacer calls back to send, and Send() tells the controller and puts the datagram on the
// uplink. What arrives goes to the receiver's estimator, whose feedback returns over the downlink
// to OnRtcp(), and the controller then reports a new target through OnNetworkChanged(). Step()
// moves only the source and the path, so that a caller can run the pacer and the controller itself
// or leave them to threads.
class Loop : public PacedSender::PacketSender,
             public TargetRateObserver,
             public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  // The estimate and the loss are means over the milliseconds of one Run(), and the rest is what
  // the uplink counted in that time.
  struct Result {
    double estimate_bps = 0;
    double loss_percent = 0;
    double carried_bps = 0;
    SimulatedLink::Stats link;
  };

  Loop(const SimulatedLink::Options& path, int32_t allocated_bps = 4'000'000)
      : uplink(path, [this](auto bytes, int64_t us) { Receive(bytes, us); }),
        downlink_({.delay_ms = path.delay_ms}, [this](auto bytes, int64_t) { OnRtcp(bytes); }),
        allocated_bps_(allocated_bps) {
    // Registered in the body, when all members exist, so a target reported at once is not
    // overwritten by the initial 0 of target_bps_.
    controller.RegisterNetworkObserver(this);
    controller.SetBweBitrates(50'000, 1'000'000, 5'000'000);
    controller.SetAllocatedSendBitrateLimits(50'000, allocated_bps);
  }

  // One millisecond of the source and the path.
  void Step() {
    if (clock.NowMs() % kFrameMs == 0) InsertFrame();
    uplink.Deliver();
    downlink_.Deliver();
    clock.AdvanceMs(1);
  }

  Result Run(int seconds) {
    // Drops what the link has counted so far, so that a run measures only itself. The loop's state
    // carries over: a first Run() serves as warm-up for the next.
    uplink.TakeStats();
    Result result;
    const int steps = seconds * 1000;
    for (int i = 0; i < steps; ++i) {
      Step();
      if (pacer.TimeToNextProcess() == 0) pacer.Process();
      if (controller.TimeToNextProcess() == 0) controller.Process();
      result.estimate_bps += static_cast<double>(*controller.GetTargetBitrate()) / steps;
      result.loss_percent += static_cast<double>(controller.GetTwccNetInfo().loss_percent) / steps;
    }
    result.link = uplink.TakeStats();
    result.carried_bps = result.link.carried_bytes * 8.0 / seconds;
    return result;
  }

  // The order of the members matters: the clock, the switches, the state and the uplink must exist
  // before the controller is built.
  nexo::test::ManualClock clock;
  nexo::test::ScopedSwitches switches;
  EngineSharedState state;
  SimulatedLink uplink;
  SendSideCongestionController controller{
      rtmedia::UnixRealTimeClock::Instance(), this, 1'000'000, 50'000, 5'000'000, &state};
  PacedSender& pacer = *controller.GetPacedSender();

 private:
  static constexpr int64_t kFrameMs = 40;
  static constexpr int64_t kPacketBytes = 1200;
  static constexpr int64_t kLeastBytes = 20;

  void InsertFrame() {
    const int64_t rate_bps = std::min<int64_t>(target_bps_, allocated_bps_);
    // At 1 Mbit/s a frame is 5000 bytes: four packets of 1200 and one of 200. A remainder under 20
    // bytes is raised to 20, which also leaves room for the two-byte number in Send(). A target of
    // 0 inserts nothing.
    for (int64_t left = rate_bps * kFrameMs / 8000; left > 0; left -= kPacketBytes) {
      sizes_[sequence_number_] = std::clamp(left, kLeastBytes, kPacketBytes);
      pacer.InsertPacket({.sequence_number = sequence_number_, .bytes = sizes_[sequence_number_]},
                         {.frame_type = FrameType::kVideoDelta});
      ++sequence_number_;
    }
  }

  // A datagram is its transport-wide number and filling.
  size_t Send(size_t bytes) {
    const uint16_t number = ++transport_number_;
    std::vector<uint8_t> datagram(bytes);
    datagram[0] = number >> 8;
    datagram[1] = number & 0xFF;
    // The controller learns the packet's number and size here, before OnSentPacket() gives the
    // time of sending for the same number.
    controller.AddPacket(1, number, bytes, {});
    uplink.Send(datagram);
    controller.OnSentPacket({.packet_id = number, .send_time_ms = rtc::NowMillis()});
    return bytes;
  }

  bool SendPacedPacket(uint32_t, uint16_t number, int64_t, bool, const PaceInfo&) override {
    // Never 0 bytes, so the pacer is told that the packet went out even if the link drops it. A
    // loss shows only in the feedback.
    return Send(sizes_[number]);
  }
  // May send more than asked: 2410 bytes become 1200, 1200 and 20. The sum returned is what was
  // really sent.
  size_t SendPaddingBytes(size_t bytes, const PaceInfo&) override {
    size_t sent = 0;
    while (sent < bytes) sent += Send(std::clamp<int64_t>(bytes - sent, kLeastBytes, kPacketBytes));
    return sent;
  }

  void Receive(std::span<const uint8_t> datagram, int64_t arrival_us) {
    receiver_.OnIncomingPacket(arrival_us / 1000, datagram.size(),
                               {1, datagram[0] << 8 | datagram[1]});
  }
  void DeliverPacket(std::span<const uint8_t> datagram) override { downlink_.Send(datagram); }

  void OnRtcp(std::span<const uint8_t> datagram) {
    rtcp::CommonHeader header;
    rtcp::TransportFeedback feedback;
    ASSERT_TRUE(header.Parse(datagram) && feedback.Parse(header));
    controller.OnTransportFeedback(feedback);
  }

  void OnNetworkChanged(const NetworkEstimate& estimate) override {
    target_bps_ = estimate.target_bitrate_bps;
  }

  SimulatedLink downlink_;
  RemoteEstimatorProxy receiver_{rtmedia::UnixRealTimeClock::Instance(), [this](auto& feedback) {
                                   std::array<uint8_t, 1472> buffer;
                                   return feedback.BuildInto(buffer, *this);
                                 }};
  const int32_t allocated_bps_;
  // Atomic because in RunsOnItsThreads the controller runs on another thread while Step() reads
  // the target.
  std::atomic<uint32_t> target_bps_ = 0;
  // One place for every 16-bit number, since the pacer hands back only the number and the size has
  // to be looked up.
  std::vector<size_t> sizes_ = std::vector<size_t>(1 << 16);
  uint16_t sequence_number_ = 0;
  uint16_t transport_number_ = 60'000;  // Soon wraps.
};

// The delay applies each way, hence half the RTT. The source may use 4 Mbit/s, more than any of
// these links, so the link is the limit. The estimate must settle between 0.75 and 1.05 of the
// rate.
TEST(ClosedLoop, UsesASteadyLinkWithoutFillingItsQueue) {
  for (const int64_t rate : {500'000, 1'500'000, 3'000'000}) {
    for (const int64_t rtt_ms : {40, 200}) {
      SCOPED_TRACE(testing::Message() << rate << " bit/s, " << rtt_ms << " ms");
      Loop loop({.rate_bps = rate, .delay_ms = rtt_ms / 2});
      loop.Run(15);
      const Loop::Result result = loop.Run(45);
      EXPECT_NEAR(result.estimate_bps / rate, 0.9, 0.15);
      EXPECT_GE(result.carried_bps / rate, 0.65);
      EXPECT_LT(result.link.QueueDelayMs(0.5), 50);
      EXPECT_LT(result.link.QueueDelayMs(0.95), rtt_ms + 100);
      EXPECT_EQ(result.link.overflowed, 0);
    }
  }
}

TEST(ClosedLoop, FollowsAFallInCapacityAndRecovers) {
  Loop loop({.rate_bps = 2'000'000, .delay_ms = 50});
  loop.Run(20);
  ASSERT_GT(loop.controller.GetTargetBitrate(), 1'400'000);
  EXPECT_TRUE(loop.state.is_network_ok);

  loop.uplink.SetOptions({.rate_bps = 500'000, .delay_ms = 50});
  loop.Run(3);
  // Within three seconds of the fall the target must be under 125% of the new capacity, or the
  // queue would go on growing.
  EXPECT_LT(loop.controller.GetTargetBitrate(), 625'000);
  loop.Run(17);
  EXPECT_FALSE(loop.state.is_network_ok);

  loop.uplink.SetOptions({.rate_bps = 2'000'000, .delay_ms = 50});
  loop.Run(60);
  EXPECT_GT(loop.controller.GetTargetBitrate(), 1'400'000);
}

TEST(ClosedLoop, TellsRandomLossAndReorderingFromCongestion) {
  const struct {
    double loss, reordering, least_share;
  } cases[] = {{0.1, 0, 0.7}, {0.2, 0, 0.6}, {0, 0.1, 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss << " lost, " << c.reordering << " late");
    Loop loop({.rate_bps = 1'500'000, .delay_ms = 30, .loss = c.loss, .reordering = c.reordering});
    loop.Run(15);
    const Loop::Result result = loop.Run(45);
    EXPECT_GE(result.estimate_bps / 1'500'000, c.least_share);
    // In the reordering case the expected loss is 0, so packets that are merely late must not stay
    // counted as lost.
    EXPECT_NEAR(result.loss_percent, c.loss * 100, 3);
  }
}

TEST(ClosedLoop, StopsPaddingAtTheCeilingAndJumpsToANewOne) {
  Loop loop({.rate_bps = 10'000'000, .delay_ms = 30}, 1'000'000);
  loop.Run(20);
  const int64_t padding = loop.pacer.PaddingBytesSent();
  EXPECT_GT(padding, 0);
  // The ceiling fits 1.2 times the allocation plus 165,400: 1,365,400 for 1 Mbit/s, and 2,565,400
  // for 2 Mbit/s below. The second is read without another step, so the new limit must take effect
  // within the call.
  EXPECT_NEAR(loop.Run(10).estimate_bps, 1'365'400, 1);
  EXPECT_EQ(loop.pacer.PaddingBytesSent(), padding);

  loop.controller.SetAllocatedSendBitrateLimits(50'000, 2'000'000);
  EXPECT_EQ(loop.controller.GetTargetBitrate(), 2'565'400);
}

TEST(ClosedLoop, ComesBackAfterAnOutageWithEverySwitchOn) {
  Loop loop({.rate_bps = 1'000'000, .delay_ms = 40});
  // Has to come after the loop is built, as its ScopedSwitches sets the defaults then. A value of
  // -1 sets every bit.
  UpdateGraySwitches({.enable_audio_bw_adpt = 1,
                      .enable_video_qos_bbr_strategy = -1,
                      .enable_video_qos_bbr_strategy_extern = -1,
                      .enable_audio_opt_strategy = -1,
                      .enable_video_enc_strategy_extern = -1});
  loop.Run(10);
  loop.uplink.SetOptions({.rate_bps = 1'000'000, .delay_ms = 40, .loss = 1});
  loop.Run(6);
  loop.uplink.SetOptions({.rate_bps = 1'000'000, .delay_ms = 40});
  // Nothing reaches the receiver during the outage, so the length of the gap can show only in
  // feedback sent once packets arrive again.
  loop.Run(1);
  EXPECT_GT(loop.state.max_continual_loss, 100);
  loop.Run(30);
  EXPECT_GT(loop.Run(10).carried_bps, 500'000);
}

TEST(ClosedLoop, RunsOnItsThreads) {
  // Declared before the threads, so it is destroyed after them and the registered modules outlive
  // both.
  Loop loop({.rate_bps = 2'000'000, .delay_ms = 20});
  ProcessThreadImpl pacer_thread("pacer"), module_thread("modules");
  pacer_thread.RegisterModule(&loop.pacer, NEXO_FROM_HERE);
  module_thread.RegisterModule(&loop.controller, NEXO_FROM_HERE);
  pacer_thread.Start();
  module_thread.Start();
  // Each poll moves the simulation on by 5 ms, while the threads run the pacer and the controller.
  // An RTT above 0 means that a packet went out and its feedback came back, at least 40 ms of
  // simulated time.
  EXPECT_TRUE(nexo::test::WaitUntil([&] {
    for (int i = 0; i < 5; ++i) loop.Step();
    loop.pacer.GetStats();
    return loop.controller.GetTwccNetInfo().rtt_ms > 0 && loop.pacer.FirstMediaSendTimeMs() > 0;
  }));
}

}  // namespace
}  // namespace rtqos
