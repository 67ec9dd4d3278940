// The programs beside the applications, the build's tool and the long runs, answer a command line
// they cannot use as the applications do: one line that names the program and what is wrong, a
// flag they do not know first, and exit code 2, before they read or write anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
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
      {"nexo-soak", {"--bogus"}, "--bogus"},
      {"nexo-soak", {"--transport", "udp"}, "--transport"},
      {"effects_soak", {}, "CLIP is required"},
      {"effects_soak", {"--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    if (!kSoakPrograms && IsSoakProgram(c.program)) continue;
    SCOPED_TRACE(c.program + testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exit_code, kUsageError);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith(std::string(c.program) + ": "));
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_THAT(result.err, HasSubstr(std::string(c.program) + " --help lists the options"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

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
