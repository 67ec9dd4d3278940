#include "realtime/pacing/packet_router.h"

#include <gtest/gtest.h>

#include <memory>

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

  bool SendRtp(std::span<const uint8_t>, const RtpSendOptions&) override { return true; }
  bool SendRtcp(std::span<const uint8_t>) override { return ++rtcp_packets_; }

  nexo::test::ManualClock clock_;
  nexo::test::ScopedSwitches switches_;
  EngineSharedState state_;
  PacketRouter router_{&state_};
  int rtcp_packets_ = 0;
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

  for (int n = 1; n <= 65'536; ++n) ASSERT_EQ(router_.NextTransportSequenceNumber(), n % 65'536);
}

TEST_F(RouterTest, TheFrontModuleHasTheRembRole) {
  const auto plain = MakeModule(1), redundant = MakeModule(2);
  redundant->SetRtxMode(kRtxRedundantPayloads);
  router_.AttachRtpModule(plain.get());
  router_.AttachRtpModule(redundant.get());
  EXPECT_FALSE(plain->RembEnabled());
  EXPECT_TRUE(redundant->RembEnabled());
  router_.DetachRtpModule(redundant.get());
  EXPECT_TRUE(plain->RembEnabled());
  EXPECT_FALSE(redundant->RembEnabled());
}

}  // namespace
}  // namespace rtqos
