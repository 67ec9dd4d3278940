// The sample program, turned away by a real-time server, goes live over RTMP on a real one.

#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/tools.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;

TEST(NexoPush, ARefusedRealtimePushFallsBackToRtmp) {
  const TempDir dir;
  std::filesystem::create_directories(dir.File("peer"));
  const NginxServer nginx;
  Subprocess peer(
      {ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", dir.File("peer"), "--refuse", "611"});
  ASSERT_TRUE(WaitUntil([&] { return peer.Out().ends_with('\n'); }));
  const std::string line = peer.Out();
  const std::string url = line.substr(line.find("vrtc://"), line.size() - 1 - line.find("vrtc://"));

  const ProcessResult push = RunProcess(
      {ProgramPath("nexo-push"), "--duration", "3", "--fallback", nginx.Url("fallback"), url});
  EXPECT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("fallbackToRtmp"));
  EXPECT_THAT(push.out, HasSubstr("firstFramePushed"));
  peer.Signal(SIGTERM);

  ASSERT_TRUE(nginx.WaitUntilIdle());
  ASSERT_EQ(nginx.Recordings().size(), 1u);
  const std::string recording = nginx.Recordings()[0];
  const ProcessResult streams =
      Ffprobe({"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", recording});
  EXPECT_EQ(streams.err, "");
  EXPECT_THAT(streams.out, HasSubstr("h264"));
  EXPECT_THAT(streams.out, HasSubstr("aac"));
  const ProcessResult decoded = Ffmpeg({"-v", "error", "-i", recording, "-f", "null", "-"});
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.err, "");
}

}  // namespace
}  // namespace nexo::test
