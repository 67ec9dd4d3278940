// Packets a second on one core: packetised, stored, paced and handed to a transport.

#include <benchmark/benchmark.h>

#include <vector>

#include "realtime/common/engine_shared_state.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp/rtp_rtcp.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

constexpr int8_t kPayloadType = 96;
// 5 ms of the 90 kHz clock that RTP uses for H.264, so it has to change together with the
// AdvanceMs(5) in the loop.
constexpr int kTicksPerFrame = 450;

// Accepts every packet at once, so no network cost enters the figures. RTCP is accepted too but
// left out of the counts.
struct CountingTransport : Transport {
  bool SendRtp(std::span<const uint8_t> packet, const RtpSendOptions&) override {
    ++packets;
    bytes += packet.size();
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }

  int64_t packets = 0;
  int64_t bytes = 0;
};

// One frame of the given size for each run of the pacer. The test clock spares the waiting.
void PacketizeStorePaceSend(benchmark::State& state) {
  nexo::test::ManualClock clock;
  EngineSharedState engine_state;
  CountingTransport transport;
  PacketRouter router(&engine_state);
  PacedSender pacer(rtmedia::UnixRealTimeClock::Instance(), &router, &engine_state);
  pacer.SetPacingRates(200'000'000, 0);
  // The module is given pointers to objects declared above it, which therefore outlive it.
  const auto module = RtpRtcp::CreateModule({.outgoing_transport = &transport,
                                             .paced_sender = &pacer,
                                             .transport_sequence_number_allocator = &router,
                                             .engine_state = &engine_state});
  module->SetSsrc(1);
  module->SetRtcpMode(RtcpMode::kCompound);
  // A frame of 200 bytes fits in one packet, while one of 50'000 needs at least 42.
  module->SetMaxRtpPacketSize(1200);
  module->RegisterVideoSendPayload(kPayloadType, "H264");
  module->RegisterSendRtpHeaderExtension(RtpExtensionType::kTransportSequenceNumber, 5);
  module->SetSendingStatus(true);
  router.AttachRtpModule(module.get());

  const std::vector<uint8_t> frame(state.range(0), 0x41);
  // The whole frame is passed as a single unit, starting at offset 0.
  const FragmentationInfo units[] = {{0, frame.size()}};
  const VideoSendHeader header;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    module->SendOutgoingData(FrameType::kVideoDelta, kPayloadType, timestamp += kTicksPerFrame,
                             clock.NowMs(), frame, units, &header, nullptr, 0);
    clock.AdvanceMs(5);
    pacer.Process();
  }
  // The router is destroyed after the module, so it must let go of the pointer first.
  router.DetachRtpModule(module.get());
  // kIsRate divides the total by the elapsed time. Both totals count what reached the transport,
  // so the bytes are those of whole packets rather than of the frames put in.
  state.counters["packets"] = benchmark::Counter(transport.packets, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(transport.bytes);
}
BENCHMARK(PacketizeStorePaceSend)->Arg(200)->Arg(5'000)->Arg(50'000);

}  // namespace
}  // namespace rtqos
