// The sample program at its edges: what it refuses, what it says, and a Ctrl-C while it connects.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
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

// The time of the first event of that name in --json output, in seconds since the program began.
std::optional<double> TimeOf(const std::string& out, const std::string& event) {
  const std::regex line("\\{\"time\":([0-9.]+),\"event\":\"" + event + "\"");
  std::smatch found;
  if (!std::regex_search(out, found, line)) return std::nullopt;
  return std::stod(found[1]);
}

TEST(NexoPush, RefusesBadInputByNameAndReason) {
  const TempDir dir;
  const std::vector<uint8_t> png_start = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  const std::string picture = dir.File("picture.png");
  WriteBytes(picture, png_start);
  const std::string renamed = dir.File("picture.y4m");
  WriteBytes(renamed, png_start);
  const std::string clip = dir.File("clip.Y4M");
  WriteText(clip, "YUV4MPEG2 W16 H16 F20:1 C420\n");
  const std::string no_rate = dir.File("no_rate.y4m");
  WriteText(no_rate, "YUV4MPEG2 W16 H16 F0:0 C420\n");
  // A rate over no time, which the camera road and --external both refuse by name.
  const std::string over_no_time = dir.File("over_no_time.y4m");
  WriteText(over_no_time, "YUV4MPEG2 W16 H16 F30:0 C420\nFRAME\n" + std::string(384, 'x'));
  // Headers that a reader by sscanf took: a width with letters after it, an odd side, 4:2:2.
  const auto clip_of = [&](const std::string& name, const std::string& header) {
    WriteText(dir.File(name), header + "\nFRAME\n" + std::string(384, 'x'));
    return dir.File(name);
  };
  const std::string lettered = clip_of("lettered.y4m", "YUV4MPEG2 W16abc H16 F20:1 C420");
  const std::string odd = clip_of("odd.y4m", "YUV4MPEG2 W15 H16 F20:1 C420");
  const std::string chroma = clip_of("chroma.y4m", "YUV4MPEG2 W16 H16 F20:1 C422");
  const std::string whole = clip_of("whole.y4m", "YUV4MPEG2 W16 H16 F20:1 C420");
  const std::string fast = clip_of("fast.y4m", "YUV4MPEG2 W16 H16 F1001:1 C420");
  // Opening one would wait for a writer for ever.
  const std::string fifo_clip = dir.File("fifo.y4m");
  const std::string fifo_sound = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(fifo_clip.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fifo_sound.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"rtmp://127.0.0.1:99999/live/a"}, "a number from 1 to 65535, not \"99999\""},
      {{"rtmp://127.0.0.1:0/live/a"}, "not \"0\""},
      {{"rtmp://127.0.0.1:19x/live/a"}, "not \"19x\""},
      {{"rtmp://127.0.0.1:/live/a"}, "not \"\""},
      {{"--duration", "0", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not 0"},
      {{"--duration", "-2", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not -2"},
      // A push of endless seconds would never end by its --duration.
      {{"--duration", "inf", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not inf"},
      {{"--duration", "nan", "rtmp://127.0.0.1/live/a"}, "seconds above 0, not nan"},
      {{"--audio", "/missing/voice.wav", "rtmp://127.0.0.1/live/a"},
       "cannot open the sound /missing/voice.wav: No such file or directory"},
      {{"--video", "/missing/clip.y4m", "rtmp://127.0.0.1/live/a"},
       "cannot open the video /missing/clip.y4m: No such file or directory"},
      {{"--music", "/missing/song.mp3", "rtmp://127.0.0.1/live/a"},
       "cannot open the music /missing/song.mp3: No such file or directory"},
      {{"--watermark", "/missing/logo.png", "rtmp://127.0.0.1/live/a"},
       "cannot open the picture /missing/logo.png: No such file or directory"},
      {{"notaurl"}, "the URL must start with rtmp:// or vrtc://, not \"notaurl\""},
      // Before, a load balancer's address that the library refuses was refused once the
      // devices were open and the program had said that it connected.
      {{"vrtc://127.0.0.1/live/a?slb_ip=bogus"},
       "nexo-push: url's slb_ip is \"bogus\", but must be HOST:PORT with a port from 1 to 65535"},
      {{"vrtc://127.0.0.1/live/a?x=1&slb_ip=127.0.0.1:0"}, "url's slb_ip is \"127.0.0.1:0\""},
      {{"vrtc://127.0.0.1/live/a?slb_ip=localhost:1106"},
       "url's slb_ip is \"localhost:1106\", but its host must be an IP address"},
      {{"vrtc://127.0.0.1/live/a?slb_i_multi=127.0.0.1:1106||[::1]"},
       "url's slb_i_multi holds \"[::1]\", but must be HOST:PORT"},
      // Only a media server named after an '@' takes the load balancers' place: after another
      // '@' after the stream, or one naming a media server without a port, the push waited on a
      // name for ever.
      {{"vrtc://127.0.0.1/live/a@x=1?slb_ip=localhost:1106"},
       "url's slb_ip is \"localhost:1106\", but its host must be an IP address"},
      {{"vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_ip=127.0.0.1"},
       "url's slb_ip is \"localhost:1106\", but its host must be an IP address"},
      // A vrtc:// URL's ports are judged as an RTMP URL's, whatever else the URL names: the own
      // server's port was taken beside load balancers, and a media server's out of range (or
      // "9x", read as 9) was left for the library, which refuses it.
      {{"vrtc://127.0.0.1:99999/live/a?slb_ip=127.0.0.1:1106"},
       "a number from 1 to 65535, not \"99999\""},
      {{"vrtc://[::1]:0/live/a@sfu_ip=127.0.0.1&sfu_port=9"}, "not \"0\""},
      {{"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=99999"},
       "nexo-push: url's sfu_port is \"99999\", but must be a port from 1 to 65535."},
      {{"vrtc://127.0.0.1/live/a@sfu_ip=127.0.0.1&sfu_port=9x?slb_ip=127.0.0.1:1106"},
       "url's sfu_port is \"9x\""},
      {{"rtmp://"}, "the URL names no server: \"rtmp://\""},
      {{"vrtc://:1106/live/a"}, "the URL names no server"},
      // The library looked up "[", connected to the first port of two, and looked up no name
      // at all past 255 characters ("the name  did not resolve"), each a failed push.
      {{"rtmp://[::1/live/a"}, "does not close the bracket of its server's address"},
      {{"vrtc://[::1/live/a"}, "does not close the bracket of its server's address"},
      {{"rtmp://127.0.0.1:1935:1935/live/a"}, "as HOST, HOST:PORT or [IPv6]:PORT"},
      {{"rtmp://[::1]1935/live/a"}, "as HOST, HOST:PORT or [IPv6]:PORT"},
      {{"rtmp://[]:1935/live/a"}, "the URL names no server: \"rtmp://[]:1935/live/***\""},
      {{"rtmp://fe80::1/live/a"}, "as HOST, HOST:PORT or [IPv6]:PORT"},
      // A vrtc:// URL's private parameters follow an '@' after its stream; the library published
      // each as a stream named by what came before the first '@', and looked that up as the
      // server.
      {{"vrtc://u@[::1]:70000/live/a"}, "the URL holds an '@' before its stream"},
      {{"vrtc://u@127.0.0.1/live/a?slb_ip=127.0.0.1:1106"}, "holds an '@' before its stream"},
      {{"vrtc://@127.0.0.1/live/a?slb_ip=127.0.0.1:1106"},
       "the URL holds an '@' before its stream (a vrtc:// URL names no user; private parameters "
       "follow an '@' after the stream): \"vrtc://***@127.0.0.1/live/***\""},
      {{"vrtc://a@b@127.0.0.1/live/a?slb_ip=127.0.0.1:1106"}, "holds an '@' before its stream"},
      {{"vrtc://u@@[::1]:1106/live/a"}, "holds an '@' before its stream"},
      {{"rtmp://" + std::string(256, 'a') + "/live/a"},
       "the URL's server name is 256 characters long; a name has at most 255"},
      {{"vrtc://" + std::string(300, 'a') + ":1106/live/a"}, "is 300 characters long"},
      {{"rtmp://h/live/" + std::string(1024, 'a')}, "the library takes at most 1023"},
      {{"--fallback", "vrtc://h/live/a", "vrtc://h/live/a"}, "--fallback must start with rtmp://"},
      // An RTMP push said that it had a fallback, and never fell back to it.
      {{"--fallback", "rtmp://h/live/b", "rtmp://h/live/a"}, "--fallback is for a vrtc:// push"},
      {{"--bogus", "rtmp://h/live/a"}, "--bogus (nexo-push --help lists the options)"},
      // Which the library refused only once the push was live, as a failed push.
      {{"--video-only", "--music", picture, "rtmp://h/live/a"}, "--video-only excludes --music"},
      // A flag it does not know is named before the URL found missing.
      {{"--bogus"}, "--bogus (nexo-push --help lists the options)"},
      {{"--size", "100000x100000", "rtmp://h/live/a"},
       "--size 100000x100000: each side must be from 16 to 4096 pixels"},
      {{"--size", "4096x4096", "rtmp://h/live/a"}, "the encoder takes at most 3072x3072"},
      {{"--size", "641x480", "rtmp://h/live/a"}, "both sides must be even"},
      {{"--size", "1280x", "rtmp://h/live/a"}, "--size must be WIDTHxHEIGHT, such as 1280x720"},
      {{"--bitrate", "0", "rtmp://h/live/a"},
       "--bitrate: must be a whole number of kbit/s from 10 to 100000, not 0"},
      {{"--fps", "61", "rtmp://h/live/a"}, "--fps: must be a whole number of pictures a second"},
      {{"--video", picture, "rtmp://h/live/a"},
       "--video takes pattern, a Y4M file or /dev/videoN; " + picture + " is a PNG picture"},
      {{"--video", renamed, "rtmp://h/live/a"}, renamed + " is a PNG picture"},
      {{"--audio", picture, "rtmp://h/live/a"},
       "--audio takes tone, a WAV file or alsa:NAME; " + picture + " is a PNG picture"},
      {{"--video", clip, "rtmp://h/live/a"},
       "--video reads Y4M video from a file whose name ends in .y4m, not " + clip},
      {{"--video", no_rate, "rtmp://h/live/a"}, "at a frame rate above 0 and at most 1000"},
      {{"--video", over_no_time, "rtmp://h/live/a"}, "its frame rate F30:0 is none"},
      {{"--external", "--video", over_no_time, "rtmp://h/live/a"}, "its frame rate F30:0 is none"},
      {{"--video", lettered, "rtmp://h/live/a"}, "its width W16abc is no whole number"},
      {{"--external", "--video", lettered, "rtmp://h/live/a"},
       "its width W16abc is no whole number"},
      {{"--external", "--video", odd, "rtmp://h/live/a"},
       "the picture is 15 x 16; pushed pictures have even sides"},
      {{"--video", chroma, "rtmp://h/live/a"}, "its colour format C422 is not 8-bit 4:2:0"},
      {{"--external", "--video", fast, "rtmp://h/live/a"},
       "its frame rate F1001:1 is above 1000 pictures a second"},
      // A folder opens, and would fail only when read.
      {{"--video", dir.path().string(), "rtmp://h/live/a"},
       "the video " + dir.path().string() + " is a folder, not a file"},
      {{"--audio", dir.path().string(), "rtmp://h/live/a"}, "the sound " + dir.path().string()},
      {{"--music", dir.path().string(), "rtmp://h/live/a"},
       "the music " + dir.path().string() + " is a folder, not a file"},
      {{"--watermark", dir.path().string(), "rtmp://h/live/a"},
       "the picture " + dir.path().string() + " is a folder, not a file"},
      {{"--video", fifo_clip, "rtmp://h/live/a"},
       "the video " + fifo_clip + " is not a regular file"},
      {{"--external", "--video", fifo_clip, "rtmp://h/live/a"},
       "the video " + fifo_clip + " is not a regular file"},
      {{"--audio", fifo_sound, "rtmp://h/live/a"},
       "the sound " + fifo_sound + " is not a regular file"},
      {{"--music", fifo_sound, "rtmp://h/live/a"},
       "the music " + fifo_sound + " is not a regular file"},
      // Before the push, which would otherwise refuse the text a second after it went live, or
      // send nothing at all.
      {{"--sei", std::string(4001, 'a'), "rtmp://h/live/a"},
       "--sei takes a text of 1 to 4000 bytes, not 4001"},
      {{"--sei", "", "rtmp://h/live/a"}, "--sei takes a text of 1 to 4000 bytes, not 0"},
      // Before the push, which would otherwise run until the picture came, and then fail.
      {{"--snapshot", "/no-such-folder/x.png", "rtmp://h/live/a"},
       "--snapshot: cannot write /no-such-folder/x.png: No such file or directory"},
      {{"--snapshot", dir.path().string(), "rtmp://h/live/a"},
       "--snapshot: " + dir.path().string() + " is a folder, not a file"},
      // The picture was written over the clip or the file being pushed.
      {{"--video", whole, "--snapshot", whole, "rtmp://h/live/a"},
       "--snapshot: " + whole + " is the file of --video, which the push reads"},
      {{"--external", "--video", whole, "--snapshot", dir.File("./whole.y4m"), "rtmp://h/live/a"},
       "is the file of --video"},
      {{"--music", picture, "--snapshot", picture, "rtmp://h/live/a"}, "is the file of --music"},
      {{"--watermark", picture, "--snapshot", picture, "rtmp://h/live/a"},
       "is the file of --watermark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult result = Push(c.arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_LT(result.err.size(), 200u);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, Not(HasSubstr("Invalid port")));
  }
}

// A WAV file of 16-bit mono samples at 48 kHz: plain, whose format tag is `tag`, or extensible, of
// that sub-format; its block size is `block`.
std::string WavOf(uint16_t tag, bool extensible, uint16_t block = 2) {
  const auto u16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  const auto u32 = [&](uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
  constexpr uint32_t kRate = 48000;
  std::string format =
      u16(extensible ? 0xfffe : tag) + u16(1) + u32(kRate) + u32(2 * kRate) + u16(block) + u16(16);
  if (extensible) format += u16(22) + u16(16) + u32(4) + u16(tag) + std::string(14, '\0');
  const std::string data(9600, '\0');
  const std::string body =
      "WAVEfmt " + u32(format.size()) + format + "data" + u32(data.size()) + data;
  return "RIFF" + u32(body.size()) + body;
}

// The sound file is judged by its encoding alike on the microphone road and on --external: an
// unknown format tag, and an extensible file whose sub-format names none, refused with the reason
// before anything is pushed (--external read them as 16-bit samples); its PCM taken on both.
TEST(NexoPush, AWavFilesEncodingIsJudgedAlikeOnBothRoads) {
  const TempDir dir;
  const TcpSocket refusing = TcpSocket::ReservePort();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(refusing.port()) + "/live/a";
  constexpr int kExitPushFailed = 1;
  const std::string refused =
      "it is no WAV file of PCM or floating-point samples, or it is damaged";
  const struct {
    const char* name;
    uint16_t tag;
    bool extensible;
    int exit_code;
  } cases[] = {
      {"unknown.wav", 99, false, kExitBadInput},
      {"zeroed.wav", 0, true, kExitBadInput},
      {"pcm.wav", 1, false, kExitPushFailed},
      {"extensible.wav", 1, true, kExitPushFailed},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    WriteText(path, WavOf(c.tag, c.extensible));
    for (const bool external : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (external ? " --external" : ""));
      // No --duration: the push ends at the refusal, however long the program takes to get there.
      std::vector<std::string> arguments = {"--audio", path, url};
      if (external) arguments.insert(arguments.begin(), "--external");
      const ProcessResult result = Push(arguments);
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      if (c.exit_code == kExitBadInput) {
        EXPECT_THAT(result.err, HasSubstr(path)) << result.err;
        EXPECT_THAT(result.err, HasSubstr(refused)) << result.err;
      } else {
        EXPECT_THAT(result.err, HasSubstr("was refused")) << result.err;
      }
    }
  }
}

// A PCM file whose block size does not fit its samples is refused on both roads; --external says
// that the block size is wrong, where it named the format tag, which is sound.
TEST(NexoPush, AWavFileRefusedForItsBlockSizeSaysSo) {
  const TempDir dir;
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(TcpSocket::ReservePort().port()) + "/live/a";
  for (const bool extensible : {false, true}) {
    const std::string path = dir.File(extensible ? "extensible.wav" : "plain.wav");
    WriteText(path, WavOf(1, extensible, 4));
    for (const bool external : {false, true}) {
      SCOPED_TRACE(path + (external ? " --external" : ""));
      std::vector<std::string> arguments = {"--audio", path, url};
      if (external) arguments.insert(arguments.begin(), "--external");
      const ProcessResult result = Push(arguments);
      EXPECT_EQ(result.exit_code, kExitBadInput) << result.err;
      EXPECT_THAT(result.err, HasSubstr(path));
      EXPECT_THAT(
          result.err,
          HasSubstr("it is no WAV file of PCM or floating-point samples, or it is damaged"));
      if (external) {
        EXPECT_THAT(result.err,
                    HasSubstr("its block size is 4 bytes where 1 channel of 16 bits take 2"));
        EXPECT_THAT(result.err, Not(HasSubstr("format tag")));
      }
    }
  }
}

// A device that cannot be opened is named, with what stood in the way.
TEST(NexoPush, ADeviceThatCannotBeOpenedIsNamedWithTheCause) {
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"--video", "/dev/video-missing"},
       "capture camera open failed: /dev/video-missing: no such device."},
      {{"--video", "/dev/null"}, "capture camera open failed: /dev/null: not a video device."},
      {{"--audio", "alsa:nothere"},
       "capture mic open failed: ALSA device \"nothere\": no such device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("rtmp://127.0.0.1:1/live/a");
    const ProcessResult result = Push(arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_EQ(result.err, "nexo-push: " + c.says + "\n");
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

// A URL's control characters and bytes that are no UTF-8 are shown as \xNN in the refusal, as
// the library shows them, never written to the terminal.
TEST(NexoPush, AUrlsControlCharactersAreShownEscaped) {
  const struct {
    std::string url;
    std::string says;  // the whole of standard error
  } cases[] = {
      {"rtmps://h\x1b[31m/live/KEY",
       "nexo-push: the URL must start with rtmp:// or vrtc://, not "
       "\"rtmps://h\\x1b[31m/live/***\"\n"},
      {"vrtc://127.0.0.1/live/a?slb_ip=x\x1b[2J:80",
       "nexo-push: url's slb_ip is \"x\\x1b[2J:80\", but its host must be an IP address: the "
       "address there is not looked up.\n"},
      {"rtmp://h\x07\xff\xc2\x9b\xc3\xa9/KEY",
       "nexo-push: the URL names no stream after its application: it must look like "
       "rtmp://host/app/stream, not \"rtmp://h\\x07\\xff\\xc2\\x9b\xc3\xa9/***\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult result = Push({c.url});
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_EQ(result.err, c.says);
    EXPECT_EQ(result.out, "");
  }
}

// A refused URL is shown as the library's log shows it: its stream name, query and any password
// are the publisher's secrets. Before, each refusal quoted the URL whole, and a user name before
// an RTMP server was taken for the host, its password shown as the server's port or address.
TEST(NexoPush, ARefusedUrlShowsNoKeyOrPassword) {
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"rtmps://h/live/KEY"}, "must start with rtmp:// or vrtc://, not \"rtmps://h/live/***\""},
      {{"rtmp://h/KEY?auth=SECRET"}, "names no stream after its application"},
      {{"--fallback", "rtmp://h/KEY", "vrtc://h/live/a"}, "not \"rtmp://h/***\""},
      {{"--fallback", "rtmp://h/live/b", "rtmp://h/live/KEY?auth=SECRET"},
       "--fallback is for a vrtc:// push, not for \"rtmp://h/live/***\""},
      {{"rtmp://user:SECRET@h/live/KEY"},
       "names a user before its server, which RTMP does not take: \"rtmp://***@h/live/***\""},
      {{"--duration", "1", "rtmp://user:SECRET@127.0.0.1:1/live/KEY"}, "rtmp://***@127.0.0.1:1/"},
      {{"vrtc://user:SECRET@b@h/live/KEY"}, "after the stream): \"vrtc://***@h/live/***\""},
      {{"vrtc://user:SECRET@h/live/KEY"}, "after the stream): \"vrtc://***@h/live/***\""},
      {{"rtmp://h/live/a", "rtmp://h/live/KEY"}, "not expected: rtmp://h/live/***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const ProcessResult result = Push(c.arguments);
    EXPECT_EQ(result.exit_code, kExitBadInput);
    EXPECT_THAT(result.err, HasSubstr(c.says));
    for (const std::string& output : {result.out, result.err}) {
      EXPECT_THAT(output, Not(HasSubstr("KEY")));
      EXPECT_THAT(output, Not(HasSubstr("SECRET")));
    }
  }
}

// The effects list is checked whole before anything starts: one line, and nothing on standard
// output.
TEST(NexoPush, RefusesABadEffectsListBeforeItStarts) {
  const TempDir dir;
  const std::string garbage = dir.File("garbage.png");
  WriteText(garbage, "not a picture");
  // Shorter than a PNG's signature.
  const std::string cut = dir.File("cut.png");
  WriteText(cut, "x");
  const std::string small = dir.File("small.png");
  // Opening it would wait for a writer for ever, as a FIFO named as a watermark would.
  const std::string fifo = dir.File("fifo.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteBytes(dir.File("small.rgba"), std::vector<uint8_t>(64 * 64 * 4, 200));
  ASSERT_EQ(Ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "64x64", "-i",
                    dir.File("small.rgba"), small})
                .exit_code,
            0);
  // A lookup of the right size, which a snapshot would be written over.
  const std::string look = dir.File("look.png");
  WriteBytes(dir.File("look.rgba"), std::vector<uint8_t>(512 * 512 * 4, 200));
  ASSERT_EQ(Ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "512x512", "-i",
                    dir.File("look.rgba"), look})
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
      {{"--effects", "waist=0.5,legs=1.5"}, "legs must be a number from -1 to 1, not \"1.5\""},
      {{"--effects", "waist=-0.5,legs=-1.5"}, "legs must be a number from -1 to 1, not \"-1.5\""},
      // A strength too small for a float is its 0, and the list is read on to its fault.
      {{"--effects", "thin_face=1e-50,waist=-1e-50,legs=2"},
       "legs must be a number from -1 to 1, not \"2\""},
      {{"--effects", "gestures=yes"}, "gestures must be on or off, not \"yes\""},
      {{"--effects", "lut=/missing/look.png"},
       "cannot open the lookup /missing/look.png: No such file or directory"},
      {{"--effects", "lut=" + garbage}, "the lookup " + garbage + ": "},
      {{"--effects", "lut=" + dir.path().string()},
       "the lookup " + dir.path().string() + ": a folder, not a PNG file"},
      {{"--effects", "lut=" + cut}, "the lookup " + cut + ": the file is cut short"},
      {{"--effects", "lut=" + small}, "the lookup " + small + " is 64x64, not 512x512"},
      {{"--effects", "lut=" + fifo}, "the lookup " + fifo + " is not a regular file"},
      {{"--effects-resources", "/missing", "--effects", "smooth=0.1"},
       "/missing holds no bellis_res folder"},
      {{"--audio-only", "--effects", "smooth=0.1"}, "excludes"},
      {{"--effects", "lut=" + look, "--snapshot", look},
       "--snapshot: " + look + " is the file of --effects' lut, which the push reads"},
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

TEST(NexoPush, HelpShowsTheDefaultsAndTheExitCodes) {
  const ProcessResult result = Push({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* text :
       {"=pattern", "=tone", "=1280x720", "=20", "800 with --size", "from 1500 over RTMP",
        "Exit codes:", "  1  the push failed", "  2  an argument, a URL, a file or a device",
        // Before, these two flags were listed without a word of what they do.
        "Push the sound alone", "Push the pictures alone"}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
  const ProcessResult version = Push({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, testing::MatchesRegex("nexo-push [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// Nothing listens at the port: the words say so, and which address it was.
TEST(NexoPush, AServerThatRefusesTheConnectionIsNamed) {
  const TcpSocket reserved = TcpSocket::ReservePort();
  const std::string server = "127.0.0.1:" + std::to_string(reserved.port());
  const ProcessResult result = Push({"--audio-only", "rtmp://" + server + "/live/a"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "nexo-push: the server cannot be reached: the connection to " + server +
                            " was refused.\n");
}

// The server a vrtc:// push says it connects to is the load balancer that slb_ip names, wherever
// the query names it, as the library reads it. Before, an slb_ip after another field was not
// seen, and the push said it connected to the URL's host at the scheme's port; and it named the
// load balancer where a media server after an '@' took its place. Without slb_ip it named the
// URL's host at the scheme's port where slb_i_multi's first load balancer is tried.
TEST(NexoPush, SaysItConnectsToTheLoadBalancerWhereverTheQueryNamesIt) {
  for (const char* url :
       {"vrtc://127.0.0.1/live/a?slb_ip=127.0.0.1:9",
        "vrtc://127.0.0.1/live/a?x=1&slb_ip=127.0.0.1:9",
        "vrtc://127.0.0.1/live/a?slb_i_multi=|127.0.0.1:9|127.0.0.1:10",
        "vrtc://127.0.0.1/live/a?slb_ip=127.0.0.1:9&slb_i_multi=127.0.0.1:10",
        // A media server named after an '@' takes the load balancers' place, which go unjudged.
        "vrtc://127.0.0.1/live/a?slb_ip=localhost:1106&x=1@sfu_ip=127.0.0.1&sfu_port=9"}) {
    SCOPED_TRACE(url);
    const ProcessResult result = Push({"--json", "--audio-only", "--duration", "0.5", url});
    EXPECT_NE(result.exit_code, kExitBadInput) << result.err;
    EXPECT_THAT(result.out, HasSubstr(R"("to":"127.0.0.1:9")"));
  }
}

// The network reaches a vrtc:// URL's own server at its own port, whatever port the URL gives it;
// the program said it connected to the URL's port.
TEST(NexoPush, SaysItConnectsToAVrtcUrlsOwnServerAtTheNetworksPort) {
  for (const char* url : {"vrtc://127.0.0.1:9/live/a", "vrtc://[::1]:9/live/a@x=1"}) {
    SCOPED_TRACE(url);
    const ProcessResult result = Push({"--json", "--audio-only", "--duration", "0.5", url});
    EXPECT_NE(result.exit_code, kExitBadInput) << result.err;
    EXPECT_THAT(result.out, HasSubstr(std::string(R"("to":")") +
                                      (url[7] == '[' ? "[::1]" : "127.0.0.1") + ":1106\""));
    EXPECT_THAT(result.out, Not(HasSubstr(":9\"")));
  }
}

// An IPv6 address in brackets without a port is pushed to at the scheme's port; its colons are
// none of the port's.
TEST(NexoPush, AnAddressInBracketsWithoutAPortTakesTheSchemesPort) {
  for (const auto& [url, server] :
       {std::pair{"rtmp://[::1]/live/a", "[::1]:1935"}, {"vrtc://[::1]/live/a", "[::1]:1106"}}) {
    SCOPED_TRACE(url);
    const ProcessResult result = Push({"--json", "--audio-only", "--duration", "0.5", url});
    EXPECT_NE(result.exit_code, kExitBadInput) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("the port in the URL")));
    EXPECT_THAT(result.out, HasSubstr(std::string("\"to\":\"") + server + "\""));
  }
  // With private parameters after the stream's '@' too, which hold colons of their own.
  const ProcessResult result = Push(
      {"--json", "--audio-only", "--duration", "0.5", "vrtc://[::1]:1106/live/a@x=1:2&y=[::2]:3"});
  EXPECT_NE(result.exit_code, kExitBadInput) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("the port in the URL")));
  EXPECT_THAT(result.out, HasSubstr(R"("to":"[::1]:1106")"));
}

// A server that takes the connection and never answers is not one that cannot be reached; while
// the program waits for it, its status line says so.
TEST(NexoPush, AServerThatNeverAnswersIsSaidNotToAnswer) {
  const TcpSocket listener = TcpSocket::Listen();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  Subprocess push(
      {ProgramPath("nexo-push"), "--json", "--audio-only", "rtmp://" + server + "/live/a"});
  const TcpSocket client = listener.AcceptWhile([&] { return push.IsRunning(); });
  ASSERT_TRUE(client.valid()) << push.Wait().exit_code << ": " << push.Err();
  const ProcessResult result = push.Wait();
  EXPECT_EQ(result.exit_code, 1);
  const std::string said = "the server took the connection but did not answer within 10 s.";
  EXPECT_EQ(result.err, "nexo-push: " + said + "\n");
  EXPECT_THAT(result.out, HasSubstr(R"("event":"status","state":"connecting","to":")" + server));
  EXPECT_THAT(result.out,
              HasSubstr(R"("event":"connectFail","code":"0x30020903","reason":")" + said));
  EXPECT_THAT(result.out, testing::ContainsRegex(R"(\{"time":[0-9.]+,"event":"failed")"));
  // It gives up once the server has had its ten seconds from the start of the connect, and not
  // before; how much later a loaded machine tells of it is no part of the behaviour. The times are
  // cut to whole milliseconds, so that the two may show a millisecond less between them.
  const std::optional<double> connecting = TimeOf(result.out, "connecting");
  const std::optional<double> failed = TimeOf(result.out, "connectFail");
  ASSERT_TRUE(connecting && failed) << result.out;
  constexpr double kConnectLimitS = 10;
  constexpr double kPrintedS = 0.001;
  EXPECT_GT(*failed - *connecting, kConnectLimitS - 1.5 * kPrintedS) << result.out;
}

// A server that takes the connection and never answers, with a --duration shorter than the time
// the library gives it: the run ends at its --duration, as a failed push, and its last line says
// what it was still waiting for. Before, it ran on until the library gave up, and beyond, while it
// connected again. The seconds are counted from the connect on the program's own clock: how much
// later a loaded machine tells of it is no part of the behaviour.
TEST(NexoPush, APushNotLiveAtItsDurationEndsThen) {
  const TcpSocket listener = TcpSocket::Listen();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  Subprocess push({ProgramPath("nexo-push"), "--json", "--audio-only", "--duration", "2",
                   "rtmp://" + server + "/live/a"});
  const TcpSocket client = listener.AcceptWhile([&] { return push.IsRunning(); });
  ASSERT_TRUE(client.valid()) << push.Wait().exit_code << ": " << push.Err();
  const ProcessResult result = push.Wait();
  EXPECT_EQ(result.exit_code, 1);
  const std::string said =
      "the push was still connecting to " + server + " when its --duration of 2 s ran out";
  EXPECT_EQ(result.err, "nexo-push: " + said + "\n");
  EXPECT_THAT(result.out, HasSubstr(R"("event":"failed","exitCode":1,"reason":")" + said));
  // Not the library's own giving up, which comes after ten seconds.
  EXPECT_THAT(result.out, Not(HasSubstr("connectFail")));
  const std::optional<double> connecting = TimeOf(result.out, "connecting");
  const std::optional<double> failed = TimeOf(result.out, "failed");
  ASSERT_TRUE(connecting && failed) << result.out;
  EXPECT_GE(*failed - *connecting, 2 - 0.0015) << result.out;
}

// A server that takes the connection and never answers: only the Ctrl-C can end the connect.
TEST(NexoPush, ACtrlCEndsAConnectThatTheServerLeavesHanging) {
  const TcpSocket listener = TcpSocket::Listen();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port());
  Subprocess push({ProgramPath("nexo-push"), "--audio-only", "rtmp://" + server + "/live/a"});
  ASSERT_TRUE(WaitUntil(
      [&] { return push.Out().find("connecting") != std::string::npos || !push.IsRunning(); }));
  EXPECT_THAT(push.Out(), HasSubstr("connecting  to=" + server));
  const TcpSocket client = listener.AcceptWhile([&] { return push.IsRunning(); });
  ASSERT_TRUE(client.valid()) << push.Wait().exit_code << ": " << push.Err();
  push.Signal(SIGINT);
  const ProcessResult result = push.Wait();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("stopped while connecting"));
}

}  // namespace
}  // namespace nexo::test
