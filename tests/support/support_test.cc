#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "os/file_descriptor.h"
#include "support/manual_clock.h"
#include "support/tcp_socket.h"
#include "support/tools.h"
#include "support/vrtc_server.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

// A broken set-up should fail here, by name, rather than in every test that needs a judge.
TEST(OutsideTools, ReadTheRealMedia) {
  const ProcessResult clip =
      Ffprobe({"-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0", RealClipPath()});
  EXPECT_EQ(clip.out, "1280,720,yuv420p\n") << clip.err;
  EXPECT_GT(SpeechSamples().size(), 20U * kSpeechSampleRate);
}

// A server whose client has gone stops waiting for it, but takes a connection that came first.
TEST(TcpSocket, AnAcceptGivesUpOnlyWhenNoConnectionCame) {
  const TcpSocket listener = TcpSocket::Listen();
  int asked = 0;
  EXPECT_FALSE(listener.AcceptWhile([&] { return ++asked < 3; }).valid());
  EXPECT_EQ(asked, 3);
  const TcpSocket client = TcpSocket::Connect(listener.port());
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(listener.AcceptWhile([] { return false; }).valid());
}

// A publisher's goodbye may overtake on the way the last packets it sent before it: they still
// complete the frame they belong to. The clock stands still, well within the time they may take.
TEST(VrtcServer, TakesTheLastPacketsThatTheGoodbyeOvertook) {
  const ManualClock clock;
  VrtcServer server;
  const os::FileDescriptor udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp.valid());
  const sockaddr_in to{.sin_family = AF_INET,
                       .sin_port = htons(server.port()),
                       .sin_addr = {htonl(INADDR_LOOPBACK)}};
  const auto send = [&](std::span<const uint8_t> datagram) {
    ASSERT_EQ(sendto(udp.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              std::ssize(datagram));
  };
  // A key frame of three single-unit packets, the payload type that an empty publish proposes.
  const auto rtp = [](uint16_t number, std::vector<uint8_t> unit, bool marker) {
    std::vector<uint8_t> packet = {0x80,
                                   static_cast<uint8_t>(marker ? 0x80 : 0),
                                   static_cast<uint8_t>(number >> 8),
                                   static_cast<uint8_t>(number),
                                   0,
                                   0,
                                   0x0b,
                                   0xb8,
                                   0,
                                   0,
                                   0,
                                   7};
    packet.insert(packet.end(), unit.begin(), unit.end());
    return packet;
  };
  send(vrtc::Signal{vrtc::kPub, vrtc::kRequest, 1}.Pack());
  ASSERT_TRUE(WaitUntil([&] { return server.publishing(); }));
  send(rtp(0, {0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4}, false));
  send(rtp(1, {0x68, 0xce, 0x3c, 0x80}, false));
  send(vrtc::Signal{vrtc::kStop, vrtc::kRequest, 2}.Pack());
  ASSERT_TRUE(WaitUntil([&] { return !server.publishing(); }));
  send(rtp(2, {0x65, 0x88, 0x84, 0x21}, true));
  ASSERT_TRUE(WaitUntil([&] { return server.video_frame_count() == 1; }));
  EXPECT_TRUE(server.video_frames()[0].key);
}

}  // namespace
}  // namespace nexo::test
