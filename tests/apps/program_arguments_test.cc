// Values that the file system or the option parser cannot take, given to the programs' options:
// names longer than a file name may be, a value nested in brackets as deep as one argument holds.
// Each is answered on one road, as a usage error or a file that cannot be used, with the reason;
// none ends the program by a signal or an exception thrown past main().

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/tavro/support/model_builder.h"
#include "support/files.h"
#include "support/subprocess.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int kUsageError = 2;
constexpr int kBadFile = 1;
// The pusher's code for an input it cannot use, a file as much as a flag.
constexpr int kPushBadInput = 2;

TEST(ProgramArguments, ValuesTheFileSystemOrTheParserCannotTakeAreRefusedWithTheReason) {
  TempDir dir;
  const std::string url = "rtmp://127.0.0.1/a/b";
  // A clip of one grey picture, for the programs that read pictures.
  const std::string clip = dir.File("in.y4m");
  WriteText(clip,
            "YUV4MPEG2 W16 H16 F30:1 C420jpeg\nFRAME\n" + std::string(16 * 16 * 3 / 2, '\x80'));
  // Brackets in one argument, within the system's limit of 128 KiB an argument.
  const std::string brackets = std::string(60000, '[') + std::string(60000, ']');
  const std::string too_long = "File name too long";
  // A model that runs: one input through a ReLU.
  const std::string model = dir.File("relu.tavro");
  {
    Tavro::test::ModelBuilder builder;
    builder.markOutput(builder.relu("r", builder.input("in", {1, 1, 2, 2})));
    WriteBytes(model, builder.finish());
  }
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    int exit_code;
    std::string says;
  } cases[] = {
      // Before, each name's error was thrown past the pusher, which aborted.
      {"nexo-push", {"--video", std::string(5000, 'v'), url}, kPushBadInput, too_long},
      {"nexo-push", {"--video", std::string(120000, 'v'), url}, kPushBadInput, too_long},
      {"nexo-push", {"--video", std::string(5000, 'v') + ".y4m", url}, kPushBadInput, too_long},
      {"nexo-push",
       {"--external", "--video", std::string(5000, 'v') + ".y4m", url},
       kPushBadInput,
       too_long},
      {"nexo-push", {"--video", brackets, url}, kPushBadInput, too_long},
      {"nexo-push", {"--audio", std::string(5000, 'a') + ".wav", url}, kPushBadInput, too_long},
      {"nexo-push", {"--audio", std::string(120000, 'a'), url}, kPushBadInput, too_long},
      {"nexo-push", {"--music", std::string(5000, 'm') + ".mp3", url}, kPushBadInput, too_long},
      {"nexo-push", {"--watermark", std::string(5000, 'w') + ".png", url}, kPushBadInput, too_long},
      // Before, a snapshot's name was taken and the push went on, to fail when the picture came.
      {"nexo-push", {"--snapshot", std::string(5000, 's') + ".png", url}, kPushBadInput, too_long},
      {"nexo-push",
       {"--effects", "lut=" + std::string(5000, 'l') + ".png", url},
       kPushBadInput,
       too_long},
      // Before, the parser split each bracket off in a call of its own and ran off the stack.
      {"nexo-infer",
       {dir.File("m.tavro"), "--input", brackets},
       kUsageError,
       "--input must be NAME=VALUE, not \"[[["},
      {"nexo-infer",
       {dir.File("m.tavro"), "--shape", brackets},
       kUsageError,
       "--shape must be NAME=VALUE, not \"[[["},
      // Before, the file system's own message, as a program's error: "filesystem error: status".
      {"nexo-infer", {std::string(5000, 'n') + ".tavro"}, kBadFile, ": " + too_long},
      {"nexo-infer",
       {dir.path().string()},
       kBadFile,
       "cannot open the model " + dir.path().string()},
      // Before, the file system's own message, raw: "filesystem error: cannot create directories".
      {"nexo-infer",
       {model, "--out", std::string(5000, 'o')},
       kBadFile,
       "--out: " + std::string(5000, 'o') + ": " + too_long},
      {"nexo-vrtc-peer",
       {"--port", "0", "--duration", "0.05", "--out", std::string(5000, 'o')},
       kBadFile,
       "--out: " + std::string(5000, 'o') + ": " + too_long},
      {"nexo-effects",
       {"--action", brackets, clip, dir.File("out.y4m")},
       kUsageError,
       "--action: not a JSON object: [[["},
      {"nexo-effects",
       {"--package", std::string(120000, 'p'), clip, dir.File("out.y4m")},
       kBadFile,
       ": " + too_long},
      {"nexo-encode", {std::string(5000, 'e') + ".y4m", dir.File("out.h264")}, kBadFile, "e.y4m"},
      {"nexo-tflite-to-tavro",
       {"--range", brackets, "1", "in.tflite", "out.tavro"},
       kUsageError,
       "--range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments).substr(0, 200));
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err.substr(0, 400);
    EXPECT_THAT(result.err, HasSubstr(c.says)) << result.err.substr(0, 400);
    EXPECT_THAT(result.err, Not(HasSubstr("terminate called"))) << result.err.substr(0, 400);
  }
}

// A program whose result goes to standard output (a JSON line, a summary, its help) and could not
// be written there says so and fails, where it exited with 0 as if all had gone well.
TEST(ProgramArguments, AResultThatStandardOutputCannotTakeIsAFailure) {
  TempDir dir;
  const std::string clip = dir.File("in.y4m");
  WriteText(clip,
            "YUV4MPEG2 W16 H16 F30:1 C420jpeg\nFRAME\n" + std::string(16 * 16 * 3 / 2, '\x80'));
  const std::string model = dir.File("relu.tavro");
  {
    Tavro::test::ModelBuilder builder;
    builder.markOutput(builder.relu("r", builder.input("in", {1, 1, 2, 2})));
    WriteBytes(model, builder.finish());
  }
  const struct {
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nexo-encode", {clip, dir.File("out.h264")}},
      {"nexo-effects", {clip, dir.File("out.y4m")}},
      {"nexo-infer", {model, "--random-inputs", "1"}},
      {"nexo-vrtc-peer", {"--port", "0", "--duration", "0", "--out", dir.File("peer")}},
      {"nexo-infer", {"--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The same line with its standard output taken, and with it on a device that is always full.
    EXPECT_EQ(RunProcess(argv).exit_code, 0);
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(std::string(c.program) + ": its output could not be written"))
        << result.err;
  }
}

// A "--" ends the options: what follows is a positional argument, even one that looks like a
// flag. Before, every program refused the "--" itself as an argument it did not expect.
TEST(ProgramArguments, ADoubleDashEndsTheOptions) {
  TempDir dir;
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    int exit_code;
    const char* says;
  } cases[] = {
      {"nexo-infer", {"--", "--m.tavro"}, kBadFile, "--m.tavro"},
      {"nexo-encode", {"--", "--in.y4m", dir.File("out.h264")}, kBadFile, "--in.y4m"},
      {"nexo-effects", {"--", "--in.png", dir.File("out.png")}, kBadFile, "--in.png"},
      {"nexo-push", {"--duration", "1", "--", "--url"}, kPushBadInput, "--url"},
      {"nexo-tflite-to-tavro", {"--", "--in.tflite", dir.File("o.tavro")}, kBadFile, "--in.tflite"},
      // An unknown flag before it is still named alone.
      {"nexo-infer", {"--bogus", "--", "m.tavro"}, kUsageError, "not expected: --bogus ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_THAT(result.err, Not(HasSubstr("not expected: --\n")));
    EXPECT_THAT(result.err, Not(HasSubstr("not expected: -- ")));
  }
}

}  // namespace
}  // namespace nexo::test
