// Whole streams, judged by receivers that share no code with the sender.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "h264/encoder/stream_harness.h"
#include "os/file_descriptor.h"
#include "realtime/rtp/module_fixture.h"
#include "support/rtp_receiver_peer.h"
#include "support/simulated_link.h"
#include "support/tools.h"

namespace rtqos {
namespace {

using namespace nexo::test;
using Peer = RtpReceiverPeer;

// The ports of a process's UDP sockets.
std::set<int> UdpPortsOf(pid_t pid) {
  // Each open socket shows up under fd as a link reading "socket:[inode]", and the inode is what
  // ties a row of the UDP table to the process. If the directory cannot be opened, the set stays
  // empty.
  std::set<std::string> descriptors;
  std::error_code ignored;
  const std::string process = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", ignored)) {
    descriptors.insert(std::filesystem::read_symlink(entry, ignored));
  }
  std::set<int> ports;
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    const std::vector<std::string> columns(std::istream_iterator<std::string>(row), {});
    // Column 9 is the inode in a data row. In the heading row it is another word, which matches no
    // descriptor.
    if (descriptors.contains("socket:[" + columns.at(9) + "]")) {
      // Column 1 is the local address and port in hexadecimal: "0100007F:1F90" gives 8080.
      ports.insert(std::stoi(columns[1].substr(columns[1].find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// What ffmpeg decodes when it receives the datagrams itself, up to a BYE. They must all fit its
// socket's buffer.
Bytes ReceiveWithFfmpeg(const std::vector<Bytes>& datagrams) {
  const TempDir dir;
  WriteText(dir.File("in.sdp"),
            "v=0\nc=IN IP4 127.0.0.1\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
            "a=fmtp:96 packetization-mode=1\n");
  // Passthrough writes each decoded picture once, with none repeated or dropped to keep a frame
  // rate, so the output can be compared byte for byte.
  Subprocess ffmpeg({ToolsFile("bin/ffmpeg"), "-nostdin", "-v", "error", "-protocol_whitelist",
                     "file,udp,rtp", "-localaddr", "127.0.0.1", "-listen_timeout", "90", "-i",
                     dir.File("in.sdp"), "-vsync", "passthrough", "-f", "rawvideo",
                     dir.File("out")});
  // Given port 0, it takes any free one for RTP and the next for RTCP.
  std::set<int> ports;
  EXPECT_TRUE(WaitUntil([&] {
    ports = UdpPortsOf(ffmpeg.pid());
    // Without the second condition, an ffmpeg that failed at its start would be waited for until
    // the timeout.
    return ports.size() == 2 || !ffmpeg.IsRunning();
  }));
  if (ports.size() == 2) {
    const os::FileDescriptor udp(socket(AF_INET, SOCK_DGRAM, 0));
    // The set is ordered, so its first port is the lower one, for RTP. RTCP datagrams go there
    // too, the BYE among them.
    const sockaddr_in to{AF_INET, htons(*ports.begin()), {htonl(INADDR_LOOPBACK)}};
    for (const Bytes& datagram : datagrams) {
      sendto(udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
    }
  }
  const ProcessResult result = ffmpeg.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return ReadBytes(dir.File("out"));
}

// Closes the loop around the module: what it sends passes through `forward_` and the uplink to the
// peer, and the peer's RTCP returns through the downlink to IncomingRtcpPacket. As the module's
// feedback observer, the fixture also compares send times with reported arrivals.
class Delivery : public ModuleTest, public TransportFeedbackObserver {
 protected:
  static constexpr int kPictureIdId = 7;

  // A path of 60 ms there and back, to a peer that collects the frames in `received_`.
  void Connect(double loss) {
    uplink_.SetOptions({.delay_ms = 30, .loss = loss, .reordering = loss / 2});
    downlink_.SetOptions({.delay_ms = 30, .loss = loss});
    forward_ = [this](std::span<const uint8_t> datagram) { uplink_.Send(datagram); };
    state_.nack_rtt_floor_ms = 60;
    // The observer and the pacer go into `config_` before Start, which creates the module from it.
    // The extension needs the module and so comes after.
    config_.transport_feedback_observer = this;
    UsePacer(4'000'000);
    Start();
    module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kPictureId, kPictureIdId);
  }
  // Each millisecond the clock moves first, then arrivals are delivered, so a link's delay is met
  // to the millisecond. The pacer runs on every fifth step counted from the start of the call:
  // RunMs(3) does not run it at all.
  void RunMs(int ms) {
    for (int i = 1; i <= ms; ++i) {
      clock_.AdvanceMs(1);
      uplink_.Deliver();
      peer_.Process(clock_.NowUs());
      downlink_.Deliver();
      if (i % 5 == 0) pacer_.Process();
    }
  }

  void AddPacket(uint32_t, uint16_t number, size_t, const PaceInfo&) override {
    sent_us_[number] = clock_.NowUs();
  }
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    int64_t arrival_us = feedback.BaseTimeUs();
    for (const auto& packet : feedback.ReceivedPacketList()) {
      // Each delta counts from the packet before, so the arrival is a running sum from the base
      // time.
      arrival_us += packet.delta_us();
      // Feedback on a number that AddPacket was not told of throws here and fails the test.
      delays_us_.push_back(arrival_us - sent_us_.at(packet.sequence_number));
    }
  }
  std::vector<SentPacketRecord> GetLastFeedbackRecords() const override { return {}; }
  FeedbackStats GetFeedbackStats() const override { return {}; }

  std::vector<Bytes> received_;
  std::map<uint16_t, int64_t> sent_us_;
  std::vector<int64_t> delays_us_;
  SimulatedLink downlink_{
      {}, [this](auto bytes, int64_t) { module_->IncomingRtcpPacket(bytes); }, 2};
  Peer peer_{{.send_rtcp = [this](auto bytes) { downlink_.Send(bytes); },
              .on_frame = [this](Peer::Frame frame) { received_.push_back(frame.data); },
              .payload_types = {{kH264, Peer::Media::kH264}, {kHevc, Peer::Media::kHevc}}}};
  bool lose_padding_ = false;
  int lost_padding_ = 0;
  SimulatedLink uplink_{{}, [this](auto bytes, int64_t us) {
                          const std::optional<Peer::RtpView> rtp = Peer::ReadRtp(bytes);
                          // An RTP packet without payload is padding. Datagrams that do not read
                          // as RTP, such as RTCP, pass even while padding is being lost.
                          if (lose_padding_ && rtp && rtp->payload.empty()) {
                            ++lost_padding_;
                          } else {
                            peer_.OnPacket(bytes, us);
                          }
                        }};
};

TEST_F(Delivery, FfmpegDecodesTheEncodersPictures) {
  const Clip clip = RealClip(320, 192, 20);
  const EncodedClip encoded = Encode(clip, FixedQpParams(clip, 24));
  std::vector<Bytes> datagrams;
  forward_ = [&](auto bytes) { datagrams.emplace_back(bytes.begin(), bytes.end()); };
  UsePacer(4'000'000);
  Start();
  for (const EncodedPicture& picture : encoded.pictures) {
    ASSERT_TRUE(SendVideo(picture.bytes));
    // 40 ms is the step of 3600 that SendVideo adds to the timestamp, at 90 kHz.
    RunPacerMs(40);
  }
  // Stopping sends the BYE at which ffmpeg ends its input.
  module_->SetSendingStatus(false);

  // An ASSERT, because ffmpeg's socket has to hold all the datagrams at once: at most 79 of up to
  // 1200 bytes.
  ASSERT_LT(datagrams.size(), 80u);
  for (const Bytes& datagram : datagrams) EXPECT_LE(datagram.size(), 1200u);
  EXPECT_EQ(std::ranges::count_if(rtp_, [](const Sent& sent) { return sent.options.marker; }), 20);
  const Bytes decoded = ReceiveWithFfmpeg(datagrams);
  EXPECT_EQ(decoded.size(), encoded.recon[0].size());
  // Compared outside EXPECT_EQ, which would print both buffers when they differ.
  EXPECT_TRUE(decoded == encoded.recon[0]);
}

TEST_F(Delivery, ReportsAndFeedbackMeasureThePath) {
  Connect(/*loss=*/0);
  for (int i = 0; i < 50; ++i) {
    SendVideo(AnnexB({0x41}, 3000));
    RunMs(40);
  }
  RunMs(200);
  EXPECT_NEAR(module_->Rtt(1).value().last_ms, 60, 1);
  // A unit of 3000 bytes takes three packets of at most 1200, and 50 frames make 150.
  EXPECT_THAT(delays_us_, testing::AllOf(testing::SizeIs(150), testing::Each(30'000)));
  EXPECT_EQ(module_->GetSentTotals().bytes, peer_.stats().rtp_bytes);
  // The mock is strict, so a request before this line would already have failed the test. The
  // peer's request needs the full 30 ms of the downlink, which is just what RunMs gives it.
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, false));
  peer_.RequestKeyFrame();
  RunMs(30);
}

// Padding between the frames, all of it delivered or all of it lost: either way the frames arrive
// as they were sent, and the receiver asks for nothing.
class PaddingDelivery : public Delivery, public testing::WithParamInterface<bool> {};

TEST_P(PaddingDelivery, PaddingNeverTakesTheNumberOfAMediaPacketNorCostsARequest) {
  Gray().enable_gcc_padding = 1;  // As in every push.
  lose_padding_ = GetParam();
  Connect(/*loss=*/0);
  std::vector<Bytes> frames;
  for (int i = 0; i < 60; ++i) {
    // The sizes run from 2 to at most 5001 bytes, so frames of one packet and of several both have
    // padding behind them.
    frames.push_back(AnnexB({0x41, 1}, 2 + i * 397 % 5000));
    ASSERT_TRUE(SendVideo(frames.back()));
    RunMs(10);
    module_->TimeToSendPadding(300 + i * 40, {});
    RunMs(30);
  }
  RunMs(200);
  EXPECT_TRUE(received_ == frames) << received_.size() << " of " << frames.size() << " frames";
  EXPECT_GT(peer_.stats().padding_packets + lost_padding_, 60);
  EXPECT_EQ(lost_padding_ > 0, lose_padding_);
  // Delivered padding that shared a number with media would count as a duplicate; lost padding
  // that left a gap would be asked for with a NACK.
  EXPECT_EQ(peer_.stats().duplicates, 0);
  EXPECT_EQ(peer_.stats().nacked_packets, 0);
  EXPECT_EQ(peer_.stats().abandoned_packets, 0);
  EXPECT_EQ(peer_.stats().plis, 0);
}

INSTANTIATE_TEST_SUITE_P(Delivery, PaddingDelivery, testing::Bool(),
                         [](const auto& info) { return info.param ? "Lost" : "Delivered"; });

class LossyDelivery : public Delivery, public testing::WithParamInterface<int8_t> {};

TEST_P(LossyDelivery, EveryFrameCompletesAtTenPercentLoss) {
  Connect(/*loss=*/0.1);
  std::vector<Bytes> frames;
  for (int i = 0; i < 530; ++i) {
    // Each frame is a small unit followed by one of up to 9001 bytes, so short and split units are
    // both lost and resent.
    frames.push_back(AnnexB({0x06, 1}, 2 + i % 40));
    rtc::ByteWriter(frames.back()).WriteBytes(AnnexB({0x41, 1}, 2 + i * 397 % 9000));
    ASSERT_TRUE(SendVideo(frames.back(), {}, GetParam()));
    RunMs(20);
    module_->TimeToSendPadding(300, {});
    RunMs(20);
  }
  // The last frames only serve to show what is missing of those before them.
  ASSERT_GE(received_.size(), 500u);
  // Compares position by position, so one frame missing or out of order fails the test.
  EXPECT_TRUE(std::equal(received_.begin(), received_.end(), frames.begin()));
  // Shows that packets really were lost and asked for, so that the test cannot pass on a path
  // without loss.
  EXPECT_GT(peer_.stats().nacked_packets, 200);
  EXPECT_GT(peer_.stats().padding_packets, 500);
  EXPECT_EQ(peer_.stats().malformed, 0);
}

INSTANTIATE_TEST_SUITE_P(H264AndHevc, LossyDelivery, testing::Values(96, 98));

// For the thread sanitizer: the encoder, the pacer, RTCP and statistics each have a thread.
TEST_F(Delivery, ThreadsShareAModule) {
  // Takes the fixture's place as transport, since the fixture appends to plain vectors, which
  // several threads must not do at once.
  struct : Transport {
    bool SendRtp(std::span<const uint8_t>, const RtpSendOptions&) override { return true; }
    bool SendRtcp(std::span<const uint8_t>) override { return true; }
  } sink;
  config_.outgoing_transport = &sink;
  config_.intra_frame_observer = nullptr;
  UsePacer(50'000'000);
  Start();
  // The jthread's destructor requests a stop and joins, which ends the loop after the current
  // step.
  const auto repeat = [](auto step) {
    return std::jthread([step](std::stop_token stop) {
      for (; !stop.stop_requested(); std::this_thread::yield()) step();
    });
  };
  // Declared after `sink`, so the threads are joined before the transport they send through is
  // gone.
  const std::jthread threads[] = {
      repeat([&] { RunPacerMs(5); }), repeat([&] {
        Bytes nack = Words("81c90007 1 abc 0 1 0 1 0  81cd0003 1 abc");
        // Asks for nine numbers: the one 8 back and, by the mask ff, the eight after it. The shift
        // drops the upper bits, so the wrap comes out right: 3 - 8 gives 65,531.
        rtc::ByteWriter(nack).WriteU32((module_->SequenceNumber() - 8u) << 16 | 0xff);
        module_->IncomingRtcpPacket(nack);
      }),
      repeat([&] {
        module_->Process();
        module_->GetSendRates();
        module_->TimeToSendPadding(100, {});
      })};
  // This thread plays the encoder. 300 frames of three packets each give the 900 awaited below.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(SendVideo(AnnexB({0x41}, 3000)));
  EXPECT_TRUE(WaitUntil([&] { return module_->GetSentTotals().packets >= 900; }));
}

}  // namespace
}  // namespace rtqos
