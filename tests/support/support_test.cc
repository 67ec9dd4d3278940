#include <gtest/gtest.h>

#include "support/tcp_socket.h"
#include "support/tools.h"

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

}  // namespace
}  // namespace nexo::test
