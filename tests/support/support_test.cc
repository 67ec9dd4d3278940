#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "os/file_descriptor.h"
#include "support/manual_clock.h"
#include "support/rtp_receiver_peer.h"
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

// Every picture of which a packet came is told once: written, lacking a packet, or whole but left
// out until a key frame. A loss found only as the stream ends leaves out the pictures behind it.
TEST(RtpReceiverPeer, AccountsForEveryPictureThatCame) {
  struct Sent {
    uint32_t picture;  // Its time stamp is 3,000 ticks for each.
    std::vector<uint8_t> unit;
    bool marker;
  };
  const std::vector<uint8_t> sps = {0x67, 0x42}, idr = {0x65, 0x88}, inter = {0x41, 0x9a};
  // Pictures 0 and 4 are key frames; the end of picture 6 never comes.
  const std::vector<Sent> stream = {
      {0, sps, false},  {0, idr, true},  {1, inter, true}, {2, inter, false}, {2, inter, true},
      {3, inter, true}, {4, sps, false}, {4, idr, true},   {5, inter, true},  {6, inter, false}};
  struct Case {
    const char* name;
    std::vector<uint16_t> lost;  // Packet numbers that do not come in their place.
    std::vector<uint32_t> written;
    RtpReceiverPeer::Stats account;  // Of pictures only.
    bool resent = false;             // The lost packets come after the others.
  };
  const Case cases[] = {
      {"nothing lost", {}, {0, 1, 2, 3, 4, 5}, {.pictures = 7, .incomplete_pictures = 1}},
      {"the middle of a picture",
       {4},
       {0, 1, 4, 5},
       {.pictures = 7, .incomplete_pictures = 2, .pictures_behind_a_loss = 1}},
      {"between two pictures: the next waits for a key frame",
       {3},
       {0, 1, 4, 5},
       {.pictures = 7, .incomplete_pictures = 1, .pictures_behind_a_loss = 2}},
      {"a whole picture",
       {2},
       {0, 4, 5},
       {.pictures = 6, .incomplete_pictures = 1, .pictures_behind_a_loss = 2}},
      {"the start of a key frame",
       {6},
       {0, 1, 2, 3},
       {.pictures = 7, .incomplete_pictures = 1, .pictures_behind_a_loss = 2}},
      {"the middle of a picture, sent again later",
       {4},
       {0, 1, 2, 3, 4, 5},
       {.pictures = 7, .incomplete_pictures = 1},
       /*resent=*/true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<uint32_t> written;
    RtpReceiverPeer peer({.on_frame = [&](RtpReceiverPeer::Frame frame) {
      written.push_back(frame.timestamp / 3000);
    }});
    std::vector<uint16_t> order;
    for (uint16_t number = 0; number < stream.size(); ++number) {
      if (std::ranges::find(test.lost, number) == test.lost.end()) order.push_back(number);
    }
    if (test.resent) order.insert(order.end(), test.lost.begin(), test.lost.end());
    for (const uint16_t number : order) {
      const Sent& sent = stream[number];
      const uint32_t stamp = sent.picture * 3000;
      std::vector<uint8_t> packet = {0x80,
                                     static_cast<uint8_t>((sent.marker ? 0x80 : 0) | 96),
                                     0,
                                     static_cast<uint8_t>(number),
                                     static_cast<uint8_t>(stamp >> 24),
                                     static_cast<uint8_t>(stamp >> 16),
                                     static_cast<uint8_t>(stamp >> 8),
                                     static_cast<uint8_t>(stamp),
                                     0,
                                     0,
                                     0,
                                     7};
      packet.insert(packet.end(), sent.unit.begin(), sent.unit.end());
      peer.OnPacket(packet, number * 1000);
    }
    peer.Flush(100'000);
    EXPECT_EQ(written, test.written);
    const RtpReceiverPeer::Stats& account = peer.stats();
    EXPECT_EQ(account.pictures, test.account.pictures);
    EXPECT_EQ(account.incomplete_pictures, test.account.incomplete_pictures);
    EXPECT_EQ(account.pictures_behind_a_loss, test.account.pictures_behind_a_loss);
    EXPECT_EQ(account.pictures,
              std::ssize(written) + account.incomplete_pictures + account.pictures_behind_a_loss);
  }
}

}  // namespace
}  // namespace nexo::test
