// The sample program at its edges: what it refuses, what it says, and a Ctrl-C while it connects.

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tcp_socket.h"
#include "support/tools.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int kExitBadInput = 2;

ProcessResult Push(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ProgramPath("nexo-push"));
  return RunProcess(arguments);
}

TEST(NexoPush, RefusesBadInputByNameAndReason) {
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{"rtmp://127.0.0.1:99999/live/a"}, "a number from 1 to 65535, not \"99999\""},
      {{"rtmp://127.0.0.1:0/live/a"}, "not \"0\""},
      {{"rtmp://127.0.0.1:19x/live/a"}, "not \"19x\""},
      {{"rtmp://127.0.0.1:/live/a"}, "not \"\""},
      {{"--duration", "0", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not 0"},
      {{"--duration", "-2", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not -2"},
      {{"--audio", "/missing/voice.wav", "rtmp://127.0.0.1/live/a"},
       "cannot open the sound /missing/voice.wav: No such file or directory"},
      {{"--video", "/missing/clip.y4m", "rtmp://127.0.0.1/live/a"},
       "cannot open the video /missing/clip.y4m: No such file or directory"},
      {{"--music", "/missing/song.mp3", "rtmp://127.0.0.1/live/a"},
       "cannot open the music /missing/song.mp3: No such file or directory"},
      {{"--watermark", "/missing/logo.png", "rtmp://127.0.0.1/live/a"},
       "cannot open the picture /missing/logo.png: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult result = Push(c.arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_LT(result.err.size(), 200u);
    EXPECT_THAT(result.err, Not(HasSubstr("Invalid port")));
  }
}

// Before it says that it connects: else nothing listening there would be the reason.
TEST(NexoPush, RefusesAUrlWithoutAStreamName) {
  for (const std::vector<std::string>& arguments : {
           std::vector<std::string>{"rtmp://127.0.0.1:1/live"},
           {"rtmp://127.0.0.1:1/live/"},
           {"rtmp://127.0.0.1:1/live/?key=a"},
           {"--fallback", "rtmp://127.0.0.1:1/live", "vrtc://127.0.0.1/live/a"},
       }) {
    SCOPED_TRACE(arguments[0]);
    const ProcessResult result = Push(arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_THAT(result.err, HasSubstr("names no stream after its application"));
    EXPECT_EQ(result.out, "");
  }
}

// The effects list is checked whole before anything starts: one line, and nothing on standard
// output.
TEST(NexoPush, RefusesABadEffectsListBeforeItStarts) {
  const TempDir dir;
  const std::string garbage = dir.File("garbage.png");
  WriteText(garbage, "not a picture");
  const std::string small = dir.File("small.png");
  WriteBytes(dir.File("small.rgba"), std::vector<uint8_t>(64 * 64 * 4, 200));
  ASSERT_EQ(Ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "64x64", "-i",
                    dir.File("small.rgba"), small})
                .exit_code,
            0);
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"--effects", "blur=0.5"}, "no effect is called \"blur\"; there are smooth, white"},
      {{"--effects", "smooth=0.6,white=1.5"}, "white must be a number from 0 to 1, not \"1.5\""},
      {{"--effects", "sharpen=-0.1"}, "not \"-0.1\""},
      {{"--effects", "smooth=nan"}, "not \"nan\""},
      {{"--effects", "smooth=0.5x"}, "not \"0.5x\""},
      {{"--effects", "smooth="}, "not \"\""},
      {{"--effects", "smooth=0.5,"}, "expected KEY=VALUE, not \"\""},
      {{"--effects", "smooth"}, "expected KEY=VALUE, not \"smooth\""},
      {{"--effects", "smooth=0.2,smooth=0.3"}, "smooth is given twice"},
      {{"--effects", "lut=/missing/look.png"},
       "cannot open the lookup /missing/look.png: No such file or directory"},
      {{"--effects", "lut=" + garbage}, "the lookup " + garbage + ": "},
      {{"--effects", "lut=" + small}, "the lookup " + small + " is 64x64, not 512x512"},
      {{"--effects-resources", "/missing", "--effects", "smooth=0.1"},
       "/missing holds no bellis_res folder"},
      {{"--audio-only", "--effects", "smooth=0.1"}, "excludes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("rtmp://127.0.0.1:1/live/a");
    const ProcessResult result = Push(arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(NexoPush, PrintsFailuresAsJsonToo) {
  const ProcessResult result = Push({"--json", "--duration", "0", "rtmp://127.0.0.1/live/a"});
  EXPECT_EQ(result.exit_code, kExitBadInput);
  EXPECT_THAT(result.out,
              testing::MatchesRegex("\\{\"time\":[0-9.]+,\"event\":\"failed\",\"exitCode\":2,"
                                    "\"reason\":\"--duration: must be .*\"\\}\n"));
}

TEST(NexoPush, HelpShowsTheDefaults) {
  const ProcessResult result = Push({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* text :
       {"=pattern", "=tone", "=1280x720", "=20", "800 with --size", "from 1500 over RTMP"}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

// A server that takes the connection and never answers is not one that cannot be reached; while
// the program waits for it, its status line says so.
TEST(NexoPush, AServerThatNeverAnswersIsSaidNotToAnswer) {
  const TcpSocket listener = TcpSocket::Listen();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  Subprocess push(
      {ProgramPath("nexo-push"), "--json", "--audio-only", "rtmp://" + server + "/live/a"});
  const TcpSocket client = listener.Accept();
  ASSERT_TRUE(client.valid());
  const ProcessResult result = push.Wait();
  EXPECT_EQ(result.exit_code, 1);
  const std::string said = "the server took the connection but did not answer within 10 s.";
  EXPECT_EQ(result.err, "nexo-push: " + said + "\n");
  EXPECT_THAT(result.out, HasSubstr(R"("event":"status","state":"connecting","to":")" + server));
  EXPECT_THAT(result.out,
              HasSubstr(R"("event":"connectFail","code":"0x30020903","reason":")" + said));
  EXPECT_THAT(result.out, testing::ContainsRegex(R"(\{"time":1[0-9][.][0-9]+,"event":"failed")"));
}

// A server that takes the connection and never answers: only the Ctrl-C can end the connect.
TEST(NexoPush, ACtrlCEndsAConnectThatTheServerLeavesHanging) {
  const TcpSocket listener = TcpSocket::Listen();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  Subprocess push({ProgramPath("nexo-push"), "--audio-only", "rtmp://" + server + "/live/a"});
  ASSERT_TRUE(WaitUntil([&] { return push.Out().find("connecting") != std::string::npos; }));
  EXPECT_THAT(push.Out(), HasSubstr("connecting  to=" + server));
  const TcpSocket client = listener.Accept();
  ASSERT_TRUE(client.valid());
  push.Signal(SIGINT);
  const ProcessResult result = push.Wait();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("stopped while connecting"));
}

}  // namespace
}  // namespace nexo::test
