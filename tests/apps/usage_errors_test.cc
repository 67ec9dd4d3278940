// The programs beside the applications, the build's tool and the long runs, answer a command line
// they cannot use as the applications do: one line that names the program and what is wrong, a
// flag they do not know first, and exit code 2, before they read or write anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr int kUsageError = 2;

// The long runs are benchmarks, which a build without them (the sanitizers') leaves out.
#ifdef NEXO_SOAK_PROGRAMS
constexpr bool kSoakPrograms = true;
#else
constexpr bool kSoakPrograms = false;
#endif

bool IsSoakProgram(const std::string& program) {
  return program == "nexo-soak" || program == "effects_soak";
}

// One line on standard error that names the program, what is wrong and where the options are
// listed; nothing on standard output; exit code 2.
void ExpectUsageError(const ProcessResult& result, const std::string& program, const char* says) {
  EXPECT_EQ(result.exit_code, kUsageError);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith(program + ": "));
  EXPECT_THAT(result.err, HasSubstr(says));
  EXPECT_THAT(result.err, HasSubstr(program + " --help lists the options"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST(UsageErrors, EachProgramNamesItselfAndWhatIsWrong) {
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {"nexo-tflite-to-tavro", {}, "IN is required"},
      {"nexo-tflite-to-tavro", {"--bogus", "in.tflite", "out.tavro"}, "--bogus"},
      {"nexo-tflite-to-tavro", {"in.tflite", "out.tavro", "description", "more"}, "more"},
      {"nexo-tflite-to-tavro", {"--range", "0", "in.tflite"}, "--range"},
      {"nexo-tflite-to-tavro", {"--range", "low", "1", "in.tflite", "out.tavro"}, "--range"},
      // A range that no network could take, before IN is read: before, "not converted: the input
      // range is empty" and exit code 1, once a network was read.
      {"nexo-tflite-to-tavro", {"--range", "nan", "1", "in.tflite", "out.tavro"}, "--range"},
      {"nexo-tflite-to-tavro", {"--range", "0", "inf", "in.tflite", "out.tavro"}, "--range"},
      {"nexo-tflite-to-tavro", {"--range", "1", "1", "in.tflite", "out.tavro"}, "HIGH above LOW"},
      {"nexo-tflite-to-tavro", {"--range", "255", "0", "in.tflite", "out.tavro"}, "HIGH above"},
      // Before, the stand-ins' writer printed its whole usage on a missing or extra folder, and
      // an option after the folder was taken for one too many.
      {"nexo-make-standins", {}, "MODEL_DIR is required"},
      {"nexo-make-standins", {"a", "b"}, "one MODEL_DIR only, not also b"},
      {"nexo-make-standins", {"a", "--bogus"}, "no option --bogus"},
      {"nexo-make-standins", {"-x"}, "no option -x"},
      {"nexo-soak", {"--bogus"}, "--bogus"},
      {"nexo-soak", {"--transport", "udp"}, "--transport"},
      // Values that the pusher refuses, which failed the soak's first step instead.
      {"nexo-soak", {"--width", "7"}, "--width"},
      {"nexo-soak", {"--height", "4098"}, "--height"},
      {"nexo-soak", {"--kbps", "0"}, "--kbps"},
      // Before, a push of -1 seconds ran as one of the shortest, and -5 faults as none.
      {"nexo-soak", {"--seconds", "-1"}, "--seconds"},
      {"nexo-soak", {"--seconds", "0"}, "--seconds"},
      {"nexo-soak", {"--faults", "-5"}, "--faults"},
      {"effects_soak", {}, "CLIP is required"},
      {"effects_soak", {"--bogus"}, "--bogus"},
      // Numbers that are not finite are in no range.
      {"nexo-soak", {"--calm", "nan"}, "--calm"},
      {"effects_soak", {"--seconds", "nan", "clip.y4m"}, "--seconds"},
      {"effects_soak", {"--seconds", "inf", "clip.y4m"}, "--seconds"},
  };
  for (const auto& c : cases) {
    if (!kSoakPrograms && IsSoakProgram(c.program)) continue;
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ExpectUsageError(RunProcess(argv), c.program, c.says);
  }
}

#ifdef NEXO_BENCH_BIN_DIR
// A benchmark program takes the library's flags, and answers any other as the programs do. A
// value that one of the library's flags cannot take is the library's to explain first.
TEST(UsageErrors, ABenchmarkNamesItselfAndTheFlagItCannotUse) {
  const std::string program = "rtmp_bench";
  const std::string path = std::string(NEXO_BENCH_BIN_DIR) + "/" + program;
  const struct {
    const char* flag;
    int lines;
  } cases[] = {{"--bogus", 1},
               {"--benchmark_bogus=1", 1},
               {"--benchmark_repetitions=many", 2},
               // Values the library takes without a word and then ends on, runs for ever, runs
               // nothing or ignores, or prints its help for, each with exit code 0.
               {"--benchmark_repetitions=-5", 1},
               {"--benchmark_repetitions=0", 1},
               {"--benchmark_min_time=nan", 1},
               {"--benchmark_min_time=inf", 1},
               {"--benchmark_min_time=-1", 1},
               {"--benchmark_min_warmup_time=nan", 1},
               {"--benchmark_filter=[", 1},
               {"--benchmark_filter=-(", 1},
               {"--benchmark_format=bogus", 1},
               {"--benchmark_out_format=xml", 1},
               {"--benchmark_time_unit=h", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const ProcessResult result = RunProcess({path, "--benchmark_filter=none", c.flag});
    EXPECT_EQ(result.exit_code, kUsageError);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(program + ": cannot use " + c.flag + " (" + program +
                                      " --help lists the options)\n"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.lines) << result.err;
  }
  // Their usable values are taken.
  const ProcessResult taken = RunProcess(
      {path, "--benchmark_filter=-.", "--benchmark_repetitions=3", "--benchmark_min_time=0",
       "--benchmark_min_warmup_time=0.5", "--benchmark_format=json", "--benchmark_out_format=csv",
       "--benchmark_time_unit=ms", "--benchmark_filter=", "--benchmark_filter=none"});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
}

// The benchmark programs with a main() of their own, and the tools beside them, answer as the
// others do, and take what `make bench` gives every program of bench/bin.
TEST(UsageErrors, ProgramsBesideTheBenchmarksAnswerAsTheOthers) {
  const std::string bin = NEXO_BENCH_BIN_DIR;
  const std::string tools = NEXO_BENCH_TOOLS_DIR;
  const std::string photo = PhotoPath("astronaut.png");
  const struct {
    std::string directory;
    const char* program;
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {bin, "congestion_bench", {"--bogus"}, "--bogus"},
      {bin, "congestion_bench", {"--benchmark_out_format=csv"}, "csv"},
      {bin, "congestion_bench", {"--plot", "a.svg", "--benchmark_out=a.json"}, "--plot"},
      {bin, "h264_encoder_bench", {"--benchmark_out=a.json", "--bogus"}, "--bogus"},
      {bin, "h264_encoder_bench", {"--benchmark_out_format=csv"}, "csv"},
      {tools, "nexo-false-finds", {}, "PICTURE is required"},
      {tools, "nexo-false-finds", {"--benchmark_out=a.json", photo}, "--benchmark_out=a.json"},
      {tools, "nexo-false-finds", {"--faces", "0.7,x", photo}, "x is no presence"},
      {tools, "nexo-false-finds", {"--body-scales", "0", photo}, "0 is no scale"},
      {tools, "nexo-false-finds", {"--faces", "0.7", "--body-scales", "2", photo}, "excludes"},
      // Before, the parser split the name one bracket a call and ran off the stack.
      {tools,
       "nexo-false-finds",
       {photo, std::string(60000, '[') + std::string(60000, ']')},
       "File does not exist: [[["},
      // Before, a mode it did not know ran as --cuts, a value that was no number as 0 (NaN
      // degrees, an empty value, a place of NaN), a flag in place of a picture was a picture
      // that could not be read (exit code 1), and every refusal printed the usage alone.
      {tools, "nexo-face-trials", {}, "no mode given"},
      {tools, "nexo-face-trials", {"--bogus", "10", photo}, "no mode --bogus"},
      {tools, "nexo-face-trials", {"--turns", "10"}, "no PICTURE given"},
      {tools, "nexo-face-trials", {"--turns", "nan", photo}, "--turns: \"nan\" is no number"},
      {tools, "nexo-face-trials", {"--turns", "10,,20", photo}, "--turns: \"\" is no number"},
      {tools, "nexo-face-trials", {"--cuts", "150", photo}, "\"150\" is no percentage"},
      {tools, "nexo-face-trials", {"--left-cuts", "-5", photo}, "\"-5\" is no percentage"},
      {tools, "nexo-face-trials", {"--moves", "2.5", photo}, "2.5 is no level of noise"},
      {tools, "nexo-face-trials", {"--turns", "10", photo + "@nan,5"}, "must be X,Y"},
      {tools, "nexo-face-trials", {"--turns", "10", photo + "@1"}, "must be X,Y"},
      {tools, "nexo-face-trials", {"--turns", "10", "--cuts", "10", photo}, "not also --cuts"},
      {tools, "nexo-face-trials", {"--held", "0", "--cuts", "10", photo}, "--held takes FRAMES"},
      {tools, "nexo-face-trials", {"--held", "30,256", "--cuts", "10", photo}, "--held takes"},
      // Before, an empty level was taken as 0, a count past an int's range wrapped (4294967297
      // frames ran as 1) and --held beside a mode it does not follow was dropped.
      {tools, "nexo-face-trials", {"--held", "30,", "--cuts", "10", photo}, "--held takes"},
      {tools, "nexo-face-trials", {"--held", "4294967297", "--cuts", "10", photo}, "--held takes"},
      {tools, "nexo-face-trials", {"--held", "3", "--list", photo}, "not with --list"},
      {tools, "nexo-face-trials", {"--held", "3", "--moves", "1", photo}, "not with --moves"},
      // Before, every refusal printed the usage alone; a trial it did not know printed nothing
      // and exited 0 once the networks had run over the picture, a scale of 0 or below divided
      // by it, and a value that was no number ran as 0.
      {tools, "nexo-road-trials", {}, "no mode given"},
      {tools, "nexo-road-trials", {"--bogus", "turn", "10", photo}, "no mode --bogus"},
      {tools, "nexo-road-trials", {"--hands", "spin", "10", photo}, "no trial \"spin\""},
      {tools, "nexo-road-trials", {"--hands", "turn", "nan", photo}, "\"nan\" is no number"},
      {tools, "nexo-road-trials", {"--bodies", "turn", "10,,20", photo}, "\"\" is no number"},
      {tools, "nexo-road-trials", {"--bodies", "scale", "0", photo}, "\"0\" is no percentage"},
      {tools, "nexo-road-trials", {"--hands", "scale", "-50", photo}, "\"-50\" is no percentage"},
      {tools, "nexo-road-trials", {"--hands", "top-cut", "150", photo}, "\"150\" is no percentage"},
      {tools, "nexo-road-trials", {"--hands", "mirror", "2", photo}, "\"2\" is neither 0 nor 1"},
      {tools,
       "nexo-road-trials",
       {"--hands", "turn", "10", "--noise", "2.5", photo},
       "\"2.5\" is no level of noise"},
      {tools, "nexo-road-trials", {"--hands", "turn", "10"}, "no PICTURE given"},
      {tools, "nexo-road-trials", {"--hands", "turn", "10", photo + "@1"}, "must be X,Y"},
      {tools, "nexo-road-trials", {"--hands", "turn", "10", photo, "--list"}, "not also --list"},
      {tools, "nexo-look-trials", {}, "no mode given"},
      {tools, "nexo-look-trials", {"--bogus", photo}, "no mode --bogus"},
      {tools, "nexo-look-trials", {"--shape"}, "no PICTURE given"},
      {tools, "nexo-look-trials", {"--persons", "--noise", "nan", photo}, "not \"nan\""},
      {tools, "nexo-look-trials", {"--hair", "--noise", "65", photo}, "0 to 64 levels"},
      {tools, "nexo-look-trials", {"--hair", "--noise", "2", "--bogus"}, "no option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {c.directory + "/" + c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ExpectUsageError(RunProcess(argv), c.program, c.says);
  }
  for (const auto& [directory, program] :
       {std::pair(bin, "congestion_bench"), std::pair(bin, "h264_encoder_bench"),
        std::pair(tools, "nexo-false-finds"), std::pair(tools, "nexo-face-trials"),
        std::pair(tools, "nexo-road-trials"), std::pair(tools, "nexo-look-trials")}) {
    SCOPED_TRACE(program);
    const ProcessResult help = RunProcess({directory + "/" + program, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage: ") + program + " "));
    EXPECT_EQ(help.err, "");
  }
}

// Lines that standard output cannot take fail the tool as they fail the project's programs: with 1
// in place of 0 and the reason. Its help and the finds on a picture, on a device that is always
// full; a run that failed on its own (without the networks) keeps its code.
// Before, the face and road trials exited 0 with their lines lost.
TEST(UsageErrors, AToolsResultThatStandardOutputCannotTakeIsAFailure) {
  const std::string photo = PhotoPath("astronaut.png");
  const struct {
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nexo-false-finds", {"--help"}},        {"nexo-false-finds", {"--faces", "0.7", photo}},
      {"nexo-false-finds", {photo}},           {"nexo-face-trials", {"--list", photo}},
      {"nexo-road-trials", {"--list", photo}}, {"nexo-look-trials", {"--hair", photo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {std::string(NEXO_BENCH_TOOLS_DIR) + "/" + c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const int taken = RunProcess(argv).exit_code;
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, taken == 0 ? 1 : taken) << result.err;
    if (taken == 0) {
      EXPECT_THAT(result.err,
                  HasSubstr(std::string(c.program) + ": its output could not be written"))
          << result.err;
    }
  }
}

// A list of values is one argument, the pictures after it pictures. Before, `--faces 0.5,0.7
// PICTURE...` took each picture for one more presence and refused it, so that
// `scripts/false_finds.py --faces` always failed.
TEST(UsageErrors, AListOfValuesLeavesThePicturesAfterIt) {
  const std::string program = std::string(NEXO_BENCH_TOOLS_DIR) + "/nexo-false-finds";
  const std::string photo = PhotoPath("astronaut.png");
  for (const auto& [option, values] :
       {std::pair("--faces", "0.7,0.75"), std::pair("--body-scales", "2.6,3")}) {
    SCOPED_TRACE(option);
    const ProcessResult result = RunProcess({program, option, values, photo});
    EXPECT_NE(result.exit_code, kUsageError) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr(photo))) << result.err;
    if (result.exit_code == 0) {
      EXPECT_THAT(result.out, HasSubstr(photo + "\tsize\t512\t512\n"));
    }
  }
}
// Each picture is named by one argument, whatever it holds. Before, a name in brackets was taken
// for a list of names, "[a,b]" for the pictures a and b.
TEST(UsageErrors, EachPictureIsOneArgumentWhole) {
  const std::string program = std::string(NEXO_BENCH_TOOLS_DIR) + "/nexo-false-finds";
  const std::string photo = PhotoPath("astronaut.png");
  TempDir dir;
  const std::string bracketed = "[astro,naut]";
  std::filesystem::copy_file(photo, dir.path() / bracketed);
  // Named from its folder, so that the argument begins with its bracket.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ProcessResult result = RunProcess({program, "--faces", "0.7", photo, bracketed});
  std::filesystem::current_path(before);
  EXPECT_NE(result.exit_code, kUsageError) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("naut"))) << result.err;
  if (result.exit_code == 0) {
    EXPECT_THAT(result.out, HasSubstr(photo + "\tsize\t512\t512\n"));
    EXPECT_THAT(result.out, HasSubstr(bracketed + "\tsize\t512\t512\n"));
  }
}
#endif

// Help is no error: it goes to standard output, named as the user types the program.
TEST(UsageErrors, HelpIsPrintedAndEndsWell) {
  for (const char* program : {"nexo-tflite-to-tavro", "nexo-soak", "effects_soak"}) {
    if (!kSoakPrograms && IsSoakProgram(program)) continue;
    SCOPED_TRACE(program);
    const ProcessResult help = RunProcess({ProgramPath(program), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage: ") + program + " "));
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
}  // namespace nexo::test
