/*
 * Checks how the packet router picks a module for paced packets, padding, REMB and transport
 * feedback, and how it numbers packets. The fixture is itself the transport of the modules it
 * makes, so what they send ends in its two counters instead of a network. Modules draw their
 * sequence numbers from the same router and share one engine state with it, which the tests alter
 * between calls to steer the router.
 */
#include "realtime/pacing/packet_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "realtime/common/scoped_switches.h"
#include "realtime/rtp/rtp_rtcp.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

class RouterTest : public testing::Test, public Transport {
 protected:
  std::unique_ptr<RtpRtcp> MakeModule(uint32_t ssrc) {
    RtpRtcpModuleConfig config;
    config.outgoing_transport = this;
    config.transport_sequence_number_allocator = &router_;
    config.engine_state = &state_;
    auto module = RtpRtcp::CreateModule(config);
    module->SetSsrc(ssrc);
    return module;
  }

  bool SendRtp(std::span<const uint8_t>, const RtpSendOptions& options) override {
    last_ssrc_ = options.ssrc;
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return ++rtcp_packets_; }

  nexo::test::ManualClock clock_;
  nexo::test::ScopedSwitches switches_;
  EngineSharedState state_;
  // Keeps a pointer to state_, so it is declared after it and destroyed before it.
  PacketRouter router_{&state_};
  int rtcp_packets_ = 0;
  uint32_t last_ssrc_ = 0;
};

TEST_F(RouterTest, WithoutModulesPacketsAreGoneAndFeedbackTakesTheTransport) {
  EXPECT_TRUE(router_.SendPacedPacket(1, 1, 0, false, {}));
  EXPECT_EQ(router_.SendPaddingBytes(100, {}), 0u);
  EXPECT_FALSE(router_.SendRembToModule(1, {}));

  rtcp::TransportFeedback feedback;
  feedback.AddPacket(0, 0);
  EXPECT_FALSE(router_.SendTransportFeedback(feedback));
  state_.transport = this;
  EXPECT_TRUE(router_.SendTransportFeedback(feedback));
  EXPECT_EQ(rtcp_packets_, 1);

  // The count starts at 1 and wraps in 16 bits: 65,535 is followed by 0.
  for (int n = 1; n <= 65'536; ++n) ASSERT_EQ(router_.NextTransportSequenceNumber(), n % 65'536);
}

TEST_F(RouterTest, TheFrontModuleHasTheRembRole) {
  const auto plain = MakeModule(1), redundant = MakeModule(2);
  // Set before attaching: this module takes the role although it is attached second.
  redundant->SetRtxMode(kRtxRedundantPayloads);
  router_.AttachRtpModule(plain.get());
  router_.AttachRtpModule(redundant.get());
  EXPECT_FALSE(plain->RembEnabled());
  EXPECT_TRUE(redundant->RembEnabled());
  router_.DetachRtpModule(redundant.get());
  EXPECT_TRUE(plain->RembEnabled());
  EXPECT_FALSE(redundant->RembEnabled());
}

TEST_F(RouterTest, PaddingGoesToThePreferredStreamOfThoseThatHaveSentMedia) {
  std::vector<std::unique_ptr<RtpRtcp>> modules;
  for (uint32_t ssrc : {1, 2, 3, 4}) {
    RtpRtcp& module = *modules.emplace_back(MakeModule(ssrc));
    module.RegisterSendRtpHeaderExtension(RtpExtensionType::kTransportSequenceNumber, 5);
    module.RegisterVideoSendPayload(96, "generic");
    module.SetSendingMediaStatus(true);
    router_.AttachRtpModule(&module);
    // Stream 1 is attached first but sends no media, so padding must pass it over.
    if (ssrc == 1) continue;
    const uint8_t frame[] = {1, 2, 3};
    const VideoSendHeader header;
    ASSERT_TRUE(module.SendOutgoingData(FrameType::kVideoKey, 96, 0, clock_.NowMs(), frame, {},
                                        &header, nullptr, 0));
  }

  const struct {
    uint32_t main, video;
    int opt_mode;
    uint32_t expected;
  } cases[] = {{0, 0, 0, 2}, {4, 3, 0, 4}, {4, 3, 1, 3}, {1, 3, 0, 3}};
  for (const auto& c : cases) {
    state_.padding_prefer_ssrc_main = c.main;
    state_.padding_prefer_ssrc_v = c.video;
    Gray().enable_padding_opt_mode = c.opt_mode;
    // Without this, an SSRC left by the case before could pass: the last two both expect 3.
    EXPECT_GT(router_.SendPaddingBytes(1000, {}), 0u);
    EXPECT_EQ(last_ssrc_, c.expected);
  }
}

}  // namespace
}  // namespace rtqos
