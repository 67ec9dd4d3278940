// The sample program against the real-time server: turned away, it goes live over RTMP on a real
// one; let in, its status lines count what it sends.

#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <regex>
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

  // Until a picture has gone out and a status line has followed it, however long a loaded machine
  // takes to encode the first one.
  Subprocess push({ProgramPath("nexo-push"), "--fallback", nginx.Url("fallback"), url});
  const auto pushed = [&] {
    const std::string out = push.Out();
    const size_t first = out.find("firstFramePushed");
    return first != std::string::npos && out.find("status", first) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return pushed() || !push.IsRunning(); }));
  ASSERT_TRUE(pushed()) << push.Out();
  push.Signal(SIGINT);
  const ProcessResult pushing = push.Wait();
  EXPECT_EQ(pushing.exit_code, 0) << pushing.err;
  EXPECT_THAT(pushing.out, HasSubstr("fallbackToRtmp"));
  // The library tells of the fall back once the fallback's connect has ended: until then the
  // program names both servers it may be waiting for.
  const std::string realtime_server = url.substr(url.find("slb_ip=") + 7);
  EXPECT_THAT(pushing.out, HasSubstr("connecting  to=" + realtime_server +
                                     "  fallback=127.0.0.1:" + std::to_string(nginx.port())));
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

// The transport's own rates of a real-time push come every four seconds, and read 0 until its
// first pictures have been counted in one; the status lines count the pictures and bytes sent
// from the first: the line that follows the first picture, however late a busy machine sends it,
// shows them, if no line before it has.
TEST(NexoPush, AVrtcPushReportsWhatItSendsFromItsFirstSecond) {
  const TempDir dir;
  Subprocess peer({ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", dir.File("peer")});
  ASSERT_TRUE(WaitUntil([&] { return peer.Out().ends_with('\n'); }));
  const std::string line = peer.Out();
  const std::string url = line.substr(line.find("vrtc://"), line.size() - 1 - line.find("vrtc://"));

  Subprocess push({ProgramPath("nexo-push"), "--json", "--size", "160x96", url});
  const auto status_after_first_picture = [&] {
    const std::string out = push.Out();
    const size_t first = out.find("firstFramePushed");
    return first != std::string::npos &&
           out.find("\"event\":\"status\",\"fps\"", first) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return status_after_first_picture() || !push.IsRunning(); }));
  ASSERT_TRUE(status_after_first_picture()) << push.Out() << push.Err();
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  peer.Signal(SIGTERM);

  const std::regex status(R"re("event":"status","fps":(\d+),"kbps":(\d+))re");
  const size_t first_picture = ended.out.find("firstFramePushed");
  ASSERT_NE(first_picture, std::string::npos) << ended.out;
  // The line after the first picture, and the one that closes the push.
  int lines = 0, counted = 0;
  bool judged = false;
  for (auto it = std::sregex_iterator(ended.out.begin(), ended.out.end(), status);
       it != std::sregex_iterator(); ++it) {
    ++lines;
    if (judged) continue;
    counted += std::stoi((*it)[1]) > 0 && std::stoi((*it)[2]) > 0;
    judged = static_cast<size_t>(it->position()) > first_picture;
  }
  EXPECT_GE(lines, 2) << ended.out;
  EXPECT_GT(counted, 0) << ended.out;
}

}  // namespace
}  // namespace nexo::test
