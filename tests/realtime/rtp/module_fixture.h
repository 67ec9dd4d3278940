/*
 * Sets up one RTP module with a router, a pacer and a test clock, and acts as its transport.
 * Frames go in through SendVideo or SendAudio, and RTCP through Receive; what the module sends
 * arrives at SendRtp and SendRtcp, which record it and pass it to `forward_` if that is set.
 * Changes to `config_`, UsePacer among them, must come before Start, and calls on `module_` after
 * it. With a pacer, time has to be run for queued packets to leave.
 */
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <sstream>
#include <vector>

#include "base/byte_writer.h"
#include "media/h264_bitstream.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp/rtp_rtcp.h"
#include "support/manual_clock.h"

namespace rtqos {

using Bytes = std::vector<uint8_t>;

// From 32-bit words in hexadecimal.
inline Bytes Words(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  for (uint32_t word; in >> std::hex >> word;) rtc::ByteWriter(bytes).WriteU32(word);
  return bytes;
}

// A made-up NAL unit behind a start code.
inline Bytes AnnexB(Bytes header, size_t size) {
  Bytes unit = {0, 0, 0, 1};
  // The filler runs from 1 to 251 and is never zero, so it cannot form a start code inside the
  // unit. AnnexB({0x41}, 3) gives 0 0 0 1 41 02 03 in hexadecimal.
  for (size_t i = 0; i < size; ++i) unit.push_back(i < header.size() ? header[i] : 1 + i % 251);
  return unit;
}

inline std::vector<FragmentationInfo> Fragments(std::span<const uint8_t> frame) {
  std::vector<FragmentationInfo> units;
  for (const auto& unit : h264::FindNalUnits(frame)) {
    units.push_back({unit.payload_start_offset, unit.payload_size});
  }
  return units;
}

// OnReportBlocks is a plain override, so ordinary receiver reports do not trip the strict mock;
// the mocked methods fail a test that did not expect them.
class MockEncoderControl : public RtcpIntraFrameObserver, public RtcpBandwidthObserver {
 public:
  MOCK_METHOD(void, OnReceivedIntraFrameRequest, (uint32_t, bool), (override));
  MOCK_METHOD(void, OnReceivedRPSI, (uint32_t, uint64_t, bool), (override));
  MOCK_METHOD(void, OnReceivedVBCM, (uint32_t, uint8_t), (override));
  MOCK_METHOD(void, OnEstimatedBitrate, (uint32_t), (override));
  void OnReportBlocks(std::span<const ReportBlockData>, int64_t, int64_t) override {}
};

// One module, set up as a send stream does it, on the test clock. It records what leaves.
class ModuleTest : public testing::Test, public Transport {
 protected:
  static constexpr uint32_t kSsrc = 0xabc;
  static constexpr int8_t kH264 = 96, kHevc = 98, kAac = 111;
  // 12 bytes of fixed header, 4 that open the extension block, and 3 of the element padded to 4. A
  // further extension makes this too small.
  static constexpr size_t kHeaderSize = 20;  // With the transport sequence number.

  struct Sent {
    Bytes payload() const { return {bytes.begin() + kHeaderSize, bytes.end()}; }

    Bytes bytes;
    RtpSendOptions options;
  };

  ~ModuleTest() override {
    // The router holds a raw pointer and outlives `module_`, so it must let go first. `module_` is
    // null in a test that never called Start.
    if (module_) router_.DetachRtpModule(module_.get());
    // These switches live outside the fixture and would carry over into the next test.
    Gray() = {};
    ltr_recovery_enabled = false;
  }

  void UsePacer(uint32_t bitrate_bps) {
    config_.paced_sender = &pacer_;
    pacer_.SetPacingRates(bitrate_bps, 0);
  }

  void Start(bool audio = false) {
    config_.audio = audio;
    module_ = RtpRtcp::CreateModule(config_);
    module_->SetRtcpMode(RtcpMode::kCompound);
    module_->SetSsrc(kSsrc);
    module_->SetCname("a");
    module_->SetMaxRtpPacketSize(1200);
    if (audio) {
      module_->RegisterAudioPayloadRate(kAac, 48'000);
      module_->RegisterAudioSendPayload({kAac, "aac", 48'000});
    } else {
      module_->RegisterVideoSendPayload(kH264, "H264");
      module_->RegisterVideoSendPayload(kHevc, "HEVC");
    }
    module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kTransportSequenceNumber, 5);
    module_->SetSendingStatus(true);
    router_.AttachRtpModule(module_.get());
    // The packet history counts packets of the clock's first millisecond as thrown out of the
    // pacer.
    clock_.AdvanceMs(1);
  }

  bool SendVideo(const Bytes& frame, const VideoSendHeader& header = {}, int8_t type = kH264,
                 FrameType frame_type = FrameType::kVideoDelta) {
    // The timestamp advances by 40 ms at 90 kHz on each call, however far the clock has moved.
    return module_->SendOutgoingData(frame_type, type, timestamp_ += 3600, clock_.NowMs(), frame,
                                     Fragments(frame), &header, nullptr, 0);
  }
  bool SendAudio(const Bytes& frame, FrameType type = FrameType::kAudioSpeech) {
    return module_->SendOutgoingData(type, kAac, timestamp_ += 160, clock_.NowMs(), frame, {},
                                     nullptr, nullptr, 0);
  }
  int Receive(const std::string& words) { return module_->IncomingRtcpPacket(Words(words)); }
  void RunPacerMs(int ms) {
    // Time moves in whole steps of 5 ms, so 7 is rounded up to 10.
    for (; ms > 0; ms -= 5) {
      clock_.AdvanceMs(5);
      pacer_.Process();
    }
  }

  bool SendRtp(std::span<const uint8_t> packet, const RtpSendOptions& options) override {
    rtp_.push_back({{packet.begin(), packet.end()}, options});
    if (forward_) forward_(packet);
    return true;
  }
  bool SendRtcp(std::span<const uint8_t> packet) override {
    rtcp_.emplace_back(packet.begin(), packet.end());
    if (forward_) forward_(packet);
    return true;
  }

  nexo::test::ManualClock clock_;
  EngineSharedState state_;
  PacketRouter router_{&state_};
  PacedSender pacer_{rtmedia::UnixRealTimeClock::Instance(), &router_, &state_};
  testing::StrictMock<MockEncoderControl> control_;
  // Points at other members, so those must be declared above `module_`: members are destroyed in
  // reverse order, and the module goes before what it uses.
  RtpRtcpModuleConfig config_{.outgoing_transport = this,
                              .intra_frame_observer = &control_,
                              .bandwidth_observer = &control_,
                              .transport_sequence_number_allocator = &router_,
                              .engine_state = &state_};
  std::unique_ptr<RtpRtcp> module_;
  uint32_t timestamp_ = 0;
  std::vector<Sent> rtp_;
  std::vector<Bytes> rtcp_;
  std::function<void(std::span<const uint8_t>)> forward_;
};

}  // namespace rtqos
